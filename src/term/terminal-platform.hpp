// What the shared terminal code asks of each twin.
#pragma once

#include "term/style.hpp"

#include <optional>
#include <string>

namespace terminal::platform {

// Adds what the platform knows about colour on standard output to `env`,
// whose variables are read: whether it is a terminal (on Windows a console
// screen buffer), and on Windows the console's own facts.
void addConsoleFacts(style::Environment& env);

// What restoreAll gives back on every platform, kept in terminal.cpp as
// lock-free atomics, so each may run in a signal handler or on a console
// control thread: bracketed paste, switched on for `out` by a raw terminal,
// and the live area's last line, on its device.
void startPaste(Device out);
void endPaste() noexcept;
void noteLive(Device device) noexcept;
void endLive() noexcept;

// The value of an environment variable, nothing when it is unset; kept in
// terminal.cpp.
std::optional<std::string> variable(const char* name);

}  // namespace terminal::platform
