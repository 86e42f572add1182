#include "ssh.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

#include "auth.hpp"
#include "hostsfile.hpp"
#include "platform/console.hpp"
#include "platform/json.hpp"
#include "platform/spinner.hpp"
#include "platform/sshclient.hpp"
#include "styling.hpp"
#include "types.hpp"

namespace {

// Most preferred first. The host-key order decides which of a server's keys
// gets recorded, so it must stay as it is for hosts files to keep matching.
const sshclient::Algorithms kAlgorithms{
    .keyExchange = {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                    "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"},
    .ciphers = {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr",
                "aes192-ctr", "aes256-ctr"},
    .macs = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512",
             "hmac-sha1", "hmac-sha1-96"},
    .hostKeys = {"rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-512-cert-v01@openssh.com",
                 "ssh-rsa-cert-v01@openssh.com", "ssh-dss-cert-v01@openssh.com",
                 "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
                 "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ssh-ed25519-cert-v01@openssh.com",
                 "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-256", "rsa-sha2-512",
                 "ssh-rsa", "ssh-dss", "ssh-ed25519"},
    .compression = {"none"},
};

// Terminal modes: ECHO off, so the password written to the command's input is
// never sent back with its output, and both line speeds at 14400.
constexpr unsigned char kTerminalModes[] = {
    53,  0, 0, 0,    0,     // ECHO
    128, 0, 0, 0x38, 0x40,  // TTY_OP_ISPEED
    129, 0, 0, 0x38, 0x40,  // TTY_OP_OSPEED
};

[[noreturn]] void dialFailed(std::string_view why) { fatalLog({"Failed to dial: ", why}); }

// Tries the methods in list order over those the server still offers, moving
// on after each failure, until one succeeds or none is left.
void authenticate(sshclient::Session& session, const std::vector<AuthMethod>& methods) {
    std::vector<std::string> attempted{"none"};
    auto result = session.authNone();
    if (!result) dialFailed(result.error());
    if (*result == sshclient::AuthResult::Success) return;

    std::vector<bool> used(methods.size(), false);
    for (;;) {
        const std::vector<std::string> offered = session.offeredMethods();
        auto next = methods.end();
        for (auto it = methods.begin(); it != methods.end(); ++it) {
            if (used[size_t(it - methods.begin())]) continue;
            if (std::find(offered.begin(), offered.end(), it->name()) != offered.end()) {
                next = it;
                break;
            }
        }
        if (next == methods.end()) {
            std::string names;
            for (const auto& n : attempted) names += (names.empty() ? "" : " ") + n;
            dialFailed("ssh: unable to authenticate, attempted methods [" + names + "], no supported methods remain");
        }
        used[size_t(next - methods.begin())] = true;
        if (std::find(attempted.begin(), attempted.end(), next->name()) == attempted.end())
            attempted.emplace_back(next->name());

        switch (next->kind) {
            case AuthMethod::Kind::Password: result = session.authPassword(next->password); break;
            case AuthMethod::Kind::PublicKey: result = session.authPublicKey(*next->key); break;
            case AuthMethod::Kind::KeyboardInteractive: {
                std::string abandoned;  // the form's error: the method just counts as failed
                result = session.authKeyboardInteractive(
                    [](const sshclient::Challenge& c) {
                        return challengeHandler(c.name, c.instruction, c.questions, c.echos);
                    },
                    &abandoned);
                break;
            }
        }
        if (!result) dialFailed(result.error());
        if (*result == sshclient::AuthResult::Success) return;
    }
}

// The command's standard output, with the first line kept apart so that the
// result is the rest as it is. The rest grows geometrically while the output
// arrives, when the network keeps us waiting anyway, and always keeps room
// for the JSON reader's padding, so a document is read where it lies.
class OutputBuffer {
public:
    void append(std::string_view bytes) {
        if (!firstLineDone_) {
            size_t lf = bytes.find('\n');
            if (lf == std::string_view::npos) {
                firstLine_.append(bytes);
                return;
            }
            firstLine_.append(bytes.substr(0, lf + 1));
            firstLineDone_ = true;
            bytes.remove_prefix(lf + 1);
        }
        const size_t needed = rest_.size() + bytes.size() + json::parsePadding;
        if (needed > rest_.capacity()) rest_.reserve(std::max(needed, 2 * rest_.capacity()));
        rest_.append(bytes);
    }

    // Everything after the first line feed; empty without one.
    std::string takeAfterFirstLine() { return std::move(rest_); }

    // The whole output as it came.
    std::string all() const { return firstLine_ + rest_; }

private:
    std::string firstLine_;
    bool firstLineDone_ = false;
    std::string rest_;
};

int signalNumber(std::string_view name) {
    static constexpr std::pair<std::string_view, int> kSignals[] = {
        {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},   {"INT", 2},
        {"KILL", 9}, {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15},
    };
    for (const auto& [n, number] : kSignals)
        if (n == name) return number;
    return 0;
}

