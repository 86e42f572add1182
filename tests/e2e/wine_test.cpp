// tesk.exe, the Windows build, under Wine against the same peers as the Linux
// binary. Where the two programs do the same work they must print the same
// bytes, so the Linux binary of the same checkout is the reference.
//
// scripts/test cross-builds tesk.exe and names it in TESK_WINDOWS_EXE; without
// it these tests are skipped (and fail under CI).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "golden.hpp"
#include "support/harness.hpp"

namespace fs = std::filesystem;
using e2e::has;
using e2e::RunOptions;
using e2e::RunResult;
using e2e::Sandbox;

namespace {

// A Wine prefix of its own per Windows version, made once per machine: the
// default one reports Windows 7 (build 7601), the other Windows 10.
enum class Windows { Seven, Ten };

std::map<std::string, std::string> wineEnv(const std::string& prefix) {
    return {{"WINEPREFIX", prefix},
            {"WINEDEBUG", "-all"},
            // No offer to install Mono or Gecko while the prefix is made.
            {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
}

std::string winePrefix(Windows version) {
    const char* base = std::getenv("TESK_WINE_DIR");
    const std::string dir = base && *base ? base : "/tmp/tesk-e2e-wine";
    const std::string prefix = dir + (version == Windows::Seven ? "/win7" : "/win10");
    fs::create_directories(dir);
    // Suites may run side by side: one makes the prefix, the others wait.
    int lock = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << dir;
        return prefix;
    }
    if (!fs::exists(prefix + "/ready")) {
        fs::remove_all(prefix);
        std::string env;
        for (const auto& [k, v] : wineEnv(prefix)) env += k + "='" + v + "' ";
        std::string make = env + "wine wineboot -i >/dev/null 2>&1";
        if (version == Windows::Ten) make += " && " + env + "wine winecfg -v win10 >/dev/null 2>&1";
        make += " && " + env + "wineserver -w";
        if (std::system(make.c_str()) == 0) e2e::writeFile(prefix + "/ready", "");
        else ADD_FAILURE() << "could not make the Wine prefix " << prefix;
    }
    close(lock);
    return prefix;
}

class WineJourney : public testing::Test {
protected:
    void SetUp() override {
        auto exe = e2e::testEnvVar("TESK_WINDOWS_EXE");
        if (!exe || exe->empty() || !fs::exists(*exe)) {
            if (e2e::inCi()) FAIL() << "TESK_WINDOWS_EXE names no tesk.exe (scripts/build-windows makes it)";
            GTEST_SKIP() << "TESK_WINDOWS_EXE names no tesk.exe (run scripts/build-windows)";
        }
        // tesk.exe reads the hosts.json beside itself, the Linux binary's.
        fs::copy_file(*exe, exe_, fs::copy_options::overwrite_existing);
        prefix = winePrefix(Windows::Seven);
    }

    RunResult wine(const std::vector<std::string>& args, RunOptions options = {}) const {
        std::vector<std::string> argv{exe_};
        argv.insert(argv.end(), args.begin(), args.end());
        options.program = "/usr/bin/wine";
        for (const auto& [k, v] : wineEnv(prefix)) options.env.emplace(k, v);
        return sb.run(argv, options);
    }

    // On a pseudo-terminal, which Wine turns into a Windows console.
    std::unique_ptr<e2e::PtySession> wineOnPty(const std::vector<std::string>& args, e2e::PtyOptions options = {},
                                               const std::string& inPrefix = {}) const {
        std::vector<std::string> argv{exe_};
        argv.insert(argv.end(), args.begin(), args.end());
        options.program = "/usr/bin/wine";
        for (const auto& [k, v] : wineEnv(inPrefix.empty() ? prefix : inPrefix)) options.env.emplace(k, v);
        return sb.spawn(argv, options);
    }

    // The Windows profile directory of a prefix, where "~" leads.
    static std::string profile(const std::string& ofPrefix) {
        const char* user = std::getenv("USER");
        return ofPrefix + "/drive_c/users/" + (user && *user ? user : "root");
    }

    Sandbox sb;
    std::string prefix;

private:
    std::string exe_ = sb.path("tesk.exe");
};

// A log line's date and time, which two runs need not share.
std::string unstamped(const std::string& text) {
    static const std::regex stamp("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    return std::regex_replace(text, stamp, "$1<stamp> ");
}

// Every help page, the version line and the parser's complaints.
TEST_F(WineJourney, HelpAndVersionAreTheLinuxBytes) {
    sb.writeHostsFile("{}");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--help"},
        {"-v"},
        {"help", "list"},
        {"help", "logs"},
        {"remote"},
        {"remote", "add", "--help"},
        {"logs", "-r", "prod"},
        {"logs", "-r", "prod", "-v"},
        {"lsit"},
        {"xyz"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RunResult linux = sb.run(args);
        RunResult windows = wine(args);
        EXPECT_EQ(windows.out, linux.out);
        EXPECT_EQ(unstamped(windows.err), unstamped(linux.err));
        EXPECT_EQ(windows.status, linux.status);
    }
    // The goldens the Linux tests hold, once more by name.
    EXPECT_EQ(wine({"--help"}).out, golden("help/app.txt"));
    EXPECT_EQ(wine({"help", "logs"}).out, golden("help/logs.txt"));
}

TEST_F(WineJourney, AMissingRegistryIsOneFatalLine) {
    RunResult r = wine({"--version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    static const std::regex line(
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open .*hosts\\.json: "
        "no such file or directory\n$");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
}

TEST_F(WineJourney, RemoteListIsTheLinuxOutput) {
    sb.writeHostsFile(R"({"StoredAuth": {"b": [{"Type": "publickey", "Value": ""}], "a": []},
 "StoredHosts": {"b": {"Host": "10.0.0.2:22", "User": "deploy"}, "a": {"Host": "example.org", "User": "ops"}}})");
    RunResult linux = sb.run({"remote", "list"});
    RunResult windows = wine({"remote", "list"});
    ASSERT_EQ(linux.status, 0) << linux.err;
    EXPECT_EQ(windows.status, 0) << windows.err;
    EXPECT_EQ(windows.out, linux.out);
    EXPECT_EQ(windows.err, "");
}

// A registry with the one remote "dead" at `address`.
std::string deadRemote(const std::string& address) {
    return R"({"StoredAuth": {"dead": [{"Type": "password", "Value": "pw", "RequiresPassphrase": false}]},
 "StoredHosts": {"dead": {"Host": ")" + address + R"(", "User": "u", "Password": "sudo-pw"}}})";
}

// Windows reports a failed non-blocking connect only as an exception on the
// socket: tesk.exe used to wait for ever, or say "Unknown error". It must end
// at once with the Linux build's line, every time.
TEST_F(WineJourney, ARefusedConnectionIsTheLinuxLineEveryTime) {
    // A loopback port that is bound, so no one else takes it, but not listening.
    const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_TRUE(bound >= 0 && bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                getsockname(bound, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    sb.writeHostsFile(deadRemote(address));
    const std::string before = sb.readHostsFile();
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        RunResult r = wine({"list", "-r", "dead"}, {.bound = std::chrono::seconds(60)});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(e2e::logMessages(r.err), std::vector<std::string>{"Failed to dial: Connection refused (" + address + ")"})
            << r.err;
    }
    EXPECT_EQ(sb.readHostsFile(), before);
    close(bound);
}

// The connect timeout holds for tesk.exe too, with the same lines.
TEST_F(WineJourney, ASilentServerEndsTheRunAtTheConnectTimeout) {
    using Stage = e2e::MuteServer::Stage;
    for (const auto& [stage, line] : std::vector<std::pair<Stage, std::string>>{
             {Stage::Connect, "Failed to dial: Connection timed out"},
             {Stage::Banner, "Failed to dial: Connection timed out during banner exchange"},
             {Stage::KeyExchange, "Failed to dial: Connection timed out during key exchange"},
         }) {
        SCOPED_TRACE(line);
        e2e::MuteServer server(stage);
        sb.writeHostsFile(deadRemote(server.address()));
        RunResult r = wine({"list", "-r", "dead"}, {.env = {{"TESK_CONNECT_TIMEOUT", "2"}}});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(e2e::logMessages(r.err), std::vector<std::string>{line + " (" + server.address() + ")"}) << r.err;
    }
}

// The server commands against the test sshd and the fake agent, with a key
// and with a password. The secrets start in the file, as a registry written
// by hand has them; the first write (here: accepting the host key on the
// console) moves them to Wine's credential store.
class WineServerJourney : public WineJourney {
protected:
    void SetUp() override {
        WineJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        TESK_LOAD_TEST_ENV(env);
        ASSERT_NO_FATAL_FAILURE(agent.start(env));
        // The shared test key: its forced command runs the agent's path with sh.
        e2e::installShellKey(env, sb);
        for (const std::string& p : {prefix, winePrefix(Windows::Ten)}) {
            fs::create_directories(profile(p) + "/.ssh");
            e2e::writeFile(profile(p) + "/.ssh/id_rsa", sb.readFile("home/.ssh/id_rsa"), 0600);
        }
        const std::string logs = agent.state + "/logs";
        fs::create_directories(logs);
        agent.writeState("processes.json", R"([
  {"Ghost": false, "Active": true, "State": "running", "Env": "prod/eu/web",
   "Project": {"Name": "shop"}, "Port": 8080, "RLSInfo": {"Type": "blue-green"},
   "LogFile": ")" + logs + R"(/web.json", "Hash": "3f2a9c1", "Branch": "main"}]
)");
        e2e::writeFile(logs + "/web.json", R"({"Name": "deploy shop", "Success": true, "Steps": [
  {"Name": "fetch", "Success": true, "Log": "cloned 3f2a9c1"}]})", 0600);
    }

    // The remote "key" offers ~/.ssh/id_rsa, asking for its passphrase first
    // when `passphrase`; "pw" logs in with the password.
    std::string hosts(bool knownHosts, bool passphrase = false) const {
        return R"({"KnownHosts": [)" + (knownHosts ? env.knownHostEntries() : std::string()) + R"(],
 "StoredAuth": {"key": [{"Type": "publickey", "Value": "", "RequiresPassphrase": )" +
               (passphrase ? "true" : "false") + R"(}],
                "pw": [{"Type": "password", "Value": ")" + env.sshPassword + R"(", "RequiresPassphrase": false}]},
 "StoredHosts": {"key": {"Host": ")" + env.address() + R"(", "User": ")" + env.sshUser + R"(", "Password": ")" +
               env.sshPassword + R"("},
                 "pw": {"Host": ")" + env.address() + R"(", "User": ")" + env.sshUser + R"(", "Password": ")" +
               env.sshPassword + R"("}}})";
    }

    e2e::TestEnv env;
    e2e::FakeAgent agent;
};

