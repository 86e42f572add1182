// What the SSH client needs of the platform: the socket layer started, a TCP
// connection opened within a deadline, which libssh then runs on, and ACKs
// that are not held back. Each twin provides them.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <libssh/libssh.h>

namespace sshclient::platform {

using Deadline = std::chrono::steady_clock::time_point;

// What a dial that ran out of time reports.
inline constexpr const char* kConnectTimedOut = "Connection timed out";

// Makes the socket layer ready for the process; called once, before libssh
// starts.
void startUp();

// A TCP connection to host:port. Each address the name resolves to is tried
// in turn until one answers; the deadline covers them all, and once it has
// passed the error is kConnectTimedOut. The socket comes back non-blocking,
// with Nagle off. Errors read the same on every platform ("Connection
// refused", "Failed to resolve hostname h (...)").
std::expected<socket_t, std::string> dialTcp(const std::string& host, unsigned port, Deadline deadline);

// Closes a socket that dialTcp gave; libssh leaves a socket it was handed open.
void closeSocket(socket_t socket);

// Has the system acknowledge what arrives on `socket` at once rather than
// delaying the ACK, where it can; lasts a while, so it is asked again before
// each wait.
void ackPromptly(socket_t socket);

}  // namespace sshclient::platform
