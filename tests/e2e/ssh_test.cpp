// The SSH runner end to end: host keys, authentication and running one
// command, against the test sshd (with real PAM and sudo) and against a
// scripted server for what sshd does not do on demand. The runner is reached
// through run_command, a test driver that calls it with the hosts file beside
// it, and through tesk itself where a user meets it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "support/harness.hpp"
#include "support/scripted_server.hpp"

namespace fs = std::filesystem;
using e2e::Key;
using e2e::Sandbox;
using e2e::has;
using e2e::logMessages;

namespace {


std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Known {
    std::string host, type, key;
};
struct Auth {
    std::string type, value;
    bool requiresPassphrase = false;
};

// The one remote of the tests. The credential store is shared by every
// sandbox and keyed by remote name, so the name is our own.
const std::string kRemote = "ssh-e2e";

// A registry with the one remote kRemote.
std::string hostsJson(const std::vector<Known>& known, const std::string& address, const std::string& user,
                      const std::string& password, const std::vector<Auth>& auth,
                      const std::string& remote = kRemote) {
    std::string k, a;
    for (const auto& e : known)
        k += (k.empty() ? "" : ",") + std::string("{\"Host\":") + jsonText(e.host) + ",\"KeyType\":" +
             jsonText(e.type) + ",\"Key\":" + jsonText(e.key) + "}";
    for (const auto& e : auth)
        a += (a.empty() ? "" : ",") + std::string("{\"Type\":") + jsonText(e.type) + ",\"Value\":" +
             jsonText(e.value) + ",\"RequiresPassphrase\":" + (e.requiresPassphrase ? "true" : "false") + "}";
    return "{\"KnownHosts\":[" + k + "],\"StoredAuth\":{" + jsonText(remote) + ":[" + a + "]},\"StoredHosts\":{" +
           jsonText(remote) + ":{\"Host\":" +
           jsonText(address) + ",\"User\":" + jsonText(user) + ",\"Password\":" + jsonText(password) + "}}}";
}

// "type blob" of a .pub file as a known host.
Known knownFromPub(const std::string& address, const std::string& pubText) {
    std::istringstream in(pubText);
    Known k{address, "", ""};
    in >> k.type >> k.key;
    return k;
}

// A sandbox with the run_command driver, aimed at kRemote.
struct RunnerSandbox : e2e::RunnerSandbox {
    RunnerSandbox() : e2e::RunnerSandbox(kRemote) {}
};

using e2e::ScriptedServer;

// The scripted server's host key as an accepted entry for its address.
Known knownKey(const ScriptedServer& server, const std::string& keyName) {
    return knownFromPub(server.address(), e2e::scriptedPublicKey(keyName));
}

// A sandbox whose remote is a scripted server with the given keys, whose
// key is already known.
struct ScriptedRun : testing::Test {
    void use(const std::vector<std::string>& keys, const std::string& password = "sudo-pw",
             std::vector<std::string> extra = {}) {
        server = std::make_unique<ScriptedServer>(keys, std::move(extra));
        write(hostsJson({knownKey(*server, keys.front())}, server->address(), "u", password, {{"password", "pw"}}));
    }
    void write(const std::string& hosts) {
        sb.writeHostsFile(hosts);
        written = hosts;
    }
    // However a run ended, with the key already known it writes nothing.
    void TearDown() override {
        if (!written.empty()) {
            EXPECT_EQ(sb.readHostsFile(), written);
        }
    }
    RunnerSandbox sb;
    std::unique_ptr<ScriptedServer> server;
    std::string written;
};

TEST_F(ScriptedRun, ResultIsEverythingAfterTheFirstLineFeed) {
    use({"ed25519"});
    struct Case {
        std::string script, result;
    };
    for (const Case& c : std::vector<Case>{
             {"status:0", ""},
             {"out:no line feed;status:0", ""},
             {"out:one line\\n;status:0", ""},
             {"out:first\\r\\nsecond\\r\\n;status:0", "second\r\n"},
             {"out:a\\nb;status:0", "b"},
             {"out:fir;out:st\\nsec;out:ond\\n\\nthird;status:0", "second\n\nthird"},
             {"out:\\nonly the rest\\n;status:0", "only the rest\n"},
         }) {
        auto r = sb.command(c.script);
        EXPECT_EQ(r.status, 0) << c.script << "\n" << r.err;
        EXPECT_EQ(r.out, c.result) << c.script;
        EXPECT_EQ(r.err, "") << c.script;
    }
}

TEST_F(ScriptedRun, CommandsEndingBadlyLogTheOutputThenFail) {
    use({"ed25519"});
    struct Case {
        std::string script, why;
    };
    for (const Case& c : std::vector<Case>{
             {"status:1", "Process exited with status 1"},
             {"status:255", "Process exited with status 255"},
             {"signal:TERM:killed by test", "Process exited with status 143 from signal TERM. Reason was: killed by test"},
             {"signal:KILL", "Process exited with status 137 from signal KILL"},
             {"signal:SEGV::core", "Process exited with status 139 from signal SEGV"},
             {"signal:ABRT", "Process exited with status 134 from signal ABRT"},
             {"signal:HUP", "Process exited with status 129 from signal HUP"},
             {"signal:USR1:user signal", "Process exited with status 128 from signal USR1. Reason was: user signal"},
             {"signal:term", "Process exited with status 128 from signal term"},
             // The server's texts cannot drive the terminal.
             {"signal:T\\x1b[2JERM:bad\\x07news\\xc2\\x9b!",
              "Process exited with status 128 from signal T^[[2JERM. Reason was: bad^GnewsM-^[!"},
             {"status:3;signal:INT", "Process exited with status 3 from signal INT"},
             {"", "wait: remote command exited without exit status or exit signal"},
         }) {
        auto r = sb.command("out:one\\ntwo\\r\\n;" + c.script);
        EXPECT_EQ(r.status, 1) << c.script;
        EXPECT_EQ(r.out, "") << c.script;
        auto logs = logMessages(r.err);
        ASSERT_EQ(logs.size(), 2u) << c.script << "\n" << r.err;
        // The output as it came, first line included, as one log line.
        EXPECT_EQ(logs[0], "one\ntwo\r") << c.script;
        EXPECT_EQ(logs[1], "Command finished with error: " + c.why) << c.script;
    }
    // A zero status is a success, whatever signal came with it.
    auto r = sb.command("out:x\\ny\\n;status:0;signal:KILL");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "y\n");
}

