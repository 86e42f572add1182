// The server commands against a scripted runner: which command lines go to
// which remote, with or without the spinner, and what the user sees. The
// config command reads its key from a pipe on standard input; deploy runs the
// real git in scratch directories.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "text/base64.hpp"
#include "json/json.hpp"
#include "scripted_runner.hpp"
#include "commands/tesk.hpp"
#include "registry/records.hpp"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

using Call = ScriptedRunner::Call;

// A gtest failure recorded in the child process of a death test does not reach the parent's
// result. There the line goes to standard error instead, and the child ends with status 3, which
// no death test here accepts: they all expect 1.
void unexpectedCommand(const std::string& command) {
    if (testing::internal::InDeathTestChild()) {
        // Shows up in the death test's message instead of the expected one.
        std::fprintf(stderr, "unexpected command: %s\n", command.c_str());
        std::_Exit(3);
    }
    ADD_FAILURE() << "unexpected command: " << command;
}

// Ends the way the entry ends on a failure: its line, then its status.
void endAsTheEntry(const ActionResult& result) {
    // On success this returns, and the EXPECT_EXIT around it then fails because its statement did
    // not exit.
    if (!result) endWith(result.error());
}

// Set before the first test runs, since the outputs expected below are plain text without colour
// escapes.
struct NoColor : testing::Environment {
    void SetUp() override { setenv("NO_COLOR", "1", 1); }
};
// The variable exists so that the registration runs during static initialization, before
// RUN_ALL_TESTS. gtest takes ownership of the object and deletes it.
const auto* noColor = testing::AddGlobalTestEnvironment(new NoColor);

// Handed to every action and expected unchanged in front of its verb in the command line. No
// printf-style formatting touches it, so the doubled percent signs reach the runner doubled.
const std::string kLumos = "%%USERPROFILE%%/lumos.exe";

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a registry whose one usable remote is prod, a runner that fails the test on a
// line without a reply, and a scratch directory with TMPDIR inside it, so the files a command
// creates can be counted. Standard input and the working directory belong to the whole process and
// are put back afterwards. TMPDIR is not put back; the next SetUp sets it again.
class Agent : public testing::Test {
protected:
    void SetUp() override {
        runner.onUnexpected = unexpectedCommand;
        registry.hosts = {};
        // Both maps sit in optionals, so they need a value before the lines below dereference
        // them.
        registry.hosts.StoredHosts.emplace();
        registry.hosts.StoredAuth.emplace();
        (*registry.hosts.StoredHosts)["prod"] = StoredHost{"10.0.0.5:22", "deploy", "pw"};
        (*registry.hosts.StoredAuth)["prod"] = std::vector<StoredAuth>{};
        // Only in one map: not a remote.
        (*registry.hosts.StoredHosts)["half"] = StoredHost{};

        // Computed once per process: temp_directory_path() reads TMPDIR, which is changed below.
        // For a second test it would name the directory the first TearDown removed, and the call
        // would throw.
        static const fs::path base = fs::temp_directory_path();
        // The process id keeps test programs that run at the same time apart; whatever an earlier
        // process with the same id left is removed next.
        scratch = base / ("tesk-agent-test-" + std::to_string(getpid()));
        fs::remove_all(scratch);
        fs::create_directories(scratch / "tmp");
        setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
        savedCwd = fs::current_path();
        savedStdin = dup(STDIN_FILENO);
    }
    void TearDown() override {
        // Also closes the last pipe read end that stdinFrom() put in place of standard input.
        dup2(savedStdin, STDIN_FILENO);
        close(savedStdin);
        // A test may have moved into the scratch directory. Staying there after its removal would
        // make current_path() throw in the next SetUp.
        fs::current_path(savedCwd);
        fs::remove_all(scratch);
    }

    // An empty process leaves the value unset, which is not the same as setting it to an empty
    // text.
    cli::Context context(const std::string& remote, const std::string& process = "") {
        cli::Context ctx;
        ctx.values["remote"] = remote;
        if (!process.empty()) ctx.values["process"] = process;
        return ctx;
    }

