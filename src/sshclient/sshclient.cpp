// Sessions: libssh started, the algorithms it supports, the connection
// over our own TCP dial, and the loop that drives a session without blocking.
#include "sshclient/sshclient.hpp"

#include "sshclient/sshclient-platform.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

namespace sshclient {

void init() {
    static std::once_flag once;
    // The static libssh needs its crypto set up before any other call.
    std::call_once(once, [] {
        platform::startUp();
        ssh_init();
    });
}

// ---------------------------------------------------------------- dial

namespace {

// A TCP connection to host:port. Each address the name resolves to is tried
// in turn until one answers; the deadline covers them all, and once it has
// passed the error is kConnectTimedOut. The socket comes back non-blocking,
// with Nagle off. Errors read the same on every platform ("Connection
// refused", "Failed to resolve hostname h (...)").
std::expected<socket_t, std::string> dialTcp(const std::string& host, unsigned port, platform::Deadline deadline) {
    auto addresses = platform::resolve(host, port);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    int firstError = 0;
    for (const addrinfo* a = addresses->get(); a != nullptr; a = platform::nextAddress(*a)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(platform::kConnectTimedOut);
        auto socket = platform::connectTo(*a, deadline);
        if (socket) return *socket;
        if (platform::isTimeout(socket.error()) && std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(platform::kConnectTimedOut);
        if (firstError == 0) firstError = socket.error();
    }
    // The first address's failure: with a name that resolves to several,
    // that is the one most likely meant.
    return std::unexpected(platform::describeConnectError(firstError));
}

}  // namespace

// ---------------------------------------------------------------- settings

namespace {

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ',';
        out += n;
    }
    return out;
}

ssh_options_e optionOf(AlgorithmKind kind) {
    switch (kind) {
        case AlgorithmKind::KeyExchange: return SSH_OPTIONS_KEY_EXCHANGE;
        case AlgorithmKind::Cipher: return SSH_OPTIONS_CIPHERS_C_S;
        case AlgorithmKind::Mac: return SSH_OPTIONS_HMAC_C_S;
        case AlgorithmKind::HostKey: return SSH_OPTIONS_HOSTKEYS;
        case AlgorithmKind::Compression: return SSH_OPTIONS_COMPRESSION_C_S;
    }
    return SSH_OPTIONS_KEY_EXCHANGE;
}

}  // namespace

std::vector<std::string> supportedAlgorithms(AlgorithmKind kind, const std::vector<std::string>& wanted) {
    init();
    std::vector<std::string> out;
    ssh_session scratch = ssh_new();
    if (scratch == nullptr) return out;
    for (const auto& name : wanted) {
        // libssh's client accepts certificate host-key names as a setting but
        // leaves them out of what it offers, so they are not supported here.
        if (kind == AlgorithmKind::HostKey && name.ends_with("-cert-v01@openssh.com")) continue;
        if (name.find(',') != std::string::npos || name.empty()) continue;
        if (ssh_options_set(scratch, optionOf(kind), name.c_str()) == SSH_OK) out.push_back(name);
    }
    ssh_free(scratch);
    return out;
}

std::expected<HostPort, Error> splitHostPort(std::string_view address) {
    std::string_view host, port;
    auto missingPort = [&] { return std::unexpected("address " + std::string(address) + ": missing port in address"); };
    if (address.starts_with('[')) {
        size_t close = address.find(']');
        if (close == std::string_view::npos) return std::unexpected("address " + std::string(address) + ": missing ']' in address");
        host = address.substr(1, close - 1);
        if (close + 1 >= address.size() || address[close + 1] != ':') return missingPort();
        port = address.substr(close + 2);
    } else {
        size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) return missingPort();
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return std::unexpected("address " + std::string(address) + ": too many colons in address");
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
        return std::unexpected("address " + std::string(address) + ": invalid port");
    if (host.empty()) return std::unexpected("address " + std::string(address) + ": missing host in address");
    return HostPort{std::string(host), value};
}

