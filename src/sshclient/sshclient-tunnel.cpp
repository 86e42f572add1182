// Tunnels: a direct-tcpip channel of one session relayed to a local socket
// that the next session runs on, for jump hosts.
#include "sshclient/sshclient.hpp"

#include <libssh/libssh.h>

#include "sshclient/sshclient-platform.hpp"

namespace sshclient {

namespace {

// How long the relay waits for either side before it looks again.
constexpr int kWaitMs = 50;

// All of `data` to the local socket; false when it is gone.
bool sendAll(socket_t socket, const char* data, size_t size) {
    while (size > 0) {
        const long sent = platform::sendSome(socket, data, size);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

Tunnel::Tunnel(Session via) : via_(std::move(via)) {}

std::expected<std::unique_ptr<Tunnel>, Error> Tunnel::open(Session via, const std::string& host, unsigned port) {
    std::unique_ptr<Tunnel> tunnel(new Tunnel(std::move(via)));
    Session& session = tunnel->via_;
    tunnel->channel_ = ssh_channel_new(session.get());
    if (tunnel->channel_ == nullptr) return std::unexpected(session.lastError());
    ssh_channel channel = tunnel->channel_;
    const int portNumber = static_cast<int>(port);
    // The address it comes from is ours to name; sshd only logs it.
    if (session.drive([&] { return ssh_channel_open_forward(channel, host.c_str(), portNumber, "127.0.0.1", 0); },
                      SSH_AGAIN) != SSH_OK)
        return std::unexpected(session.lastError());
    auto pair = platform::socketPair();
    if (!pair) return std::unexpected(pair.error());
    tunnel->mine_ = static_cast<std::intptr_t>(pair->first);
    tunnel->theirs_ = static_cast<std::intptr_t>(pair->second);
    tunnel->relay_ = std::thread([t = tunnel.get()] { t->relay(); });
    return tunnel;
}

std::intptr_t Tunnel::takeSocket() { return std::exchange(theirs_, -1); }

Tunnel::~Tunnel() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    if (channel_ != nullptr) {
        if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
        ssh_channel_free(channel_);
    }
    if (mine_ != -1) platform::closeSocket(static_cast<socket_t>(mine_));
    if (theirs_ != -1) platform::closeSocket(static_cast<socket_t>(theirs_));
}

void Tunnel::relay() {
    const socket_t local = static_cast<socket_t>(mine_);
    const socket_t remote = ssh_get_fd(via_.get());
    char buffer[32 * 1024];
    bool localOpen = true, remoteEnded = false;
    // What the channel holds goes to the local socket; false when either
    // side is gone.
    auto drain = [&]() -> bool {
        for (;;) {
            const int n = ssh_channel_read_nonblocking(channel_, buffer, sizeof buffer, 0);
            if (n == SSH_ERROR) return false;
            if (n <= 0) break;
            if (!sendAll(local, buffer, static_cast<size_t>(n))) return false;
        }
        if (!remoteEnded && (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))) {
            remoteEnded = true;
            platform::shutdownSending(local);
        }
        return true;
    };
    while (!stop_) {
        const auto [localReady, remoteReady] = platform::waitReadable(local, remote, kWaitMs);
        (void)remoteReady;
        if (localReady && localOpen) {
            const long n = platform::receive(local, buffer, sizeof buffer);
            if (n <= 0) {
                ssh_channel_send_eof(channel_);
                localOpen = false;
            } else {
                // The channel's window may take it in parts; what arrives
                // meanwhile is passed on, so neither side waits for the other.
                std::string pending(buffer, static_cast<size_t>(n));
                size_t done = 0;
                while (done < pending.size() && !stop_) {
                    const int written = ssh_channel_write(channel_, pending.data() + done,
                                                          static_cast<uint32_t>(pending.size() - done));
                    if (written == SSH_ERROR) return;
                    done += static_cast<size_t>(written);
                    if (written == 0) {
                        if (!drain()) return;
                        platform::waitReadable(remote, remote, kWaitMs);
                    }
                }
            }
        }
        if (!drain()) return;
        if (remoteEnded && !localOpen) return;
    }
}

}  // namespace sshclient
