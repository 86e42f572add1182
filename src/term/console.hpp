// The one serialised writer to the terminal: log lines, result lines, spinner
// frames and form redraws all pass through here, so they never interleave.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/terminal.hpp"

namespace console {

using terminal::Stream;

// Writes `text` to standard output or error in one piece (retrying on partial
// writes and interruptions) under the writer's lock. Failures are ignored.
// When a live area is shown on the terminal the stream leads to, the text
// goes above it.
void write(Stream stream, std::string_view text);
// The same on a terminal of one's own.
void write(terminal::Device device, std::string_view text);

// While held, the writes of this thread go out together: those of other
// threads (a log line, a live area's redraw) wait until it is let go, so a
// text written in pieces is never cut by another.
class Held {
public:
    Held();
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// Writes to standard error past the writer's lock and without allocating:
// for the way out when memory has run out, whose thread may hold the lock.
void writeUnlocked(Stream stream, std::string_view text) noexcept;

// One byte of standard input, taken alone so that nothing after it is
// consumed; nothing at its end; an error with the system's description when
// the read fails.
std::expected<std::optional<char>, std::string> readInputByte();

struct LiveArea;

// A block of lines in the live area of one terminal: the lines kept below
// everything else written there (the spinner's line, an open form) and redrawn
// together in place. Text written to that terminal with write() appears above
// the area. The cursor is hidden while an area is shown.
class LiveBlock {
public:
    // Joins the live area on the terminal, starting it when there is none.
    // Blocks are drawn by ascending `order`, then by age.
    LiveBlock(terminal::Device device, int order);
    // Leaves the area; the area is redrawn without the block, and when it was
    // the last one the area is erased, the cursor shown again and left at the
    // start of the line where the area began.
    ~LiveBlock();
    LiveBlock(const LiveBlock&) = delete;
    LiveBlock& operator=(const LiveBlock&) = delete;

    // Replaces the block's lines (no line feeds inside) and redraws the area.
    void set(std::vector<std::string> lines);

private:
    LiveArea* area_;
    uint64_t id_;
};

// Rows that a line of `width` columns takes on a terminal `cols` wide (a
// line that fills the last column does not wrap yet).
size_t rowsFor(size_t width, size_t cols);

// A further step for exitNow, run after the terminal is given back. A hook
// that throws hands control to its catcher instead of ending the process
// (the fuzz targets survive fatal paths this way).
void setRestore(void (*restore)());

// Ends the process at once with `status`: gives the terminal back (its modes,
// the cursor), runs the restore hook, then ends without running exit
// handlers.
// Nothing else is cleaned up (no connection or file is closed first).
[[noreturn]] void exitNow(int status);

}  // namespace console