TEST_F(WineServerJourney, HostKeyOnTheConsoleThenListReloadAndLogs) {
    sb.writeHostsFile(hosts(false));
    {
        auto p = wineOnPty({"list", "-r", "key"}, {.stdoutPipe = true});
        ASSERT_TRUE(p->waitFor("not in your list of known hosts", std::chrono::seconds(60)));
        ASSERT_TRUE(p->waitFor("Do you want to continue?"));
        p->send("y");
        EXPECT_EQ(p->wait(std::chrono::seconds(60)), 0) << p->text();
        EXPECT_TRUE(has(p->stdoutData(), "│ shop ✅ (running) ")) << p->stdoutData();
    }
    // The key is known now and no secret is left in the file.
    const std::string file = sb.readHostsFile();
    EXPECT_TRUE(has(file, "ssh-ed25519") || has(file, "ecdsa-sha2") || has(file, "ssh-rsa"));
    EXPECT_EQ(file.find(env.sshPassword), std::string::npos) << file;

    for (const std::string remote : {"key", "pw"}) {
        SCOPED_TRACE(remote);
        RunResult list = wine({"list", "-r", remote});
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.err, "");
        EXPECT_TRUE(has(list.out, "│ shop ✅ (running) "));
        EXPECT_TRUE(has(list.out, "│ Internal Port: 8080 "));

        // logs reads the log through sudo, with the sudo password from the store.
        RunResult logs = wine({"logs", "-r", remote, "-p", "web"});
        EXPECT_EQ(logs.status, 0) << logs.err;
        EXPECT_EQ(logs.out, "deploy shop\n"
                            "\nfetch\n"
                            "╭────────────────╮\n"
                            "│ cloned 3f2a9c1 │\n"
                            "╰────────────────╯\n");
    }
    RunResult reload = wine({"reload", "-r", "pw"});
    EXPECT_EQ(reload.status, 0) << reload.err;
    EXPECT_TRUE(has(reload.out, "Reloaded")) << reload.out;
    EXPECT_EQ(sb.readHostsFile(), file);

    // Both remotes at once, side by side on threads of their own. (The
    // secrets are in Wine's store now, so the Linux build cannot compare.)
    RunResult both = wine({"list", "-r", "*", "--parallel", "2"});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.err, "");
    const std::string one = wine({"list", "-r", "key"}).out;
    EXPECT_EQ(both.out, "key\n" + one + "pw\n" + one + "2 remotes: 2 ok, 0 failed\n");
    both = wine({"logs", "-r", "key,pw", "-p", "web", "--json"});
    EXPECT_EQ(both.status, 0) << both.err;
    const std::string log = R"("ok":true,"error":null,"result":{"Name":"deploy shop","Steps":[{"Log":"cloned 3f2a9c1",)"
                            R"("Name":"fetch","Success":true}],"Success":true}})";
    EXPECT_EQ(both.out, R"({"remote":"key",)" + log + "\n" + R"({"remote":"pw",)" + log + "\n");
}