TEST_F(ScriptedRun, ACommandOverBeforeThePasswordCouldGoStillCounts) {
    // The whole command, channel close included, arrives with the answer to
    // the exec request: there is nobody left to read the password.
    use({"ed25519"});
    auto r = sb.command("early:out:x\\ny\\n;status:0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "y\n");
    r = sb.command("early:out:x\\n;status:4");
    EXPECT_EQ(r.status, 1);
    auto logs = logMessages(r.err);
    ASSERT_EQ(logs.size(), 2u) << r.err;
    EXPECT_EQ(logs[1], "Command finished with error: Process exited with status 4");
}

TEST_F(ScriptedRun, ALinkLostMidCommandLogsWhatCameThenFails) {
    use({"ed25519"});
    auto r = sb.command("out:first\\npartial;drop");
    EXPECT_EQ(r.status, 1);
    auto logs = logMessages(r.err);
    ASSERT_EQ(logs.size(), 2u) << r.err;
    EXPECT_EQ(logs[0], "first\npartial");
    EXPECT_TRUE(logs[1].starts_with("Command finished with error: ")) << logs[1];
    EXPECT_GT(logs[1].size(), std::string("Command finished with error: ").size());
}

TEST_F(ScriptedRun, StandardErrorPassesThroughAsItComes) {
    use({"ed25519"});
    auto r = sb.command("err:warn\\x01ing\\r\\n;out:first\\nsecond\\n;err:more\\n;status:0");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "second\n");
    EXPECT_EQ(r.err, "warn\x01ing\r\nmore\n");  // unchanged, not log lines
    // On failure the standard error bytes stay out of the output's log line.
    r = sb.command("err:oops\\n;out:x\\n;status:2");
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(r.err.starts_with("oops\n")) << r.err;
    auto logs = logMessages(r.err.substr(5));
    ASSERT_EQ(logs.size(), 2u) << r.err;
    EXPECT_EQ(logs[0], "x");
}

TEST_F(ScriptedRun, TerminalRequestAndPasswordOnInput) {
    use({"ed25519"}, "s3cret \"quoted\"");
    auto r = sb.command("out:\\n;pty;stdin;status:0");
    EXPECT_EQ(r.status, 0) << r.err;
    // 40 columns by 80 rows. (libssh sends no pixel sizes: 0 0.)
    EXPECT_TRUE(r.out.starts_with("pty xterm 40 80 ")) << r.out;
    // The stored password and one line feed, once.
    EXPECT_TRUE(has(r.out, "stdin:[s3cret \"quoted\"\\n]\n"));

    // Under a name that never had a password stored: an empty password in the
    // file would otherwise be filled from the credential store.
    sb.remote = "ssh-e2e-empty-" + std::to_string(getpid());
    write(hostsJson({knownKey(*server, "ed25519")}, server->address(), "u", "", {{"password", "pw"}}, sb.remote));
    r = sb.command("out:\\n;stdin;status:0");
    EXPECT_EQ(r.out, "stdin:[\\n]\n");  // an empty password sends the line feed alone
}

const std::string kRefused = "The stored sudo password was not accepted by the remote";