    // Standard input becomes a pipe holding `input`; the write end stays open
    // unless `close` is set, so the command sees no end of input.
    int stdinFrom(const std::string& input, bool close = true) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        // The whole input is written before anything reads it, so it must fit the pipe's buffer or
        // this call blocks for ever. The inputs used here are a few bytes long.
        EXPECT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        dup2(p[0], STDIN_FILENO);
        ::close(p[0]);
        // The parameter hides the function of the same name, hence the :: on the calls. With the
        // write end closed, the reader meets end of input right after the last byte.
        if (close) {
            ::close(p[1]);
            return -1;
        }
        // The caller owns this descriptor: it can send more keys through it and has to close it.
        return p[1];
    }

    // Captures what the action writes to standard output; standard error is left alone. A caller
    // that passes `result` judges the outcome itself, while without it a failed action fails the
    // test.
    std::string run(const std::function<ActionResult()>& action, ActionResult* result = nullptr) {
        testing::internal::CaptureStdout();
        ActionResult r = action();
        std::string out = testing::internal::GetCapturedStdout();
        if (result) *result = r;
        else EXPECT_TRUE(r.has_value());
        return out;
    }

    std::vector<fs::path> tempFiles() {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(scratch / "tmp")) files.push_back(e.path());
        return files;
    }

    Registry registry;
    ScriptedRunner runner;
    fs::path scratch, savedCwd;
    int savedStdin = -1;
};

TEST_F(Agent, ListAndReloadSendTheirVerbs) {
    // An empty list prints as a lone line feed, without a table around it.
    runner.replies[kLumos + " list tesk"] = "[]\r\n";
    runner.replies[kLumos + " reload tesk"] = "Reloaded 3 processes.\r\n";
    EXPECT_EQ(run([&] { return listAction(context("prod"), registry, runner, kLumos); }), "\n");
    // The agent's answer is shown as it came, line ends included.
    EXPECT_EQ(run([&] { return reloadAction(context("prod"), registry, runner, kLumos); }), "Reloaded 3 processes.\r\n\n");
    // The whole record is compared, so an extra call, another order, a wrong remote or a missing
    // spinner each fail here.
    EXPECT_EQ(runner.calls, (std::vector<Call>{{kLumos + " list tesk", "prod", true}, {kLumos + " reload tesk", "prod", true}}));

    runner.replies[kLumos + " list tesk"] = R"([{"Project": {"Name": "shop"}, "Ghost": true, "Env": "a/web"}])";
    std::string out = run([&] { return listAction(context("prod"), registry, runner, kLumos); });
    // Just the corners and the start of the project row are pinned; the other columns are free to
    // change.
    EXPECT_THAT(out, testing::StartsWith("╭"));
    EXPECT_THAT(out, HasSubstr("│ shop 👻 "));
    EXPECT_THAT(out, testing::EndsWith("╯\n\n"));
}

// The command line runs the server commands through the runner it was given.
TEST_F(Agent, TheTableRunsServerCommandsThroughItsRunner) {
    runner.replies[kLumos + " list tesk"] = "[]";
    runner.replies[kLumos + " reload tesk"] = "Reloaded.";
    std::string err;
    const cli::Sink toErr = [&err](std::string_view text) { err += text; };
    // What the actions print goes to standard output, where run() captures it, so any text
    // arriving in this sink came from the parser and fails the test.
    const cli::Sink toOut = [](std::string_view text) { ADD_FAILURE() << "printed by the parser: " << text; };
    // Starts at -1 so that the 0 expected below can only come from runCommandLine. The lambdas
    // return an empty success just to satisfy run(); the real outcome is in this variable.
    Result<int> status = -1;
    EXPECT_EQ(run([&] {
                  status = runCommandLine({"tesk", "reload", "-r", "prod"}, registry, runner, toOut, toErr);
                  return ActionResult{};
              }),
              "Reloaded.\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run([&] {
                  status = runCommandLine({"tesk", "list", "--remote", "prod"}, registry, runner, toOut, toErr);
                  return ActionResult{};
              }),
              "\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(runner.calls,
              (std::vector<Call>{{kLumos + " reload tesk", "prod", true}, {kLumos + " list tesk", "prod", true}}));
}

