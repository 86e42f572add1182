// The sockets of the SSH client, on POSIX.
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

void FreeAddresses::operator()(addrinfo* list) const { ::freeaddrinfo(list); }

std::expected<Addresses, std::string> resolve(const std::string& host, unsigned port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
        return std::unexpected("Failed to resolve hostname " + host + " (" + ::gai_strerror(rc) + ")");
    return Addresses(found);
}

const addrinfo* nextAddress(const addrinfo& address) { return address.ai_next; }

std::expected<socket_t, int> connectTo(const addrinfo& address, Deadline deadline) {
    int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) return std::unexpected(errno);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int error = connectOne(fd, address, deadline);
    if (error == 0) return fd;
    ::close(fd);
    return std::unexpected(error);
}

bool isTimeout(int error) { return error == ETIMEDOUT; }

std::string describeConnectError(int error) { return std::strerror(error != 0 ? error : EADDRNOTAVAIL); }

void startUp() {}

std::expected<std::pair<socket_t, socket_t>, std::string> socketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(std::strerror(errno));
    return std::pair<socket_t, socket_t>(fds[0], fds[1]);
}

std::vector<bool> waitReadable(const std::vector<socket_t>& sockets, int ms) {
    std::vector<pollfd> fds;
    for (socket_t s : sockets) fds.push_back({s, POLLIN, 0});
    std::vector<bool> ready(sockets.size(), false);
    if (::poll(fds.data(), fds.size(), ms) <= 0) return ready;
    for (size_t i = 0; i < fds.size(); ++i) ready[i] = fds[i].revents != 0;
    return ready;
}

long receive(socket_t socket, char* buffer, size_t size) { return ::recv(socket, buffer, size, 0); }

long sendSome(socket_t socket, const char* data, size_t size) { return ::send(socket, data, size, MSG_NOSIGNAL); }

void shutdownSending(socket_t socket) { ::shutdown(socket, SHUT_WR); }

void closeSocket(socket_t socket) { ::close(socket); }

void ackPromptly([[maybe_unused]] socket_t socket) {
#ifdef TCP_QUICKACK
    int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
}

}  // namespace sshclient::platform
