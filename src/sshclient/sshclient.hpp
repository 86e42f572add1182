// A thin owner of libssh handles for an SSH client: the session, one channel,
// keys and the algorithm settings. Knows nothing of tesk; errors are returned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_key_struct;
struct ssh_event_struct;
struct ssh_channel_callbacks_struct;

namespace sshclient {

using Error = std::string;

// Initialises libssh once for the process; every other entry point calls it.
void init();

// A public or private key.
class Key {
public:
    Key() = default;
    explicit Key(ssh_key_struct* key);
    Key(Key&&) noexcept = default;
    Key& operator=(Key&&) noexcept = default;

    // Parses the text of a private key file. Without a passphrase an encrypted
    // key fails, and nothing is ever asked on the terminal; with one, a key
    // that is not encrypted fails.
    static std::expected<Key, Error> parsePrivate(const std::string& text, const std::string* passphrase);

    // The key's format identifier as a known-hosts line names it
    // ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", certificate names).
    std::string typeName() const;
    // The public key blob in SSH wire format, in standard base64.
    std::expected<std::string, Error> base64() const;
    // The key's kind as OpenSSH names it next to a fingerprint ("ED25519",
    // "ECDSA", "RSA", "ED25519-CERT", ...).
    std::string shortTypeName() const;
    // The SHA-256 fingerprint as OpenSSH prints it: "SHA256:" and the hash of
    // the public key blob in unpadded base64.
    std::expected<std::string, Error> sha256Fingerprint() const;

    ssh_key_struct* get() const { return key_.get(); }
    explicit operator bool() const { return key_ != nullptr; }

private:
    struct Free {
        void operator()(ssh_key_struct* k) const;
    };
    std::unique_ptr<ssh_key_struct, Free> key_;
};

// True when the text of a private key file is encrypted: an OpenSSH key with a
// cipher other than "none", a PEM key with encryption headers, or an encrypted
// PKCS#8 key.
bool isEncryptedPrivateKey(std::string_view text);

// The client's algorithm preferences, most preferred first. Names that libssh
// cannot offer are dropped by it; empty lists keep libssh's defaults.
struct Algorithms {
    std::vector<std::string> keyExchange;
    std::vector<std::string> ciphers;
    std::vector<std::string> macs;
    std::vector<std::string> hostKeys;
    std::vector<std::string> compression;
};

// Of `wanted`, the names libssh can offer for that kind, in the same order.
enum class AlgorithmKind { KeyExchange, Cipher, Mac, HostKey, Compression };
std::vector<std::string> supportedAlgorithms(AlgorithmKind kind, const std::vector<std::string>& wanted);

struct HostPort {
    std::string host;
    unsigned port = 0;
};
// `text` with a zero error number's wording ("Success", "No error") as its
// reason, as libssh gives it, read as the closed connection it stands for.
std::string withoutZeroReason(std::string text);

// Splits a dial address "host:port" or "[v6 address]:port".
std::expected<HostPort, Error> splitHostPort(std::string_view address);

enum class AuthResult { Success, Partial, Denied };

// One information request of keyboard-interactive authentication.
struct Challenge {
    std::string name;
    std::string instruction;
    std::vector<std::string> questions;
    std::vector<bool> echos;
};
// Answers one request, one answer per question; an error abandons the method.
using ChallengeHandler = std::function<std::expected<std::vector<std::string>, Error>(const Challenge&)>;

// What the server reported about the end of a command.
struct ExitOutcome {
    std::optional<int> status;
    std::optional<std::string> signal;  // name without "SIG"
    bool coreDumped = false;
    std::string message;
};

class Channel;
namespace platform {
class AgentRelay;
}

class Session {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    ~Session();

    // A new client session that reads no OpenSSH configuration and no
    // known_hosts file. Only connect has a time limit of its own, and the
    // authentication when it is given one.
    static std::expected<Session, Error> create();

    // The end of the time that every wait of this session, from connect to
    // a channel's last byte, must keep within: asked again before each wait,
    // so it may move later meanwhile (while the user is asked something).
    // Past it the waiting call fails and outOfTime() tells so.
    using Clock = std::chrono::steady_clock;
    void limitTo(std::function<Clock::time_point()> end) { end_ = std::move(end); }
    bool outOfTime() const { return outOfTime_; }

