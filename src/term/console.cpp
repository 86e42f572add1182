#include "term/console.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "term/style.hpp"
#include "term/terminal.hpp"

namespace console {
namespace {

// Recursive: a thread that holds it (Held) writes on under it.
std::recursive_mutex writerLock;

// Set by exitNow: the terminal is being given back, and nothing written by
// another thread (a spinner frame) may land after that.
std::atomic<bool> closing{false};

using terminal::Device;

// Called with writerLock held.
void writeAll(Device device, std::string_view text) {
    if (closing.load()) return;
    terminal::writeRaw(device, text);
}

// The unfinished last line of what was written most recently, so a live area
// that opens below it (or text written above an area) keeps it intact.
constexpr size_t kTailLimit = 1024;
Device tailDevice;
std::string tail;

void appendTail(std::string& line, std::string_view text) {
    const size_t feed = text.rfind('\n');
    if (feed != std::string_view::npos) {
        line.clear();
        text.remove_prefix(feed + 1);
    }
    if (text.size() >= kTailLimit) {
        line.assign(text.substr(text.size() - kTailLimit));
        return;
    }
    line.append(text);
    if (line.size() > kTailLimit) line.erase(0, line.size() - kTailLimit);
}

// What of an unfinished line is on screen: a carriage return starts over.
std::string_view visibleTail(std::string_view line) {
    const size_t cr = line.rfind('\r');
    return cr == std::string_view::npos ? line : line.substr(cr + 1);
}

}  // namespace

size_t rowsFor(size_t width, size_t cols) {
    if (cols == 0 || width == 0) return 1;
    return (width + cols - 1) / cols;
}

struct LiveArea {
    Device device;
    std::map<std::pair<int, uint64_t>, std::vector<std::string>> blocks;
    std::vector<size_t> drawnWidths;
    bool drawn = false;
    // The unfinished line written above the area; the area starts below it.
    std::string partial;
    std::unique_ptr<terminal::SignalGuard> guard;

    // Moves to where the area starts and clears from there to the end of the
    // screen. Rows are counted for the current width, so a terminal that
    // reflowed the old lines after a resize is still cleared whole.
    std::string eraseSequence() {
        if (!drawn) return {};
        drawn = false;
        const size_t cols = static_cast<size_t>(terminal::windowSize(device).cols);
        size_t rows = 0;
        for (size_t w : drawnWidths) rows += rowsFor(w, cols);
        const std::string_view shownTail = visibleTail(partial);
        if (!partial.empty()) rows += rowsFor(style::displayWidth(shownTail), cols);
        std::string s = "\r";
        if (rows > 1) s += "\x1b[" + std::to_string(rows - 1) + "A";
        s += "\x1b[J";
        s += shownTail;
        return s;
    }