// Why the command's end counts as a failure, or nothing when it succeeded.
std::optional<std::string> exitFailure(const sshclient::ExitOutcome& outcome) {
    int status = 0;
    if (outcome.status) {
        if (*outcome.status == 0) return std::nullopt;
        status = *outcome.status;
    } else if (outcome.signal) {
        status = 128 + signalNumber(*outcome.signal);
    } else {
        return "wait: remote command exited without exit status or exit signal";
    }
    std::string why = "Process exited with status " + std::to_string(status);
    if (outcome.signal) why += " from signal " + *outcome.signal;
    if (!outcome.message.empty()) why += ". Reason was: " + outcome.message;
    return why;
}

}  // namespace

void checkHostKey(const std::string& hostname, const std::string& address, const std::string& keyType,
                  const std::string& keyText) {
    (void)address;  // trust follows the dial address, whatever it resolved to
    bool keyChanged = false;
    if (hostsFile.KnownHosts) {
        for (const KnownHost& known : *hostsFile.KnownHosts) {
            if (known.Host != hostname) continue;
            if (known.Key == keyText && known.KeyType == keyType) return;
            keyChanged = true;  // a later entry may still match
        }
    }
    const std::string notice =
        keyChanged ? render(warning, "Warning: Remote host identification has changed, and the authenticity of the "
                                     "server cannot be verified.")
                   : "The public key provided by the server is not in your list of known hosts, and so the "
                     "authenticity cannot be verified.";
    if (!confirm(notice + "\nDo you want to continue?")) console::exitNow(0);

    if (!hostsFile.KnownHosts) hostsFile.KnownHosts.emplace();
    hostsFile.KnownHosts->push_back(KnownHost{hostname, keyType, keyText});
    resultLine("Alright, added to list of known hosts.");
    writeHostsFile();
}

std::string getOutput(const std::string& command, const std::string& remote) {
    // First, so that a passphrase is asked before any network traffic.
    const std::vector<AuthMethod> methods = getAuthMethods(remote);

    if (!hostsFile.StoredHosts || !hostsFile.StoredHosts->contains(remote)) dialFailed("unknown remote " + remote);
    const StoredHost& host = hostsFile.StoredHosts->at(remote);

    auto address = sshclient::splitHostPort(host.Host);
    if (!address) dialFailed(address.error());
    auto session = sshclient::Session::create();
    if (!session) dialFailed(session.error());
    if (auto connected = session->connect(*address, host.User, kAlgorithms); !connected) dialFailed(connected.error());

    auto serverKey = session->serverKey();
    if (!serverKey) dialFailed(serverKey.error());
    auto keyText = serverKey->base64();
    if (!keyText) dialFailed(keyText.error());
    checkHostKey(host.Host, session->peerAddress(), serverKey->typeName(), *keyText);

    authenticate(*session, methods);

    OutputBuffer output;
    sshclient::ChannelSinks sinks{
        .out = [&output](std::string_view bytes) { output.append(bytes); },
        .err = [](std::string_view bytes) { console::write(STDERR_FILENO, bytes); },
    };
    auto channel = sshclient::Channel::openSession(*session, std::move(sinks));
    if (!channel) fatalLog({"Failed to create session: ", channel.error()});
    if (auto pty = (*channel)->requestPty("xterm", 40, 80, kTerminalModes); !pty)
        fatalLog({"request for terminal failed: ", pty.error()});
    if (auto started = (*channel)->exec(command); !started) fatalLog({"Failed to start command: ", started.error()});
    // The password answers sudo on the remote. Standard input stays open: the
    // command never sees its end. A command quick enough to be over before
    // the password could go (the server closed the channel already) reads
    // nothing more, so that is no failure: its outcome decides.
    if (auto written = (*channel)->write(hostsFile.StoredHosts->at(remote).Password + "\n");
        !written && !(*channel)->closedByServer())
        fatalLog({"Failed to write to stdin: ", written.error()});

    auto outcome = (*channel)->wait();
    std::optional<std::string> failure = outcome ? exitFailure(*outcome) : std::optional(outcome.error());
    if (failure) {
        logLine(output.all());
        fatalLog({"Command finished with error: ", *failure});
    }
    // The channel closes first, then the connection, as they go out of scope.
    return output.takeAfterFirstLine();
}

std::optional<std::string> getOutputSpinUnlessInterrupted(const std::string& command, const std::string& remote) {
    // The slot is shared with the action: after an interruption the action
    // may still finish and write into it while nobody reads it.
    auto slot = std::make_shared<std::string>();
    auto outcome = spinner::run("Contacting server...", [slot, command, remote] { *slot = getOutput(command, remote); });
    if (outcome == spinner::Outcome::Interrupted) return std::nullopt;
    return std::move(*slot);
}

std::string getOutputSpin(const std::string& command, const std::string& remote) {
    return getOutputSpinUnlessInterrupted(command, remote).value_or(std::string());
}
