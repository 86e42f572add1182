// The server commands through the built binary against the test sshd: the
// fake agent answers as the test user, logs are root's and need the real
// sudo, config and deploy are driven through a pseudo-terminal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "text/base64.hpp"
#include "json/json.hpp"
#include "support/harness.hpp"
#include "support/scripted_server.hpp"

namespace fs = std::filesystem;
using e2e::Key;
using e2e::Sandbox;
using e2e::has;

namespace {


const std::string kTrickyLog = "it's a log; touch pwned.json";

// The agent lives where the command line names it, relative to the test
// user's home (e2e::FakeAgent).
//
// bash reads a command word that starts with "%" as a job to resume, so the
// test user's bash cannot run that path. The tests log in with a key of
// their own whose forced command hands the command line to a POSIX sh,
// which runs it as it stands: the path relative to the home directory, the
// quoting of the log path as any POSIX shell reads it.
class AgentJourney : public testing::Test {
protected:
    void SetUp() override {
        TESK_LOAD_TEST_ENV(env);
        ASSERT_NO_FATAL_FAILURE(agent.start(env));
        e2e::installShellKey(env, sb);
        state = agent.state;
        logs = state + "/logs";
        fs::remove(env.userHome + "/pwned.json");
        fs::create_directories(logs);
        // The logs are root's alone: only sudo gets at them.
        chmod(logs.c_str(), 0700);

        writeState("processes.json", R"([
  {"Ghost": false, "Active": true, "State": "running", "Env": "prod/eu/web",
   "Project": {"Name": "shop"}, "Port": 8080, "RLSInfo": {"Type": "blue-green"},
   "LogFile": ")" + logs + R"(/web.json", "Hash": "3f2a9c1", "Branch": "main"},
  {"Ghost": true, "Active": false, "Env": "prod/eu/cron",
   "Project": {"Name": "reports"}, "Port": 0, "RLSInfo": {"Type": "rolling"},
   "LogFile": ")" + logs + R"(/cron.json", "Hash": "9b1e77d", "Branch": "main"},
  {"Ghost": false, "Active": false, "Env": "staging/odd",
   "Project": {"Name": "odd"}, "Port": 9000, "RLSInfo": {"Type": "rolling"},
   "LogFile": ")" + logs + "/" + kTrickyLog + R"(", "Hash": "0c0ffee", "Branch": "fix/quotes"}
]
)");
        writeState("config.json", "{\n\t\"Listen\": \":443\",\n\t\"Projects\": [],\n\t\"Workers\": 4.0\n}\n");
        writeLog("web.json", R"({"Name": "deploy shop", "Success": false, "Steps": [
  {"Name": "fetch", "Success": true, "Log": "cloned 3f2a9c1"},
  {"Name": "build", "Success": false, "Log": "make: *** [all] Error 2\nexit status 2"}]})");
        writeLog(kTrickyLog, R"({"Name": "odd run", "Success": true, "Steps": []})");

        sb.writeHostsFile(hosts());
    }

    std::string hosts() const {
        return R"({"KnownHosts": [)" + env.knownHostEntries() + R"(],
 "StoredAuth": {"e2e": [{"Type": "publickey", "Value": "", "RequiresPassphrase": false}]},
 "StoredHosts": {"e2e": {"Host": ")" + env.address() + R"(", "User": ")" + env.sshUser +
               R"(", "Password": ")" + env.sshPassword + R"("}}})";
    }

    void writeState(const std::string& name, const std::string& content) { agent.writeState(name, content); }
    void writeLog(const std::string& name, const std::string& content) {
        e2e::writeFile(logs + "/" + name, content, 0600);
    }
    std::string calls() { return fs::exists(state + "/calls.log") ? e2e::readFile(state + "/calls.log") : ""; }
    std::string config() { return e2e::readFile(state + "/config.json"); }

    e2e::TestEnv env;
    e2e::FakeAgent agent;
    Sandbox sb;
    std::string state, logs;
};

