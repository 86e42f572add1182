// The terminal is given back on every way tesk ends while it holds it: a
// fatal line under the spinner or after a form, ctrl+c in a form or under the
// spinner, and SIGTERM or SIGHUP from outside. After each run the terminal is
// in the modes it started in, the cursor is shown and bracketed paste is off.
// A fatal end still ends at once: the spinner's line stays on screen.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "support/harness.hpp"
#include "support/scripted_server.hpp"
#include "vt_screen.hpp"

namespace fs = std::filesystem;
using e2e::has;
using e2e::Key;
using e2e::PtySession;
using e2e::Sandbox;

namespace {

// What the user sees once the bytes are applied, on a screen as wide as the
// runs' terminal and tall enough that nothing scrolls away.
VtScreen screenOf(std::string_view raw) {
    VtScreen screen(200, 10000);
    screen.feed(raw);
    return screen;
}

// The flags that raw input turns off. A run must leave them as it found them.
struct ModeBits {
    tcflag_t local = 0, input = 0, output = 0;
    bool operator==(const ModeBits&) const = default;
};

ModeBits modeBits(const termios& t) {
    return {t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), t.c_iflag & (ICRNL | IXON), t.c_oflag & OPOST};
}

std::string describe(const ModeBits& m) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "lflag %#o, iflag %#o, oflag %#o", unsigned(m.local), unsigned(m.input),
                  unsigned(m.output));
    return buf;
}

// Every run gets a new pseudo-terminal in the kernel's default modes; a shell
// that changes nothing shows what those are.
const ModeBits& startModes() {
    static const ModeBits modes = [] {
        Sandbox sb;
        auto p = sb.spawn({"-c", "exit 0"}, {.program = "/bin/sh"});
        p->wait();
        return modeBits(p->modes());
    }();
    return modes;
}

const std::string kHide = "\x1b[?25l", kShow = "\x1b[?25h";

// The terminal is as the run found it: modes, cursor, bracketed paste.
::testing::AssertionResult givenBack(const PtySession& p) {
    const ModeBits now = modeBits(p.modes()), before = startModes();
    if (now != before)
        return ::testing::AssertionFailure() << "terminal left in " << describe(now) << ", it started in "
                                             << describe(before) << "; it showed:\n" << p.text();
    const std::string raw = p.raw();
    const std::pair<std::string, std::string> toggles[] = {{kHide, kShow}, {"\x1b[?2004h", "\x1b[?2004l"}};
    for (const auto& [on, off] : toggles) {
        const size_t at = raw.rfind(on);
        if (at != std::string::npos && raw.find(off, at) == std::string::npos)
            return ::testing::AssertionFailure() << "\\e" << on.substr(1) << " is never undone; the run showed:\n"
                                                 << p.text();
    }
    if (!screenOf(raw).cursorVisible()) return ::testing::AssertionFailure() << "the cursor is left hidden";
    return ::testing::AssertionSuccess();
}

const std::string kTitle = "Contacting server...";

bool showsSpinner(const VtScreen& s) {
    const auto lines = s.lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return has(l, kTitle); });
}

// The message of a screen line that is a log line (date, time, a space and
// the message), or nothing.
std::optional<std::string> logMessage(const std::string& line) {
    static const std::regex stamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}( (.*))?$");
    std::smatch m;
    if (!std::regex_match(line, m, stamp)) return std::nullopt;
    return m[2].str();
}

size_t logLineCount(const VtScreen& s) {
    const auto lines = s.lines();
    return size_t(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return logMessage(l).has_value(); }));
}

// How a run ends: its status, and the last line that holds text. The
// spinner's line never stays below it.
struct Ending {
    int status = 0;
    std::string line;        // exact text of that line; a log line is compared without its stamp
    bool stamped = true;     // a log line on standard error, else a plain line
    bool prefix = false;     // the message only starts with `line` (the rest is the system's)
};

