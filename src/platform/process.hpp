// The process's own footing, set before it reads anything it must keep safe:
// standard descriptors that are really open, no core files, and a way out
// when memory runs out that does not abort.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace process {

// Opens the null device on each of standard input, output and error that is
// closed, so that no file the program opens later takes its number and
// receives text meant for the terminal.
std::expected<void, std::string> openStandardStreams();

// No core file is written, whatever the limit the process inherited, and on
// Linux the process is not dumpable (no core through a piped core pattern,
// no reading of its memory by other processes of the same user).
std::expected<void, std::string> forbidCoreDumps();

// From now on an allocation that cannot be served, on any thread, frees a
// reserve of `reserveBytes` set aside here and calls `exhausted`, which must
// end the process. A second failure while `exhausted` runs ends the process
// at once with `status`.
void onOutOfMemory(void (*exhausted)(), std::size_t reserveBytes, int status);

}  // namespace process
