// The TCP dial of the SSH client, on POSIX sockets.
#include "sshclient/sshclient-platform.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace sshclient::platform {

namespace {

int millisecondsLeft(Deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Connects `fd` to one address: 0 once connected, else the error number,
// ETIMEDOUT when the deadline passed first.
int connectOne(int fd, const addrinfo& address, Deadline deadline) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        int n = ::poll(&p, 1, millisecondsLeft(deadline));
        if (n > 0) break;
        if (n == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

}  // namespace

std::expected<socket_t, std::string> dialTcp(const std::string& host, unsigned port, Deadline deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
        return std::unexpected("Failed to resolve hostname " + host + " (" + ::gai_strerror(rc) + ")");
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    int firstError = 0;
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(kConnectTimedOut);
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        int error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            error = connectOne(fd, *a, deadline);
            if (error == 0) return fd;
            ::close(fd);
        }
        if (error == ETIMEDOUT && std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(kConnectTimedOut);
        if (firstError == 0) firstError = error;
    }
    // The first address's failure: with a name that resolves to several,
    // that is the one most likely meant.
    return std::unexpected(std::string(std::strerror(firstError != 0 ? firstError : EADDRNOTAVAIL)));
}

void startUp() {}

void closeSocket(socket_t socket) { ::close(socket); }

void ackPromptly([[maybe_unused]] socket_t socket) {
#ifdef TCP_QUICKACK
    int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
}

}  // namespace sshclient::platform