// A server that ignores ECHO=0 sends the password back where the terminal
// echoed it; these scripts print it there themselves.
TEST_F(ScriptedRun, TheEchoOfThePasswordIsMaskedInWhatIsPrinted) {
    use({"ed25519"});
    // A name that never had a password stored, so that an empty one stays so.
    sb.remote = "ssh-e2e-echo-" + std::to_string(getpid());
    struct Case {
        std::string password, script;
        std::string result;  // on success
        std::string log;     // the output's log line, on failure
    };
    for (const Case& c : std::vector<Case>{
             // On a line of its own, first or later.
             {"sudo-pw", "out:sudo-pw\\r\\nbanner\\r\\n;status:3", "", "********\r\nbanner\r"},
             {"sudo-pw", "out:banner\\r\\nsudo-pw\\r\\n{}\\r\\n;status:0", "********\r\n{}\r\n", ""},
             // At the end of the line a prompt stood on.
             {"sudo-pw", "out:[sudo] password for u: sudo-pw\\r\\n\\r\\nroot\\r\\n;status:1", "",
              "[sudo] password for u: ********\r\n\r\nroot\r"},
             {"sudo-pw", "out:x\\nPasswort:  sudo-pw\\n;status:0", "Passwort:  ********\n", ""},
             // Echoed once: the same line printed by the command later stays.
             {"sudo-pw", "out:x\\nsudo-pw\\nsudo-pw\\r\\n;status:0", "********\nsudo-pw\r\n", ""},
             // Where no echo stands the text is the command's own.
             {"sudo-pw", "out:x\\nmy sudo-pw\\nsudo-pwd\\n[sudo-pw]\\nsudo-pw;status:0",
              "my sudo-pw\nsudo-pwd\n[sudo-pw]\nsudo-pw", ""},
             {"a", "out:x\\nbanana\\na b\\nb a\\nA\\n;status:0", "banana\na b\nb a\nA\n", ""},
             {"a", "out:x\\n\\r\\na\\n;status:0", "\r\n********\n", ""},
             // Once the agent has spoken, its lines are never the echo.
             {"a", "out:x\\nbanana\\na\\n;status:0", "banana\na\n", ""},
             {"", "out:x\\n\\n\\r\\nok:\\n;status:0", "\n\r\nok:\n", ""},
             // Echoed before anything else: the line dropped is the one after it.
             {"sudo-pw", "out:sudo-pw\\r\\nlumos 1.8.3\\r\\n{}\\r\\n;status:0", "{}\r\n", ""},
             {"sudo-pw", "out:sudo-pw\\r\\n;out:lumos 1.8.3\\r\\n;out:[]\\r\\n;status:0", "[]\r\n", ""},
             // Near sudo's prompt, whatever ends or redraws the line after it.
             {"secretpw", "out:secretpw\\rboom\\r;status:1", "", "********\rboom\r"},
             {"secretpw", "out:secretpw\\x1b[K\\r;status:1", "", "********\x1b[K\r"},
             {"secretpw", "out:Password> secretpw\\r;status:1", "", "Password> ********\r"},
             {"secretpw", "out:Password? \\r\\nsecretpw\\x1b[K\\r\\nok\\r\\n;status:0", "********\x1b[K\r\nok\r\n",
              ""},
             // Past the line after the prompt only the strict form counts.
             {"a", "out:x\\nlumos\\nbanana>a\\x1b[K\\n;status:0", "lumos\nbanana>a\x1b[K\n", ""},
         }) {
        write(hostsJson({knownKey(*server, "ed25519")}, server->address(), "u", c.password, {{"password", "pw"}},
                        sb.remote));
        auto r = sb.command(c.script);
        if (c.log.empty()) {
            EXPECT_EQ(r.status, 0) << c.script << "\n" << r.err;
            EXPECT_EQ(r.out, c.result) << c.script;
            EXPECT_EQ(r.err, "") << c.script;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.script;
        auto logs = logMessages(r.err);
        ASSERT_EQ(logs.size(), 2u) << c.script << "\n" << r.err;
        EXPECT_EQ(logs[0], c.log) << c.script;
        EXPECT_TRUE(logs[1].starts_with("Command finished with error: ")) << logs[1];
    }
}

// A program that asks again after the password (sudo after a wrong one)
// waits for an answer that never comes; the repeated prompt ends the run.
TEST_F(ScriptedRun, APromptRepeatedAfterThePasswordEndsTheRun) {
    use({"ed25519"});
    e2e::RunOptions bounded;
    bounded.bound = std::chrono::seconds(20);
    struct Case {
        std::string script;
        bool refused;
        std::string result;
    };
    for (const Case& c : std::vector<Case>{
             // Asked again in sudo's words, in any of its languages: the
             // second read never gets a line.
             {"out:[sudo] Passwort f\\xc3\\xbcr u: ;read;out:\\r\\nDas hat nicht funktioniert, bitte nochmal "
              "probieren.\\r\\n[sudo] Passwort f\\xc3\\xbcr u: ;read;status:0",
              true, ""},
             // The prompt printed in two pieces.
             {"out:Password: ;read;out:\\r\\nSorry, try again.\\r\\nPass;out:word: ;read;status:0", true, ""},
             // The echo of the password came before the prompt.
             {"out:sudo-pw\\r\\nKennwort: ;read;out:\\r\\nsudo: pam_unix: nein\\r\\nKennwort: ;read;status:0", true, ""},
             // Ordinary output: a banner, then a document that repeats it.
             {"out:lumos 0.1\\r\\nlumos 0.1\\r\\n[\\\"lumos 0.1\\\"]\\r\\n;status:0", false,
              "lumos 0.1\r\n[\"lumos 0.1\"]\r\n"},
             // A prompt answered, then the same words with more on the line.
             {"out:Password: ;read;out:\\r\\nPassword: fine\\r\\n;status:0", false, "Password: fine\r\n"},
             // sudo asked nothing: the banner came first, and once the agent
             // has spoken its banner again at a line start is no prompt.
             {"out:lumos 1.8.3 (agent ready)\\r\\n;out:{\\\"Log\\\": \\\"the log says:\\r\\nlumos 1.8.3 (agent ready);"
              "out:\\\"}\\r\\n;status:0",
              false, "{\"Log\": \"the log says:\r\nlumos 1.8.3 (agent ready)\"}\r\n"},
             {"out:lumos 1.8.3 (agent ready)\\r\\n;out:started\\r\\nthe log says:\\r\\nlumos 1.8.3 (agent ready);"
              "out:\\r\\n;status:0",
              false, "started\r\nthe log says:\r\nlumos 1.8.3 (agent ready)\r\n"},
             // One line between, but not one of sudo's.
             {"out:lumos 1.8.3 (agent ready)\\r\\n;out:the log says:\\r\\nlumos 1.8.3 (agent ready);"
              "out:\\r\\nreloaded\\r\\n;status:0",
              false, "the log says:\r\nlumos 1.8.3 (agent ready)\r\nreloaded\r\n"},
             // An empty first line is no prompt.
             {"out:\\r\\n;out:x\\n;out:\\n;status:0", false, "x\n\n"},
         }) {
        auto r = sb.command(c.script, bounded);
        if (c.refused) {
            EXPECT_EQ(r.status, 1) << c.script << "\n" << r.err;
            EXPECT_EQ(r.out, "") << c.script;
            EXPECT_EQ(logMessages(r.err), std::vector<std::string>{kRefused}) << c.script;
        } else {
            EXPECT_EQ(r.status, 0) << c.script << "\n" << r.err;
            EXPECT_EQ(r.out, c.result) << c.script;
        }
    }
}

// The host key the client negotiates, by the servers' key sets: the first of
// the preference order that the server has.
TEST(ScriptedHostKeys, TheKeyOfferedFirstIsTheOneChecked) {
    struct Case {
        std::vector<std::string> serverKeys;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {{"ed25519"}, "ed25519"},
             {{"rsa"}, "rsa"},
             {{"ecdsa384"}, "ecdsa384"},
             {{"ecdsa521"}, "ecdsa521"},
             {{"ed25519", "rsa"}, "rsa"},
             {{"ed25519", "rsa", "ecdsa521"}, "ecdsa521"},
         }) {
        ScriptedServer server(c.serverKeys);
        RunnerSandbox sb;
        Known expected = knownKey(server, c.expected);
        if (c.expected == "rsa") {
            EXPECT_EQ(expected.type, "ssh-rsa");
        }
        // Recorded exactly: silent. Without a terminal any question would be
        // a no, ending with status 0 and no output.
        sb.writeHostsFile(hostsJson({expected}, server.address(), "u", "x", {{"password", "pw"}}));
        auto r = sb.command("out:\\nran\\n;status:0");
        EXPECT_EQ(r.status, 0) << c.expected;
        EXPECT_EQ(r.out, "ran\n") << c.expected << "\n" << r.err;
        EXPECT_EQ(r.err, "");
    }
}

