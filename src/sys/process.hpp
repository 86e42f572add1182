// The process's own footing, set before it reads anything it must keep safe:
// standard descriptors that are really open, no core files, and a way out
// when memory runs out that does not abort.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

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

// The command-line arguments in UTF-8, kept alive by this object for as long
// as argv() is used.
class Arguments {
public:
    int argc() const { return static_cast<int>(storage_.size()); }
    // Null-terminated like main's argv.
    char** argv() { return pointers_.data(); }

    explicit Arguments(std::vector<std::string> args) : storage_(std::move(args)) {
        for (std::string& a : storage_) pointers_.push_back(a.data());
        pointers_.push_back(nullptr);
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

// main's arguments as UTF-8. On POSIX they are main's own bytes; on Windows
// main gets them in the ANSI code page, which cannot hold every character,
// so they are read again from the wide command line.
std::expected<Arguments, std::string> utf8Arguments(int argc, char** argv);

}  // namespace process
