#include "sys/process.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

std::expected<Arguments, std::string> utf8Arguments(int argc, char** argv) {
    return std::expected<Arguments, std::string>(std::in_place, std::vector<std::string>(argv, argv + argc));
}

}  // namespace process