TEST_F(AgentJourney, ListShowsEveryProcess) {
    auto r = sb.run({"list", "-r", "e2e"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Plain text into a pipe: the banner line is gone, every block bordered.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_TRUE(r.out.starts_with("╭")) << r.out;
    EXPECT_TRUE(r.out.ends_with("╯\n\n")) << r.out;
    EXPECT_TRUE(has(r.out, "│ shop ✅ (running) "));
    EXPECT_TRUE(has(r.out, "│ reports 👻 "));
    EXPECT_TRUE(has(r.out, "│ odd ❌ (error) "));
    EXPECT_TRUE(has(r.out, "│ Internal Port: 8080 "));
    EXPECT_TRUE(has(r.out, "│ Enviroument: prod/eu/web "));
    EXPECT_TRUE(has(r.out, "│ Deployment: fix/quotes "));
    EXPECT_EQ(r.out.find("lumos 1.8.3"), std::string::npos);
    EXPECT_EQ(calls(), "list\ttesk\n");
}

TEST_F(AgentJourney, ReloadShowsTheAgentsAnswer) {
    auto r = sb.run({"reload", "-r", "e2e"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Through the remote terminal the line ends arrive as CR LF.
    EXPECT_EQ(r.out, "Reloaded 2 of 3 processes (reload #1).\r\n\n");
    EXPECT_EQ(calls(), "reload\ttesk\n");
}

TEST_F(AgentJourney, LogsReadTheLogWithSudo) {
    auto r = sb.run({"logs", "-r", "e2e", "-p", "web"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "deploy shop\n"
                     "\nfetch\n"
                     "╭────────────────╮\n"
                     "│ cloned 3f2a9c1 │\n"
                     "╰────────────────╯"
                     "\nbuild\n"
                     "╭─────────────────────────╮\n"
                     "│ make: *** [all] Error 2 │\n"
                     "│ exit status 2           │\n"
                     "╰─────────────────────────╯\n");

    // The path reaches cat as one argument, and nothing else runs.
    r = sb.run({"logs", "-r", "e2e", "-p", "odd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "odd run\n\n");
    EXPECT_FALSE(fs::exists(env.userHome + "/pwned.json"));
    EXPECT_FALSE(fs::exists(sb.home() + "/pwned.json"));
}

// A server that applies no terminal modes (as tinysshd) echoes the password
// written to the command before the agent's banner: that echo is no first
// line of its own, so the banner is still the line dropped.
TEST_F(AgentJourney, AServerThatEchoesThePasswordStillGetsItsAnswerRead) {
    // Also a server that allows one session per connection: the log, which
    // would share the list's connection, gets one of its own.
    for (bool oneSession : {false, true}) {
        SCOPED_TRACE(oneSession ? "one session per connection" : "sessions one after another");
        std::vector<std::string> options{"--run-as", env.sshUser};
        if (oneSession) options.push_back("--one-session");
        e2e::ScriptedServer server({"ed25519"}, options, e2e::echoServerProgram());
        std::istringstream key(e2e::scriptedPublicKey("ed25519"));
        std::string type, blob;
        key >> type >> blob;
        sb.writeHostsFile(R"({"KnownHosts": [{"Host": ")" + server.address() + R"(", "KeyType": ")" + type +
                          R"(", "Key": ")" + blob + R"("}],
     "StoredAuth": {"e2e": [{"Type": "password", "Value": "pw", "RequiresPassphrase": false}]},
     "StoredHosts": {"e2e": {"Host": ")" + server.address() + R"(", "User": "u", "Password": ")" +
                          env.sshPassword + R"("}}})");

        auto r = sb.run({"list", "-r", "e2e"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, "│ shop ✅ (running) ")) << r.out;
        EXPECT_EQ(r.out.find("lumos 1.8.3"), std::string::npos) << r.out;

        r = sb.run({"reload", "-r", "e2e"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Reloaded 2 of 3 processes (reload #" + std::string(oneSession ? "2" : "1") + ").\r\n\n");

        // sudo's prompt is the first line after the echo.
        r = sb.run({"logs", "-r", "e2e", "-p", "web"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("deploy shop\n\nfetch\n")) << r.out;
        EXPECT_EQ(r.err, "");
        for (const auto& text : {r.out, r.err}) EXPECT_EQ(text.find(env.sshPassword), std::string::npos);
    }
}

// A log of megabytes comes in many SSH packets that cut its characters and
// escapes anywhere; its steps are read while it arrives. Written the usual
// way (< > & escaped) and another way (as they are, "/" escaped), it shows
// the same as a small one.
TEST_F(AgentJourney, LogsOfSeveralMegabytesShowEveryLine) {
    const size_t kLines = 30000;
    std::vector<std::string> lines;
    for (size_t i = 0; i < kLines; ++i) {
        std::string n = std::to_string(1000000 + i);
        // Every line the same width: each of these characters takes one column.
        lines.push_back(n + " ✓ <a&b> → é \"q\" \\ /x/ ok");
    }
    std::string doc = R"({"Name": "big run", "Success": true, "Steps": [)";
    std::string expected = "big run\n";
    size_t width = 0;  // columns of each line: one per character
    for (char c : lines[0]) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    for (int step = 0; step < 2; ++step) {
        std::string log;
        for (size_t i = 0; i < kLines; ++i) log += lines[i] + (i + 1 < kLines ? "\n" : "");
        std::string written;
        json::appendString(written, log);
        if (step == 1) {
            std::string other;
            for (size_t at = 0; at < written.size(); ++at) {
                if (written.compare(at, 6, "\\u003c") == 0 || written.compare(at, 6, "\\u003e") == 0 ||
                    written.compare(at, 6, "\\u0026") == 0) {
                    other += written[at + 5] == 'c' ? '<' : written[at + 5] == 'e' ? '>' : '&';
                    at += 5;
                } else if (written[at] == '/') {
                    other += "\\/";
                } else {
                    other += written[at];
                }
            }
            written = std::move(other);
        }
        doc += std::string(step ? ", " : "") + R"({"Name": "step )" + std::to_string(step) +
               R"(", "Success": true, "Log": )" + written + "}";
        std::string border;
        for (size_t i = 0; i < width + 2; ++i) border += "─";
        expected += "\nstep " + std::to_string(step) + "\n╭" + border + "╮\n";
        for (const std::string& line : lines) expected += "│ " + line + " │\n";
        expected += "╰" + border + "╯";
    }
    doc += "]}\n";
    ASSERT_GT(doc.size(), 2u << 20);
    writeLog("cron.json", doc);

    auto r = sb.run({"logs", "-r", "e2e", "-p", "cron"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(r.err, "");
    size_t same = 0;
    while (same < r.out.size() && same < expected.size() && r.out[same] == expected[same]) ++same;
    EXPECT_TRUE(r.out == expected + "\n") << r.out.size() << " bytes against " << expected.size() + 1
                                          << ", first difference at " << same << ": "
                                          << r.out.substr(same > 80 ? same - 80 : 0, 160);
}

TEST_F(AgentJourney, LogsOfAnUnknownProcessAskOnce) {
    auto r = sb.run({"logs", "-r", "e2e", "-p", "Web"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Process with that name not found.\n");
    EXPECT_EQ(calls(), "list\ttesk\n");
}

std::string configPath(const std::string& text) {
    std::string marker = "file located at ";
    size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return text.substr(at, text.find('\n', at) - at);
}

TEST_F(AgentJourney, ConfigSavesTheEditedFile) {
    auto p = sb.spawn({"config", "-r", "e2e"});
    ASSERT_TRUE(p->waitFor("s - save changes • d - discard changes"));
    std::string path = configPath(p->text());
    ASSERT_TRUE(path.starts_with(sb.tmp() + "/lumoconfig-") && path.ends_with(".json")) << p->text();
    // The carriage returns of the remote terminal are gone from the file.
    EXPECT_EQ(e2e::readFile(path), "{\n\t\"Listen\": \":443\",\n\t\"Projects\": [],\n\t\"Workers\": 4.0\n}\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string edited = "{\"Listen\": \":8443\", \"Projects\": []}\n";
    e2e::writeFile(path, edited, 0600);
    p->send("S\r");
    p->send("s\r");
    ASSERT_TRUE(p->waitFor("Saving changes."));
    ASSERT_TRUE(p->waitFor("Config saved."));
    ASSERT_TRUE(p->waitFor("Remember, you'll also need to run tesk reload for the changes to take effect!"));
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(config(), edited);
    EXPECT_FALSE(fs::exists(path));
}

// With standard output closed, the temporary file must not become
// descriptor 1: tesk's own lines would be written into the configuration
// and sent back to the agent with it.
TEST_F(AgentJourney, ConfigWithStandardOutputClosedSendsOnlyTheFile) {
    auto r = sb.run({"-c", "exec \"$0\" \"$@\" >&-", sb.binary(), "config", "-r", "e2e"},
                    {.program = "/bin/sh", .input = "s\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string sentBack = "{\n\t\"Listen\": \":443\",\n\t\"Projects\": [],\n\t\"Workers\": 4.0\n}\n";
    EXPECT_EQ(calls(), "tesk-read-config\ntesk-edit-config\t" + base64::encode(sentBack) + "\n");
    EXPECT_EQ(config(), sentBack);
    EXPECT_TRUE(fs::is_empty(sb.tmp()));
}

// A reply bigger than the memory the process may have: one fatal line and
// status 1, never an abort. The limit is set the way a user's shell would.
TEST_F(AgentJourney, ListOfAReplyTooBigForMemoryEndsWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#endif
    writeState("processes.json", R"([{"Env": "prod/web", "Hash": ")" + std::string(128 << 20, 'f') + R"("}])");
    auto r = sb.run({"-c", "ulimit -v 131072 && exec \"$0\" \"$@\"", sb.binary(), "list", "-r", "e2e"},
                    {.program = "/bin/sh"});
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(e2e::logMessages(r.err), std::vector<std::string>{"out of memory"}) << r.err;

    // On a terminal it runs out under the spinner, which hid the cursor.
    auto p = sb.spawn({"-c", "ulimit -v 131072 && exec \"$0\" \"$@\"", sb.binary(), "list", "-r", "e2e"},
                      {.program = "/bin/sh"});
    EXPECT_EQ(p->wait(std::chrono::seconds(60)), 1) << p->text();
    EXPECT_TRUE(has(p->text(), " out of memory\n"));
    const std::string raw = p->raw();
    ASSERT_NE(raw.rfind("\x1b[?25l"), std::string::npos) << p->text();
    EXPECT_NE(raw.find("\x1b[?25h", raw.rfind("\x1b[?25l")), std::string::npos) << "the cursor is left hidden";
}

TEST_F(AgentJourney, ConfigDiscardsOnD) {
    std::string before = config();
    auto p = sb.spawn({"config", "-r", "e2e"});
    ASSERT_TRUE(p->waitFor("s - save changes • d - discard changes"));
    std::string path = configPath(p->text());
    // Each key counts as it is typed: no Enter, and nothing echoed.
    p->send("x");
    p->send("d");
    ASSERT_TRUE(p->waitFor("Discarded changes."));
    EXPECT_FALSE(has(p->text(), "changesd") || has(p->text(), "xd")) << p->text();
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(config(), before);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(calls(), "tesk-read-config\n");
}

// The copy of the configuration never outlives a run ended at the prompt:
// ctrl+c, a signal from outside, or the end of the input.
TEST_F(AgentJourney, ConfigEndedAtThePromptLeavesNoCopy) {
    struct Case {
        const char* name;
        std::function<void(e2e::PtySession&)> end;
        int status, sig;
    };
    const Case cases[] = {
        {"ctrl+c", [](e2e::PtySession& p) { p.press(Key::CtrlC); }, -1, SIGINT},
        {"SIGTERM", [](e2e::PtySession& p) { p.sendSignal(SIGTERM); }, -1, SIGTERM},
        {"SIGHUP", [](e2e::PtySession& p) { p.sendSignal(SIGHUP); }, -1, SIGHUP},
        {"end of input", [](e2e::PtySession& p) { p.press(Key::CtrlD); }, 1, 0},
    };
    const std::string before = config();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = sb.spawn({"config", "-r", "e2e"});
        ASSERT_TRUE(p->waitFor("s - save changes • d - discard changes"));
        const std::string path = configPath(p->text());
        ASSERT_TRUE(fs::exists(path)) << p->text();
        c.end(*p);
        EXPECT_EQ(p->wait(), c.status) << p->text();
        EXPECT_EQ(p->termSignal(), c.sig) << "the signal's own end, so the parent sees it";
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(fs::is_empty(sb.tmp()));
    }
    EXPECT_EQ(config(), before);
    EXPECT_EQ(calls(), "tesk-read-config\ntesk-read-config\ntesk-read-config\ntesk-read-config\n");
}

void git(const std::string& dir, const std::string& args) {
    std::string command = "git -C '" + dir + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class DeployJourney : public AgentJourney {
protected:
    void SetUp() override {
        AgentJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        repo = sb.path("shop");
        fs::create_directories(repo);
        git(repo, "init -q");
        git(repo, "remote add origin git@example.com:team/shop.git");
        git(repo, "remote set-url --push origin ssh://push.example.com/team/shop.git");
        git(repo, "remote add mirror https://mirror.example.com/shop.git");
    }

    // Picks the second remote (git lists them by name: mirror, then origin),
    // names the project and gives a domain, first with a protocol, which the
    // form refuses.
    std::unique_ptr<e2e::PtySession> answerTheForm() {
        // Wide enough for the validator's message on one line.
        auto p = sb.spawn({"deploy", "-r", "e2e"}, {.cwd = repo, .cols = 200});
        EXPECT_TRUE(p->waitFor("Pick the remote you would like to deploy from:"));
        EXPECT_TRUE(p->waitFor("mirror"));
        p->press(Key::Down);
        p->press(Key::Enter);
        EXPECT_TRUE(p->waitFor("Choose a name for your project:"));
        p->send("shop");
        p->press(Key::Enter);
        EXPECT_TRUE(p->waitFor("Choose the domain/host to accept traffic for your project:"));
        p->send("https://shop.example.com");
        p->press(Key::Enter);
        EXPECT_TRUE(p->waitFor("Provide only the name and not a protocol, for example, 'example.com' instead of "
                               "'https://example.com'"));
        for (size_t i = 0; i < std::string("https://shop.example.com").size(); ++i) p->press(Key::Backspace);
        p->send("shop.example.com");
        p->press(Key::Enter);
        EXPECT_TRUE(p->waitFor("Generated project config:"));
        // Lines of one rendering are filled to the widest with spaces.
        for (const char* line : {"{", "    \"Domain\": \"shop.example.com\",", "    \"Name\": \"shop\",",
                                 "    \"Src\": \"git@example.com:team/shop.git\"", "}"})
            EXPECT_TRUE(p->waitFor(std::string("\n") + line));
        EXPECT_TRUE(p->waitFor("Would you like to add the above configuration entry to the remote's lumo config?"));
        return p;
    }

    std::string repo;
};

TEST_F(DeployJourney, AddsTheProjectAfterYes) {
    auto p = answerTheForm();
    p->send("y");
    ASSERT_TRUE(p->waitFor("Saving changes."));
    ASSERT_TRUE(p->waitFor("Config saved."));
    ASSERT_TRUE(p->waitFor("Remember, you'll also need to run tesk reload for the changes to take effect!"));
    EXPECT_EQ(p->wait(), 0);
    // The whole configuration comes back re-encoded, the entry appended.
    EXPECT_EQ(config(),
              "{\n"
              "\t\"Listen\": \":443\",\n"
              "\t\"Projects\": [\n"
              "\t\t{\n"
              "\t\t\t\"Domain\": \"shop.example.com\",\n"
              "\t\t\t\"Name\": \"shop\",\n"
              "\t\t\t\"Src\": \"git@example.com:team/shop.git\"\n"
              "\t\t}\n"
              "\t],\n"
              "\t\"Workers\": 4\n"
              "}");
}

TEST_F(DeployJourney, LeavesTheServerAloneAfterNo) {
    std::string before = config();
    auto p = answerTheForm();
    p->send("n");
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(config(), before);
    EXPECT_EQ(calls(), "");
}

TEST_F(DeployJourney, OutsideARepositoryReturnsGitsStatus) {
    fs::create_directories(sb.path("plain"));
    auto r = sb.run({"deploy", "-r", "e2e"},
                    {.env = {{"GIT_CEILING_DIRECTORIES", sb.dir()}}, .cwd = sb.path("plain")});
    EXPECT_EQ(r.status, 128);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err, "exit status 128\n");
    EXPECT_EQ(calls(), "");
}

}  // namespace
