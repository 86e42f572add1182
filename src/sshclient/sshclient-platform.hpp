// What the SSH client needs of the platform: the socket layer started, the
// addresses of a name and a TCP connection to one of them within a deadline
// (the shared dial tries them in turn; libssh then runs on the socket), and
// ACKs that are not held back. Each twin provides them.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libssh/libssh.h>

// The system's address record, from <netdb.h> or <ws2tcpip.h>.
struct addrinfo;

namespace sshclient::platform {

using Deadline = std::chrono::steady_clock::time_point;

// What a dial that ran out of time reports.
inline constexpr const char* kConnectTimedOut = "Connection timed out";

// Makes the socket layer ready for the process; called once, before libssh
// starts.
void startUp();

// The addresses host:port resolves to for a TCP connection, in the order to
// try them; the error reads "Failed to resolve hostname h (...)" on every
// platform.
struct FreeAddresses {
    void operator()(addrinfo* list) const;
};
using Addresses = std::unique_ptr<addrinfo, FreeAddresses>;
std::expected<Addresses, std::string> resolve(const std::string& host, unsigned port);
// The address after `address` in its list, or null.
const addrinfo* nextAddress(const addrinfo& address);

// A socket connected to `address`, non-blocking and with Nagle off, or the
// system's error number; isTimeout(error) when the deadline passed first.
std::expected<socket_t, int> connectTo(const addrinfo& address, Deadline deadline);
bool isTimeout(int error);
// The text of an error connectTo gave, as the Linux build prints it (0: there
// was no address to try).
std::string describeConnectError(int error);

// Closes a socket that connectTo or socketPair gave and that is still ours:
// one libssh has taken over is libssh's to close (see Session).
void closeSocket(socket_t socket);

// Two connected stream sockets, blocking: a socket pair, or on Windows two
// ends of a loopback TCP connection that no other program holds (anything
// else that reached the loopback listener is closed and the pair made again,
// a few times, then the error).
std::expected<std::pair<socket_t, socket_t>, std::string> socketPair();
// For the tests of the Windows pair: called with the loopback listener's port
// once it listens and before the pair's own end connects, so that a test can
// race it. Only the Windows twin has a listener, and only it defines this.
void setPairListeningHook(std::function<void(unsigned short port)> hook);
// Waits up to `ms` milliseconds until one of `sockets` can be read (or has
// ended); which ones, in order.
std::vector<bool> waitReadable(const std::vector<socket_t>& sockets, int ms);
// One read or write on a socket: the count, 0 at the end, negative on an
// error.
long receive(socket_t socket, char* buffer, size_t size);
long sendSome(socket_t socket, const char* data, size_t size);
// Ends what goes out on the socket; reads go on.
void shutdownSending(socket_t socket);

// Has the system acknowledge what arrives on `socket` at once rather than
// delaying the ACK, where it can; lasts a while, so it is asked again before
// each wait.
void ackPromptly(socket_t socket);

// The user's SSH agent where libssh's own agent code (a Unix socket) cannot
// reach it: on Windows OpenSSH's agent pipe, or Pageant when that pipe is
// absent, served on one end of a socket pair by a thread that passes each
// request on and writes back the answer. `pipe` names an agent's pipe of its
// own (\\.\pipe\NAME); empty: the system's agent, looked for only when
// SSH_AUTH_SOCK is not set. Null where libssh reaches the agent itself (every
// POSIX system) or no agent answers.
class AgentRelay {
public:
    virtual ~AgentRelay() = default;
    // The end for libssh (ssh_set_agent_socket), which closes it with the
    // session; the relay ends once it is closed.
    virtual socket_t socket() const = 0;
};
std::unique_ptr<AgentRelay> relayAgent(const std::string& pipe);

}  // namespace sshclient::platform
