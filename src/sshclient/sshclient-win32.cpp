// The sockets of the SSH client, on Winsock. The connect is waited for here,
// on the socket's write and exception sets: Windows reports a failed
// non-blocking connect only in the exception set, which libssh's own wait
// does not watch.
#include "sshclient/sshclient-platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <vector>

namespace sshclient::platform {

namespace {

// The texts the Linux build prints for the same failures.
std::string describe(int code) {
    switch (code) {
        case WSAECONNREFUSED: return "Connection refused";
        case WSAETIMEDOUT: return "Connection timed out";
        case WSAENETUNREACH: return "Network is unreachable";
        case WSAEHOSTUNREACH: return "No route to host";
        case WSAENETDOWN: return "Network is down";
        case WSAEHOSTDOWN: return "Host is down";
        case WSAECONNRESET: return "Connection reset by peer";
        case WSAECONNABORTED: return "Software caused connection abort";
        case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
        case WSAEADDRINUSE: return "Address already in use";
        case WSAEAFNOSUPPORT: return "Address family not supported by protocol";
        case WSAEACCES: return "Permission denied";
        case WSAEMFILE: return "Too many open files";
        case WSAENOBUFS: return "No buffer space available";
        default: return "socket error " + std::to_string(code);
    }
}

std::string describeLookup(int code) {
    switch (code) {
        case WSAHOST_NOT_FOUND: return "Name or service not known";
        case WSATRY_AGAIN: return "Temporary failure in name resolution";
        case WSANO_RECOVERY: return "Non-recoverable failure in name resolution";
        case WSANO_DATA: return "No address associated with hostname";
        default: return describe(code);
    }
}

// Connects `s` to one address: 0 once connected, else the Winsock error,
// WSAETIMEDOUT when the deadline passed first.
int connectOne(SOCKET s, const addrinfo& address, Deadline deadline) {
    if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) return 0;
    if (int e = WSAGetLastError(); e != WSAEWOULDBLOCK) return e;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
    left = std::clamp<long long>(left, 0, static_cast<long long>(INT_MAX) * 1000);
    timeval wait{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
    int n = ::select(0, nullptr, &writable, &failed, &wait);
    if (n == SOCKET_ERROR) return WSAGetLastError();
    if (n == 0) return WSAETIMEDOUT;
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return WSAGetLastError();
    // A connect that failed without saying why was still refused.
    if (error == 0 && FD_ISSET(s, &failed)) return WSAECONNREFUSED;
    return error;
}

// What a pair's listener saw when none of the connections it took was its
// own end's.
constexpr int kOnlyStrangers = -1;
// The listener's queue: connections past it are refused, so the pair's own
// end is among the first kPairBacklog + 1 taken, or was refused.
constexpr int kPairBacklog = 8;
constexpr int kPairAttempts = 4;
// A connection to loopback that connect() saw complete is in the queue at
// once; waiting longer only covers a loaded machine.
constexpr int kPairAcceptWaitMs = 2000;

std::function<void(unsigned short)> pairListening;

bool sameEnd(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Takes connections from `listener` until the one whose far end is `own`;
// every other is closed unread. INVALID_SOCKET with `error` set when it did
// not come.
SOCKET acceptOwn(SOCKET listener, const sockaddr_in& own, int& error) {
    for (int taken = 0; taken <= kPairBacklog + 1; ++taken) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        timeval wait{kPairAcceptWaitMs / 1000, kPairAcceptWaitMs % 1000 * 1000};
        const int n = ::select(0, &readable, nullptr, nullptr, &wait);
        if (n == SOCKET_ERROR) {
            error = WSAGetLastError();
            return INVALID_SOCKET;
        }
        if (n == 0) break;
        sockaddr_in peer{};
        int length = sizeof peer;
        SOCKET s = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
        if (s == INVALID_SOCKET) {
            // A stranger that gave up before it was taken.
            if (WSAGetLastError() == WSAECONNRESET) continue;
            error = WSAGetLastError();
            return INVALID_SOCKET;
        }
        if (length == sizeof peer && sameEnd(peer, own)) return s;
        ::closesocket(s);
    }
    error = kOnlyStrangers;
    return INVALID_SOCKET;
}

// One try at the pair: a listener on a loopback port no other socket may
// share, the client connected to it, and the one connection from the
// client's own address and port accepted. Any local program of any user can
// connect to a loopback port, and one that got in first would hold the end
// meant for this process (the agent relay, a jump host's tunnel).
std::expected<std::pair<SOCKET, SOCKET>, int> pairOnce() {
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return std::unexpected(WSAGetLastError());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // Without it another socket bound with SO_REUSEADDR could take the
    // client's connection.
    BOOL exclusive = TRUE;
    SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
    int error = 0;
    if (::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive) != 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(listener, kPairBacklog) != 0) {
        error = WSAGetLastError();
    } else {
        if (pairListening) pairListening(ntohs(address.sin_port));
        sockaddr_in own{};
        int ownLength = sizeof own;
        client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (client == INVALID_SOCKET ||
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0)
            error = WSAGetLastError();
        else
            server = acceptOwn(listener, own, error);
    }
    // Closed at once: nothing more may join.
    ::closesocket(listener);
    if (server == INVALID_SOCKET) {
        if (client != INVALID_SOCKET) ::closesocket(client);
        return std::unexpected(error);
    }
    return std::pair<SOCKET, SOCKET>(client, server);
}

}  // namespace