TEST_F(Agent, LogsFetchTheListThenTheLog) {
    // The process is asked for as web although Env says a/web, so the part after the slash is
    // enough to match. The space in the file name shows that the path is quoted for the shell in
    // the second command.
    runner.replies[kLumos + " list tesk"] = R"([{"Env": "a/web", "LogFile": "/var/log/lumo/web 1.json"}])";
    runner.replies["sudo cat '/var/log/lumo/web 1.json'"] = R"({"Name": "run", "Success": true, "Steps": []})";
    EXPECT_EQ(run([&] { return logsAction(context("prod", "web"), registry, runner, kLumos); }), "run\n\n");
    EXPECT_EQ(runner.calls, (std::vector<Call>{{kLumos + " list tesk", "prod", true},
                                       {"sudo cat '/var/log/lumo/web 1.json'", "prod", true}}));

    runner.calls.clear();
    EXPECT_EQ(run([&] { return logsAction(context("prod", "api"), registry, runner, kLumos); }),
              "Process with that name not found.\n");
    // Without a matching process there is no log path, so the list is the one call made. The
    // action still counts as a success, which run() checks.
    EXPECT_EQ(runner.calls.size(), 1u);
}

// Several remotes: each gets the command without a spinner, the results come
// in the registry's order under their names, a failure shows its text, and
// any failure makes the status 1 once everything is printed.
TEST_F(Agent, SeveralRemotesPrintInOrderWithASummary) {
    // Added in another order than they are printed: the output runs prod, web-"b", web-a, web-c,
    // because a quote (0x22) sorts before a letter. The quotes also have to be escaped in the JSON
    // lines further down.
    for (const char* name : {"web-a", "web-\"b\"", "web-c"}) {
        (*registry.hosts.StoredHosts)[name] = StoredHost{"10.0.0.9:22", "deploy", "pw"};
        (*registry.hosts.StoredAuth)[name] = std::vector<StoredAuth>{};
    }
    runner.replies[kLumos + " list tesk"] = R"([{"Project": {"Name": "shop"}, "Ghost": true, "Env": "a/web"}])";
    runner.replies[kLumos + " reload tesk"] = "Reloaded.\r\n";
    runner.failingRemotes["web-c"] = Failure{.text = "Failed to dial: connection refused",
                                             .shown = Failure::Shown::Logged, .status = 1, .logFirst = {}};
    // A quiet failure with no text and status 0, as when the user declines. In a summary it still
    // counts as failed, gets a sentence of its own and makes the overall status 1.
    runner.failingRemotes["web-\"b\""] =
        Failure{.text = {}, .shown = Failure::Shown::Quiet, .status = 0, .logFirst = {}};

    ActionResult result;
    // The pattern picks three remotes and the name adds the fourth. prod is named last here but
    // printed first, so the order of the request does not matter.
    auto ctx = context("web-*,prod");
    ctx.values["parallel"] = "2";
    std::string out = run([&] { return reloadAction(ctx, registry, runner, kLumos); }, &result);
    EXPECT_EQ(out, "prod\nReloaded.\r\n\n"
                   "web-\"b\"\nThe host key was not accepted.\n"
                   "web-a\nReloaded.\r\n\n"
                   "web-c\nFailed to dial: connection refused\n"
                   "4 remotes: 2 ok, 2 failed\n");
    ASSERT_FALSE(result);
    // Every failure has been printed under its remote by now, so the one handed up is quiet and
    // carries just the status.
    EXPECT_EQ(result.error().shown, Failure::Shown::Quiet);
    EXPECT_EQ(result.error().status, 1);
    // Two remotes are worked on at a time, so the order of the calls is not fixed; their number
    // and the missing spinner are what can be checked.
    EXPECT_EQ(runner.calls.size(), 4u);
    for (const Call& call : runner.calls) EXPECT_FALSE(call.spinner) << call.remote;

    // The same as JSON lines: the list as its document, the names escaped.
    ctx.values["json"] = "true";
    out = run([&] { return listAction(ctx, registry, runner, kLumos); }, &result);
    // The list is parsed and written again, not copied: the reply has Project, Ghost, Env, and the
    // line has the keys in alphabetical order.
    EXPECT_EQ(out, R"({"remote":"prod","ok":true,"error":null,"result":[{"Env":"a/web","Ghost":true,"Project":{"Name":"shop"}}]})"
                   "\n"
                   R"({"remote":"web-\"b\"","ok":false,"error":"The host key was not accepted.","result":null})"
                   "\n"
                   R"({"remote":"web-a","ok":true,"error":null,"result":[{"Env":"a/web","Ghost":true,"Project":{"Name":"shop"}}]})"
                   "\n"
                   R"({"remote":"web-c","ok":false,"error":"Failed to dial: connection refused","result":null})"
                   "\n");
    EXPECT_FALSE(result);

    // Everything well: status 0. One remote with --json is a line too.
    runner.failingRemotes.clear();
    ctx = context("prod");
    ctx.values["json"] = "true";
    out = run([&] { return reloadAction(ctx, registry, runner, kLumos); });
    // An answer that is not a document becomes a JSON string with its line end escaped. The extra
    // line feed of the plain output is not part of it.
    EXPECT_EQ(out, "{\"remote\":\"prod\",\"ok\":true,\"error\":null,\"result\":\"Reloaded.\\r\\n\"}\n");
}

