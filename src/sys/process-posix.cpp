#include "sys/process.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace process {
namespace {

std::string failure(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<void, std::string> openStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower numbers are open by now, so the null device gets this one.
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) return std::unexpected(failure("/dev/null"));
        if (null != fd) {
            const bool moved = ::dup2(null, fd) == fd;
            ::close(null);
            if (!moved) return std::unexpected(failure("/dev/null"));
        }
    }
    return {};
}

std::expected<void, std::string> forbidCoreDumps() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) return std::unexpected(failure("setrlimit"));
#ifdef __linux__
    // A core pattern that pipes to a program ignores the limit above.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return std::unexpected(failure("prctl"));
#endif
    return {};
}

namespace {

std::atomic<void*> reserve{nullptr};
std::atomic<void (*)()> exhaustedHandler{nullptr};
std::atomic<int> lastResort{1};
std::atomic<bool> leaving{false};
thread_local bool handling = false;

// Called by operator new (and the nothrow forms) each time an allocation
// fails; it never returns, so no std::bad_alloc reaches a thread that would
// let it terminate the program.
void outOfMemory() {
    if (handling) ::_exit(lastResort.load());  // the way out itself ran out
    handling = true;
    if (leaving.exchange(true)) {
        // Another thread is already ending the process; its line must not
        // be cut short by this one.
        for (;;) ::pause();
    }
    std::free(reserve.exchange(nullptr));
    if (auto exhausted = exhaustedHandler.load()) exhausted();
    ::_exit(lastResort.load());
}

}  // namespace

void onOutOfMemory(void (*exhausted)(), std::size_t reserveBytes, int status) {
    exhaustedHandler.store(exhausted);
    lastResort.store(status);
    if (reserveBytes > 0 && reserve.load() == nullptr) {
        void* kept = std::malloc(reserveBytes);
        // Touched, so the pages are really there when they are needed.
        if (kept) std::memset(kept, 0, reserveBytes);
        std::free(reserve.exchange(kept));
    }
    std::set_new_handler(&outOfMemory);
}

std::expected<Arguments, std::string> utf8Arguments(int argc, char** argv) {
    return std::expected<Arguments, std::string>(std::in_place, std::vector<std::string>(argv, argv + argc));
}

}  // namespace process
