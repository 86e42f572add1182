#include "term/console.hpp"
#include "sys/process.hpp"
#include "registry/hostsfile.hpp"
#include "remote/ssh.hpp"
#include "styling/failure.hpp"
#include "styling/styling.hpp"
#include "commands/tesk.hpp"

namespace {

// Enough for the fatal line of running out of memory and what the terminal's
// restore needs, once the allocation that failed is given up.
constexpr size_t kOutOfMemoryReserve = 256 * 1024;

}  // namespace

// Ends through exitNow rather than returning: after ctrl+c under the spinner the
// interrupted SSH action is still running on its own thread, and static
// destructors (nor those of the registry and runner below) must not run
// underneath it. All output is written unbuffered. Every failure of the
// program comes back here as a value and is shown by endWith.
int main(int argc, char** argv) {
    // First, before anything opens a file that could take the place of a
    // closed standard stream, and before the registry's secrets are read
    // into memory that a core file would keep.
    if (auto opened = process::openStandardStreams(); !opened)
        fatalLog({"Failed to open the standard streams: ", opened.error()});
    if (auto forbidden = process::forbidCoreDumps(); !forbidden)
        fatalLog({"Failed to turn off core dumps: ", forbidden.error()});
    process::onOutOfMemory(&outOfMemoryExit, kOutOfMemoryReserve, 1);
    auto args = process::utf8Arguments(argc, argv);
    if (!args) fatalLog({"Failed to read the command line: ", args.error()});
    Registry registry;
    SshRunner runner(registry);
    auto status = teskMain(args->argc(), args->argv(), registry, runner);
    if (!status) endWith(status.error());
    console::exitNow(*status);
}
