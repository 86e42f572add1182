#include "commands/fleet.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "json/json.hpp"
#include "styling/styling.hpp"
#include "term/console.hpp"
#include "term/forms.hpp"
#include "term/spinner.hpp"
#include "term/style.hpp"
#include "term/terminal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The values also index the five counters in liveLines, so a new state needs a larger array there.
enum class State : int { Waiting, Connecting, Running, Done, Failed };

// One remote's progress and outcome. The outcome is written once, before the
// state becomes Done or Failed, and read only after that, by the one who
// writes it out (who then lets it go).
struct Slot {
    std::string remote;
    std::atomic<State> state{State::Waiting};
    std::atomic<int64_t> beganMs{0}, endedMs{0};
    Result<Written> outcome;
};

bool over(State state) { return state == State::Done || state == State::Failed; }

struct Run {
    explicit Run(const std::vector<std::string>& remotes) : slots(remotes.size()), start(Clock::now()) {
        for (size_t i = 0; i < remotes.size(); ++i) slots[i].remote = remotes[i];
    }
    int64_t sinceStart() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
    std::vector<Slot> slots;
    std::atomic<size_t> next{0};
    Clock::time_point start;
    // Set once the run is cut short (ctrl+c, at a question too): from then
    // on no outcome is published and no remote begun.
    std::atomic<bool> cut{false};

    // The results written so far, in order, and whether a writer is at work
    // on the threads' side; under `lock`, told by `changed`.
    std::mutex lock;
    std::condition_variable changed;
    size_t written = 0;
    bool writing = false;
    size_t ok = 0, failedCount = 0, cutCount = 0;
};

// The text a remote's failure shows under its header: its own line, or for
// a declined host key (which ends a single run without a word) what
// happened.
std::string failureText(const Failure& failure) {
    if (failure.shown == Failure::Shown::Quiet) return "The host key was not accepted.";
    return failure.text;
}

void work(Run& run, Runner& runner, const RemoteWork& work) {
    for (;;) {
        if (run.cut) return;
        const size_t i = run.next.fetch_add(1);
        if (i >= run.slots.size()) return;
        Slot& slot = run.slots[i];
        slot.beganMs = run.sinceStart();
        slot.state = State::Connecting;
        UnspunRunner unspun(runner, [&slot] { slot.state = State::Running; });
        Result<Written> outcome = work(unspun, slot.remote);
        // Cut short meanwhile: the remote counts as cut short, whatever it
        // came to (a question's ctrl+c is its "no").
        if (run.cut) return;
        slot.outcome = std::move(outcome);
        slot.endedMs = run.sinceStart();
        {
            std::lock_guard lock(run.lock);
            slot.state = slot.outcome ? State::Done : State::Failed;
        }
        run.changed.notify_all();
    }
}

const Result<Written>& cutShort() {
    static const Result<Written> line = failed("Cut short by ctrl+c.");
    return line;
}

// Writes one remote's result (its outcome, or the line of a remote cut
// short) and lets its outcome go; the counts go up under the run's lock.
void writeResult(Run& run, Slot& slot, bool json) {
    const bool done = over(slot.state.load());
    const Result<Written>& outcome = done ? slot.outcome : cutShort();
    // Written in pieces: nothing else printed meanwhile (the line a
    // question's yes prints) can land inside.
    std::optional<console::Held> whole(std::in_place);
    // Small pieces (a block, a process) go out in batches, large ones as
    // they are.
    constexpr size_t kBatch = 64 * 1024;
    std::string batch;
    const Piece piece = [&batch](std::string_view text) {
        if (batch.size() + text.size() > kBatch && !batch.empty()) {
            resultText(batch);
            batch.clear();
        }
        if (text.size() >= kBatch)
            resultText(text);
        else
            batch.append(text);
    };
    const auto flush = [&batch] {
        if (!batch.empty()) resultText(batch);
        batch.clear();
    };
    if (json) {
        json::Writer w = json::Writer::oneLine();
        w.beginObject();
        w.key("remote");
        w.string(slot.remote);
        w.key("ok");
        w.boolean(outcome.has_value());
        w.key("error");
        if (outcome)
            w.null();
        else
            w.string(failureText(outcome.error()));
        w.key("result");
        if (!outcome) w.null();
        std::string head = w.take();
        if (outcome) {
            // The document is already JSON text: it goes in as it is.
            piece(head);
            (*outcome)(piece);
            piece("}\n");
            flush();
        } else {
            head.append("}\n");
            resultText(head);
        }
    } else {
        resultLine(render(listProp, style::showControlsInLine(slot.remote)));
        if (outcome) {
            (*outcome)(piece);
            flush();
        } else {
            if (outcome.error().logFirst) resultText(*outcome.error().logFirst);
            resultLine(render(serror, failureText(outcome.error())));
        }
    }
    whole.reset();
    const bool fine = done && slot.outcome.has_value();
    if (done) slot.outcome = Written{};  // written: its memory goes
    std::lock_guard lock(run.lock);
    if (!done)
        ++run.cutCount;
    else if (fine)
        ++run.ok;
    else
        ++run.failedCount;
}