// A failure of the runner comes back as it was, from whichever step met it:
// nothing is printed for the command, no later step runs, and through the
// command line it reaches the caller while the parser prints nothing.
TEST_F(Agent, TheRunnersFailureIsHandedUpAsItCame) {
    // The three failures differ in text, in how they are shown, in status and in the text logged
    // first, so a step that rebuilt a failure and lost a field would be noticed. The declined one
    // has status 0 and must still come back as a failure.
    const Failure refused{.text = "The stored sudo password was not accepted by the remote",
                          .shown = Failure::Shown::Logged, .status = 1, .logFirst = {}};
    const Failure declined{.text = {}, .shown = Failure::Shown::Quiet, .status = 0, .logFirst = {}};
    const Failure commandFailed{.text = "Command finished with error: Process exited with status 1",
                                .shown = Failure::Shown::Logged, .status = 1, .logFirst = "sudo: no tty\n"};
    runner.replies[kLumos + " list tesk"] = R"([{"Env": "web", "LogFile": "/l"}])";
    for (const Failure& f : {refused, declined, commandFailed}) {
        runner.calls.clear();
        // The list succeeds and the log fetch fails, which makes two calls.
        runner.failures["sudo cat '/l'"] = f;
        ActionResult result;
        EXPECT_EQ(run([&] { return logsAction(context("prod", "web"), registry, runner, kLumos); }, &result), "");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, f.text);
        EXPECT_EQ(result.error().shown, f.shown);
        EXPECT_EQ(result.error().status, f.status);
        EXPECT_EQ(result.error().logFirst, f.logFirst);
        EXPECT_EQ(runner.calls.size(), 2u);

        // Now the first step fails as well. The calls are not cleared in between, so the two from
        // before plus this list make 3; a log fetch would make it 4.
        runner.failures[kLumos + " list tesk"] = f;
        EXPECT_EQ(run([&] { return logsAction(context("prod", "web"), registry, runner, kLumos); }, &result), "");
        EXPECT_EQ(result.error().text, f.text);
        EXPECT_EQ(runner.calls.size(), 3u);  // the log was never asked for
        runner.failures.clear();
    }

    runner.failures[kLumos + " reload tesk"] = refused;
    std::string printed;
    // One sink serves as both outputs of the parser, so a message on either would show up in
    // `printed`.
    const cli::Sink sink = [&printed](std::string_view text) { printed += text; };
    Result<int> status = -1;
    EXPECT_EQ(run([&] {
                  status = runCommandLine({"tesk", "reload", "-r", "prod"}, registry, runner, sink, sink);
                  return ActionResult{};
              }),
              "");
    EXPECT_EQ(printed, "");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text, refused.text);
}