TEST(ScriptedStall, AHandshakeSlowerThanTheDefaultBoundConnectsUnderALongerOne) {
    // The server waits 11 s before its first byte, past the default bound of
    // 10 s; TESK_CONNECT_TIMEOUT gives it the time.
    ScriptedServer server({"ed25519"}, {"--stall-handshake", "11"});
    RunnerSandbox sb;
    sb.writeHostsFile(hostsJson({knownKey(server, "ed25519")}, server.address(), "u", "x", {{"password", "pw"}}));
    auto r = sb.command("out:\\nlate but fine\\n;status:0", {.env = {{"TESK_CONNECT_TIMEOUT", "60"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "late but fine\n");
}

// ---------------------------------------------------------------------------
// Against the test sshd.

class Sshd : public testing::Test {
protected:
    void SetUp() override {
TESK_LOAD_TEST_ENV(env);
    }

    Known known(const std::string& type, std::string address = "") const {
        return knownFromPub(address.empty() ? env.address() : address, env.hostKey(type));
    }
    // The key the client negotiates with this sshd (ed25519, ecdsa P-256 and
    // RSA keys): ECDSA P-256 comes first in the preference order.
    Known serverKey() const { return known("ecdsa"); }

    void writeHosts(const std::vector<Known>& knownHosts, const std::vector<Auth>& auth,
                    std::string password = "") {
        sb.writeHostsFile(
            hostsJson(knownHosts, env.address(), env.sshUser, password.empty() ? env.sshPassword : password, auth));
    }
    std::vector<Auth> passwordAuth() const { return {{"password", env.sshPassword}}; }

    e2e::TestEnv env;
    RunnerSandbox sb;

private:
};

std::string kFirstContact =
    "The public key provided by the server is not in your list of known hosts, and so the authenticity cannot be "
    "verified.";
std::string kChanged =
    "Warning: Remote host identification has changed, and the authenticity of the server cannot be verified.";

// True when `text` is shown right after an SGR sequence that sets a
// foreground colour.
bool colouredAt(const std::string& raw, const std::string& text) {
    size_t at = raw.find(text);
    if (at == std::string::npos || at == 0 || raw[at - 1] != 'm') return false;
    size_t esc = raw.rfind("\x1b[", at);
    return esc != std::string::npos && raw.substr(esc, at - esc).find("38;") != std::string::npos;
}

TEST_F(Sshd, FirstContactAcceptedIsRecordedThenSilent) {
    writeHosts({}, passwordAuth());
    auto p = sb.commandOnPty({kRemote, "echo first; echo second"});
    ASSERT_TRUE(p->waitFor(kFirstContact));
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    p->send("y");
    ASSERT_EQ(p->wait(), 0) << p->text();
    EXPECT_EQ(p->stdoutData(), "Alright, added to list of known hosts.\nsecond\r\n");

    // Recorded with the dial address as written, the type and the wire blob.
    const std::string hosts = sb.readHostsFile();
    Known k = serverKey();
    EXPECT_TRUE(has(hosts, "\"Host\": \"" + env.address() + "\"")) << hosts;
    EXPECT_TRUE(has(hosts, "\"KeyType\": \"ecdsa-sha2-nistp256\""));
    EXPECT_TRUE(has(hosts, "\"Key\": \"" + k.key + "\""));

    // From now on: no question, no write.
    auto r = sb.command("echo first; echo again");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "again\r\n");
    EXPECT_EQ(sb.readHostsFile(), hosts);
}

TEST_F(Sshd, DecliningEndsAtOnceAndLeavesTheFileAlone) {
    writeHosts({known("ed25519", "localhost:" + std::to_string(env.sshPort))}, passwordAuth());
    const std::string before = sb.readHostsFile();
    auto p = sb.commandOnPty({kRemote, "echo first; echo second"}, true);
    ASSERT_TRUE(p->waitFor(kFirstContact));  // another written form is another host
    EXPECT_FALSE(colouredAt(p->raw(), kFirstContact));  // the plain notice
    p->send("n");
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->text().find("Alright"), std::string::npos);
    EXPECT_EQ(p->text().find("second"), std::string::npos);
    EXPECT_EQ(sb.readHostsFile(), before);
}

TEST_F(Sshd, AChangedKeyAcceptedReplacesEveryEarlierKeyOfTheAddress) {
    // Same address with another key; an entry whose type alone differs; and
    // another written form of the address, which is another host.
    Known other = known("ed25519");
    Known wrongType = serverKey();
    wrongType.type = "ssh-ed25519";
    Known otherHost = known("rsa", "localhost:" + std::to_string(env.sshPort));
    writeHosts({other, otherHost, wrongType}, passwordAuth());
    // Standard output on the terminal too, so that styles are used.
    auto p = sb.commandOnPty({kRemote, "echo first; echo second"}, true);
    ASSERT_TRUE(p->waitFor(kChanged));
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    p->send("y");
    ASSERT_EQ(p->wait(), 0) << p->text();
    // The warning comes in its own colour, right before the text.
    EXPECT_TRUE(colouredAt(p->raw(), kChanged));
    EXPECT_TRUE(has(p->text(), "Alright, added to list of known hosts.\nsecond\n"));

    // The other host's entry first, where it was; then the accepted key alone.
    const std::string hosts = sb.readHostsFile();
    EXPECT_TRUE(has(hosts, "\"KnownHosts\": [\n\t\t{\n\t\t\t\"Host\": \"" + otherHost.host + "\",\n\t\t\t\"KeyType\": \"" +
                               otherHost.type + "\",\n\t\t\t\"Key\": \"" + otherHost.key + "\"\n\t\t},\n\t\t{\n\t\t\t\"Host\": \"" +
                               env.address() + "\",\n\t\t\t\"KeyType\": \"ecdsa-sha2-nistp256\",\n\t\t\t\"Key\": \"" +
                               serverKey().key + "\"\n\t\t}\n\t],"));
    EXPECT_FALSE(has(hosts, other.key));
    EXPECT_FALSE(has(hosts, "\"KeyType\": \"ssh-ed25519\""));
}

// With nobody to ask (no terminal at all, as under cron or in a pipe), an
// unknown or changed key is a failure that a script can tell from success:
// one line naming the address, status 1, nothing run and nothing recorded.
TEST_F(Sshd, AKeyThatCannotBeConfirmedIsAFailure) {
    struct Case {
        const char* name;
        std::vector<Known> known;
        std::vector<std::string> driverFlags;
        std::string says;
    };
    const Case cases[] = {
        {"unknown", {}, {}, "is unknown"},
        {"changed, under the spinner", {known("ed25519")}, {"--spin"}, "has changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeHosts(c.known, passwordAuth());
        const std::string before = sb.readHostsFile();
        std::vector<std::string> args = c.driverFlags;
        args.insert(args.end(), {kRemote, "echo first; echo second"});
        auto r = sb.run(args, {.program = sb.path("run_command")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(logMessages(r.err), std::vector<std::string>{"The host key of " + env.address() + " " + c.says +
                                                               " and could not be confirmed: no terminal to read "
                                                               "from"});
        EXPECT_EQ(sb.readHostsFile(), before);
    }
}

TEST_F(Sshd, AnExactMatchAfterAChangedEntryIsSilent) {
    writeHosts({known("ed25519"), known("rsa"), serverKey()}, passwordAuth());
    const std::string before = sb.readHostsFile();
    auto r = sb.command("echo first; echo second");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "second\r\n");
    EXPECT_EQ(sb.readHostsFile(), before);
}

TEST_F(Sshd, AcceptedKeyStaysWhenAuthenticationFails) {
    writeHosts({}, {{"password", "not the password"}});
    auto p = sb.commandOnPty({kRemote, "true"});
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    p->send("y");
    ASSERT_TRUE(p->waitFor("Failed to dial: ssh: unable to authenticate, attempted methods [none password], no "
                           "supported methods remain"));
    EXPECT_EQ(p->wait(), 1);
    EXPECT_TRUE(has(sb.readHostsFile(), serverKey().key));
}

TEST_F(Sshd, WrongOrMissingCredentialsFailToDial) {
    struct Case {
        std::vector<Auth> auth;
        std::string attempted;
    };
    for (const Case& c : std::vector<Case>{
             {{{"password", "wrong"}}, "[none password]"},
             {{}, "[none]"},
             {{{"Password", env.sshPassword}}, "[none]"},
         }) {
        writeHosts({serverKey()}, c.auth);
        auto r = sb.command("true");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        auto logs = logMessages(r.err);
        ASSERT_EQ(logs.size(), 1u) << r.err;
        EXPECT_EQ(logs[0], "Failed to dial: ssh: unable to authenticate, attempted methods " + c.attempted +
                               ", no supported methods remain");
    }
}

TEST_F(Sshd, AClosedPortFailsToDial) {
    sb.writeHostsFile(hostsJson({}, "127.0.0.1:1", env.sshUser, "x", passwordAuth()));
    auto r = sb.command("true");
    EXPECT_EQ(r.status, 1);
    auto logs = logMessages(r.err);
    ASSERT_EQ(logs.size(), 1u) << r.err;
    EXPECT_TRUE(logs[0].starts_with("Failed to dial: ")) << logs[0];
    EXPECT_TRUE(has(logs[0], "refused"));
}

// Public keys: installed once for the test account, offered from the
// sandbox home's .ssh/id_rsa whatever their type.
class SshdKeys : public Sshd {
protected:
    struct KeyCase {
        std::string name, keygenArgs, passphrase;
    };

    // Makes (once) and authorises the key; returns its private key text.
    std::string key(const KeyCase& k) { return e2e::clientKey(env, k.name, k.keygenArgs, k.passphrase); }
    void install(const KeyCase& k) { sb.writeFile("home/.ssh/id_rsa", key(k), 0600); }
};

TEST_F(SshdKeys, UnencryptedKeysOfEveryTypeAndEncoding) {
    for (const KeyCase& k : std::vector<KeyCase>{{"ed25519", "-t ed25519", ""},
                                                 {"ecdsa-pem", "-t ecdsa -b 384 -m PEM", ""},
                                                 {"rsa-pem", "-t rsa -b 3072 -m PEM", ""},
                                                 {"rsa-pkcs8", "-t rsa -b 3072 -m PKCS8", ""},
                                                 {"ecdsa-openssh", "-t ecdsa -b 521", ""}}) {
        install(k);
        writeHosts({serverKey()}, {{"publickey", ""}});
        auto r = sb.command("echo first; id -un");
        EXPECT_EQ(r.status, 0) << k.name << "\n" << r.err;
        EXPECT_EQ(r.out, env.sshUser + "\r\n") << k.name;
    }
}

TEST_F(SshdKeys, EncryptedKeysAskForThePassphraseFirst) {
    for (const KeyCase& k : std::vector<KeyCase>{{"ed25519-enc", "-t ed25519", "open sesame"},
                                                 {"rsa-pem-enc", "-t rsa -b 3072 -m PEM", "open sesame"},
                                                 {"rsa-pkcs8-enc", "-t rsa -b 3072 -m PKCS8", "open sesame"},
                                                 {"ecdsa-enc", "-t ecdsa -b 256", "open sesame"}}) {
        install(k);
        writeHosts({serverKey()}, {{"publickey", "", true}});
        auto p = sb.commandOnPty({kRemote, "echo first; id -un"});
        ASSERT_TRUE(p->waitFor("Please enter your SSH passphrase: ")) << k.name;
        p->send(k.passphrase);
        EXPECT_EQ(p->text().find(k.passphrase), std::string::npos) << "passphrase shown";
        p->press(Key::Enter);
        EXPECT_EQ(p->wait(), 0) << k.name << "\n" << p->text();
        EXPECT_EQ(p->stdoutData(), env.sshUser + "\r\n") << k.name;
    }
}

TEST_F(SshdKeys, PassphraseForAPlainKeyOrAWrongOneIsAStyledError) {
    for (const auto& [k, typed] : std::vector<std::pair<KeyCase, std::string>>{
             {{"ed25519", "-t ed25519", ""}, "anything"},
             {{"ed25519-enc", "-t ed25519", "open sesame"}, "open sesame!"}}) {
        install(k);
        writeHosts({serverKey()}, {{"publickey", "", true}});
        auto p = sb.commandOnPty({kRemote, "true"});
        ASSERT_TRUE(p->waitFor("Please enter your SSH passphrase: "));
        p->send(typed);
        p->press(Key::Enter);
        EXPECT_EQ(p->wait(), 1) << k.name;
        EXPECT_TRUE(has(p->stdoutData(), "Failed parsing private key using passphrase, is it the correct passphrase?"))
            << k.name;
    }
}

TEST_F(SshdKeys, KeyFailuresComeBeforeAnyConnection) {
    // The address does not answer: a key failure must come first anyway.
    const std::string dead = "127.0.0.1:1";
    sb.writeHostsFile(hostsJson({}, dead, env.sshUser, "x", {{"publickey", ""}}));
    auto r = sb.command("true");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "Failed reading your ssh private key. If you know you have generated one, make sure it's "
                           "accessible at " + sb.home() + "/.ssh/id_rsa."));
    EXPECT_EQ(r.err, "");

    install({"ed25519-enc", "-t ed25519", "open sesame"});
    r = sb.command("true");
    EXPECT_EQ(r.status, 1);
    auto logs = logMessages(r.err);
    ASSERT_EQ(logs.size(), 1u) << r.err;
    EXPECT_EQ(logs[0], "Failed parsing private key.");
}

TEST_F(Sshd, KeyboardInteractiveThroughTheTerminal) {
    writeHosts({serverKey()}, {{"keyboard-interactive", ""}});
    auto p = sb.commandOnPty({kRemote, "echo first; id -un"});
    ASSERT_TRUE(p->waitFor("Authenticating via keyboard interactive"));
    ASSERT_TRUE(p->waitFor("You'll be asked one or more questions to authenticate yourself."));
    p->press(Key::Enter);
    ASSERT_TRUE(p->waitFor("Password"));
    p->send(env.sshPassword);
    p->press(Key::Enter);
    EXPECT_EQ(p->wait(), 0) << p->text();
    EXPECT_EQ(p->text().find(env.sshPassword), std::string::npos) << "the answer was shown";
    EXPECT_EQ(p->stdoutData(), env.sshUser + "\r\n");
}

TEST_F(Sshd, AnAbortedQuestionFormMovesOnToTheNextMethod) {
    writeHosts({serverKey()}, {{"keyboard-interactive", ""}, {"password", env.sshPassword}});
    auto p = sb.commandOnPty({kRemote, "echo first; id -un"});
    ASSERT_TRUE(p->waitFor("Authenticating via keyboard interactive"));
    p->press(Key::CtrlC);
    EXPECT_EQ(p->wait(), 0) << p->text();
    EXPECT_EQ(p->stdoutData(), env.sshUser + "\r\n");
}

TEST_F(Sshd, SudoGetsThePasswordFromStandardInputAndNeverEchoesIt) {
    const std::string dir = "/tmp/tesk-ssh-e2e-root." + std::to_string(getpid());
    fs::create_directories(dir);
    e2e::writeFile(dir + "/secret", "root only\n", 0600);  // root's, unreadable to the account
    writeHosts({serverKey()}, passwordAuth());
    auto r = sb.command("sudo cat " + dir + "/secret");
    fs::remove_all(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "root only\r\n");
    EXPECT_EQ(r.out.find(env.sshPassword), std::string::npos);
    EXPECT_EQ(r.err.find(env.sshPassword), std::string::npos);

    // Without sudo the password is what the command reads, once, unechoed.
    r = sb.command("echo start; read -r line; echo \"[$line]\"");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[" + env.sshPassword + "]\r\n");
}

TEST_F(Sshd, AWrongStoredSudoPasswordEndsWithOneLineInsteadOfWaiting) {
    // sudo says it is wrong and asks again, then waits for minutes.
    writeHosts({serverKey()}, passwordAuth(), "not the sudo password");
    e2e::RunOptions bounded;
    bounded.bound = std::chrono::seconds(30);
    auto r = sb.command("sudo id -un", bounded);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(logMessages(r.err), std::vector<std::string>{kRefused});
}

TEST_F(Sshd, AServerThatHangsUpDuringAuthenticationIsReportedWithItsReason) {
    // A second sshd that allows one failed authentication attempt, then
    // hangs up with its reason.
    e2e::ExtraSshd server(env, "MaxAuthTries 1\n");
    ASSERT_FALSE(HasFailure());
    // The first wrong password is one attempt too many.
    sb.writeHostsFile(hostsJson({known("ecdsa", server.address())}, server.address(), env.sshUser, "x",
                                {{"password", "wrong"}, {"password", env.sshPassword}}));
    auto r = sb.command("true");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(logMessages(r.err),
              std::vector<std::string>{"Failed to dial: the server disconnected: Too many authentication failures"});
}

TEST_F(Sshd, TheRemoteTerminal) {
    writeHosts({serverKey()}, passwordAuth());
    auto r = sb.command("echo start; stty size; stty -a | tr ' ' '\\n' | grep -x -- -echo; echo $TERM");
    EXPECT_EQ(r.status, 0) << r.err;
    // 80 rows of 40 columns, echo off. (The 14400 line speeds have no Linux
    // equivalent, so sshd falls back to its own there.)
    EXPECT_EQ(r.out, "80 40\r\n-echo\r\nxterm\r\n");
}

TEST_F(Sshd, AFailingCommandLogsItsOutputAsOneLine) {
    writeHosts({serverKey()}, passwordAuth());
    auto r = sb.command("echo one; echo two >&2; exit 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto logs = logMessages(r.err);
    ASSERT_EQ(logs.size(), 2u) << r.err;
    EXPECT_EQ(logs[0], "one\r\ntwo\r");  // the terminal merges both streams
    EXPECT_EQ(logs[1], "Command finished with error: Process exited with status 1");
}

TEST_F(Sshd, ALargeOutputArrivesWhole) {
    writeHosts({serverKey()}, passwordAuth());
    // 8 MiB of numbered lines, past any window or buffer size.
    auto r = sb.command("echo start; seq 1 1000000");
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 200);
    std::string expected;
    for (int i = 1; i <= 1000000; ++i) expected += std::to_string(i) + "\r\n";
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected);
}

