// POSIX side of the console: standard input read a byte at a time.
#include "term/console.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace console {

std::expected<std::optional<char>, std::string> readInputByte() {
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n == 0) return std::nullopt;
        if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
}

}  // namespace console
