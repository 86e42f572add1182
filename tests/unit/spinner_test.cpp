#include "term/spinner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "term/console.hpp"
#include "term/forms.hpp"
#include "vt_screen.hpp"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Colours are decided once per process; make them true colour so the frames'
// colours can be checked.
const bool colourEnvironment = [] {
    setenv("TERM", "xterm-256color", 1);
    setenv("COLORTERM", "truecolor", 1);
    unsetenv("NO_COLOR");
    unsetenv("CLICOLOR");
    unsetenv("CI");
    unsetenv("COLORFGBG");
    return true;
}();

// Reads what a pty's program draws until `done` says enough (or the program
// is gone, or a generous limit passes so a broken build cannot hang).
template <typename Done>
void readUntil(int master, std::string& out, Done done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    char buf[4096];
    while (!done() && std::chrono::steady_clock::now() < limit) {
        struct pollfd p {.fd = master, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Reads until the program has been quiet for a moment.
void readUntilQuiet(int master, std::string& out) {
    char buf[4096];
    for (;;) {
        struct pollfd p {.fd = master, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 300) <= 0) return;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return;
        out.append(buf, static_cast<size_t>(n));
    }
}

TEST(Spinner, ReturnsWhenTheActionDoes) {
    int result = 0;
    EXPECT_EQ(spinner::run("Working", [&] { result = 42; }, terminal::Device{}), spinner::Outcome::Finished);
    EXPECT_EQ(result, 42);

    // A slow action is waited for.
    EXPECT_EQ(spinner::run("Working", [&] {
        std::this_thread::sleep_for(250ms);
        result = 7;
    }, terminal::Device{}),
              spinner::Outcome::Finished);
    EXPECT_EQ(result, 7);
}

TEST(Spinner, DrawsFramesAndLeavesNothingBehind) {
    int master = -1, slave = -1;
    struct winsize ws {};
    ws.ws_col = 40;
    ws.ws_row = 10;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    console::write(terminal::Device::fromNative(slave), "above\n");
    struct sigaction before {};
    sigaction(SIGINT, nullptr, &before);
    ASSERT_EQ(spinner::run("Contacting server...", [] { std::this_thread::sleep_for(350ms); }, terminal::Device::fromNative(slave)),
              spinner::Outcome::Finished);
    std::string out;
    struct sigaction after {};
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the previous SIGINT handler is back";
    readUntilQuiet(master, out);
    close(slave);
    close(master);

    const std::string pink = "\x1b[38;2;247;128;226m";
    const std::string title = "\x1b[38;2;255;253;245mContacting server...\x1b[0m";
    EXPECT_THAT(out, HasSubstr(pink + "⣾ \x1b[0m" + title));
    EXPECT_THAT(out, HasSubstr(pink + "⣽ \x1b[0m" + title));
    EXPECT_THAT(out, HasSubstr(pink + "⣻ \x1b[0m" + title));
    EXPECT_LT(out.find("⣾"), out.find("⣽"));

    VtScreen screen(40, 10);
    screen.feed(out);
    EXPECT_EQ(screen.all(), "above\n");
    EXPECT_EQ(screen.cursorCol(), 0);
    EXPECT_TRUE(screen.cursorVisible());
    EXPECT_THAT(out, HasSubstr("\x1b[?25l"));
}

TEST(Spinner, DrawsNothingWithoutATerminal) {
    int outPipe[2], errPipe[2];
    ASSERT_EQ(pipe(outPipe), 0);
    ASSERT_EQ(pipe(errPipe), 0);
    const int savedOut = dup(1), savedErr = dup(2);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    bool ran = false;
    const auto outcome = spinner::run("Contacting server...", [&] {
        std::this_thread::sleep_for(250ms);
        ran = true;
    });
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(outPipe[1]);
    close(errPipe[1]);

    EXPECT_EQ(outcome, spinner::Outcome::Finished);
    EXPECT_TRUE(ran);
    char buf[16];
    EXPECT_EQ(read(outPipe[0], buf, sizeof buf), 0);
    EXPECT_EQ(read(errPipe[0], buf, sizeof buf), 0);
    close(outPipe[0]);
    close(errPipe[0]);
}

// The program in a pty: the spinner runs, its action asks a question, and
// the keys decide. Returns the child's exit code, everything drawn and the
// terminal's mode after the child ended.
struct PtyRun {
    int code = -1;
    std::string drawn;
    struct termios mode {};
    bool sawBoth = false;  // spinner and question on screen together
};

enum ChildCode { kYes = 10, kNo, kAborted, kInterrupted, kOther };

PtyRun runInPty(bool ask, const std::string& keys) {
    PtyRun run;
    struct winsize ws {};
    ws.ws_col = 60;
    ws.ws_row = 20;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        std::atomic<int> answer{kOther};
        const auto outcome = spinner::run("Contacting server...", [&] {
            if (!ask) {
                for (;;) std::this_thread::sleep_for(1s);  // a server that never answers
            }
            std::this_thread::sleep_for(150ms);
            // A log line from elsewhere while the question is open.
            std::thread logger([] {
                std::this_thread::sleep_for(300ms);
                console::write(console::Stream::Error, "logged while asking\n");
            });
            logger.detach();
            auto yes = forms::askYesNo("Trust this server?");
            console::write(console::Stream::Error, "after the question\n");
            answer = !yes ? kAborted : *yes ? kYes : kNo;
            std::this_thread::sleep_for(150ms);
        });
        _exit(outcome == spinner::Outcome::Interrupted ? kInterrupted : answer.load());
    }
    VtScreen screen(60, 20);
    size_t fed = 0;
    auto screenNow = [&] {
        screen.feed(std::string_view(run.drawn).substr(fed));
        fed = run.drawn.size();
        return screen.all();
    };
    readUntil(master, run.drawn, [&] {
        const std::string s = screenNow();
        if (!ask) return s.find("Contacting server...") != std::string::npos;
        run.sawBoth = s.find("logged while asking\n") != std::string::npos &&
                      s.find("Contacting server...") != std::string::npos &&
                      s.find("Trust this server?") != std::string::npos && s.find("[ No ]") != std::string::npos;
        return run.sawBoth;
    });
    // A frame or two more, with the question open.
    readUntil(master, run.drawn, [&, until = std::chrono::steady_clock::now() + 250ms] {
        return std::chrono::steady_clock::now() > until;
    });
    if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE() << "write";
    int status = 0;
    bool reaped = false;
    readUntil(master, run.drawn, [&] { return reaped = waitpid(pid, &status, WNOHANG) == pid; });
    if (!reaped) waitpid(pid, &status, 0);
    tcgetattr(master, &run.mode);
    readUntilQuiet(master, run.drawn);
    close(master);
    if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
    screenNow();
    run.drawn = screen.all();
    return run;
}

bool cooked(const struct termios& t) { return (t.c_lflag & ECHO) && (t.c_lflag & ICANON) && (t.c_lflag & ISIG); }

TEST(SpinnerInPty, QuestionFromTheActionWhileSpinning) {
    struct Case {
        const char* keys;
        int code;
    };
    // ctrl+c with the question open goes to the question, not the spinner.
    for (const Case& c : {Case{"y", kYes}, Case{"\x1b[C\r", kYes}, Case{"\r", kNo}, Case{"\x03", kAborted}}) {
        const PtyRun run = runInPty(true, c.keys);
        EXPECT_TRUE(run.sawBoth) << c.keys;
        EXPECT_EQ(run.code, c.code) << c.keys;
        EXPECT_TRUE(cooked(run.mode)) << c.keys;
        // Spinner and question are gone; the lines written meanwhile stay.
        EXPECT_EQ(run.drawn, "logged while asking\nafter the question\n") << c.keys;
    }
}

TEST(SpinnerInPty, CtrlCStopsASpinnerWithoutQuestion) {
    const PtyRun run = runInPty(false, "\x03");
    EXPECT_EQ(run.code, kInterrupted);
    EXPECT_TRUE(cooked(run.mode));
    EXPECT_EQ(run.drawn, "");
}

TEST(Spinner, InterruptReturnsAtOnceAndLeavesTheActionRunning) {
    struct sigaction before {};
    sigaction(SIGINT, nullptr, &before);

    auto started = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread raiser([started] {
        while (!started->load()) std::this_thread::sleep_for(5ms);
        raise(SIGINT);  // delivered to this thread, as a terminal's would be to any
    });
    const auto outcome = spinner::run("Contacting server...", [started, release, ended] {
        started->store(true);
        while (!release->load()) std::this_thread::sleep_for(5ms);
        ended->store(true);
    }, terminal::Device{});
    raiser.join();
    EXPECT_EQ(outcome, spinner::Outcome::Interrupted);
    EXPECT_FALSE(ended->load()) << "returned while the action was still blocked";

    struct sigaction after {};
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the previous SIGINT handler is back";

    release->store(true);
    for (int i = 0; i < 400 && !ended->load(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended->load()) << "the action went on after the interrupt";
    std::this_thread::sleep_for(20ms);  // let its thread finish
}

}  // namespace