::testing::AssertionResult endsAs(const PtySession& p, int status, const Ending& e) {
    const VtScreen screen = screenOf(p.raw());
    auto lines = screen.lines();
    auto fail = [&] { return ::testing::AssertionFailure() << "the screen:\n" << screen.all() << "\n"; };
    if (status != e.status) return fail() << "status " << status << ", expected " << e.status;
    // Whatever comes next (the shell's prompt) starts on a line of its own.
    if (screen.cursorCol() != 0 || screen.cursorRow() < lines.size())
        return fail() << "the cursor is not at the start of a line below everything shown";
    if (showsSpinner(screen)) {
        return fail() << "the spinner's line was left on screen";
    }
    if (e.line.empty()) {
        // No fatal line at all.
        if (logLineCount(screen) != 0) return fail() << "a log line where none was expected";
        return ::testing::AssertionSuccess();
    }
    if (lines.empty()) return fail() << "nothing on screen";
    const std::string& last = lines.back();
    if (e.stamped) {
        const auto message = logMessage(last);
        if (!message) return fail() << "the last line is no log line: " << last;
        const bool same =
            e.prefix ? message->starts_with(e.line) && message->size() > e.line.size() : *message == e.line;
        if (!same) return fail() << "the last message is \"" << *message << "\"";
    } else if (last != e.line) {
        return fail() << "the last line is \"" << last << "\"";
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Registries. Every secret stands in the file, so the Secret Service is never
// asked and nothing is written: none of these runs accepts anything.

const std::string kRemote = "term";
const std::string kPasswordAuth = R"([{"Type":"password","Value":"pw","RequiresPassphrase":false}])";
const std::string kKeyAuth = R"([{"Type":"publickey","Value":"","RequiresPassphrase":false}])";
const std::string kPassphraseAuth = R"([{"Type":"publickey","Value":"","RequiresPassphrase":true}])";

// One remote at `address`; `known` is "" or the accepted key as "type blob".
std::string registry(const std::string& address, const std::string& auth = kPasswordAuth,
                     const std::string& known = "") {
    std::string k;
    if (!known.empty()) {
        const size_t space = known.find(' ');
        k = R"({"Host":")" + address + R"(","KeyType":")" + known.substr(0, space) + R"(","Key":")" +
            known.substr(space + 1) + R"("})";
    }
    return R"({"KnownHosts":[)" + k + R"(],"StoredAuth":{")" + kRemote + R"(":)" + auth +
           R"(},"StoredHosts":{")" + kRemote + R"(":{"Host":")" + address +
           R"(","User":"u","Password":"sudo-pw"}}})";
}

// A loopback address where nothing listens: the port was just free.
std::string refusingAddress() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        ADD_FAILURE() << "no free port";
    close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Wide enough that no line of these runs wraps.
std::unique_ptr<PtySession> start(const Sandbox& sb, const std::vector<std::string>& args, std::string cwd = {}) {
    return sb.spawn(args, {.cwd = std::move(cwd), .cols = 200, .rows = 40});
}

const std::string kNewKey = "Do you want to continue?";
const std::string kPassphrase = "Please enter your SSH passphrase: ";

}  // namespace

// ---------------------------------------------------------------------------

TEST(TerminalGivenBack, TheBaselineIsACookedTerminal) {
    // Comparisons with a raw baseline would prove nothing.
    const ModeBits m = startModes();
    EXPECT_EQ(m.local & (ICANON | ECHO | ISIG), tcflag_t(ICANON | ECHO | ISIG));
    EXPECT_NE(m.input & ICRNL, 0u);
    EXPECT_NE(m.output & OPOST, 0u);
}

