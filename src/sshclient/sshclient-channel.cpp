// Channels: a session channel with its pty, the command it runs, its input,
// and the wait for its end.
#include "sshclient/sshclient.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

namespace sshclient {

namespace {
// How long a reply may pause before it counts as a pause rather than a
// stream of packets.
constexpr int kStreamingPauseMs = 1;
}  // namespace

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
        // kernel's delayed-ACK time. Quick-ACK is armed once the server
        // pauses: while the bytes stream, an ACK for every packet would cost
        // both ends more than all of our own work on them.
        // Each wait ends with the session's end at the latest.
        std::optional<int> wait = session_.nextWait(kStreamingPauseMs);
        if (!wait) return std::unexpected(session_.lastError());
        int rc = ssh_event_dopoll(session_.event_, *wait);
        if (rc == SSH_AGAIN) {
            session_.ackPromptly();
            wait = session_.nextWait(-1);
            if (!wait) return std::unexpected(session_.lastError());
            rc = ssh_event_dopoll(session_.event_, *wait);
        }
        if (rc == SSH_ERROR && !closed_) {
            session_.noteDisconnect();
            if (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return std::unexpected(session_.lastError());
            return std::unexpected("connection lost: " + session_.lastError());
        }
    }
    return outcome_;
}

}  // namespace sshclient