// A ctrl+c console event (Wine raises one for SIGINT) at the host-key question,
// asked under the spinner, answers the question as ctrl+c does on Linux: the
// key is declined, nothing is written, and the run ends with status 0.
TEST_F(WineServerJourney, ACtrlCEventAtTheHostKeyQuestionDeclinesIt) {
    sb.writeHostsFile(hosts(false));
    const std::string before = sb.readHostsFile();
    // The Linux binary, with the key that Linux gets at a question.
    auto linux = sb.spawn({"list", "-r", "key"}, {.stdoutPipe = true});
    ASSERT_TRUE(linux->waitFor("Do you want to continue?"));
    linux->press(e2e::Key::CtrlC);
    ASSERT_EQ(linux->wait(), 0) << linux->text();

    auto p = wineOnPty({"list", "-r", "key"}, {.stdoutPipe = true});
    ASSERT_TRUE(p->waitFor("Do you want to continue?", std::chrono::seconds(60)));
    p->sendSignal(SIGINT);
    EXPECT_EQ(p->wait(std::chrono::seconds(60)), 0) << p->text();
    EXPECT_FALSE(has(p->text(), "unexpected end of JSON input"));
    EXPECT_EQ(p->stdoutData(), linux->stdoutData());
    EXPECT_EQ(sb.readHostsFile(), before);
}

