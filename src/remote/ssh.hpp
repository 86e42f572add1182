// Running one command line on a remote over SSH, with the host-key check
// against the registry's known hosts.
#pragma once

#include <optional>
#include <string>

#include "remote/runner.hpp"

// Runs `command` on `remote` and returns its standard output without the first
// line. Every failure ends the process.
std::string getOutput(const std::string& command, const std::string& remote);
// The same under the "Contacting server..." spinner: nothing when the user
// pressed ctrl+c.
std::optional<std::string> getOutputSpinUnlessInterrupted(const std::string& command, const std::string& remote);
// The reply as it was received, for replies of any size; string values of at
// least `liftStringsFrom` bytes are read on the way (json::IncomingText).
json::IncomingText getReply(const std::string& command, const std::string& remote,
                            size_t liftStringsFrom = json::IncomingText::kNoLifting);
std::optional<json::IncomingText> getJsonReplySpinUnlessInterrupted(const std::string& command,
                                                                    const std::string& remote,
                                                                    size_t liftStringsFrom);

// The runner the program uses: the functions above.
class SshRunner final : public Runner {
public:
    std::string getOutput(const std::string& command, const std::string& remote) override;
    std::optional<std::string> getOutputSpinUnlessInterrupted(const std::string& command,
                                                              const std::string& remote) override;
    std::optional<json::IncomingText> getJsonReplySpinUnlessInterrupted(const std::string& command,
                                                                        const std::string& remote,
                                                                        size_t liftStringsFrom) override;
};

// Decides whether to trust the host key a server presented for the dial
// address `hostname`: silent for a key recorded for that address, otherwise
// the user is asked, shown the key's kind and fingerprint (`keyName`,
// `fingerprint`, as OpenSSH shows them) to compare; a yes records the key and
// writes the hosts file, a no ends the process with status 0. Trust follows
// the dial address, whatever it resolved to. Returns only when the key is
// trusted.
void checkHostKey(const std::string& hostname, const std::string& keyType,
                  const std::string& keyText, const std::string& keyName, const std::string& fingerprint);