    std::string drawSequence() {
        const terminal::Size size = terminal::windowSize(device);
        const size_t cols = static_cast<size_t>(size.cols);
        std::vector<const std::string*> lines;
        for (const auto& [key, block] : blocks)
            for (const std::string& line : block) lines.push_back(&line);
        if (lines.empty()) return {};
        std::vector<size_t> widths;
        widths.reserve(lines.size());
        size_t rows = partial.empty() ? 0 : rowsFor(style::displayWidth(visibleTail(partial)), cols);
        for (const std::string* line : lines) {
            widths.push_back(style::displayWidth(*line));
            rows += rowsFor(widths.back(), cols);
        }
        // The cursor cannot climb above the top of the screen, so an area
        // taller than the screen keeps only its lowest lines.
        const size_t maxRows = size.rows > 1 ? static_cast<size_t>(size.rows) - 1 : 1;
        size_t first = 0;
        while (rows > maxRows && first + 1 < lines.size()) {
            rows -= rowsFor(widths[first], cols);
            ++first;
        }
        std::string s = partial.empty() ? "" : "\r\n";
        for (size_t i = first; i < lines.size(); ++i) {
            if (i > first) s += "\r\n";
            s += *lines[i];
        }
        drawnWidths.assign(widths.begin() + static_cast<std::ptrdiff_t>(first), widths.end());
        drawn = true;
        return s;
    }
};

namespace {

std::vector<LiveArea*> areas;
uint64_t nextBlockId = 1;

LiveArea* areaFor(Device device) {
    for (LiveArea* area : areas)
        if (terminal::sameTerminal(device, area->device)) return area;
    return nullptr;
}

}  // namespace

void write(Stream stream, std::string_view text) { write(terminal::standardStream(stream), text); }

void write(Device device, std::string_view text) {
    // Once the terminal is being given back, a writer does not even queue for
    // the lock: exitNow must get it, however busy a spinner thread is.
    if (closing.load()) return;
    std::lock_guard lock(writerLock);
    if (LiveArea* area = areas.empty() ? nullptr : areaFor(device)) {
        // One write for erase, text and redraw keeps the screen from flickering.
        std::string all = area->eraseSequence();
        all.append(text);
        appendTail(area->partial, text);
        all += area->drawSequence();
        writeAll(device, all);
        tailDevice = device;
        tail = area->partial;
        return;
    }
    writeAll(device, text);
    if (device != tailDevice) tail.clear();
    tailDevice = device;
    appendTail(tail, text);
}

Held::Held() { writerLock.lock(); }

Held::~Held() { writerLock.unlock(); }

void writeUnlocked(Stream stream, std::string_view text) noexcept {
    terminal::writeRaw(terminal::standardStream(stream), text);
}

LiveBlock::LiveBlock(Device device, int order) : id_(0) {
    std::lock_guard lock(writerLock);
    area_ = areaFor(device);
    if (area_ == nullptr) {
        area_ = new LiveArea;
        area_->device = device;
        area_->guard = std::make_unique<terminal::SignalGuard>();
        if (!tail.empty() && tailDevice && terminal::sameTerminal(tailDevice, device)) area_->partial = tail;
        areas.push_back(area_);
        terminal::noteLiveArea(device);
        writeAll(device, "\x1b[?25l");
    }
    id_ = nextBlockId++;
    // An empty block draws nothing, so nothing changes on screen yet.
    area_->blocks[{order, id_}] = {};
}

LiveBlock::~LiveBlock() {
    std::lock_guard lock(writerLock);
    std::string s = area_->eraseSequence();
    for (auto it = area_->blocks.begin(); it != area_->blocks.end(); ++it) {
        if (it->first.second == id_) {
            area_->blocks.erase(it);
            break;
        }
    }
    if (area_->blocks.empty()) {
        s += "\x1b[?25h";
        writeAll(area_->device, s);
        tailDevice = area_->device;
        tail = area_->partial;
        areas.erase(std::find(areas.begin(), areas.end(), area_));
        terminal::noteLiveArea(areas.empty() ? Device{} : areas.front()->device);
        delete area_;
        return;
    }
    s += area_->drawSequence();
    writeAll(area_->device, s);
}

void LiveBlock::set(std::vector<std::string> lines) {
    if (closing.load()) return;  // as in write: the screen keeps what it shows
    std::lock_guard lock(writerLock);
    std::string s = area_->eraseSequence();
    for (auto& [key, block] : area_->blocks) {
        if (key.second == id_) {
            block = std::move(lines);
            break;
        }
    }
    s += area_->drawSequence();
    writeAll(area_->device, s);
}

namespace {
std::atomic<void (*)()> restoreHook{nullptr};
}

void setRestore(void (*restore)()) { restoreHook.store(restore); }

void exitNow(int status) {
    // From here on the writer writes nothing. Waiting for the writer lock
    // lets a write already under way finish first; one stuck on a blocked
    // output must not keep the program from ending, so the wait is short.
    closing.store(true);
    {
        std::unique_lock writer(writerLock, std::defer_lock);
        for (int tries = 0; tries < 200 && !writer.try_lock(); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Whatever is live (the spinner's line) goes: the last line written
        // is the last one shown.
        if (writer.owns_lock()) {
            for (LiveArea* area : areas) terminal::writeRaw(area->device, area->eraseSequence() + "\x1b[?25h");
            if (!areas.empty()) terminal::noteLiveArea(Device{});
        }
    }
    // Only a restore hook that throws (the fuzz targets' does) comes back
    // here; the writer is then open again.
    struct Reopen {
        ~Reopen() { closing.store(false); }
    } reopen;
    terminal::restoreAll();
    if (auto hook = restoreHook.load()) hook();
    std::_Exit(status);
}

}  // namespace console
