// What the Windows twins of terminal and console share about the console
// itself: its output modes, which outlive the process unless given back, and
// the system's description of an error. Included by -win32 files only.
#pragma once

#include <string>

#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif

namespace terminal::win32 {

// True when `h` writes to a console screen buffer (not a file, pipe or NUL).
bool isConsoleOutput(HANDLE h) noexcept;

// Switches on the console's processing of control sequences for `h`, once;
// the mode it had before is noted for restoreOutputModes. Systems before
// Windows 10 refuse, and are not asked again.
void enableSequences(HANDLE h) noexcept;

// Gives every console output mode changed by enableSequences its old value
// back. Safe to call more than once and from a console control handler.
void restoreOutputModes() noexcept;

// Makes sure the console's modes are given back when the window is closed,
// the user logs off, the system shuts down, and at a normal exit.
void watchConsoleEnd() noexcept;

// While a prompt reads the console raw, a ctrl+c console event is its ctrl+c
// key, as with processed input off the console gives a key press: the key is
// put in the prompt's input and true returned. False when no prompt reads.
// For console control handlers, whichever of them runs first.
bool interruptAsPromptKey(DWORD event) noexcept;

// The system's description of `code`, in UTF-8 and without a trailing line
// feed.
std::string errorText(DWORD code);

}  // namespace terminal::win32