// --timeout: whole seconds from 1 to a day, checked before anything is
// sent, then handed to the runner for every remote of the command; empty or
// not given is no bound.
TEST_F(Agent, TheTimeoutIsCheckedThenHandedToTheRunner) {
    // This one reply lets all three actions succeed: for logs it is a list without the process,
    // which ends in a message and not in a failure.
    runner.anyReply = "[]";
    using Action = ActionResult (*)(const cli::Context&, Registry&, Runner&, const std::string&);
    const std::vector<Action> actions{listAction, reloadAction, logsAction};
    // These cover text, signs, a fraction, spaces on either side, a unit, hexadecimal, and both
    // sides of the range: 0 and 86401 are each one step outside. The long row of nines does not
    // fit in 64 bits, so an overflow must be refused and not wrapped into the range.
    for (const char* value : {"abc", "0", "-5", "1.5", " 3", "3 ", "3s", "+3", "0x10", "86401", "99999999999999999999",
                              "2\x1b[31m"}) {
        for (Action action : actions) {
            SCOPED_TRACE(value);
            auto ctx = context("prod", "web");
            ctx.values["timeout"] = value;
            ActionResult result;
            EXPECT_EQ(run([&] { return action(ctx, registry, runner, kLumos); }, &result), "");
            ASSERT_FALSE(result);
            // The escape character is shown as ^[ so that the message cannot drive the terminal.
            // The bracket after it is ordinary text, which gives 2^[[31m.
            const std::string shown = std::string(value) == "2\x1b[31m" ? "2^[[31m" : value;
            EXPECT_EQ(result.error().text,
                      "--timeout must be a whole number of seconds from 1 to 86400, not \"" + shown + "\"");
            EXPECT_EQ(result.error().shown, Failure::Shown::Logged);
            EXPECT_EQ(result.error().status, 1);
        }
    }
    // A refused value stops the command before the runner is given a limit, let alone a command
    // line.
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(runner.limits.empty());

    // Both ends of the range are accepted, and leading zeros do not matter: 007 is 7 seconds.
    const std::pair<const char*, std::optional<std::chrono::seconds>> good[] = {
        {"1", std::chrono::seconds(1)}, {"007", std::chrono::seconds(7)}, {"86400", std::chrono::seconds(86400)},
        {"", std::nullopt}};
    for (const auto& [value, limit] : good) {
        for (Action action : actions) {
            SCOPED_TRACE(value);
            runner.limits.clear();
            auto ctx = context("prod", "web");
            // Here the empty case leaves the option out, while the run with several remotes below
            // sets it to an empty text. Both must give no bound.
            if (*value) ctx.values["timeout"] = value;
            run([&] { return action(ctx, registry, runner, kLumos); });
            // Exactly one entry is expected, also when there is no bound: the runner is told once
            // per command, with nullopt in that case.
            EXPECT_EQ(runner.limits, std::vector<std::optional<std::chrono::seconds>>{limit});
        }
        // The same for several remotes at once.
        runner.limits.clear();
        auto ctx = context("prod,prod");
        ctx.values["json"] = "true";
        ctx.values["timeout"] = value;
        run([&] { return listAction(ctx, registry, runner, kLumos); });
        // Still a single entry although two remotes were named, so the limit is set for the
        // command and not once for each remote.
        EXPECT_EQ(runner.limits, std::vector<std::optional<std::chrono::seconds>>{limit});
    }
}

TEST_F(Agent, EveryCommandChecksTheRemoteFirst) {
    using Action = ActionResult (*)(const cli::Context&, Registry&, Runner&, const std::string&);
    for (Action action : {listAction, reloadAction, logsAction, configAction, deployAction}) {
        // half is in one of the two maps, the empty name is in neither, and Prod differs from prod
        // by case, so names are matched exactly.
        for (const char* remote : {"half", "", "Prod"}) {
            const ActionResult result = action(context(remote, "web"), registry, runner, kLumos);
            ASSERT_FALSE(result.has_value()) << remote;
            EXPECT_EQ(result.error().text, "Invalid remote name");
            EXPECT_EQ(result.error().shown, Failure::Shown::Logged);
            EXPECT_EQ(result.error().status, 1);
        }
    }
    // The config command was among the actions, so this shows that it checks the remote before it
    // creates its local file.
    EXPECT_TRUE(tempFiles().empty());
}

