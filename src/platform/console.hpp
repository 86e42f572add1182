// The one serialised writer to the terminal: log lines, result lines, spinner
// frames and form redraws all pass through here, so they never interleave.
#pragma once

#include <string>
#include <string_view>

namespace console {

// Something drawn live at the bottom of the terminal (the spinner line, an open
// form). While one is shown, text written to the terminal it lives on is put
// above it: the live area is erased, the text written, and the area redrawn.
class Overlay {
public:
    virtual ~Overlay() = default;
    // Sequence that erases what the last draw() left on screen, leaving the
    // cursor where the live area starts.
    virtual std::string eraseSequence() = 0;
    // Sequence that draws the live area from the cursor.
    virtual std::string drawSequence() = 0;
};

// Writes `text` to `fd` in one write(2) call (retrying on partial writes and
// EINTR) under the writer's lock. Failures are ignored. When an overlay is
// shown on the terminal `fd` refers to, the text goes above it.
void write(int fd, std::string_view text);

// Installs or removes the overlay and the fd of the terminal it is drawn on.
// Passing nullptr removes it. Both run under the writer's lock.
void setOverlay(Overlay* overlay, int ttyFd);

// Registers what must be undone before the process ends abruptly (the
// terminal's mode, a hidden cursor). Called by exitNow and at normal exit.
void setRestore(void (*restore)());

// Ends the process at once with `status`: runs the restore hook, then _exit.
// Nothing else is cleaned up (no connection or file is closed first).
[[noreturn]] void exitNow(int status);

}  // namespace console
