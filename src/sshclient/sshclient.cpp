#include "sshclient/sshclient.hpp"

#include "sshclient/sshclient-platform.hpp"
#include "text/base64.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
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

// ---------------------------------------------------------------- keys

Key::Key(ssh_key_struct* key) : key_(key) {}

void Key::Free::operator()(ssh_key_struct* k) const { ssh_key_free(k); }

namespace {

// Refuses every request for a passphrase, so libssh never prompts on the
// terminal by itself.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

// The cipher name of an OpenSSH private key blob, or nothing when the blob
// does not have that format.
std::optional<std::string> opensshCipher(std::string_view body) {
    static constexpr std::string_view magic{"openssh-key-v1\0", 15};
    std::string blob = base64::decode(body, 64);
    if (blob.size() < magic.size() + 4 || std::string_view(blob).substr(0, magic.size()) != magic) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + magic.size();
    size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
    size_t start = magic.size() + 4;
    if (len > blob.size() - start) return std::nullopt;
    return blob.substr(start, len);
}

}  // namespace

bool isEncryptedPrivateKey(std::string_view text) {
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
    static constexpr std::string_view opensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    if (size_t at = text.find(opensshBegin); at != std::string_view::npos) {
        auto cipher = opensshCipher(text.substr(at + opensshBegin.size()));
        return cipher && *cipher != "none";
    }
    // Legacy PEM encryption: "Proc-Type: 4,ENCRYPTED" among the headers.
    size_t proc = text.find("Proc-Type:");
    return proc != std::string_view::npos && text.substr(proc, text.find('\n', proc) - proc).find("ENCRYPTED") !=
                                                 std::string_view::npos;
}

std::expected<Key, Error> Key::parsePrivate(const std::string& text, const std::string* passphrase) {
    init();
    bool encrypted = isEncryptedPrivateKey(text);
    // libssh happily imports a plain key whatever passphrase it is given; a
    // passphrase for such a key is a mistake worth telling.
    if (passphrase != nullptr && !encrypted) return std::unexpected("the private key is not encrypted");
    if (passphrase == nullptr && encrypted) return std::unexpected("the private key is encrypted");
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase != nullptr ? passphrase->c_str() : nullptr,
                                           refusePassphrase, nullptr, &key);
    if (rc != SSH_OK || key == nullptr) {
        ssh_key_free(key);
        return std::unexpected(passphrase != nullptr ? "unable to decrypt the private key"
                                                     : "unable to parse the private key");
    }
    return Key(key);
}

std::string Key::typeName() const {
    const char* name = ssh_key_type_to_char(ssh_key_type(key_.get()));
    return name != nullptr ? name : "unknown";
}

std::expected<std::string, Error> Key::base64() const {
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key_.get(), &b64) != SSH_OK || b64 == nullptr)
        return std::unexpected("unable to encode the public key");
    std::string out(b64);
    ssh_string_free_char(b64);
    return out;
}

std::string Key::shortTypeName() const {
    switch (ssh_key_type(key_.get())) {
        case SSH_KEYTYPE_RSA: return "RSA";
        case SSH_KEYTYPE_DSS: return "DSA";
        case SSH_KEYTYPE_ECDSA:
        case SSH_KEYTYPE_ECDSA_P256:
        case SSH_KEYTYPE_ECDSA_P384:
        case SSH_KEYTYPE_ECDSA_P521: return "ECDSA";
        case SSH_KEYTYPE_ED25519: return "ED25519";
        case SSH_KEYTYPE_SK_ECDSA: return "ECDSA-SK";
        case SSH_KEYTYPE_SK_ED25519: return "ED25519-SK";
        case SSH_KEYTYPE_RSA_CERT01: return "RSA-CERT";
        case SSH_KEYTYPE_DSS_CERT01: return "DSA-CERT";
        case SSH_KEYTYPE_ECDSA_P256_CERT01:
        case SSH_KEYTYPE_ECDSA_P384_CERT01:
        case SSH_KEYTYPE_ECDSA_P521_CERT01: return "ECDSA-CERT";
        case SSH_KEYTYPE_ED25519_CERT01: return "ED25519-CERT";
        case SSH_KEYTYPE_SK_ECDSA_CERT01: return "ECDSA-SK-CERT";
        case SSH_KEYTYPE_SK_ED25519_CERT01: return "ED25519-SK-CERT";
        default: return "unknown";
    }
}

