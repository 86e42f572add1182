// Running one command line on a remote over SSH, with the host-key check
// against the registry's known hosts.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "registry/hostsfile.hpp"
#include "remote/bound.hpp"
#include "remote/runner.hpp"
#include "sshclient/sshclient.hpp"

// The runner the program uses: each command line over a connection of its
// own to the remote as `registry` describes it. A host key the user accepts
// is recorded in the registry and written.
class SshRunner final : public Runner {
public:
    explicit SshRunner(Registry& registry) : registry_(registry) {}

    Result<std::string> getOutput(const std::string& command, const std::string& remote) override;
    Result<std::optional<std::string>> getOutputSpinUnlessInterrupted(const std::string& command,
                                                                      const std::string& remote) override;
    Result<std::optional<json::IncomingText>> getJsonReplySpinUnlessInterrupted(const std::string& command,
                                                                                const std::string& remote,
                                                                                const json::Reading& reading) override;

    // The reply as it was received, for replies of any size, read on the
    // way as `reading` says (json::IncomingText).
    Result<json::IncomingText> getReply(const std::string& command, const std::string& remote,
                                        const json::Reading& reading = {},
                                        const std::function<void()>& started = {});

    Result<json::IncomingText> getJsonReply(const std::string& command, const std::string& remote,
                                            const json::Reading& reading, const std::function<void()>& started) override {
        return getReply(command, remote, reading, started);
    }
    void keepConnection(const std::string& remote, bool keep) override;
    void nameRemotesInQuestions(bool name) override { nameRemotes_ = name; }
    void keepStandardOutputForResults(bool keep) override { resultsOnlyOnOutput_ = keep; }
    void limitEachRemote(std::optional<std::chrono::seconds> limit) override;

    // A signed-in connection to a remote.
    struct Connection;

private:
    struct Linked {
        std::shared_ptr<Connection> link;
        bool reused;  // kept from an earlier command
    };
    // The kept connection to `remote`, or a new one (kept when the remote's
    // connection is to be kept); `fresh` replaces a kept one.
    Result<Linked> connection(const std::string& remote, bool fresh);
    Result<std::shared_ptr<Connection>> dial(const std::string& remote);
    // The bound of the work on `remote`, started by the first call that
    // `starts` it; nothing without a limit, or before it starts.
    std::shared_ptr<const RunBound> boundOf(const std::string& remote, bool start);
    // `failure`, or in its place the bound's own once the remote's bound has
    // passed: the wait that was cut short then says less.
    Failure overdue(const std::string& remote, Failure failure);
    // Trusts the key of the server at the other end of `session`, known under
    // `address`, asking the user when it is new or changed (the question
    // starts with `asker` when that is not empty). With `askOnce`, a key
    // the user declined is not asked about again in this run: it ends the
    // same way at once.
    Result<void> trustHostKey(sshclient::Session& session, const std::string& address, std::string_view asker,
                              bool askOnce = false);
    // The way to `target` through the jump hosts of `proxyJump`: the
    // bastions on the way (shared with every remote behind them) and the
    // socket the remote's session runs on; nothing for "none".
    struct Route {
        std::vector<std::shared_ptr<sshclient::Bastion>> bastions;
        std::optional<std::intptr_t> socket;
    };
    Result<Route> throughBastions(const sshclient::HostPort& target, const std::string& proxyJump,
                                  std::chrono::seconds bound);

    Registry& registry_;
    // Held while the registry is read or written and while a host key is
    // decided on: the remotes of one command may be worked on at once.
    std::mutex registryLock_;
    // Held while a host key is decided on, so two questions never mix.
    std::mutex questionLock_;
    std::mutex keptLock_;
    // The connections kept open, by remote; an empty pointer marks a remote
    // to keep whose connection is not up yet.
    std::map<std::string, std::shared_ptr<Connection>, std::less<>> kept_;
    bool nameRemotes_ = false;
    bool resultsOnlyOnOutput_ = false;
    // The keys the user declined when asked with askOnce, as address, type
    // and key; under questionLock_.
    std::set<std::string, std::less<>> declinedKeys_;
    std::mutex boundsLock_;
    std::optional<std::chrono::seconds> eachRemote_;
    std::map<std::string, std::shared_ptr<const RunBound>, std::less<>> bounds_;
    // The bastions, by the chain of user@host:port that reaches them. Each
    // is dialled under its own lock, so the remotes behind it wait for that
    // one dial and share its outcome, and the remotes behind others go on.
    struct BastionEntry {
        std::mutex dialling;
        std::weak_ptr<sshclient::Bastion> up;
        std::optional<Failure> failure;  // how its dial failed: the same for the rest of the run
    };
    std::mutex bastionLock_;  // the map, not the entries
    std::map<std::string, std::shared_ptr<BastionEntry>, std::less<>> bastions_;
};

// What the user made of a server's host key.
enum class HostKeyDecision {
    Known,     // recorded for the address already: nothing was asked
    Accepted,  // the user said yes: the caller records it and writes
    Declined,  // the user said no (or ctrl+c): the run ends quietly
};

// Decides whether to trust the host key a server presented for the dial
// address `hostname`: silent for a key recorded in `hosts` for that address,
// otherwise the user is asked, shown the key's kind and fingerprint
// (`keyName`, `fingerprint`, as OpenSSH shows them) to compare. Trust follows
// the dial address, whatever it resolved to. Nobody to ask is the failure.
// Whether that very key is recorded for the address.
bool hostKeyKnown(const HostsFile& hosts, const std::string& hostname, const std::string& keyType,
                  const std::string& keyText);

// When `remote` is not empty (several remotes at once), the question starts
// with its name.
Result<HostKeyDecision> checkHostKey(const HostsFile& hosts, const std::string& hostname, const std::string& keyType,
                                     const std::string& keyText, const std::string& keyName,
                                     const std::string& fingerprint, std::string_view remote = {});
