// Servers that misbehave: a peer that is no SSH server, links cut at each
// stage of a connection, a host key that changes between two runs, a flood of
// output and a server that never speaks SSH. Every case must end the way a user
// can rely on (the right fatal line and status) and leave hosts.json as it
// was, or with exactly the one entry the user accepted.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "json/json.hpp"
#include "support/harness.hpp"
#include "support/scripted_server.hpp"

namespace fs = std::filesystem;
using e2e::Sandbox;
using e2e::has;
using e2e::logMessages;

namespace {

const std::string kRemote = "hostile-e2e";

// A registry with the one remote kRemote; `known` is "" or "type blob".
std::string hostsJson(const std::string& address, const std::string& known,
                      const std::string& authType = "password") {
    std::string k;
    if (!known.empty()) {
        std::istringstream in(known);
        std::string type, blob;
        in >> type >> blob;
        k = "{\"Host\":\"" + address + "\",\"KeyType\":\"" + type + "\",\"Key\":\"" + blob + "\"}";
    }
    return "{\"KnownHosts\":[" + k + "],\"StoredAuth\":{\"" + kRemote + "\":[{\"Type\":\"" + authType +
           "\",\"Value\":\"pw\",\"RequiresPassphrase\":false}]},\"StoredHosts\":{\"" +
           kRemote + "\":{\"Host\":\"" + address + "\",\"User\":\"u\",\"Password\":\"sudo-pw\"}}}";
}

std::string publicKey(const std::string& name) { return e2e::scriptedPublicKey(name); }

// One host key per server; the flags of tests/server/scripted_sshd follow.
struct ScriptedServer : e2e::ScriptedServer {
    explicit ScriptedServer(const std::string& keyName, std::vector<std::string> extra = {})
        : e2e::ScriptedServer({keyName}, std::move(extra)) {}
};

// The paramiko server of tests/server/echo_sshd.py, with its flags.
struct EchoServer : e2e::ScriptedServer {
    explicit EchoServer(const std::string& keyName, std::vector<std::string> extra = {})
        : e2e::ScriptedServer({keyName}, std::move(extra), e2e::echoServerProgram()) {}
};

// A sandbox with the run_command driver, aimed at kRemote.
struct RunnerSandbox : e2e::RunnerSandbox {
    RunnerSandbox() : e2e::RunnerSandbox(kRemote) {}
    std::unique_ptr<e2e::PtySession> commandOnPty(const std::string& line) const {
        return e2e::RunnerSandbox::commandOnPty({kRemote, line});
    }
};

const std::string kChanged =
    "Warning: Remote host identification has changed, and the authenticity of the server cannot be verified.";

}  // namespace

TEST(Hostile, ALinkBrokenAtAnyStageEndsWithItsFatalLineAndNoWrite) {
    struct Case {
        std::string hostile, script, prefix;
        size_t logs;
    };
    for (const Case& c : std::vector<Case>{
             {"garbage", "status:0", "Failed to dial: ", 1},
             {"kex", "status:0", "Failed to dial: ", 1},
             {"auth", "status:0", "Failed to dial: ", 1},
             {"", "out:first\\nsecond;drop", "Command finished with error: ", 2},
         }) {
        std::vector<std::string> extra;
        if (!c.hostile.empty()) extra = {"--hostile", c.hostile};
        ScriptedServer server("ed25519", extra);
        RunnerSandbox sb;
        sb.writeHostsFile(hostsJson(server.address(), publicKey("ed25519")));
        const std::string before = sb.readHostsFile();
        auto r = sb.command(c.script);
        EXPECT_EQ(r.status, 1) << c.hostile << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.hostile;
        auto logs = logMessages(r.err);
        ASSERT_EQ(logs.size(), c.logs) << c.hostile << "\n" << r.err;
        EXPECT_TRUE(logs.back().starts_with(c.prefix)) << c.hostile << ": " << logs.back();
        EXPECT_GT(logs.back().size(), c.prefix.size()) << c.hostile << ": no error description";
        if (c.logs == 2) {
            EXPECT_EQ(logs[0], "first\nsecond");
        }
        EXPECT_EQ(sb.readHostsFile(), before) << c.hostile;
    }
}