std::expected<std::string, Error> Key::sha256Fingerprint() const {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key_.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK || hash == nullptr)
        return std::unexpected("unable to hash the public key");
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    ssh_clean_pubkey_hash(&hash);
    if (text == nullptr) return std::unexpected("unable to format the key fingerprint");
    std::string out(text);
    ssh_string_free_char(text);
    return out;
}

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

Session::Session(ssh_session_struct* s) : session_(s) {}

Session::Session(Session&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      event_(std::exchange(other.event_, nullptr)),
      socket_(std::exchange(other.socket_, kNoSocket)),
      kbdintPending_(other.kbdintPending_),
      timedOut_(other.timedOut_),
      localError_(std::move(other.localError_)),
      disconnectReason_(std::move(other.disconnectReason_)) {}

Session::~Session() {
    if (event_ != nullptr) {
        if (session_ != nullptr) ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
    }
    if (session_ != nullptr) {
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

std::string Session::lastError() const {
    // The server's own reason explains whatever failed after it.
    if (!disconnectReason_.empty()) return "the server disconnected: " + disconnectReason_;
    if (!localError_.empty()) return localError_;
    const char* e = ssh_get_error(session_);
    return e != nullptr && *e != '\0' ? e : "unknown SSH error";
}

std::expected<void, Error> Session::connect(const HostPort& address, const std::string& user,
                                            const Algorithms& algorithms, std::chrono::milliseconds limit) {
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
    auto socket = platform::dialTcp(address.host, address.port, deadline);
    if (!socket) return std::unexpected(socket.error());
    socket_ = static_cast<std::intptr_t>(*socket);
    socket_t fd = *socket;
    // libssh keeps only the low 16 bits of a socket it is given.
    if (static_cast<std::uintmax_t>(fd) > 0xffff) return std::unexpected("socket number out of libssh's range");
    if (ssh_options_set(session_, SSH_OPTIONS_FD, &fd) != SSH_OK) return std::unexpected(lastError());

    // The session never blocks inside libssh: libssh's own waits cannot keep
    // the kernel from delaying its ACKs (see ackPromptly).
    ssh_set_blocking(session_, 0);
    if (drive([this] { return ssh_connect(session_); }, SSH_AGAIN, deadline) != SSH_OK) {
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
    // mode ends by itself, so it is armed before every wait, up to the end of
    // the command.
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
        int wait = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Deadline::clock::now()).count();
            if (left <= 0) {
                timedOut_ = true;
                localError_ = platform::kConnectTimedOut;
                return SSH_ERROR;
            }
            wait = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        ackPromptly();
        if (ssh_event_dopoll(event_, wait) == SSH_ERROR) {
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

std::expected<Key, Error> Session::serverKey() const {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK || key == nullptr) return std::unexpected(lastError());
    return Key(key);
}

namespace {

std::expected<AuthResult, Error> authOutcome(int rc, const Session& s) {
    switch (rc) {
        case SSH_AUTH_SUCCESS: return AuthResult::Success;
        case SSH_AUTH_PARTIAL: return AuthResult::Partial;
        case SSH_AUTH_DENIED: return AuthResult::Denied;
        default: return std::unexpected(s.lastError());
    }
}

}  // namespace

std::expected<AuthResult, Error> Session::authNone() {
    return authOutcome(drive([this] { return ssh_userauth_none(session_, nullptr); }, SSH_AUTH_AGAIN), *this);
}

std::vector<std::string> Session::offeredMethods() {
    int methods = ssh_userauth_list(session_, nullptr);
    std::vector<std::string> out;
    if (methods & SSH_AUTH_METHOD_PUBLICKEY) out.emplace_back("publickey");
    if (methods & SSH_AUTH_METHOD_PASSWORD) out.emplace_back("password");
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) out.emplace_back("keyboard-interactive");
    return out;
}

std::expected<AuthResult, Error> Session::authPassword(const std::string& password) {
    return authOutcome(
        drive([&] { return ssh_userauth_password(session_, nullptr, password.c_str()); }, SSH_AUTH_AGAIN), *this);
}

std::expected<AuthResult, Error> Session::authPublicKey(const Key& key) {
    return authOutcome(drive([&] { return ssh_userauth_publickey(session_, nullptr, key.get()); }, SSH_AUTH_AGAIN),
                       *this);
}

std::expected<AuthResult, Error> Session::authAgent() {
    return authOutcome(drive([this] { return ssh_userauth_agent(session_, nullptr); }, SSH_AUTH_AGAIN), *this);
}

std::expected<AuthResult, Error> Session::authKeyboardInteractive(const ChallengeHandler& handler,
                                                                  std::string* abandoned) {
    // libssh keeps the questions of an abandoned exchange and would answer
    // them on the next start, so the method cannot run again on this
    // connection.
    if (kbdintPending_) {
        if (abandoned != nullptr) *abandoned = "keyboard-interactive was abandoned earlier on this connection";
        return AuthResult::Denied;
    }
    auto step = [this] { return ssh_userauth_kbdint(session_, nullptr, nullptr); };
    int rc = drive(step, SSH_AUTH_AGAIN);
    while (rc == SSH_AUTH_INFO) {
        Challenge challenge;
        const char* name = ssh_userauth_kbdint_getname(session_);
        const char* instruction = ssh_userauth_kbdint_getinstruction(session_);
        challenge.name = name != nullptr ? name : "";
        challenge.instruction = instruction != nullptr ? instruction : "";
        int n = ssh_userauth_kbdint_getnprompts(session_);
        for (int i = 0; i < n; ++i) {
            char echo = 0;
            const char* prompt = ssh_userauth_kbdint_getprompt(session_, static_cast<unsigned>(i), &echo);
            challenge.questions.emplace_back(prompt != nullptr ? prompt : "");
            challenge.echos.push_back(echo != 0);
        }
        auto answers = handler(challenge);
        if (!answers) {
            // Nothing goes back: the next method's request ends this one.
            kbdintPending_ = true;
            if (abandoned != nullptr) *abandoned = answers.error();
            return AuthResult::Denied;
        }
        for (int i = 0; i < n; ++i) {
            const std::string& answer = static_cast<size_t>(i) < answers->size() ? (*answers)[i] : std::string();
            if (ssh_userauth_kbdint_setanswer(session_, static_cast<unsigned>(i), answer.c_str()) < 0)
                return std::unexpected(lastError());
        }
        rc = drive(step, SSH_AUTH_AGAIN);
    }
    return authOutcome(rc, *this);
}

// ---------------------------------------------------------------- channel

struct ChannelCallbacks {
    static int data(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
        auto* self = static_cast<Channel*>(user);
        std::string_view bytes(static_cast<const char*>(data), len);
        const auto& sink = isStderr ? self->sinks_.err : self->sinks_.out;
        if (sink) sink(bytes);
        return static_cast<int>(len);
    }
    static void close(ssh_session, ssh_channel, void* user) { static_cast<Channel*>(user)->closed_ = true; }
    static void exitStatus(ssh_session, ssh_channel, int status, void* user) {
        static_cast<Channel*>(user)->outcome_.status = status;
    }
    // The texts live only during the call: keep copies.
    static void exitSignal(ssh_session, ssh_channel, const char* signal, int core, const char* message, const char*,
                           void* user) {
        auto& outcome = static_cast<Channel*>(user)->outcome_;
        outcome.signal = signal != nullptr ? signal : "";
        outcome.coreDumped = core != 0;
        outcome.message = message != nullptr ? message : "";
    }
};

Channel::Channel(Session& session, ChannelSinks sinks) : session_(session), sinks_(std::move(sinks)) {}

Channel::~Channel() {
    if (channel_ == nullptr) return;
    // The callbacks point at this object: take them away before the channel
    // can call anything again.
    if (callbacks_) ssh_remove_channel_callbacks(channel_, callbacks_.get());
    if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
}

std::expected<std::unique_ptr<Channel>, Error> Channel::openSession(Session& session, ChannelSinks sinks) {
    std::unique_ptr<Channel> channel(new Channel(session, std::move(sinks)));
    channel->channel_ = ssh_channel_new(session.get());
    if (channel->channel_ == nullptr) return std::unexpected(session.lastError());
    ssh_channel ch = channel->channel_;
    if (session.drive([ch] { return ssh_channel_open_session(ch); }, SSH_AGAIN) != SSH_OK)
        return std::unexpected(session.lastError());
    channel->callbacks_ = std::make_unique<ssh_channel_callbacks_struct>();
    auto* cb = channel->callbacks_.get();
    std::memset(cb, 0, sizeof *cb);
    cb->userdata = channel.get();
    cb->channel_data_function = ChannelCallbacks::data;
    cb->channel_close_function = ChannelCallbacks::close;
    cb->channel_exit_status_function = ChannelCallbacks::exitStatus;
    cb->channel_exit_signal_function = ChannelCallbacks::exitSignal;
    ssh_callbacks_init(cb);
    if (ssh_set_channel_callbacks(channel->channel_, cb) != SSH_OK) {
        channel->callbacks_.reset();
        return std::unexpected(session.lastError());
    }
    return channel;
}

std::expected<void, Error> Channel::requestPty(const std::string& term, int columns, int rows,
                                               std::span<const unsigned char> modes) {
    std::vector<unsigned char> encoded(modes.begin(), modes.end());
    encoded.push_back(0);  // TTY_OP_END
    int rc = session_.drive(
        [&] {
            return ssh_channel_request_pty_size_modes(channel_, term.c_str(), columns, rows, encoded.data(),
                                                      encoded.size());
        },
        SSH_AGAIN);
    if (rc != SSH_OK) return std::unexpected(session_.lastError());
    return {};
}

std::expected<void, Error> Channel::exec(const std::string& command) {
    if (session_.drive([&] { return ssh_channel_request_exec(channel_, command.c_str()); }, SSH_AGAIN) != SSH_OK)
        return std::unexpected(session_.lastError());
    return {};
}

std::expected<void, Error> Channel::write(std::string_view data) {
    // Without blocking, a write stops where the server's window ends; the
    // rest goes once the window grows.
    int rc = session_.drive(
        [&] {
            uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(data.size(), 1u << 30));
            int n = ssh_channel_write(channel_, data.data(), chunk);
            if (n < 0) return SSH_ERROR;
            data.remove_prefix(static_cast<size_t>(n));
            return data.empty() ? SSH_OK : SSH_AGAIN;
        },
        SSH_AGAIN);
    if (rc != SSH_OK) return std::unexpected(session_.lastError());
    return {};
}

std::expected<ExitOutcome, Error> Channel::wait() {
    ssh_session s = session_.get();
    if (!session_.ensureEvent()) return std::unexpected(session_.lastError());
    while (!closed_ && !stopped_) {
        session_.noteDisconnect();
        if (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return std::unexpected(session_.lastError());
        // A server that leaves Nagle on sends the exit status, the end of
        // data and the close as small packets that each wait for our ACK of
        // the one before: without quick-ACK every one of them costs the
        // kernel's delayed-ACK time.
        session_.ackPromptly();
        if (ssh_event_dopoll(session_.event_, -1) == SSH_ERROR && !closed_) {
            session_.noteDisconnect();
            if (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return std::unexpected(session_.lastError());
            return std::unexpected("connection lost: " + session_.lastError());
        }
    }
    return outcome_;
}

}  // namespace sshclient