// Has CRLF line ends, as the agent sends it. The local copy awaited in the save test has bare line
// feeds, so the line ends are converted on the way in.
const std::string kRemoteConfig = "{\r\n\t\"Projects\": []\r\n}\r\n";

TEST_F(Agent, ConfigDiscardsOnD) {
    runner.replies[kLumos + " tesk-read-config"] = kRemoteConfig;
    // x and its line end are skipped; nothing after the d is read.
    int rest = stdinFrom("x\nS\nD\nd\nleft", false);
    std::string out = run([&] { return configAction(context("prod"), registry, runner, kLumos); });
    EXPECT_THAT(out, testing::MatchesRegex("You may now edit the remote server's configuration using the file "
                                           "located at .*/tmp/lumoconfig-[0-9]+\\.json\n"
                                           "s - save changes • d - discard changes\n"
                                           "Discarded changes.\n"));
    // Discarding sends nothing: fetching the configuration remains the one call.
    EXPECT_EQ(runner.calls, (std::vector<Call>{{kLumos + " tesk-read-config", "prod", true}}));
    EXPECT_TRUE(tempFiles().empty());
    // With the write end closed, the read below returns 0 if the command took too much input,
    // where it would otherwise wait for ever.
    close(rest);
    char left[8] = {};
    // The five bytes are the line feed after the d and the word left. They are still in the pipe
    // only if the command reads no further than the key it acts on.
    EXPECT_EQ(read(STDIN_FILENO, left, sizeof left), 5);
    EXPECT_EQ(std::string(left), "\nleft");
}