// Under the spinner, as every server command uses it.
TEST_F(Sshd, SpinnerRunsTheCommandAndCtrlCGivesUpAtOnce) {
    writeHosts({}, passwordAuth());
    auto p = sb.commandOnPty({"--spin", kRemote, "echo first; echo second"});
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    p->send("y");
    ASSERT_EQ(p->wait(), 0) << p->text();
    EXPECT_TRUE(has(p->text(), "Contacting server..."));
    EXPECT_EQ(p->stdoutData(), "Alright, added to list of known hosts.\nsecond\r\n");

    auto slow = sb.commandOnPty({"--spin", kRemote, "sleep 30; echo late"});
    ASSERT_TRUE(slow->waitFor("Contacting server..."));
    slow->press(Key::CtrlC);
    EXPECT_EQ(slow->wait(std::chrono::seconds(10)), 0) << slow->text();
    EXPECT_EQ(slow->stdoutData(), "");
}

// The binary a user runs: a server command through the same runner.
TEST_F(Sshd, TeskReachesTheRunnerThroughAServerCommand) {
    writeHosts({}, passwordAuth());
    // Declining the key ends the command with status 0 and nothing on stdout.
    auto p = sb.spawn({"list", "-r", kRemote});
    ASSERT_TRUE(p->waitFor(kFirstContact));
    p->send("n");
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(sb.readHostsFile().find("KeyType\": \"ecdsa"), std::string::npos);
}

}  // namespace
