// The six styles, the process's own colour capability, the yes/no question and
// the printing conventions (result, log line, fatal log, styled error exit).
#include "styling/failure.hpp"
#include "styling/styling.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using style::ColorLevel;

namespace {

// What `body` writes to `fd`, read back through a pipe.
std::string capture(int fd, const std::function<void()>& body) {
    int p[2];
    if (pipe(p) != 0) return "<pipe failed>";
    const int saved = dup(fd);
    dup2(p[1], fd);
    close(p[1]);
    body();
    dup2(saved, fd);
    close(saved);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    return out;
}

// Death tests re-run the test in a fresh process, so the colour capability
// is decided there from the environment the test sets up.
class Styling : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Clears everything that bears on the colour capability.
void clearColourEnvironment() {
    for (const char* name : {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "CI", "COLORTERM"}) unsetenv(name);
    setenv("TERM", "xterm-256color", 1);
}

// Ends the (death-test) process with 0 when serror renders "x" as expected.
[[noreturn]] void exitWhetherRendered(const std::string& expected) {
    const std::string got = render(serror, "x");
    if (got == expected) _exit(0);
    std::string shown;
    for (char c : got) shown += c == '\x1b' ? std::string("\\e") : std::string(1, c);
    fprintf(stderr, "rendered: %s\n", shown.c_str());
    _exit(1);
}

TEST(Styles, CodesAtEachLevel) {
    const struct {
        const char* name;
        const style::Style& style;
        const char* trueColor;
        const char* palette256;
        const char* basic16;
    } cases[] = {
        {"serror", serror, "1;38;2;255;0;51", "1;38;5;197", "1;91"},
        {"warning", warning, "1;38;2;255;87;51", "1;38;5;203", "1;91"},
        {"listProp", listProp, "1;38;5;32", "1;38;5;32", "1;36"},
        {"linkStyle", linkStyle, "1;38;5;42", "1;38;5;42", "1;36"},
        {"greyedOut", greyedOut, "38;2;128;128;128", "38;5;244", "90"},
    };
    for (const auto& c : cases) {
        auto wrapped = [](const char* codes) { return "\x1b[" + std::string(codes) + "mx\x1b[0m"; };
        EXPECT_EQ(style::render(c.style, ColorLevel::TrueColor, "x"), wrapped(c.trueColor)) << c.name;
        EXPECT_EQ(style::render(c.style, ColorLevel::Ansi256, "x"), wrapped(c.palette256)) << c.name;
        EXPECT_EQ(style::render(c.style, ColorLevel::Ansi16, "x"), wrapped(c.basic16)) << c.name;
        EXPECT_EQ(style::render(c.style, ColorLevel::None, "x"), "x") << c.name;
    }
    // The block has no codes at any level, only padding and border.
    for (ColorLevel level : {ColorLevel::TrueColor, ColorLevel::Ansi256, ColorLevel::Ansi16, ColorLevel::None})
        EXPECT_EQ(style::render(listStyle, level, "x"), "╭───╮\n│ x │\n╰───╯");
}

TEST_F(Styling, RedirectedOutputHasNoSequences) {
    EXPECT_EXIT(
        {
            clearColourEnvironment();
            setenv("COLORTERM", "truecolor", 1);
            FILE* file = tmpfile();
            dup2(fileno(file), STDOUT_FILENO);
            exitWhetherRendered("x");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Styling, ForcedColourWithoutTerminalIsSixteenColours) {
    EXPECT_EXIT(
        {
            clearColourEnvironment();
            setenv("CLICOLOR_FORCE", "1", 1);
            FILE* file = tmpfile();
            dup2(fileno(file), STDOUT_FILENO);
            exitWhetherRendered("\x1b[1;91mx\x1b[0m");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Styling, TerminalOutputFollowsTerm) {
    EXPECT_EXIT(
        {
            clearColourEnvironment();
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(2);
            const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
            if (slave < 0) _exit(2);
            dup2(slave, STDOUT_FILENO);
            exitWhetherRendered("\x1b[1;38;5;197mx\x1b[0m");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Printing, ResultLineAndText) {
    EXPECT_EQ(capture(STDOUT_FILENO, [] { resultLine("done"); }), "done\n");
    EXPECT_EQ(capture(STDOUT_FILENO, [] { resultLine(""); }), "\n");
    EXPECT_EQ(capture(STDOUT_FILENO, [] { resultText("a\nb"); }), "a\nb");
}

// Date and time as logLine writes them, for the current moment.
std::string stampNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return buf;
}

TEST(Printing, LogLineCarriesLocalDateAndTime) {
    // A zone far from UTC, so a stamp in UTC would not pass for local time.
    const char* savedTz = getenv("TZ");
    const std::string saved = savedTz ? savedTz : "";
    setenv("TZ", "XXX-5:45", 1);
    tzset();
    const std::string before = stampNow();
    const std::string line = capture(STDERR_FILENO, [] { logLine("Connected"); });
    const std::string after = stampNow();
    if (savedTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();

    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Connected\n)"))) << line;
    EXPECT_TRUE(line == before + "Connected\n" || line == after + "Connected\n") << line << " vs " << before;
}

TEST(Printing, LogLineMessageShapes) {
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    const struct {
        const char* message;
        const char* written;  // after the stamp
    } cases[] = {
        {"one line", "one line\n"},
        {"ends with its own\n", "ends with its own\n"},
        {"first\nsecond", "first\nsecond\n"},  // only the first line is stamped
        {"", "\n"},
    };
    for (const auto& c : cases) {
        const std::string line = capture(STDERR_FILENO, [&] { logLine(c.message); });
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, stamp, std::regex_constants::match_continuous)) << line;
        EXPECT_EQ(line.substr(static_cast<size_t>(m.length())), c.written) << c.message;
    }
}

TEST(PrintingDeath, FatalLogJoinsPartsAndExitsWithOne) {
    EXPECT_EXIT(fatalLog({"Failed to dial: ", "refused"}), ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to dial: refused\n$");
    EXPECT_EXIT(fatalLog("Failed reading hosts file"), ::testing::ExitedWithCode(1),
                "^[0-9/]{10} [0-9:]{8} Failed reading hosts file\n$");
}

// The entry's end of a failure handed up: what is shown, where, in which
// order, and the status.
TEST(PrintingDeath, EndWithShowsTheFailureAsItAsksAndEndsWithItsStatus) {
    const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    EXPECT_EXIT(endWith(Failure{.text = "Command finished with error: Process exited with status 1",
                                .shown = Failure::Shown::Logged,
                                .status = 1,
                                .logFirst = "sudo: a password is required"}),
                ::testing::ExitedWithCode(1),
                "^" + stamp + "sudo: a password is required\n" + stamp +
                    "Command finished with error: Process exited with status 1\n$");
    EXPECT_EXIT(endWith(Failure{.text = "exit status 128", .shown = Failure::Shown::Plain, .status = 128, .logFirst = {}}),
                ::testing::ExitedWithCode(128), "^exit status 128\n$");
    EXPECT_EXIT(endWith(quietEnd(0).error()), ::testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(endWith(failed({"Failed to dial: ", "refused"}).error()), ::testing::ExitedWithCode(1),
                "^" + stamp + "Failed to dial: refused\n$");
}

TEST_F(Styling, AStyledFailurePrintsInSerrorToStdout) {
    // Standard output is sent to standard error, which the death test reads.
    EXPECT_EXIT(
        {
            clearColourEnvironment();
            setenv("NO_COLOR", "1", 1);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            endWith(failedStyled("Failed parsing private key").error());
        },
        ::testing::ExitedWithCode(1), "^Failed parsing private key\n$");
    EXPECT_EXIT(
        {
            clearColourEnvironment();
            setenv("CLICOLOR_FORCE", "1", 1);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            endWith(failedStyled("Failed parsing private key").error());
        },
        ::testing::ExitedWithCode(1), "^\x1b\\[1;91mFailed parsing private key\x1b\\[0m\n$");
}

// ---------------------------------------------------------------------------
// confirm, through a pseudo-terminal that is the child's controlling terminal.

// Reads what the child draws until `until` shows up or the deadline passes.
bool drainUntil(int master, std::string& seen, const std::string& until, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (until.empty() || seen.find(until) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return until.empty();
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return until.empty();
        char buf[1024];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return until.empty();
        seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Runs confirm in a child on a fresh terminal, types `keys` once the question
// shows, and returns the child's exit status: 10 for yes, 20 for no.
int confirmWithKeys(const std::string& keys) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    const std::string slaveName = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int slave = open(slaveName.c_str(), O_RDWR);
        if (slave < 0) _exit(2);
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        const auto answer = confirm("Trust this host?");
        _exit(!answer ? 30 : *answer ? 10 : 20);
    }
    std::string seen;
    drainUntil(master, seen, "No", std::chrono::seconds(10));
    if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(master);
            return -1;
        }
        drainUntil(master, seen, "", std::chrono::seconds(0));
        usleep(10000);
    }
    close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Confirm, AnswersFromKeys) {
    const struct {
        const char* name;
        std::string keys;
        int status;
    } cases[] = {
        {"y answers yes", "y", 10},
        {"Y answers yes", "Y", 10},
        {"enter at once answers no", "\r", 20},
        {"right then enter takes Yes", "\x1b[C\r", 10},
        {"right then ctrl+c answers no", "\x1b[C\x03", 20},
        {"n answers no", "n", 20},
    };
    for (const auto& c : cases) EXPECT_EQ(confirmWithKeys(c.keys), c.status) << c.name;
}

// Without a terminal there is no answer at all, which the caller must be able
// to tell from a no.
TEST(Confirm, NoTerminalIsNoAnswer) {
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();  // no controlling terminal to ask on
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        const auto answer = confirm("Trust this host?");
        _exit(!answer && answer.error() == "no terminal to read from" ? 30 : 20);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 30);
}

}  // namespace