namespace {

// Text as an out: action of the scripted server carries it.
std::string scriptText(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c >= 0x20 && c < 0x7f && c != ';') out += static_cast<char>(c);
        else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

// A JSON reply whose long strings are read while it arrives, in packets that
// cut its characters and escapes anywhere, is the reply as it came: the same
// value, and for a failed command the same bytes in the log line.
TEST(Hostile, AJsonReplyReadWhileItArrivesIsTheReplyAsItCame) {
    ScriptedServer server("ed25519");
    RunnerSandbox sb;
    sb.writeHostsFile(hostsJson(server.address(), publicKey("ed25519")));
    std::string log;
    for (int i = 0; i < 40; ++i) log += "line " + std::to_string(i) + " ✓ <a&b> → é \"q\" \\ /x/\t😀\n";
    std::string usual, other;
    json::appendString(usual, log);
    for (size_t at = 0; at < usual.size(); ++at) {  // another writer: < as it is, / escaped
        if (usual.compare(at, 6, "\\u003c") == 0) {
            other += '<';
            at += 5;
        } else {
            other += usual[at] == '/' ? std::string("\\/") : std::string(1, usual[at]);
        }
    }
    const std::string doc =
        R"({"Name": "x", "Steps": [{"Log": )" + usual + R"(}, {"Log": )" + other + R"(, "n": -0}]})";
    const std::string output = "prompt: \r\n" + doc;
    e2e::RunOptions options;
    options.program = sb.path("run_command");
    for (const size_t piece : {1, 2, 3, 7, 64}) {
        for (const int status : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "packets of " << piece << ", status " << status);
            const std::string script = "outby:" + std::to_string(piece) + ":" + scriptText(output) +
                                       ";status:" + std::to_string(status);
            auto r = sb.run({"--json", "32", kRemote, script}, options);
            EXPECT_EQ(r.status, status) << r.err.substr(0, 300);
            if (status == 0) {
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(r.out == json::write(*json::parse(doc), "\t")) << r.out.substr(0, 300);
                continue;
            }
            auto logs = logMessages(r.err);
            ASSERT_EQ(logs.size(), 2u) << r.err.substr(0, 300);
            EXPECT_TRUE(logs[0] == output) << logs[0].substr(0, 300);
            EXPECT_EQ(logs[1], "Command finished with error: Process exited with status 1");
        }
    }
}

TEST(Hostile, AKeyChangedBetweenRunsWarnsAndDecliningKeepsTheFile) {
    RunnerSandbox sb;
    auto first = std::make_unique<ScriptedServer>("ed25519");
    const std::string port = first->port(), address = first->address();
    sb.writeHostsFile(hostsJson(address, ""));

    auto p = sb.commandOnPty("out:x\\ny\\n;status:0");
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    p->send("y");
    ASSERT_EQ(p->wait(), 0) << p->text();
    EXPECT_EQ(p->stdoutData(), "Alright, added to list of known hosts.\ny\n");
    const std::string accepted = sb.readHostsFile();
    std::istringstream key(publicKey("ed25519"));
    std::string type, blob;
    key >> type >> blob;
    EXPECT_TRUE(has(accepted, "\"Key\": \"" + blob + "\""));
    // Exactly the one entry the user accepted.
    size_t entries = 0;
    for (size_t at = accepted.find("\"KeyType\""); at != std::string::npos; at = accepted.find("\"KeyType\"", at + 1))
        ++entries;
    EXPECT_EQ(entries, 1u) << accepted;

    // Another server, another key, the same address.
    first.reset();
    ScriptedServer second("ecdsa256", {"--port", port});
    ASSERT_EQ(second.port(), port);
    p = sb.commandOnPty("out:x\\ny\\n;status:0");
    ASSERT_TRUE(p->waitFor(kChanged));
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    p->send("n");
    EXPECT_EQ(p->wait(), 0) << p->text();
    EXPECT_EQ(p->stdoutData(), "");
    EXPECT_EQ(sb.readHostsFile(), accepted);
}