// In a directory that takes no new file, the registry is rewritten in place.
// Only the file's owner makes it owner-only then: any other writer's access
// list would lock the owner out. Wine keeps a file's access list in its Unix
// mode, which shows what tesk.exe set, and reports a file of another Unix
// user as owned by that user. What Wine cannot show: Windows' own access
// checks, which Wine leaves to the Unix permissions (root passes them all).
TEST_F(WineServerJourney, ARegistryRewrittenInPlaceKeepsItsOwnersAccess) {
    const fs::path dir = fs::path(sb.hostsPath()).parent_path();
    struct Case {
        std::string name;
        uid_t owner;
        bool madeOwnerOnly;
    };
    for (const Case& c : std::vector<Case>{{"another user's file", 65534, false}, {"our own file", getuid(), true}}) {
        SCOPED_TRACE(c.name);
        sb.writeHostsFile(hosts(false));
        // The lock file beside the registry cannot be made in such a directory.
        e2e::writeFile(sb.hostsPath() + ".lock", "", 0644);
        ASSERT_EQ(chown(sb.hostsPath().c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(sb.hostsPath().c_str(), 0644), 0);
        ASSERT_EQ(std::system(("chattr +i '" + dir.string() + "'").c_str()), 0) << "chattr needs ext4 or the like";
        auto p = wineOnPty({"list", "-r", "key"}, {.stdoutPipe = true});
        const bool asked = p->waitFor("Do you want to continue?", std::chrono::seconds(60));
        if (asked) p->send("y");
        const int status = p->wait(std::chrono::seconds(60));
        EXPECT_EQ(std::system(("chattr -i '" + dir.string() + "'").c_str()), 0);
        ASSERT_TRUE(asked) << p->text();
        EXPECT_EQ(status, 0) << p->text();

        const std::string file = sb.readHostsFile();
        EXPECT_TRUE(has(file, "ssh-ed25519") || has(file, "ecdsa-sha2") || has(file, "ssh-rsa")) << file;
        struct stat st {};
        ASSERT_EQ(stat(sb.hostsPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner) << "rewritten in place, not replaced";
        // Wine turns an access list of the owner alone into 0770: nothing for
        // others is what shows it.
        if (c.madeOwnerOnly)
            EXPECT_EQ(st.st_mode & 07, 0u) << std::oct << st.st_mode;
        else
            EXPECT_EQ(st.st_mode & 07777, 0644u) << std::oct << st.st_mode;
        fs::remove(sb.hostsPath() + ".lock");
    }
}

// Every key type and encoding the Linux tests log in with, PKCS#8 among them:
// tesk.exe reads them with the same crypto library. The plain ones through
// pipes, the encrypted ones with the passphrase typed on the console.
TEST_F(WineServerJourney, KeysOfEveryTypeAndEncoding) {
    struct Case {
        std::string name, keygenArgs, passphrase;
    };
    const std::vector<Case> cases = {
        {"ed25519", "-t ed25519", ""},
        {"ecdsa-pem", "-t ecdsa -b 384 -m PEM", ""},
        {"rsa-pem", "-t rsa -b 3072 -m PEM", ""},
        {"rsa-pkcs8", "-t rsa -b 3072 -m PKCS8", ""},
        {"ecdsa-openssh", "-t ecdsa -b 521", ""},
        {"ed25519-enc", "-t ed25519", "open sesame"},
        {"rsa-pem-enc", "-t rsa -b 3072 -m PEM", "open sesame"},
        {"rsa-pkcs8-enc", "-t rsa -b 3072 -m PKCS8", "open sesame"},
        {"ecdsa-enc", "-t ecdsa -b 256", "open sesame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::writeFile(profile(prefix) + "/.ssh/id_rsa", e2e::clientKey(env, c.name, c.keygenArgs, c.passphrase),
                       0600);
        sb.writeHostsFile(hosts(true, !c.passphrase.empty()));
        std::string out;
        if (c.passphrase.empty()) {
            RunResult r = wine({"list", "-r", "key"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            out = r.out;
        } else {
            auto p = wineOnPty({"list", "-r", "key"}, {.stdoutPipe = true});
            // Wine's console keeps no blank at the end of a line.
            ASSERT_TRUE(p->waitFor("Please enter your SSH passphrase:", std::chrono::seconds(60)));
            p->send(c.passphrase);
            p->press(e2e::Key::Enter);
            EXPECT_EQ(p->wait(std::chrono::seconds(60)), 0) << p->text();
            out = p->stdoutData();
        }
        EXPECT_TRUE(has(out, "│ shop ✅ (running) "));
    }
}

// The colour level on the Windows console follows the Windows build and the
// variables of the console hosts; the Wine prefixes report Windows 7 (build
// 7601) and Windows 10 (build 18362). The error style is red in 24 bits, so
// each level codes it differently.
TEST_F(WineServerJourney, ColourLevelFollowsTheWindowsBuild) {
    sb.writeHostsFile(hosts(true));
    const std::string ten = winePrefix(Windows::Ten);
    struct Case {
        std::string name, prefix;
        std::map<std::string, std::string> env;
        std::string sequence;  // the error style's opening, empty for none
    };
    const std::vector<Case> cases = {
        {"Windows 7", prefix, {}, ""},
        {"Windows 10", ten, {}, "\x1b[1;38;2;255;0;51m"},
        {"Windows 10, NO_COLOR", ten, {{"NO_COLOR", "1"}}, ""},
        {"Windows 7, ConEmu", prefix, {{"ConEmuANSI", "ON"}}, "\x1b[1;38;2;255;0;51m"},
        {"Windows 7, ANSICON 1.81", prefix, {{"ANSICON", "1"}, {"ANSICON_VER", "181"}}, "\x1b[1;38;5;197m"},
        {"Windows 7, older ANSICON", prefix, {{"ANSICON", "1"}, {"ANSICON_VER", "180"}}, "\x1b[1;91m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = wineOnPty({"logs", "-r", "key", "-p", "nosuch"}, {.env = c.env}, c.prefix);
        EXPECT_EQ(p->wait(std::chrono::seconds(60)), 0) << p->text();
        EXPECT_TRUE(has(p->text(), "Process with that name not found."));
        if (c.sequence.empty()) {
            EXPECT_EQ(p->raw().find("\x1b[1;"), std::string::npos) << ::testing::PrintToString(p->raw());
        } else {
            EXPECT_TRUE(has(p->raw(), c.sequence)) << ::testing::PrintToString(p->raw());
        }
    }
}

}  // namespace

namespace {

// A jump host under Wine: the tunnel's socket pair is a loopback TCP pair
// there, and its wait is WSAPoll.
TEST_F(WineServerJourney, ThroughABastionAsOnLinux) {
    e2e::ExtraSshd bastion(env, "AllowTcpForwarding yes\nLogLevel DEBUG1\n");
    const std::string gate = "gate:" + std::to_string(bastion.port);
    const std::string alias = "tesk-alias.invalid:" + std::to_string(env.sshPort);
    std::istringstream key(env.hostKey("ecdsa"));
    std::string type, blob;
    key >> type >> blob;
    auto known = [&](const std::string& host) {
        return R"({"Host": ")" + host + R"(", "KeyType": ")" + type + R"(", "Key": ")" + blob + R"("})";
    };
    sb.writeHostsFile(R"({"KnownHosts": [)" + known(alias) + "," + known(gate) + R"(],
 "StoredAuth": {"key": [{"Type": "publickey", "Value": "", "RequiresPassphrase": false}]},
 "StoredHosts": {"key": {"Host": ")" + alias + R"(", "User": ")" + env.sshUser + R"(", "Password": ")" +
                      env.sshPassword + R"("}}})");
    e2e::writeFile(profile(prefix) + "/.ssh/config", "Host tesk-alias.*\n  HostName " + env.sshHost +
                                                         "\n  ProxyJump gate\nHost gate\n  HostName " + env.sshHost +
                                                         "\n  Port " + std::to_string(bastion.port) + "\n  User " +
                                                         env.sshUser + "\n");
    RunResult r = wine({"list", "-r", "key"}, {.bound = std::chrono::seconds(60)});
    fs::remove(profile(prefix) + "/.ssh/config");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "│ shop ✅ (running) ")) << r.out;
    const std::string forward = "target " + env.sshHost + " port " + std::to_string(env.sshPort);
    EXPECT_EQ(bastion.awaitInLog(forward, 1), 1u) << bastion.log();
}

}  // namespace

namespace {

// What a child writes to `fd` until `mark` is in it, it closes, or `tenths`
// tenths of a second pass.
std::string readUntil(int fd, std::string_view mark, int tenths) {
    std::string said;
    pollfd p{fd, POLLIN, 0};
    for (int waited = 0; said.find(mark) == std::string::npos && waited < tenths; ++waited) {
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<size_t>(n));
    }
    return said;
}

// A real ssh-agent's socket offered on a loopback TCP port, one connection
// there for one to the agent: Wine's programs have no Unix sockets.
class AgentOverTcp {
public:
    explicit AgentOverTcp(const std::string& socket) : socket_(socket) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~AgentOverTcp() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }

    int port = 0;

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int agent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
            if (connect(agent, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) pump(client, agent);
            close(agent);
            close(client);
        }
    }
    void pump(int a, int b) {
        pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buffer[65536];
        while (!stop_) {
            if (poll(both, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (both[i].revents == 0) continue;
                ssize_t n = read(both[i].fd, buffer, sizeof buffer);
                if (n <= 0 || write(both[1 - i].fd, buffer, static_cast<size_t>(n)) != n) return;
            }
        }
    }
    std::string socket_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The test programs' agent stand-in (tests/windows/agent_relay.cpp) under
// Wine, serving until it is destroyed.
class WindowsAgent {
public:
    WindowsAgent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::string& errFile)
        : errFile_(errFile) {
        const auto exe = e2e::testEnvVar("TESK_WINDOWS_EXE");
        const std::string relay = (fs::path(*exe).parent_path() / "tests" / "agent_relay.exe").string();
        if (!fs::exists(relay)) {
            ADD_FAILURE() << "no " << relay << " (scripts/build-windows makes it)";
            return;
        }
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<std::string> argv{"wine", relay};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> raw;
            for (auto& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv("/usr/bin/wine", raw.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        // Waits for "ready" (a first start of Wine may take a while).
        const std::string said = readUntil(out[0], "ready", 600);
        close(out[0]);
        if (said.find("ready") == std::string::npos) ADD_FAILURE() << "agent_relay did not start: " << served();
    }
    ~WindowsAgent() {
        if (pid_ <= 0) return;
        close(stdin_);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            usleep(50000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    WindowsAgent(const WindowsAgent&) = delete;
    WindowsAgent& operator=(const WindowsAgent&) = delete;

    // How many requests it passed on to the agent.
    size_t served() const { return e2e::occurrences(e2e::readFile(errFile_), "served "); }
    // As Pageant, the names of the shared blocks it was asked to read.
    std::vector<std::string> blocks() const {
        std::vector<std::string> names;
        std::istringstream lines(e2e::readFile(errFile_));
        for (std::string line; std::getline(lines, line);) {
            // A Windows program's text-mode stream ends its lines with CR LF.
            if (line.ends_with('\r')) line.pop_back();
            if (line.starts_with("block ")) names.push_back(line.substr(6));
        }
        return names;
    }

private:
    std::string errFile_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// An X server of its own for the windows a test program makes (Wine draws
// windows through X); the display's name once it runs.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const std::string fd = std::to_string(dup(ready[1]));
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        const std::string number = readUntil(ready[0], "\n", 100);
        close(ready[0]);
        if (number.find('\n') != std::string::npos) name = ":" + number.substr(0, number.find('\n'));
    }
    ~VirtualDisplay() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    std::string name;  // empty when Xvfb did not start

private:
    pid_t pid_ = -1;
};

// The "agent" method on Windows without SSH_AUTH_SOCK: OpenSSH's agent pipe,
// else Pageant, each played by a relay to a real ssh-agent that holds the
// only key tesk may use.
class WineAgents : public WineServerJourney {
protected:
    void SetUp() override {
        WineServerJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        keys = std::make_unique<e2e::SshAgent>(sb.path("tmp/agent.sock"));
        keys->add(sb.path("home/.ssh/id_rsa"));
        bridge = std::make_unique<AgentOverTcp>(keys->socket());
        sb.writeHostsFile(R"({"KnownHosts": [)" + env.knownHostEntries() + R"(],
 "StoredAuth": {"a": [{"Type": "agent", "Value": "", "RequiresPassphrase": false}]},
 "StoredHosts": {"a": {"Host": ")" + env.address() + R"(", "User": ")" + env.sshUser + R"(", "Password": ")" +
                          env.sshPassword + R"("}}})");
        // Wine's server is found under TMPDIR: the sandbox's, as for tesk.exe.
        relayEnv = wineEnv(prefix);
        relayEnv["TMPDIR"] = sb.tmp();
    }

    std::unique_ptr<WindowsAgent> relay(const std::vector<std::string>& how, const std::string& name) const {
        std::vector<std::string> args = how;
        args.push_back(std::to_string(bridge->port));
        return std::make_unique<WindowsAgent>(args, relayEnv, sb.path("tmp/" + name + ".err"));
    }

    // tesk.exe signs in with the agent alone.
    void expectSignedIn(const std::map<std::string, std::string>& extra = {}) const {
        RunResult r = wine({"list", "-r", "a"}, {.env = extra});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, "│ shop ✅ (running) ")) << r.out;
    }

    std::unique_ptr<e2e::SshAgent> keys;
    std::unique_ptr<AgentOverTcp> bridge;
    std::map<std::string, std::string> relayEnv;
};

