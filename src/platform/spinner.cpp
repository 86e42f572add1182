#include "platform/spinner.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "platform/console.hpp"
#include "platform/style.hpp"
#include "platform/terminal.hpp"

namespace spinner {
namespace {

constexpr std::array<std::string_view, 8> kFrames = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
constexpr auto kFrameTime = std::chrono::milliseconds(100);

const style::Style kFrameStyle{.foreground = "#F780E2"};
const style::Style kTitleDark{.foreground = "#FFFDF5"};
const style::Style kTitleLight{.foreground = "#00020A"};

// Wakes the drawing thread: a byte per event. Made once and kept for the
// process, because an action left running after ctrl+c still reports its end
// here, possibly during a later spinner.
int wakeRead = -1;
int wakeWrite = -1;
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void makeWakePipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeRead = fds[0];
            wakeWrite = fds[1];
        }
    });
}

void wake() {
    if (wakeWrite < 0) return;
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing is lost.
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
}

void onInterrupt(int) {
    const int saved = errno;
    interrupted.store(true);
    wake();
    errno = saved;
}

void drain() {
    char buf[64];
    while (wakeRead >= 0 && ::read(wakeRead, buf, sizeof buf) > 0) {
    }
}

struct Shared {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
};

Outcome runOn(int ttyFd, const std::string& title, std::function<void()> action) {
    makeWakePipe();
    drain();
    interrupted.store(false);

    struct sigaction previous {};
    struct sigaction handler {};
    handler.sa_handler = &onInterrupt;
    sigemptyset(&handler.sa_mask);

    // The line goes up before the action starts, so a prompt it opens at
    // once already finds the spinner above it.
    std::optional<console::LiveBlock> line;
    std::string shownTitle;
    if (ttyFd >= 0) {
        line.emplace(ttyFd, 0);
        const style::ColorLevel level = terminal::colorLevel();
        shownTitle = style::render(terminal::lightBackground() ? kTitleLight : kTitleDark, level, title);
    }
    sigaction(SIGINT, &handler, &previous);

    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, action = std::move(action)] {
        try {
            action();
        } catch (...) {
            shared->failure = std::current_exception();
        }
        shared->done.store(true);
        wake();
    });

    size_t frame = 0;
    auto nextFrame = std::chrono::steady_clock::now();
    Outcome outcome = Outcome::Finished;
    for (;;) {
        if (interrupted.load()) {
            outcome = Outcome::Interrupted;
            break;
        }
        if (shared->done.load()) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextFrame) {
            if (line) {
                line->set({style::render(kFrameStyle, terminal::colorLevel(), kFrames[frame % kFrames.size()]) +
                           shownTitle});
            }
            ++frame;
            nextFrame += kFrameTime;
            if (nextFrame < now) nextFrame = now + kFrameTime;
            continue;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextFrame - now).count() + 1;
        struct pollfd p {.fd = wakeRead, .events = POLLIN, .revents = 0};
        if (wakeRead >= 0) {
            poll(&p, 1, static_cast<int>(wait));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
        drain();
    }

    // The handler goes first: the line's own guard puts its SIGINT handler
    // back only when it finds it still installed.
    sigaction(SIGINT, &previous, nullptr);
    line.reset();  // erased, cursor shown again
    if (outcome == Outcome::Interrupted) {
        // Not waited for: it runs on until it ends or the process does.
        worker.detach();
        return outcome;
    }
    worker.join();
    if (shared->failure) std::rethrow_exception(shared->failure);
    return outcome;
}

}  // namespace

Outcome run(const std::string& title, std::function<void()> action) {
    return runOn(terminal::spinnerFd(), title, std::move(action));
}

Outcome run(const std::string& title, std::function<void()> action, int ttyFd) {
    return runOn(ttyFd, title, std::move(action));
}

}  // namespace spinner
