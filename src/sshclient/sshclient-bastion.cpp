// Bastions: direct-tcpip channels of one session relayed to local sockets
// that further sessions run on, for jump hosts.
#include "sshclient/sshclient.hpp"

#include <algorithm>
#include <optional>
#include <utility>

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

// A tunnel asked for and not answered yet; shared by open(), which waits for
// it, and the relay, which hears the answer.
struct Bastion::Opening {
    ssh_channel_struct* channel = nullptr;
    std::string host;
    int port = 0;
    std::optional<std::expected<std::intptr_t, Error>> outcome;
    bool abandoned = false;  // its caller gave up: the tunnel is let go when it comes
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
    // Callers hold the bastion while they wait, so only abandoned ones are left.
    for (const auto& opening : openings_) ssh_channel_free(opening->channel);
}

std::expected<std::intptr_t, Error> Bastion::open(const std::string& host, unsigned port,
                                                  std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    if (!ended_.empty()) return std::unexpected(ended_);
    ssh_channel channel = ssh_channel_new(via_.get());
    if (channel == nullptr) return std::unexpected(via_.lastError());
    auto opening = std::make_shared<Opening>();
    opening->channel = channel;
    opening->host = host;
    opening->port = static_cast<int>(port);
    // The request goes out now; the relay hears the answer, so that neither
    // the other tunnels nor other callers wait for it.
    openings_.push_back(opening);
    advanceOpenings();
    if (!answered_.wait_until(guard, deadline, [&] { return opening->outcome.has_value(); })) {
        opening->abandoned = true;
        return std::unexpected("Connection timed out opening a tunnel to " + host + ":" + std::to_string(port));
    }
    return std::move(*opening->outcome);
}

void Bastion::advanceOpenings() {
    bool answered = false;
    for (auto& opening : openings_) {
        std::expected<std::intptr_t, Error> outcome = std::unexpected(ended_);
        if (ended_.empty()) {
            // The address it comes from is ours to name; sshd only logs it.
            const int rc = ssh_channel_open_forward(opening->channel, opening->host.c_str(), opening->port,
                                                    "127.0.0.1", 0);
            if (rc == SSH_AGAIN) continue;
            if (rc != SSH_OK) {
                outcome = std::unexpected(via_.lastError());
            } else if (opening->abandoned) {
                ssh_channel_close(opening->channel);
                outcome = std::unexpected(Error("nobody waits for the tunnel"));
            } else if (auto pair = platform::socketPair(); !pair) {
                ssh_channel_close(opening->channel);
                outcome = std::unexpected(pair.error());
            } else {
                auto link = std::make_unique<Link>();
                link->channel = std::exchange(opening->channel, nullptr);
                link->local = pair->first;
                links_.push_back(std::move(link));
                outcome = static_cast<std::intptr_t>(pair->second);
            }
        }
        if (opening->channel != nullptr) ssh_channel_free(std::exchange(opening->channel, nullptr));
        opening->outcome = std::move(outcome);
        answered = true;
    }
    if (!answered) return;
    std::erase_if(openings_, [](const std::shared_ptr<Opening>& o) { return o->outcome.has_value(); });
    answered_.notify_all();
}

void Bastion::relay() {
    char buffer[32 * 1024];
    while (!stop_) {
        std::vector<socket_t> watched;
        {
            std::lock_guard guard(lock_);
            if (!ended_.empty()) break;
            watched.push_back(ssh_get_fd(via_.get()));
            // A link whose bytes the channel has not taken yet is not read
            // further until it has.
            for (const auto& link : links_)
                if (link->localOpen && link->pending.empty()) watched.push_back(link->local);
        }
        const std::vector<bool> ready = platform::waitReadable(watched, kWaitMs);
        std::lock_guard guard(lock_);
        // What the bastion sent is taken in even when no tunnel reads it
        // (an answer to an opening, a keep-alive), so that it is not seen
        // as ready again and again.
        if (ready[0] && via_.ensureEvent()) ssh_event_dopoll(via_.event_, 0);
        if ((ssh_get_status(via_.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
            // Gone: its tunnels end, and so do the openings still waiting.
            ended_ = via_.lastError();
            for (auto& link : links_) link->broken = true;
        }
        advanceOpenings();
        for (auto& link : links_) {
            if (link->broken) continue;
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