// ---------------------------------------------------------------- session

// libssh reports each step of its connect through this callback; the first
// report comes once its own socket holds the one it was given.
struct Session::ConnectWatch {
    ssh_callbacks_struct callbacks{};
    bool socketTaken = false;
};

Session::Session(ssh_session_struct* s) : session_(s) {}

Session::Session(Session&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      event_(std::exchange(other.event_, nullptr)),
      socket_(std::exchange(other.socket_, kNoSocket)),
      connectWatch_(std::move(other.connectWatch_)),
      kbdintPending_(other.kbdintPending_),
      timedOut_(other.timedOut_),
      authTimeLeft_(other.authTimeLeft_),
      end_(std::move(other.end_)),
      outOfTime_(other.outOfTime_),
      localError_(std::move(other.localError_)),
      disconnectReason_(std::move(other.disconnectReason_)),
      agentRelay_(std::move(other.agentRelay_)) {}

Session::~Session() {
    if (event_ != nullptr) {
        if (session_ != nullptr) ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
    }
    if (session_ != nullptr) {
        // A socket libssh holds is closed by its disconnect, as one it opened
        // itself; one it has closed already it no longer holds, and the
        // disconnect then closes nothing. Setting the option to nothing
        // clears it (libssh refuses the value, but forgets the socket).
        if (connectWatch_ != nullptr && connectWatch_->socketTaken) ssh_options_set(session_, SSH_OPTIONS_FD, nullptr);
        ssh_disconnect(session_);
        ssh_free(session_);
    }
    if (socket_ != kNoSocket) platform::closeSocket(static_cast<socket_t>(socket_));
}

std::expected<Session, Error> Session::create() {
    init();
    ssh_session s = ssh_new();
    if (s == nullptr) return std::unexpected("unable to create an SSH session");
    Session session(s);
    // Trust comes from the caller's own records only: no ~/.ssh/config, and no
    // known_hosts file that would also reorder the host-key algorithms.
    bool processConfig = false;
    int noDelay = 1;
    long noTimeout = 0;  // zero: libssh waits without limit (connect sets its own)
    if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_NODELAY, &noDelay) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &noTimeout) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &noTimeout) != SSH_OK)
        return std::unexpected(session.lastError());
    return session;
}

std::string withoutZeroReason(std::string text) {
    // libssh words an error number as the C library does, zero included: a
    // connect whose poll saw the peer hang up with no error pending reads
    // "Success", a write after the socket was closed "Socket error: Success".
    static constexpr std::string_view closed = "Connection closed";
    const std::string_view zero = std::strerror(0);
    if (text == zero) return std::string(closed);
    if (text.ends_with(": " + std::string(zero))) text.replace(text.size() - zero.size(), zero.size(), closed);
    return text;
}

std::string Session::lastError() const {
    // The server's own reason explains whatever failed after it.
    if (!disconnectReason_.empty()) return "the server disconnected: " + disconnectReason_;
    if (!localError_.empty()) return localError_;
    const char* e = ssh_get_error(session_);
    return e != nullptr && *e != '\0' ? withoutZeroReason(e) : "unknown SSH error";
}