    // Connects over TCP to host:port as `user` and runs the key exchange,
    // all within `limit`. Past it the error says what was still awaited:
    // "Connection timed out" (the TCP connection), "Connection timed out
    // during banner exchange" or "... during key exchange".
    // With `over`, no TCP connection is made: the session runs on that
    // socket (the local end of a Tunnel), which it then owns.
    std::expected<void, Error> connect(const HostPort& address, const std::string& user, const Algorithms& algorithms,
                                       std::chrono::milliseconds limit, std::optional<std::intptr_t> over = std::nullopt);

    // Bounds the server's answers during the authentication from here on:
    // `limit` for all of them together, the time between them (a question
    // to the user) not counted. Past it the methods fail with "Connection
    // timed out during authentication" and timedOut() is true.
    void limitAuthentication(std::chrono::milliseconds limit) { authTimeLeft_ = limit; }

    // The host key the server signed the key exchange with.
    std::expected<Key, Error> serverKey() const;

    // The "none" request, which also tells which methods the server offers.
    std::expected<AuthResult, Error> authNone();
    // The methods the server offered in its last answer, as their names.
    std::vector<std::string> offeredMethods();
    std::expected<AuthResult, Error> authPassword(const std::string& password);
    std::expected<AuthResult, Error> authPublicKey(const Key& key);
    // Offers the identities of the user's SSH agent in the agent's order; the
    // agent signs, no private key comes here. No agent, an empty one or none
    // of its keys accepted: denied. The agent is the one SSH_AUTH_SOCK names
    // (on Windows without it: OpenSSH's agent service, else Pageant), or the
    // one at `socket` (on Windows also a pipe, \\.\pipe\NAME); an empty
    // `socket` is no agent.
    std::expected<AuthResult, Error> authAgent(const std::optional<std::string>& socket = std::nullopt);
    // Runs the keyboard-interactive exchange, asking `handler` for each request
    // that holds questions (requests without questions are answered at once).
    // When the handler fails, nothing is sent and the method counts as denied;
    // the failure's text is then left in `abandoned`.
    std::expected<AuthResult, Error> authKeyboardInteractive(const ChallengeHandler& handler, std::string* abandoned);

    // Why the last call failed; after the server hung up with a reason,
    // that reason.
    std::string lastError() const;
    // True once a wait for the server ran out of its time.
    bool timedOut() const { return timedOut_; }
    // True once the server has ended the connection with a disconnect message.
    bool disconnectedByServer() const { return !disconnectReason_.empty(); }
    ssh_session_struct* get() const { return session_; }

private:
    explicit Session(ssh_session_struct* s);
    using Deadline = std::chrono::steady_clock::time_point;
    // Repeats a non-blocking libssh call until it no longer answers `again`,
    // waiting for the socket in between; returns the call's last answer. Past
    // the deadline, if one is given, it fails with timedOut_ set; past the
    // session's end (limitTo), with outOfTime_ set.
    int drive(const std::function<int()>& step, int again, std::optional<Deadline> deadline = std::nullopt);
    // drive() for one authentication call, within what is left of the time
    // for the server's answers during authentication.
    int driveAuth(const std::function<int()>& step);
    // How long the next wait may take in milliseconds: at most `most` (-1:
    // no bound of its own), within `deadline` and the session's end (-1: no
    // bound at all). Nothing once one of them has passed, with the failure
    // noted (timedOut_ for the deadline, outOfTime_ for the end).
    std::optional<int> nextWait(int most, std::optional<Deadline> deadline = std::nullopt);
    // Asks the kernel to acknowledge what arrives next at once.
    void ackPromptly();
    // The event loop that waits on the session's socket, made on first use.
    bool ensureEvent();
    // Keeps the reason of a disconnect message from the server, if one came.
    void noteDisconnect();