// On the threads' side, while they work: each result as soon as those
// before it are written, until all are or the run is cut short.
void writeInOrder(Run& run, bool json) {
    std::unique_lock lock(run.lock);
    run.writing = true;
    while (run.written < run.slots.size()) {
        run.changed.wait(lock, [&run] { return run.cut || over(run.slots[run.written].state.load()); });
        if (run.cut) break;
        Slot& slot = run.slots[run.written];
        lock.unlock();
        writeResult(run, slot, json);
        lock.lock();
        ++run.written;
    }
    run.writing = false;
    run.changed.notify_all();
}

// Runs the remotes on `parallel` threads and waits for them; with `early`
// this thread writes the results as they come.
void runAll(Run& run, size_t parallel, Runner& runner, const RemoteWork& remoteWork, bool early, bool json) {
    std::vector<std::thread> threads;
    const size_t count = std::min(parallel, run.slots.size());
    threads.reserve(count);
    for (size_t t = 0; t < count; ++t) threads.emplace_back([&run, &runner, &remoteWork] { work(run, runner, remoteWork); });
    if (early) writeInOrder(run, json);
    for (auto& t : threads) t.join();
}

// Cuts to tenths instead of rounding: 12380 ms gives 12.3s, and 1999 ms gives 1.9s.
std::string seconds(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%llds", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000 / 100));
    return text;
}

// The live line of one remote: its state and how long it has taken.
std::string liveLine(const Slot& slot, size_t width, int64_t now, size_t frame) {
    const State state = slot.state.load();
    std::string name = style::showControlsInLine(slot.remote);
    name.append(width - std::min(width, name.size()), ' ');
    std::string line;
    switch (state) {
    case State::Waiting: line = render(greyedOut, {"  ", name, "  waiting"}); break;
    case State::Connecting:
    case State::Running:
        line.append(spinner::frame(frame));
        line.append(" ");
        line.append(name);
        line.append(state == State::Connecting ? "  connecting  " : "  running     ");
        line.append(render(greyedOut, seconds(now - slot.beganMs.load())));
        break;
    case State::Done:
    case State::Failed:
        line.append(state == State::Done ? render(linkStyle, "✓") : render(serror, "✗"));
        line.append(" ");
        line.append(name);
        line.append(state == State::Done ? "  done        " : "  failed      ");
        line.append(render(greyedOut, seconds(slot.endedMs.load() - slot.beganMs.load())));
        break;
    }
    return line;
}

// The live block: a line per remote, or when they do not fit in `room`
// lines, a tally and the lines of the remotes at work or failed.
std::vector<std::string> liveLines(const Run& run, size_t frame, size_t room) {
    size_t width = 0;
    for (const Slot& slot : run.slots) width = std::max(width, style::showControlsInLine(slot.remote).size());
    const int64_t now = run.sinceStart();
    std::vector<std::string> lines;
    if (run.slots.size() <= room) {
        for (const Slot& slot : run.slots) lines.push_back(liveLine(slot, width, now, frame));
        return lines;
    }
    size_t count[5] = {};
    for (const Slot& slot : run.slots) ++count[static_cast<int>(slot.state.load())];
    std::string tally = std::to_string(run.slots.size());
    tally.append(" remotes: ");
    tally.append(std::to_string(count[static_cast<int>(State::Done)]));
    tally.append(" done, ");
    tally.append(std::to_string(count[static_cast<int>(State::Failed)]));
    tally.append(" failed, ");
    tally.append(std::to_string(count[static_cast<int>(State::Connecting)] + count[static_cast<int>(State::Running)]));
    tally.append(" at work, ");
    tally.append(std::to_string(count[static_cast<int>(State::Waiting)]));
    tally.append(" waiting");
    lines.push_back(std::move(tally));
    for (const Slot& slot : run.slots) {
        if (lines.size() >= room) break;
        const State state = slot.state.load();
        if (state == State::Waiting || state == State::Done) continue;
        lines.push_back(liveLine(slot, width, now, frame));
    }
    return lines;
}

}  // namespace