std::expected<void, Error> Session::connect(const HostPort& address, const std::string& user,
                                            const Algorithms& algorithms, std::chrono::milliseconds limit,
                                            std::optional<std::intptr_t> over) {
    // A socket handed over is ours to close until libssh takes it.
    if (over) socket_ = *over;
    // libssh would read "user@host" as a user name; a dial address never
    // carries one.
    if (address.host.find('@') != std::string::npos) return std::unexpected("invalid host " + address.host);
    unsigned port = address.port;
    if (ssh_options_set(session_, SSH_OPTIONS_HOST, address.host.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str()) != SSH_OK)
        return std::unexpected(lastError());

    struct Setting {
        AlgorithmKind kind;
        const std::vector<std::string>* names;
        std::vector<ssh_options_e> options;
    };
    const Setting settings[] = {
        {AlgorithmKind::KeyExchange, &algorithms.keyExchange, {SSH_OPTIONS_KEY_EXCHANGE}},
        {AlgorithmKind::Cipher, &algorithms.ciphers, {SSH_OPTIONS_CIPHERS_C_S, SSH_OPTIONS_CIPHERS_S_C}},
        {AlgorithmKind::Mac, &algorithms.macs, {SSH_OPTIONS_HMAC_C_S, SSH_OPTIONS_HMAC_S_C}},
        {AlgorithmKind::HostKey, &algorithms.hostKeys, {SSH_OPTIONS_HOSTKEYS}},
        {AlgorithmKind::Compression, &algorithms.compression, {SSH_OPTIONS_COMPRESSION_C_S, SSH_OPTIONS_COMPRESSION_S_C}},
    };
    for (const auto& setting : settings) {
        if (setting.names->empty()) continue;
        std::string list = joinNames(supportedAlgorithms(setting.kind, *setting.names));
        if (list.empty()) return std::unexpected("none of the wanted algorithms is supported: " + joinNames(*setting.names));
        for (auto option : setting.options)
            if (ssh_options_set(session_, option, list.c_str()) != SSH_OK) return std::unexpected(lastError());
    }

    // The TCP connection is ours: libssh's own connect is waited for without
    // a bound here, and on Windows its wait never sees a refused connect.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!over) {
        // No question comes while it is dialled: the session's end as it is
        // now holds throughout.
        auto socket = dialTcp(address.host, address.port, end_ ? std::min(deadline, end_()) : deadline);
        if (!socket) {
            if (end_ && Clock::now() >= end_()) outOfTime_ = true;
            return std::unexpected(socket.error());
        }
        socket_ = static_cast<std::intptr_t>(*socket);
    }
    socket_t fd = static_cast<socket_t>(socket_);
    // libssh keeps only the low 16 bits of a socket it is given.
    if (static_cast<std::uintmax_t>(fd) > 0xffff) return std::unexpected("socket number out of libssh's range");
    if (ssh_options_set(session_, SSH_OPTIONS_FD, &fd) != SSH_OK) return std::unexpected(lastError());
    // From libssh's first report on, the socket is libssh's to close.
    connectWatch_ = std::make_unique<ConnectWatch>();
    connectWatch_->callbacks.userdata = connectWatch_.get();
    connectWatch_->callbacks.connect_status_function = [](void* watch, float) {
        static_cast<ConnectWatch*>(watch)->socketTaken = true;
    };
    ssh_callbacks_init(&connectWatch_->callbacks);
    if (ssh_set_callbacks(session_, &connectWatch_->callbacks) != SSH_OK) return std::unexpected(lastError());
    auto forgetOnceTaken = [this](int rc) {
        if (connectWatch_->socketTaken) socket_ = kNoSocket;
        return rc;
    };

    // The session never blocks inside libssh: libssh's own waits cannot keep
    // the kernel from delaying its ACKs (see ackPromptly).
    ssh_set_blocking(session_, 0);
    if (drive([&] { return forgetOnceTaken(ssh_connect(session_)); }, SSH_AGAIN, deadline) != SSH_OK) {
        if (timedOut_)
            return std::unexpected(ssh_get_serverbanner(session_) == nullptr
                                       ? "Connection timed out during banner exchange"
                                       : "Connection timed out during key exchange");
        return std::unexpected(lastError());
    }
    return {};
}

void Session::ackPromptly() {
    // Until its session starts, an OpenSSH server leaves Nagle on: two small
    // packets in a row (a global request, then the channel confirmation) wait
    // for our ACK of the first, which the kernel delays by some 40 ms while we
    // have nothing to send. Other servers keep Nagle on for good. Quick-ACK
    // mode ends by itself, so it is armed again before every wait of the
    // handshake, and before every pause of a command's reply (Channel::wait).
    socket_t fd = ssh_get_fd(session_);
    if (fd != SSH_INVALID_SOCKET) platform::ackPromptly(fd);
}

