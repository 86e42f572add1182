// A one-line spinner with a title that runs an action on a thread of its own
// and stops when the action returns or the user presses ctrl+c.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "term/terminal.hpp"

namespace spinner {

enum class Outcome { Finished, Interrupted };

// Draws the spinner on the terminal (nothing when there is none) while
// `action` runs on its own thread. Returns Finished when the action returned,
// Interrupted at once on ctrl+c (SIGINT) while no prompt is open; the action is
// then left running and its results must not be read.
Outcome run(const std::string& title, std::function<void()> action);

// The same, drawing on `tty` (none: nowhere) instead of the terminal found on
// standard error or output.
Outcome run(const std::string& title, std::function<void()> action, terminal::Device tty);

// The same for work whose progress takes several lines: `lines` is asked for
// them at each frame while `action` runs (from this thread; it must read
// what the action writes with care).
Outcome watch(std::function<std::vector<std::string>()> lines, std::function<void()> action);
// The same with nothing drawn: ctrl+c is still caught.
Outcome watch(std::function<void()> action);

// Ends the spinner or watch that runs now as ctrl+c (SIGINT) would, from
// any thread: for a ctrl+c that a prompt read as a key.
void interrupt();

// The spinner's glyph for frame `tick` (counting from 0), for lines that
// draw their own.
std::string_view frame(size_t tick);

}  // namespace spinner
