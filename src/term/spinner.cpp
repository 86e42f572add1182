/*
 * Runs an action on a worker thread while the calling thread redraws a block of lines about every
 * 100 ms. The public entry points differ only in what they draw and where; all of them end in one
 * loop that sleeps until the next frame is due or a wake-up comes. The worker's end and ctrl+c
 * both set a flag and then wake that loop, which reads the flags to learn what happened. The
 * interrupt flag is shared by the whole process and is cleared at the start of each run.
 */
#include "term/spinner.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "term/console.hpp"
#include "term/spinner-platform.hpp"
#include "term/style.hpp"
#include "term/terminal.hpp"

namespace spinner {
namespace {

constexpr std::array<std::string_view, 8> kFrames = {"⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷"};
constexpr auto kFrameTime = std::chrono::milliseconds(100);

const style::Style kFrameStyle{.foreground = "#F780E2"};
const style::Style kTitleDark{.foreground = "#FFFDF5"};
const style::Style kTitleLight{.foreground = "#00020A"};

std::atomic<bool> interrupted{false};

// Owned jointly by the loop and the worker, since after an interruption the worker outlives the
// call that started it.
struct Shared {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
};

using Draw = std::function<std::vector<std::string>(size_t frame)>;

Outcome runOn(terminal::Device tty, const Draw& draw, std::function<void()> action) {
    platform::discardWakes();
    interrupted.store(false);

    // The line goes up before the action starts, so a prompt it opens at
    // once already finds the spinner above it.
    std::optional<console::LiveBlock> line;
    if (tty) line.emplace(tty, 0);
    platform::catchInterrupt(interrupted);

    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, action = std::move(action)] {
        try {
            action();
        } catch (...) {
            shared->failure = std::current_exception();
        }
        // Set before the wake-up, so the loop finds it when it wakes; `failure` is already written
        // by then.
        shared->done.store(true);
        platform::wake();
    });

    size_t frame = 0;
    auto nextFrame = std::chrono::steady_clock::now();
    Outcome outcome = Outcome::Finished;
    for (;;) {
        // Looked at before `done`, so an interruption wins when both are set.
        if (interrupted.load()) {
            outcome = Outcome::Interrupted;
            break;
        }
        if (shared->done.load()) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextFrame) {
            if (line) line->set(draw(frame));
            ++frame;
            nextFrame += kFrameTime;
            // Missed frames are skipped, not caught up: with a frame due at 100 ms but drawn at
            // 350, the next is due at 450, not 200.
            if (nextFrame < now) nextFrame = now + kFrameTime;
            continue;
        }
        // The cast drops fractions, so 0.4 ms left would become a wait of 0 and a busy loop; the
        // added 1 prevents that.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextFrame - now).count() + 1;
        platform::waitForWake(std::chrono::milliseconds(wait));
    }

    // The handler goes first: the line's own guard puts its SIGINT handler
    // back only when it finds it still installed.
    platform::stopCatchingInterrupt();
    line.reset();  // erased, cursor shown again
    if (outcome == Outcome::Interrupted) {
        // Not waited for: it runs on until it ends or the process does.
        worker.detach();
        return outcome;
    }
    worker.join();
    // An exception from the action reaches the caller here, after the join; after an interruption
    // it is dropped.
    if (shared->failure) std::rethrow_exception(shared->failure);
    return outcome;
}

}  // namespace

void interrupt() {
    interrupted.store(true);
    platform::wake();
}

std::string_view frame(size_t tick) { return kFrames[tick % kFrames.size()]; }

Outcome run(const std::string& title, std::function<void()> action) {
    return run(title, std::move(action), terminal::spinnerTerminal());
}

Outcome run(const std::string& title, std::function<void()> action, terminal::Device tty) {
    std::string shownTitle;
    if (tty) {
        const style::ColorLevel level = terminal::colorLevel();
        shownTitle = style::render(terminal::lightBackground() ? kTitleLight : kTitleDark, level, title);
    }
    const Draw draw = [&shownTitle](size_t frame) {
        return std::vector<std::string>{
            style::render(kFrameStyle, terminal::colorLevel(), std::string(spinner::frame(frame)) + " ") + shownTitle};
    };
    return runOn(tty, draw, std::move(action));
}

Outcome watch(std::function<std::vector<std::string>()> lines, std::function<void()> action) {
    const Draw draw = [&lines](size_t) { return lines(); };
    return runOn(terminal::spinnerTerminal(), draw, std::move(action));
}

Outcome watch(std::function<void()> action) {
    const Draw nothing = [](size_t) { return std::vector<std::string>{}; };
    return runOn(terminal::Device(), nothing, std::move(action));
}


}  // namespace spinner