    ssh_session_struct* session_ = nullptr;
    ssh_event_struct* event_ = nullptr;
    // The socket the session runs on (a TCP connection we dialled, or a
    // tunnel's local end) is closed exactly once, by one owner at a time:
    //  - ours from the dial (or from connect's `over`) until libssh puts it on
    //    its own socket, which its first ssh_connect call does (and says so
    //    through the connect status callback); socket_ holds it till then and
    //    ~Session closes it when libssh never took it;
    //  - libssh's from then on, socket_ forgotten. libssh closes a socket it
    //    was given whenever a write to it fails or its connect poll sees an
    //    error or hang-up (and then no longer holds it); ~Session has
    //    ssh_disconnect close it otherwise, by making it look like one libssh
    //    opened itself (SSH_OPTIONS_FD cleared), since ssh_disconnect leaves a
    //    given socket open and ssh_free would then find none to close.
    // Closing it ourselves after libssh had closed it would close whatever
    // another thread opened under that number meanwhile.
    static constexpr std::intptr_t kNoSocket = -1;
    std::intptr_t socket_ = kNoSocket;
    struct ConnectWatch;
    std::unique_ptr<ConnectWatch> connectWatch_;  // where libssh says it took the socket
    bool kbdintPending_ = false;
    bool timedOut_ = false;  // connect or the authentication ran out of time
    // What is left of the time for the server's answers during
    // authentication; none: no limit.
    std::optional<std::chrono::steady_clock::duration> authTimeLeft_;
    std::function<Clock::time_point()> end_;  // see limitTo
    bool outOfTime_ = false;
    std::string localError_;  // a failure of ours, reported before libssh's
    std::string disconnectReason_;  // the server's, when it hung up with one
    // Where libssh cannot reach the agent itself; outlives session_.
    std::unique_ptr<platform::AgentRelay> agentRelay_;
    friend class Channel;
    friend class Bastion;
};

// Where a channel's output goes while it runs. Called on the thread that runs
// wait(), with the bytes as they arrive.
struct ChannelSinks {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
};

// One "session" channel.
class Channel {
public:
    Channel(Channel&&) = delete;
    Channel(const Channel&) = delete;
    ~Channel();

    static std::expected<std::unique_ptr<Channel>, Error> openSession(Session& session, ChannelSinks sinks);

    // The "pty-req" request with the given terminal and encoded modes
    // (opcode byte and big-endian value pairs, without TTY_OP_END).
    std::expected<void, Error> requestPty(const std::string& term, int columns, int rows,
                                          std::span<const unsigned char> modes);
    // The "exec" request; output may already arrive while it is answered.
    std::expected<void, Error> exec(const std::string& command);
    // Writes all of `data` to the command's standard input.
    std::expected<void, Error> write(std::string_view data);
    // True once the server has closed the channel.
    bool closedByServer() const { return closed_; }
    // Runs the connection until the server closes the channel, passing output
    // to the sinks, and returns what it said of the command's end.
    std::expected<ExitOutcome, Error> wait();
    // Makes wait() return once the packet at hand is handled, with what is
    // known of the end so far; for a sink that has seen enough.
    void stopWaiting() { stopped_ = true; }

private:
    Channel(Session& session, ChannelSinks sinks);
    Session& session_;
    ssh_channel_struct* channel_ = nullptr;
    ChannelSinks sinks_;
    std::unique_ptr<ssh_channel_callbacks_struct> callbacks_;
    ExitOutcome outcome_;
    bool closed_ = false;
    bool stopped_ = false;
    friend struct ChannelCallbacks;
};

// A signed-in session to a jump host that makes TCP connections to further
// hosts on our behalf (direct-tcpip channels), each offered here as a local
// socket for another session to run on. One thread relays the bytes of
// every tunnel both ways and waits for the bastion's answers to the tunnels
// asked for; the session is the bastion's alone from its start.
class Bastion {
public:
    static std::shared_ptr<Bastion> start(Session via);
    ~Bastion();
    Bastion(const Bastion&) = delete;
    Bastion& operator=(const Bastion&) = delete;

    // A tunnel to host:port: the local end, for Session::connect's `over`,
    // which then owns it. The bastion's answer is awaited until `deadline`:
    // past it the error says so ("Connection timed out opening a tunnel to
    // host:port"), and a tunnel the bastion opens later is closed again.
    // The other tunnels flow meanwhile, and other callers may open theirs.
    std::expected<std::intptr_t, Error> open(const std::string& host, unsigned port,
                                             std::chrono::steady_clock::time_point deadline);

private:
    struct Link;
    struct Opening;
    explicit Bastion(Session via);
    void relay();
    // Moves the tunnels asked for on with what the bastion has answered;
    // with lock_ held.
    void advanceOpenings();
    Session via_;
    std::mutex lock_;  // the session, the links and the openings: the relay and open() take turns
    std::condition_variable answered_;  // an opening has its outcome
    std::vector<std::unique_ptr<Link>> links_;
    std::vector<std::shared_ptr<Opening>> openings_;
    std::string ended_;  // why the bastion's connection is gone, once it is
    std::atomic<bool> stop_{false};
    std::thread relay_;
};

}  // namespace sshclient