void FreeAddresses::operator()(addrinfo* list) const { ::freeaddrinfo(list); }

std::expected<Addresses, std::string> resolve(const std::string& host, unsigned port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
        return std::unexpected("Failed to resolve hostname " + host + " (" + describeLookup(rc) + ")");
    return Addresses(found);
}

const addrinfo* nextAddress(const addrinfo& address) { return address.ai_next; }

std::expected<socket_t, int> connectTo(const addrinfo& address, Deadline deadline) {
    SOCKET s = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s == INVALID_SOCKET) return std::unexpected(WSAGetLastError());
    // Not inherited by the programs tesk starts.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    BOOL one = TRUE;
    int error = 0;
    // Winsock takes TCP_NODELAY only before the connect.
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        error = WSAGetLastError();
    } else {
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        error = connectOne(s, address, deadline);
    }
    if (error == 0) return s;
    ::closesocket(s);
    return std::unexpected(error);
}

bool isTimeout(int error) { return error == WSAETIMEDOUT; }

std::string describeConnectError(int error) { return describe(error != 0 ? error : WSAEADDRNOTAVAIL); }

void startUp() {
    // Winsock counts its users; this one stays for the whole process.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
}

void closeSocket(socket_t socket) { ::closesocket(socket); }

void setPairListeningHook(std::function<void(unsigned short port)> hook) { pairListening = std::move(hook); }

std::expected<std::pair<socket_t, socket_t>, std::string> socketPair() {
    // Windows has no socketpair: a loopback TCP connection stands in, made
    // again when anything but its own end was in the listener's queue.
    int error = 0;
    for (int attempt = 0; attempt < kPairAttempts; ++attempt) {
        auto pair = pairOnce();
        if (pair) {
            for (SOCKET s : {pair->first, pair->second}) {
                SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
                BOOL one = TRUE;
                ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
            }
            return std::pair<socket_t, socket_t>(pair->first, pair->second);
        }
        error = pair.error();
    }
    if (error == kOnlyStrangers) return std::unexpected("no local connection of tesk's own after " +
                                                        std::to_string(kPairAttempts) + " tries");
    return std::unexpected(describe(error));
}

std::vector<bool> waitReadable(const std::vector<socket_t>& sockets, int ms) {
    std::vector<WSAPOLLFD> fds;
    for (socket_t s : sockets) fds.push_back({s, POLLRDNORM, 0});
    std::vector<bool> ready(sockets.size(), false);
    if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms) <= 0) return ready;
    for (size_t i = 0; i < fds.size(); ++i) ready[i] = fds[i].revents != 0;
    return ready;
}

long receive(socket_t socket, char* buffer, size_t size) {
    return ::recv(socket, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}

long sendSome(socket_t socket, const char* data, size_t size) {
    return ::send(socket, data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}

void shutdownSending(socket_t socket) { ::shutdown(socket, SD_SEND); }

// Windows has no quick-ACK mode a program can set per socket.
void ackPromptly(socket_t) {}

}  // namespace sshclient::platform
