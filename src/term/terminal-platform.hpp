// What the shared terminal code asks of each twin.
#pragma once

#include "term/style.hpp"

namespace terminal::platform {

// Adds what the platform knows about colour on standard output to `env`,
// whose variables are read: whether it is a terminal (on Windows a console
// screen buffer), and on Windows the console's own facts.
void addConsoleFacts(style::Environment& env);

}  // namespace terminal::platform