// A key rotation: the old RSA key is recorded, the server now shows a new
// key and the user accepts it. The old key is trusted no longer: a server
// that shows it again (whoever holds the leaked key) gets the question, and
// with nobody to ask the run fails instead of going on.
TEST(Hostile, AnAcceptedNewKeyReplacesTheOldOne) {
    RunnerSandbox sb;
    auto server = std::make_unique<ScriptedServer>("rsa");
    const std::string port = server->port(), address = server->address();
    sb.writeHostsFile(hostsJson(address, publicKey("rsa")));

    server.reset();  // the port is free again before the next server takes it
    server = std::make_unique<ScriptedServer>("ed25519", std::vector<std::string>{"--port", port});
    auto p = sb.commandOnPty("out:x\\ny\\n;status:0");
    ASSERT_TRUE(p->waitFor(kChanged));
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    p->send("y");
    ASSERT_EQ(p->wait(), 0) << p->text();
    const std::string accepted = sb.readHostsFile();
    auto parsed = json::parse(accepted);
    ASSERT_TRUE(parsed) << accepted;
    const json::Array* known = json::findField(*parsed->asObject(), "KnownHosts")->asArray();
    ASSERT_NE(known, nullptr);
    ASSERT_EQ(known->size(), 1u) << accepted;
    EXPECT_TRUE(has(accepted, "\"KeyType\": \"ssh-ed25519\"")) << accepted;

    // The old key again, with no terminal: one line, status 1, nothing run.
    server.reset();
    server = std::make_unique<ScriptedServer>("rsa", std::vector<std::string>{"--port", port});
    auto r = sb.command("out:x\\ny\\n;status:0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(logMessages(r.err), std::vector<std::string>{"The host key of " + address +
                                                           " has changed and could not be confirmed: no terminal "
                                                           "to read from"});
    // On a terminal it is the changed-key question.
    p = sb.commandOnPty("out:x\\ny\\n;status:0");
    ASSERT_TRUE(p->waitFor(kChanged));
    p->send("n");
    EXPECT_EQ(p->wait(), 0) << p->text();
    EXPECT_EQ(sb.readHostsFile(), accepted);
}

TEST(Hostile, AFloodOfOutputArrivesWholeInBoundedMemory) {
    ScriptedServer server("ed25519");
    RunnerSandbox sb;
    sb.writeHostsFile(hostsJson(server.address(), publicKey("ed25519")));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build is several times slower; a smaller flood still
    // runs every path.
    constexpr unsigned long long kBytes = 128ull << 20;
#else
    constexpr unsigned long long kBytes = 1ull << 30;
#endif

    // Run by hand: the output is checked as it streams by, not kept, and
    // wait4 gives the driver's peak resident size.
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    std::vector<std::string> env;
    for (const auto& [k, v] : sb.baseEnv()) env.push_back(k + "=" + v);
    std::vector<std::string> args{sb.path("run_command"), kRemote, "bulk:" + std::to_string(kBytes) + ";status:0"};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        if (chdir(sb.home().c_str()) != 0) _exit(126);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    std::string errText;
    std::thread errReader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(err[0], buf, sizeof buf)) > 0) errText.append(buf, size_t(n));
    });
    const std::string line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-\n";
    unsigned long long got = 0, wrong = 0;
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = read(out[0], buf.data(), buf.size())) > 0) {
        for (ssize_t i = 0; i < n; ++i, ++got)
            if (buf[size_t(i)] != line[got % line.size()]) ++wrong;
    }
    close(out[0]);
    errReader.join();
    close(err[0]);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);

    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << errText.substr(0, 500);
    EXPECT_EQ(errText, "");
    // Everything but the first line, in order.
    EXPECT_EQ(got, kBytes - line.size());
    EXPECT_EQ(wrong, 0u);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed blocks in quarantine; the bound is for the
    // program as shipped.
    const unsigned long long peak = static_cast<unsigned long long>(usage.ru_maxrss) * 1024;
    EXPECT_LT(peak, 3 * kBytes) << "peak resident size " << (peak >> 20) << " MiB";
#endif
}

// A server that never speaks SSH ends the run at the connect timeout, with a
// line that says what it was still waiting for.
TEST(Hostile, ASilentServerEndsTheRunAtTheConnectTimeout) {
    using Stage = e2e::MuteServer::Stage;
    struct Case {
        Stage stage;
        std::string timeout;  // TESK_CONNECT_TIMEOUT; unset when empty
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {Stage::Connect, "1", "Failed to dial: Connection timed out"},
             {Stage::Banner, "1", "Failed to dial: Connection timed out during banner exchange"},
             {Stage::KeyExchange, "1", "Failed to dial: Connection timed out during key exchange"},
             // The default bound.
             {Stage::Banner, "", "Failed to dial: Connection timed out during banner exchange"},
         }) {
        SCOPED_TRACE(c.line + " / " + c.timeout);
        e2e::MuteServer server(c.stage);
        Sandbox sb;
        sb.writeHostsFile(hostsJson(server.address(), publicKey("ed25519")));
        const std::string before = sb.readHostsFile();
        e2e::RunOptions options;
        if (c.timeout.empty()) options.unsetEnv = {"TESK_CONNECT_TIMEOUT"};
        else options.env = {{"TESK_CONNECT_TIMEOUT", c.timeout}};
        auto r = sb.run({"list", "-r", kRemote}, options);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(logMessages(r.err), std::vector<std::string>{c.line + " (" + server.address() + ")"}) << r.err;
        EXPECT_EQ(sb.readHostsFile(), before);
    }
}