bool Session::ensureEvent() {
    if (event_ != nullptr) return true;
    // The socket exists once a first call has started connecting.
    event_ = ssh_event_new();
    if (event_ != nullptr && ssh_event_add_session(event_, session_) == SSH_OK) return true;
    if (event_ != nullptr) ssh_event_free(event_);
    event_ = nullptr;
    localError_ = "unable to wait on the connection";
    return false;
}

void Session::noteDisconnect() {
    if (!disconnectReason_.empty()) return;
    // libssh keeps the server's reason only in its error text, which the
    // next failure overwrites, so it is taken as soon as it is there.
    static constexpr std::string_view marker = "Received SSH_MSG_DISCONNECT: ";
    const char* e = ssh_get_error(session_);
    std::string_view text = e != nullptr ? e : "";
    if (!text.starts_with(marker)) return;
    text.remove_prefix(marker.size());
    // "<reason code>:<description>"
    if (size_t colon = text.find(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
    disconnectReason_ = text.empty() ? "no reason given" : std::string(text);
}

int Session::drive(const std::function<int()>& step, int again, std::optional<Deadline> deadline) {
    // A packet libssh refuses (a keyboard-interactive request with too many
    // questions) leaves a fatal error behind while the call keeps answering
    // `again` for ever; an error text that was already there is no news.
    const char* e = ssh_get_error(session_);
    const std::string errorBefore = e != nullptr ? e : "";
    auto failedMeanwhile = [&] {
        noteDisconnect();
        if (!disconnectReason_.empty()) return true;
        const char* now = ssh_get_error(session_);
        return ssh_get_error_code(session_) == SSH_FATAL && now != nullptr && errorBefore != now;
    };
    for (;;) {
        int rc = step();
        if (rc != again) {
            noteDisconnect();
            return rc;
        }
        if (failedMeanwhile()) return SSH_ERROR;
        if (!ensureEvent()) return SSH_ERROR;
        const std::optional<int> wait = nextWait(-1, deadline);
        if (!wait) return SSH_ERROR;
        ackPromptly();
        if (ssh_event_dopoll(event_, *wait) == SSH_ERROR) {
            // Nothing left to wait on: the call reports why.
            rc = step();
            noteDisconnect();
            if (rc == again) {
                if (!failedMeanwhile()) localError_ = "connection lost";
                return SSH_ERROR;
            }
            return rc;
        }
    }
}

int Session::driveAuth(const std::function<int()>& step) {
    if (!authTimeLeft_) return drive(step, SSH_AUTH_AGAIN);
    const auto began = Deadline::clock::now();
    const int rc = drive(step, SSH_AUTH_AGAIN, began + *authTimeLeft_);
    *authTimeLeft_ -= std::min(*authTimeLeft_, Deadline::clock::now() - began);
    if (timedOut_) localError_ = "Connection timed out during authentication";
    return rc;
}

std::optional<int> Session::nextWait(int most, std::optional<Deadline> deadline) {
    if (!end_ && !deadline) return most;
    const Deadline now = Deadline::clock::now();
    long long wait = most;
    // Whether `end` is still ahead; the wait then ends with it at the latest.
    const auto within = [&](Deadline end) {
        const long long left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        if (left <= 0) return false;
        wait = wait < 0 ? left : std::min(wait, left);
        return true;
    };
    if (end_ && !within(end_())) {
        outOfTime_ = true;
        localError_ = "the time allowed ran out";
        return std::nullopt;
    }
    if (deadline && !within(*deadline)) {
        timedOut_ = true;
        localError_ = platform::kConnectTimedOut;
        return std::nullopt;
    }
    return static_cast<int>(std::min<long long>(wait, INT_MAX));
}

std::expected<Key, Error> Session::serverKey() const {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK || key == nullptr) return std::unexpected(lastError());
    return Key(key);
}

}  // namespace sshclient