TEST(TerminalGivenBack, AFatalEndUnderTheSpinnerIsTheLastLineShown) {
    e2e::ScriptedServer server({"ed25519"});
    struct Case {
        std::string name, hosts;
        std::string keyFile;  // written to ~/.ssh/id_rsa when not empty
        Ending ending;        // "$HOME" in its line stands for the sandbox's home
        size_t logLines;
    };
    const std::vector<Case> cases = {
        {"connection refused", registry(refusingAddress()), "", {1, "Failed to dial: ", true, true}, 1},
        // The scripted server does not know the agent's command line and
        // closes the channel without an exit status. The (empty) output is
        // logged first.
        {"command fails on the server",
         registry(server.address(), kPasswordAuth, e2e::scriptedPublicKey("ed25519")),
         "",
         {1, "Command finished with error: wait: remote command exited without exit status or exit signal", true},
         2},
        {"unparsable private key", registry(refusingAddress(), kKeyAuth), "not a key\n",
         {1, "Failed parsing private key.", true}, 1},
        {"no private key (styled error exit)", registry(refusingAddress(), kKeyAuth), "",
         {1,
          "Failed reading your ssh private key. If you know you have generated one, make sure it's accessible at "
          "$HOME/.ssh/id_rsa.",
          false},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.writeHostsFile(c.hosts);
        if (!c.keyFile.empty()) sb.writeFile("home/.ssh/id_rsa", c.keyFile, 0600);
        Ending ending = c.ending;
        if (const size_t at = ending.line.find("$HOME"); at != std::string::npos) ending.line.replace(at, 5, sb.home());
        auto p = start(sb, {"list", "-r", kRemote});
        EXPECT_TRUE(endsAs(*p, p->wait(), ending));
        EXPECT_EQ(logLineCount(screenOf(p->raw())), c.logLines) << p->text();
        EXPECT_TRUE(givenBack(*p));
    }
}

TEST(TerminalGivenBack, FormsEndedByCtrlCOrWithoutAnAnswer) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string hosts;
        bool repo;  // run in a git repository with one remote
        std::function<void(PtySession&)> drive;
        Ending ending;
    };
    const std::vector<Case> cases = {
        {"remote add, first field", {"remote", "add"}, "{}", false,
         [](PtySession& p) {
             ASSERT_TRUE(p.waitFor("What name would like to give this remote?"));
             p.send("half a na");
             p.press(Key::CtrlC);
         },
         {1, "user aborted"}},
        {"remote add, no method ticked", {"remote", "add"}, "{}", false,
         [](PtySession& p) {
             ASSERT_TRUE(p.waitFor("What name would like to give this remote?"));
             for (int i = 0; i < 4; ++i) p.press(Key::Enter);
             ASSERT_TRUE(p.waitFor("What authentication methods would you like to use for this remote?"));
             p.press(Key::Enter);
             ASSERT_TRUE(p.waitFor("Select at least one authentication method. (use x)"));
             p.press(Key::CtrlC);
         },
         {1, "user aborted"}},
        {"remote add, method password prompt", {"remote", "add"}, "{}", false,
         [](PtySession& p) {
             ASSERT_TRUE(p.waitFor("What name would like to give this remote?"));
             for (int i = 0; i < 4; ++i) p.press(Key::Enter);
             ASSERT_TRUE(p.waitFor("What authentication methods would you like to use for this remote?"));
             p.send("x");
             p.press(Key::Enter);
             ASSERT_TRUE(p.waitFor("What password do you want to authenticate with?"));
             p.press(Key::CtrlC);
         },
         {1, "Failed asking for password"}},
        {"remote remove with nothing to remove", {"remote", "remove"}, "{}", false,
         [](PtySession& p) {
             ASSERT_TRUE(p.waitFor("What remote would you like to remove?"));
             p.press(Key::Enter);  // nothing to choose: the list stays
             p.press(Key::CtrlC);
         },
         {1, "Failed asking what remotes to remove"}},
        {"deploy, remote picker", {"deploy", "-r", kRemote}, registry(refusingAddress()), true,
         [](PtySession& p) {
             ASSERT_TRUE(p.waitFor("Pick the remote you would like to deploy from:"));
             p.press(Key::CtrlC);
         },
         {1, "Error showing form."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.writeHostsFile(c.hosts);
        std::string cwd;
        if (c.repo) {
            cwd = sb.path("home/repo");
            fs::create_directories(cwd);
            for (const std::vector<std::string>& git :
                 {std::vector<std::string>{"init", "-q"}, {"remote", "add", "origin", "https://example.org/shop.git"}})
                ASSERT_EQ(sb.run(git, {.program = "/usr/bin/git", .cwd = cwd}).status, 0);
        }
        const std::string before = sb.readHostsFile();
        auto p = start(sb, c.args, cwd);
        c.drive(*p);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(endsAs(*p, p->wait(), c.ending));
        EXPECT_EQ(logLineCount(screenOf(p->raw())), 1u) << p->text();
        EXPECT_TRUE(givenBack(*p));
        EXPECT_EQ(sb.readHostsFile(), before);
    }
}

// Prompts that a connection raises while the spinner turns: whatever ends the
// run there, the spinner's line goes with it.
TEST(TerminalGivenBack, PromptsUnderTheSpinner) {
    e2e::ScriptedServer server({"ed25519"});
    struct Case {
        std::string name, hosts;
        std::string keyFile;
        std::string prompt;
        std::function<void(PtySession&)> answer;
        Ending ending;
    };
    const std::vector<Case> cases = {
        {"passphrase prompt, ctrl+c", registry(refusingAddress(), kPassphraseAuth), "not a key\n", kPassphrase,
         [](PtySession& p) { p.press(Key::CtrlC); }, {1, "Failed asking for passphrase", true}},
        {"passphrase that opens nothing (styled error exit)", registry(refusingAddress(), kPassphraseAuth),
         "not a key\n", kPassphrase,
         [](PtySession& p) {
             p.send("wrong");
             p.press(Key::Enter);
         },
         {1, "Failed parsing private key using passphrase, is it the correct passphrase?", false}},
        // A declined host key ends the process with 0 and nothing printed.
        {"new host key declined", registry(server.address()), "", kNewKey, [](PtySession& p) { p.send("n"); },
         {0, ""}},
        {"new host key question, ctrl+c", registry(server.address()), "", kNewKey,
         [](PtySession& p) {
             p.press(Key::Right);  // "Yes" highlighted, still no
             p.press(Key::CtrlC);
         },
         {0, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.writeHostsFile(c.hosts);
        if (!c.keyFile.empty()) sb.writeFile("home/.ssh/id_rsa", c.keyFile, 0600);
        const std::string before = sb.readHostsFile();
        auto p = start(sb, {"list", "-r", kRemote});
        ASSERT_TRUE(p->waitFor(kTitle));
        ASSERT_TRUE(p->waitFor(c.prompt));
        c.answer(*p);
        EXPECT_TRUE(endsAs(*p, p->wait(), c.ending));
        EXPECT_TRUE(givenBack(*p));
        EXPECT_EQ(sb.readHostsFile(), before);
    }
}

TEST(TerminalGivenBack, SignalsFromOutsideRestoreAndStillEndTheProcess) {
    // The server takes the connection and never says a word.
    e2e::ScriptedServer silent({"ed25519"}, {"--stall-handshake", "3600"});
    const std::string silentHosts = registry(silent.address(), kPasswordAuth, e2e::scriptedPublicKey("ed25519"));
    struct Place {
        std::string name;
        std::vector<std::string> args;
        std::string hosts, keyFile, shown;
    };
    const Place form{"a form", {"remote", "add"}, "{}", "", "What name would like to give this remote?"};
    const Place spinner{"the spinner", {"list", "-r", kRemote}, silentHosts, "", kTitle};
    const Place both{"a prompt under the spinner", {"list", "-r", kRemote},
                     registry(refusingAddress(), kPassphraseAuth), "not a key\n", kPassphrase};
    struct Case {
        const Place& place;
        int sig;
    };
    for (const Case& c : {Case{form, SIGTERM}, Case{form, SIGHUP}, Case{form, SIGINT}, Case{spinner, SIGTERM},
                          Case{spinner, SIGHUP}, Case{both, SIGTERM}, Case{both, SIGHUP}}) {
        SCOPED_TRACE(c.place.name + ", " + strsignal(c.sig));
        Sandbox sb;
        sb.writeHostsFile(c.place.hosts);
        if (!c.place.keyFile.empty()) sb.writeFile("home/.ssh/id_rsa", c.place.keyFile, 0600);
        auto p = start(sb, c.place.args);
        ASSERT_TRUE(p->waitFor(c.place.shown));
        p->sendSignal(c.sig);
        EXPECT_EQ(p->wait(), -1) << p->text();
        EXPECT_EQ(p->termSignal(), c.sig) << "the signal's own end, so the parent sees it";
        EXPECT_EQ(logLineCount(screenOf(p->raw())), 0u) << p->text();
        EXPECT_TRUE(givenBack(*p));
    }
}

// Ctrl+C while only the spinner runs: its line goes at once, the command
// goes on with the empty reply, and whatever it then does finds the terminal
// as it was.
TEST(TerminalGivenBack, CtrlCUnderTheSpinnerHandsTheEmptyReplyOn) {
    e2e::ScriptedServer silent({"ed25519"}, {"--stall-handshake", "3600"});
    const std::string hosts = registry(silent.address(), kPasswordAuth, e2e::scriptedPublicKey("ed25519"));

    // reload prints the empty reply as its result line.
    {
        SCOPED_TRACE("reload");
        Sandbox sb;
        sb.writeHostsFile(hosts);
        auto p = sb.spawn({"reload", "-r", kRemote}, {.cols = 200, .stdoutPipe = true});
        ASSERT_TRUE(p->waitFor(kTitle));
        p->press(Key::CtrlC);
        EXPECT_TRUE(endsAs(*p, p->wait(), {0, ""}));
        EXPECT_EQ(p->stdoutData(), "\n");
        EXPECT_TRUE(givenBack(*p));
    }
    // list cannot read the empty text as a process list: one fatal line.
    {
        SCOPED_TRACE("list");
        Sandbox sb;
        sb.writeHostsFile(hosts);
        auto p = start(sb, {"list", "-r", kRemote});
        ASSERT_TRUE(p->waitFor(kTitle));
        p->press(Key::CtrlC);
        EXPECT_TRUE(endsAs(*p, p->wait(), {1, "unexpected end of JSON input"}));
        EXPECT_EQ(logLineCount(screenOf(p->raw())), 1u) << p->text();
        EXPECT_TRUE(givenBack(*p));
    }
    // config has nothing to offer after an interrupted fetch: the empty text
    // would wipe the agent's configuration if saved. It ends, and its
    // temporary file goes with it.
    {
        SCOPED_TRACE("config");
        Sandbox sb;
        sb.writeHostsFile(hosts);
        auto p = start(sb, {"config", "-r", kRemote});
        ASSERT_TRUE(p->waitFor(kTitle));
        p->press(Key::CtrlC);
        EXPECT_TRUE(endsAs(*p, p->wait(), {1, "user aborted"}));
        EXPECT_FALSE(has(p->text(), "s - save changes")) << "nothing was offered";
        EXPECT_EQ(logLineCount(screenOf(p->raw())), 1u) << p->text();
        EXPECT_TRUE(givenBack(*p));
        EXPECT_TRUE(fs::is_empty(sb.tmp())) << "the temporary file is deleted";
    }
}

// The agent answers with a document that does not parse: the spinner has
// finished and erased its line, and the one fatal line follows.
TEST(TerminalGivenBack, AMalformedAgentReplyEndsWithOneLine) {
    TESK_REQUIRE_TEST_ENV(env);
    Sandbox sb;
    e2e::FakeAgent agent;
    ASSERT_NO_FATAL_FAILURE(agent.start(env));
    e2e::installShellKey(env, sb);
    agent.writeState("processes.json", "[{\"Env\": \"prod/web\", \"Port\": 80,}]\n");
    sb.writeHostsFile(R"({"KnownHosts":[)" + env.knownHostEntries() + R"(],"StoredAuth":{")" + kRemote + R"(":)" +
                      kKeyAuth + R"(},"StoredHosts":{")" + kRemote + R"(":{"Host":")" + env.address() +
                      R"(","User":")" + env.sshUser + R"(","Password":")" + env.sshPassword + R"("}}})");

    auto p = start(sb, {"list", "-r", kRemote});
    const int status = p->wait(std::chrono::seconds(30));
    fs::remove_all(agent.dir);

    EXPECT_TRUE(endsAs(*p, status,
                       {1, "invalid JSON structure: a missing or extra comma, colon, bracket or brace, or text "
                           "after the value"}));
    EXPECT_EQ(logLineCount(screenOf(p->raw())), 1u) << p->text();
    EXPECT_TRUE(has(p->text(), kTitle)) << "the spinner ran";
    EXPECT_TRUE(givenBack(*p));
}