// The bound is for the server, not for the user: a host-key question
// answered after longer than the bound still goes on.
TEST(Hostile, AQuestionAnsweredAfterTheBoundStillConnects) {
    ScriptedServer server("ed25519");
    RunnerSandbox sb;
    sb.writeHostsFile(hostsJson(server.address(), ""));
    auto p = sb.spawn({kRemote, "out:x\\ny\\n;status:0"}, {.program = sb.path("run_command"),
                                                         .env = {{"TESK_CONNECT_TIMEOUT", "1"}},
                                                         .stdoutPipe = true});
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the bound
    p->send("y");
    ASSERT_EQ(p->wait(), 0) << p->text();
    EXPECT_EQ(p->stdoutData(), "Alright, added to list of known hosts.\ny\n");
}

TEST(Hostile, ABadConnectTimeoutIsOneLine) {
    // A server that would hold the run until the default bound, were it
    // dialed.
    e2e::MuteServer server(e2e::MuteServer::Stage::Banner);
    Sandbox sb;
    sb.writeHostsFile(hostsJson(server.address(), publicKey("ed25519")));
    for (const std::string value : {"abc", "0", "-5", "1.5", " 3", "3s", "86401", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        auto r = sb.run({"list", "-r", kRemote}, {.env = {{"TESK_CONNECT_TIMEOUT", value}}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(logMessages(r.err),
                  std::vector<std::string>{"TESK_CONNECT_TIMEOUT must be a whole number of seconds from 1 to 86400, "
                                           "not \"" + value + "\""})
            << r.err;
    }
}

// A server that applies no terminal modes (tests/server/echo_sshd.py): its
// terminal echoes the stored password written to the command.
TEST(Hostile, AServerThatIgnoresEchoOffNeverGetsThePasswordShown) {
    TESK_REQUIRE_TEST_ENV(env);
    EchoServer server("ed25519", {"--run-as", env.sshUser});
    RunnerSandbox sb;
    sb.writeHostsFile(hostsJson(server.address(), publicKey("ed25519")));
    // The read makes the echo come first, whenever the command starts.
    auto r = sb.command("read -r line; echo banner; exit 3");
    EXPECT_EQ(r.status, 1);
    auto logs = logMessages(r.err);
    ASSERT_EQ(logs.size(), 2u) << r.err;
    EXPECT_EQ(logs[0], "********\r\nbanner\r");
    EXPECT_EQ(logs[1], "Command finished with error: Process exited with status 3");

    // The stored password is not the account's: sudo asks again.
    e2e::RunOptions bounded;
    bounded.bound = std::chrono::seconds(30);
    r = sb.command("sudo id -un", bounded);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(logMessages(r.err),
              std::vector<std::string>{"The stored sudo password was not accepted by the remote"});
    EXPECT_EQ(r.err.find("sudo-pw"), std::string::npos) << r.err;
}

TEST(Hostile, AKeyboardInteractiveRequestTheClientRefusesFailsToDial) {
    // libssh takes at most 256 questions.
    EchoServer server("ed25519", {"--kbdint-questions", "257"});
    RunnerSandbox sb;
    sb.writeHostsFile(hostsJson(server.address(), publicKey("ed25519"), "keyboard-interactive"));
    const std::string before = sb.readHostsFile();
    e2e::RunOptions bounded;
    bounded.bound = std::chrono::seconds(20);
    auto r = sb.command("true", bounded);
    EXPECT_EQ(r.status, 1);
    auto logs = logMessages(r.err);
    ASSERT_EQ(logs.size(), 1u) << r.err;
    EXPECT_TRUE(logs[0].starts_with("Failed to dial: ")) << logs[0];
    EXPECT_TRUE(has(logs[0], "257"));
    EXPECT_EQ(sb.readHostsFile(), before);
}