TEST_F(Agent, ConfigSavesTheFileAsTheUserLeftIt) {
    runner.replies[kLumos + " tesk-read-config"] = kRemoteConfig;
    // Not JSON, emptied: sent all the same, byte for byte.
    for (std::string edited : {std::string("{\n\t\"Projects\": [1]\n}\n"), std::string("not json\r\n"),
                               std::string()}) {
        runner.calls.clear();
        // The edit travels inside the command line as base64. The reply is stored under that exact
        // line, so a single changed byte would end as an unexpected command. For the emptied file
        // the line ends in the space after the verb.
        std::string payload = base64::encode(edited);
        runner.replies[kLumos + " tesk-edit-config " + payload] = "Config saved.\r\n";
        int keys = stdinFrom("", false);
        // The user edits the file while the command waits, then presses s.
        std::thread user([&] {
            // Polls for up to 500 times 10 ms, about 5 seconds. It waits for the complete text and
            // not just for the file, because the command creates the file before it fetches the
            // configuration and would write over an earlier edit.
            for (int i = 0; i < 500; ++i) {
                auto files = tempFiles();
                if (files.size() == 1 && readAll(files[0]) == "{\n\t\"Projects\": []\n}\n") {
                    struct stat st {};
                    stat(files[0].c_str(), &st);
                    // The local copy may be read and written by its owner alone.
                    EXPECT_EQ(st.st_mode & 0777, 0600u);
                    std::ofstream(files[0], std::ios::binary | std::ios::trunc) << edited;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Sent even if the file was not found in time, so the command ends and the test fails
            // on its checks instead of hanging.
            EXPECT_EQ(write(keys, "s\n", 2), 2);
        });
        std::string out = run([&] { return configAction(context("prod"), registry, runner, kLumos); });
        // The thread writes to `keys`, so it has to finish before the descriptor is closed.
        user.join();
        close(keys);
        EXPECT_THAT(out, testing::EndsWith("s - save changes • d - discard changes\n"
                                           "Saving changes.\n"
                                           "Config saved.\r\n"
                                           "Remember, you'll also need to run tesk reload for the changes to take "
                                           "effect!\n"));
        // The fetch runs with a spinner and the save without one.
        EXPECT_EQ(runner.calls, (std::vector<Call>{{kLumos + " tesk-read-config", "prod", true},
                                           {kLumos + " tesk-edit-config " + payload, "prod", false}}));
        EXPECT_TRUE(tempFiles().empty());
    }
}

// Until the agent confirms the save, the local file is the only copy of the
// edit: a refusal or a failed write keeps it and says where it is.
TEST_F(Agent, ConfigKeepsTheEditTheAgentDidNotSave) {
    const std::string edited = "{\n\t\"Projects\": [\n}\n";
    const std::string line = kLumos + " tesk-edit-config " + base64::encode(edited);
    struct Case {
        const char* name;
        std::optional<std::string> reply;  // none: the write itself fails
    };
    // Three ways for a save to go wrong: the agent refuses with a message, answers with nothing,
    // or the runner itself fails. An empty answer must count as not saved.
    for (const Case& c : {Case{"refused", "Config not saved: Expecting value: line 3 column 1 (char 17).\r\n"},
                          Case{"unconfirmed", ""}, Case{"write failed", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        // The case before leaves its file behind on purpose, and the thread below takes the first
        // file it finds, so each case starts with an empty directory.
        fs::remove_all(scratch / "tmp");
        fs::create_directories(scratch / "tmp");
        runner.replies.clear();
        runner.failures.clear();
        runner.replies[kLumos + " tesk-read-config"] = kRemoteConfig;
        if (c.reply) runner.replies[line] = *c.reply;
        else {
            Failure f;
            f.text = "Command finished with error: exit status 1";
            runner.failures[line] = f;
        }
        int keys = stdinFrom("", false);
        std::thread user([&] {
            for (int i = 0; i < 500 && tempFiles().size() != 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::ofstream(tempFiles().at(0), std::ios::binary | std::ios::trunc) << edited;
            EXPECT_EQ(write(keys, "s\n", 2), 2);
        });
        ActionResult result;
        testing::internal::CaptureStderr();
        std::string out = run([&] { return configAction(context("prod"), registry, runner, kLumos); }, &result);
        std::string err = testing::internal::GetCapturedStderr();
        user.join();
        close(keys);
        ASSERT_EQ(tempFiles().size(), 1u);
        const std::string path = tempFiles()[0].string();
        EXPECT_EQ(readAll(path), edited);
        ASSERT_FALSE(result.has_value());
        // Where this note appears depends on the case. After an answer it is the failure itself,
        // below the agent's printed reply; when the write fails, the runner's failure is handed up
        // unchanged and the note goes to standard error.
        const std::string kept = "Your edit was not saved; it is kept in " + path;
        if (c.reply) {
            EXPECT_EQ(result.error().text, kept);
            EXPECT_THAT(out, testing::EndsWith("Saving changes.\n" + *c.reply));
        } else {
            EXPECT_EQ(result.error().text, "Command finished with error: exit status 1");
            EXPECT_THAT(err, testing::HasSubstr(kept + "\n"));
        }
        EXPECT_THAT(out, testing::Not(testing::HasSubstr("Remember")));
    }
}

// Nobody is left to save the copy: it goes with the program.
TEST_F(Agent, ConfigEndOfInputIsFatalAndRemovesTheFile) {
    runner.replies[kLumos + " tesk-read-config"] = kRemoteConfig;
    // The write end is closed here. Neither x nor a capital D is a choice, so the command reads on
    // and meets the end of input.
    stdinFrom("x\nD\n");
    EXPECT_EXIT(endAsTheEntry(configAction(context("prod"), registry, runner, kLumos)), testing::ExitedWithCode(1), "[0-9:]{8} EOF\n$");
    // The action ran in a child process, but the directory is shared, so a file it left behind
    // would be seen here.
    EXPECT_TRUE(tempFiles().empty());
}

// An interrupted fetch has no configuration to offer: s must not send the
// empty text that would wipe the agent's.
TEST_F(Agent, ConfigInterruptedFetchEndsBeforeAnythingIsOffered) {
    runner.interrupted.push_back(kLumos + " tesk-read-config");
    stdinFrom("s\n");
    // The calls made in the child are not visible in the parent's runner, so the child prints
    // their number itself. If the action returns, that line and status 0 both break the
    // expectation.
    EXPECT_EXIT(
        {
            endAsTheEntry(configAction(context("prod"), registry, runner, kLumos));
            std::fprintf(stderr, "returned with %zu runner.calls\n", runner.calls.size());
            std::exit(0);
        },
        testing::ExitedWithCode(1), "^[0-9/]{10} [0-9:]{8} user aborted\n$");
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(Agent, ConfigNeedsItsFileBeforeTheServer) {
    // The directory does not exist, so creating the file fails. No reply is set for the fetch: had
    // the command asked the server first, the child would have ended with status 3 and the
    // unexpected line.
    setenv("TMPDIR", (scratch / "missing").c_str(), 1);
    EXPECT_EXIT(endAsTheEntry(configAction(context("prod"), registry, runner, kLumos)), testing::ExitedWithCode(1),
                "^[0-9/]{10} [0-9:]{8} Failed creating local config file.\n$");
}

// Runs git through the shell with its output dropped. A fatal assertion returns from this helper
// alone; the calling test is marked as failed but goes on.
void git(const fs::path& dir, const std::string& args) {
    std::string command = "git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(Agent, DeployReturnsTheFailureOfGit) {
    fs::create_directories(scratch / "plain");
    fs::current_path(scratch / "plain");
    // Keeps git from looking for a repository in the scratch directory or above it. Without this,
    // a temporary directory inside some repository would make git succeed here.
    setenv("GIT_CEILING_DIRECTORIES", scratch.c_str(), 1);
    ActionResult result;
    // Not a repository: git's empty output prints as one empty line.
    EXPECT_EQ(run([&] { return deployAction(context("prod"), registry, runner, kLumos); }, &result), "\n");
    ASSERT_FALSE(result.has_value());
    // 128 is the status git ends with on a fatal error. It is passed on both in the text and as
    // the status of the command.
    EXPECT_EQ(result.error().text, "exit status 128");
    EXPECT_EQ(result.error().status, 128);
    EXPECT_EQ(result.error().shown, Failure::Shown::Plain);

    // A git that cannot start still fails the command.
    std::string path = getenv("PATH");
    // The directory is empty, so no git can be found in it. The old value was copied into a string
    // first, because setenv may invalidate the pointer getenv returned.
    setenv("PATH", (scratch / "plain").c_str(), 1);
    run([&] { return deployAction(context("prod"), registry, runner, kLumos); }, &result);
    // Put back before the assertions: the variable belongs to the whole process, and a failed
    // ASSERT would leave the test without reaching a later line.
    setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().text, HasSubstr("git"));
    EXPECT_EQ(result.error().status, 1);
    EXPECT_TRUE(runner.calls.empty());
}

TEST_F(Agent, DeployNeedsARemoteAndAForm) {
    fs::path repo = scratch / "repo";
    fs::create_directories(repo);
    git(repo, "init -q");
    // The deploy command works on the repository of the current directory; TearDown leaves it
    // again.
    fs::current_path(repo);
    EXPECT_EXIT(endAsTheEntry(deployAction(context("prod"), registry, runner, kLumos)), testing::ExitedWithCode(1),
                "^[0-9/]{10} [0-9:]{8} No remotes found!\n$");

    // With a remote present the command gets past the check above and reaches the form. setsid
    // below then drops the controlling terminal, which works because a freshly forked child does
    // not lead a process group.
    git(repo, "remote add origin git@example.com:shop.git");
    // Without a terminal to ask on, the picker cannot be shown.
    EXPECT_EXIT(
        {
            setsid();
            endAsTheEntry(deployAction(context("prod"), registry, runner, kLumos));
        },
        testing::ExitedWithCode(1), "^[0-9/]{10} [0-9:]{8} Error showing form.\n$");
}

}  // namespace
