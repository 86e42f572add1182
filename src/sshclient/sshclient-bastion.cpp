// Bastions: direct-tcpip channels of one session relayed to local sockets
// that further sessions run on, for jump hosts.
#include "sshclient/sshclient.hpp"

#include <algorithm>

#include <libssh/libssh.h>

#include "sshclient/sshclient-platform.hpp"

namespace sshclient {

namespace {

// How long the relay waits for any side before it looks again.
constexpr int kWaitMs = 20;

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

// One tunnel: its channel and the local end the relay reads and writes.
struct Bastion::Link {
    ssh_channel_struct* channel = nullptr;
    socket_t local;
    std::string pending;  // read from the local end, not yet taken by the channel
    bool localOpen = true, remoteEnded = false, broken = false;

    ~Link() {
        if (channel != nullptr) {
            if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
            ssh_channel_free(channel);
        }
        platform::closeSocket(local);
    }
};

Bastion::Bastion(Session via) : via_(std::move(via)) {}

std::shared_ptr<Bastion> Bastion::start(Session via) {
    std::shared_ptr<Bastion> bastion(new Bastion(std::move(via)));
    bastion->relay_ = std::thread([b = bastion.get()] { b->relay(); });
    return bastion;
}

Bastion::~Bastion() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    links_.clear();
}

std::expected<std::intptr_t, Error> Bastion::open(const std::string& host, unsigned port) {
    std::lock_guard guard(lock_);
    ssh_channel channel = ssh_channel_new(via_.get());
    if (channel == nullptr) return std::unexpected(via_.lastError());
    const int portNumber = static_cast<int>(port);
    // The address it comes from is ours to name; sshd only logs it.
    if (via_.drive([&] { return ssh_channel_open_forward(channel, host.c_str(), portNumber, "127.0.0.1", 0); },
                   SSH_AGAIN) != SSH_OK) {
        std::string why = via_.lastError();
        ssh_channel_free(channel);
        return std::unexpected(std::move(why));
    }
    auto pair = platform::socketPair();
    if (!pair) {
        ssh_channel_close(channel);
        ssh_channel_free(channel);
        return std::unexpected(pair.error());
    }
    auto link = std::make_unique<Link>();
    link->channel = channel;
    link->local = pair->first;
    links_.push_back(std::move(link));
    return static_cast<std::intptr_t>(pair->second);
}

void Bastion::relay() {
    char buffer[32 * 1024];
    while (!stop_) {
        std::vector<socket_t> watched;
        {
            std::lock_guard guard(lock_);
            watched.push_back(ssh_get_fd(via_.get()));
            // A link whose bytes the channel has not taken yet is not read
            // further until it has.
            for (const auto& link : links_)
                if (link->localOpen && link->pending.empty()) watched.push_back(link->local);
        }
        const std::vector<bool> ready = platform::waitReadable(watched, kWaitMs);
        std::lock_guard guard(lock_);
        for (auto& link : links_) {
            const auto at = std::find(watched.begin(), watched.end(), link->local);
            const bool readable = at != watched.end() && ready[static_cast<size_t>(at - watched.begin())];
            if (readable && link->localOpen) {
                const long n = platform::receive(link->local, buffer, sizeof buffer);
                if (n <= 0) {
                    link->localOpen = false;
                    ssh_channel_send_eof(link->channel);
                } else {
                    link->pending.append(buffer, static_cast<size_t>(n));
                }
            }
            if (!link->pending.empty()) {
                const int written = ssh_channel_write(link->channel, link->pending.data(),
                                                      static_cast<uint32_t>(link->pending.size()));
                if (written == SSH_ERROR)
                    link->broken = true;
                else
                    link->pending.erase(0, static_cast<size_t>(written));
            }
            for (;;) {
                const int n = ssh_channel_read_nonblocking(link->channel, buffer, sizeof buffer, 0);
                if (n == SSH_ERROR) link->broken = true;
                if (n <= 0) break;
                if (!sendAll(link->local, buffer, static_cast<size_t>(n))) link->broken = true;
            }
            if (!link->remoteEnded && (ssh_channel_is_eof(link->channel) || ssh_channel_is_closed(link->channel))) {
                link->remoteEnded = true;
                platform::shutdownSending(link->local);
            }
        }
        std::erase_if(links_, [](const std::unique_ptr<Link>& link) {
            return link->broken || (link->remoteEnded && !link->localOpen && link->pending.empty());
        });
    }
}

}  // namespace sshclient