Result<size_t> parallelOption(const std::string& value) {
    if (value.empty()) return FleetOptions{}.parallel;
    size_t n = 0;
    const char* end = value.data() + value.size();
    auto [stop, ec] = std::from_chars(value.data(), end, n);
    // The whole text must be consumed, which rejects "8x"; a sign or leading space fails to parse,
    // and an overflowing number sets the error code.
    if (ec != std::errc() || stop != end || n == 0 || n > 1024)
        return failed({"--parallel must be a whole number from 1 to 1024, not \"", style::showControls(value), "\""});
    return n;
}

Written writtenText(std::string text) {
    return [text = std::move(text)](const Piece& piece) { piece(text); };
}

Result<void> runOnMany(const std::vector<std::string>& remotes, const FleetOptions& options, Runner& runner,
                       const RemoteWork& remoteWork) {
    runner.nameRemotesInQuestions(remotes.size() > 1);
    runner.keepStandardOutputForResults(options.json);
    // Shared with the threads, which an interruption leaves running.
    auto run = std::make_shared<Run>(remotes);
    // The live lines are drawn on the terminal the results would go to:
    // there the results wait for the lines to go. Anywhere else each is
    // written as soon as its turn comes.
    const terminal::Device live = options.json ? terminal::Device() : terminal::spinnerTerminal();
    const bool early = !live || !terminal::sameTerminal(live, terminal::standardStream(terminal::Stream::Output));
    // ctrl+c at a question ends the run as it does anywhere else; the
    // remote asked about is cut short with the others.
    forms::onInterrupt([run] {
        run->cut = true;
        spinner::interrupt();
    });
    // The threads' work: it may outlive this call after an interruption,
    // so it holds what it needs.
    const std::function<void()> all = [run, parallel = options.parallel, &runner, remoteWork, early,
                                       json = options.json] {
        runAll(*run, parallel, runner, remoteWork, early, json);
    };
    size_t frame = 0;
    const auto watched = !live ? spinner::watch(all)
                               : spinner::watch(
                                     [&run, &frame] {
                                         // Room for the block and a line below it.
                                         const int rows = terminal::windowSize(terminal::spinnerTerminal()).rows;
                                         return liveLines(*run, frame++, rows > 3 ? size_t(rows) - 2 : 1);
                                     },
                                     all);
    forms::onInterrupt({});
    const bool interrupted = watched == spinner::Outcome::Interrupted;

    // What is left to write: everything after the live lines, or after an
    // interruption what the threads' writer had not reached (it finishes
    // the result it is writing first).
    size_t from = 0;
    {
        std::unique_lock lock(run->lock);
        if (interrupted) run->cut = true;
        run->changed.notify_all();
        run->changed.wait(lock, [&run] { return !run->writing; });
        from = run->written;
    }
    for (size_t i = from; i < run->slots.size(); ++i) writeResult(*run, run->slots[i], options.json);

    size_t ok = 0, failedCount = 0, cut = 0;
    {
        std::lock_guard lock(run->lock);
        ok = run->ok;
        failedCount = run->failedCount;
        cut = run->cutCount;
    }
    if (!options.json) {
        std::string summary = std::to_string(remotes.size());
        summary.append(remotes.size() == 1 ? " remote: " : " remotes: ");
        summary.append(std::to_string(ok));
        summary.append(" ok, ");
        summary.append(std::to_string(failedCount));
        summary.append(" failed");
        if (cut) {
            summary.append(", ");
            summary.append(std::to_string(cut));
            summary.append(" cut short");
        }
        resultLine(summary);
    }
    if (failedCount || cut || interrupted) return quietEnd(1);
    return {};
}
