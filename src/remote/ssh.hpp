// Running one command line on a remote over SSH, with the host-key check
// against the registry's known hosts.
#pragma once

#include <optional>
#include <string>

#include "registry/hostsfile.hpp"
#include "remote/runner.hpp"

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
                                                                                size_t liftStringsFrom) override;

    // The reply as it was received, for replies of any size; string values
    // of at least `liftStringsFrom` bytes are read on the way
    // (json::IncomingText).
    Result<json::IncomingText> getReply(const std::string& command, const std::string& remote,
                                        size_t liftStringsFrom = json::IncomingText::kNoLifting);

private:
    Registry& registry_;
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
Result<HostKeyDecision> checkHostKey(const HostsFile& hosts, const std::string& hostname, const std::string& keyType,
                                     const std::string& keyText, const std::string& keyName,
                                     const std::string& fingerprint);