TEST_F(WineAgents, OpenSshsAgentPipeSignsTheLogin) {
    // No agent runs: the method is refused.
    RunResult r = wine({"list", "-r", "a"});
    EXPECT_EQ(r.status, 1) << r.err;
    auto openssh = relay({"pipe", R"(\\.\pipe\openssh-ssh-agent)"}, "openssh");
    expectSignedIn();
    // The list of keys, then the signature.
    EXPECT_GE(openssh->served(), 2u);
    // SSH_AUTH_SOCK set is the user's choice, as libssh reaches it.
    r = wine({"list", "-r", "a"}, {.env = {{"SSH_AUTH_SOCK", keys->socket()}}});
    EXPECT_EQ(r.status, 1) << r.err;
}

// Pageant takes its requests through a window, which Wine draws on an X
// display; tesk.exe itself needs none.
TEST_F(WineAgents, PageantSignsWhenOpenSshsAgentIsAbsent) {
    VirtualDisplay display;
    if (display.name.empty()) {
        if (e2e::inCi()) FAIL() << "Xvfb did not start (scripts/deps windows installs it)";
        GTEST_SKIP() << "no Xvfb (scripts/deps windows installs it)";
    }
    // Every program of this Wine session on the display, so that the desktop
    // process Wine starts with the first of them has one.
    relayEnv["DISPLAY"] = display.name;
    const std::map<std::string, std::string> onDisplay{{"DISPLAY", display.name}};
    auto pageant = relay({"pageant"}, "pageant");
    expectSignedIn(onDisplay);
    EXPECT_GE(pageant->served(), 2u);
    // Each request's block under a name of its own that no other program
    // could have made ahead: the process id and 128 random bits.
    const auto names = pageant->blocks();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (const auto& name : names)
        EXPECT_TRUE(std::regex_match(name, std::regex("PageantRequest[0-9a-f]{40}"))) << name;
    // With OpenSSH's agent running too, that one is asked.
    const size_t before = pageant->served();
    auto openssh = relay({"pipe", R"(\\.\pipe\openssh-ssh-agent)"}, "openssh");
    expectSignedIn(onDisplay);
    EXPECT_GE(openssh->served(), 2u);
    EXPECT_EQ(pageant->served(), before);
}

}  // namespace
