#include "remote/ssh.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "registry/auth.hpp"
#include "registry/hostsfile.hpp"
#include "term/console.hpp"
#include "json/json.hpp"
#include "sys/os.hpp"
#include "term/spinner.hpp"
#include "term/style.hpp"
#include "sshclient/sshclient.hpp"
#include "styling/failure.hpp"
#include "styling/styling.hpp"
#include "registry/records.hpp"
#include "remote/sudo.hpp"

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

std::unexpected<Failure> dialFailed(std::string_view why) { return failed({"Failed to dial: ", why}); }

// How long the TCP connection, the server's banner and the key exchange may
// take together: TESK_CONNECT_TIMEOUT seconds, 10 when it is unset or empty.
// The questions asked of the user come later and are not timed.
Result<std::chrono::seconds> connectTimeout() {
    constexpr unsigned kDefault = 10, kMost = 86400;
    auto value = os::environmentVariable("TESK_CONNECT_TIMEOUT");
    if (!value || value->empty()) return std::chrono::seconds(kDefault);
    unsigned seconds = 0;
    const char* end = value->data() + value->size();
    auto [stop, ec] = std::from_chars(value->data(), end, seconds);
    if (ec != std::errc() || stop != end || seconds == 0 || seconds > kMost)
        return failed({"TESK_CONNECT_TIMEOUT must be a whole number of seconds from 1 to ", std::to_string(kMost), ", not \"",
                  *value, "\""});
    return std::chrono::seconds(seconds);
}

// sudo asked again after the stored password: it was wrong.
constexpr std::string_view kPasswordRefused = "The stored sudo password was not accepted by the remote";

// Tries the methods in list order over those the server still offers, moving
// on after each failure, until one succeeds or none is left.
Result<void> authenticate(sshclient::Session& session, const std::vector<AuthMethod>& methods) {
    std::vector<std::string> attempted{"none"};
    auto result = session.authNone();
    if (!result) return dialFailed(result.error());
    if (*result == sshclient::AuthResult::Success) return {};

    std::vector<bool> used(methods.size(), false);
    for (;;) {
        // After a hang-up (too many failed attempts) the server's reason says
        // more than the empty list of methods it leaves behind.
        if (session.disconnectedByServer()) return dialFailed(session.lastError());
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
            return dialFailed("ssh: unable to authenticate, attempted methods [" + names + "], no supported methods remain");
        }
        used[size_t(next - methods.begin())] = true;
        if (std::find(attempted.begin(), attempted.end(), next->name()) == attempted.end())
            attempted.emplace_back(next->name());

        result = next->attempt(session);
        if (!result) return dialFailed(result.error());
        if (*result == sshclient::AuthResult::Success) return {};
    }
}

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
    // Both texts are the server's: shown, never obeyed by the terminal.
    if (outcome.signal) why += " from signal " + style::showControls(*outcome.signal);
    if (!outcome.message.empty()) why += ". Reason was: " + style::showControls(outcome.message);
    return why;
}

}  // namespace

Result<HostKeyDecision> checkHostKey(const HostsFile& hosts, const std::string& hostname, const std::string& keyType,
                                     const std::string& keyText, const std::string& keyName,
                                     const std::string& fingerprint) {
    bool keyChanged = false;
    if (hosts.KnownHosts) {
        for (const KnownHost& known : *hosts.KnownHosts) {
            if (known.Host != hostname) continue;
            if (known.Key == keyText && known.KeyType == keyType) return HostKeyDecision::Known;
            keyChanged = true;  // a later entry may still match
        }
    }
    const std::string notice =
        keyChanged ? render(warning, "Warning: Remote host identification has changed, and the authenticity of the "
                                     "server cannot be verified.")
                   : "The public key provided by the server is not in your list of known hosts, and so the "
                     "authenticity cannot be verified.";
    // The fingerprint in the form ssh and ssh-keygen -l print, so that it can
    // be compared with what the server's administrator published.
    const std::string fingerprintLine = keyName + " key fingerprint is " + fingerprint + ".";
    const auto answer = confirm(notice + "\n" + fingerprintLine + "\nDo you want to continue?");
    // Nobody to ask (cron, a pipe): a failure a script can see, never the
    // silent end of a declined key.
    if (!answer)
        return failed({"The host key of ", hostname, keyChanged ? " has changed" : " is unknown",
                       " and could not be confirmed: ", answer.error()});
    return *answer ? HostKeyDecision::Accepted : HostKeyDecision::Declined;
}

namespace {

// Why the remote's own output cannot be trusted any further: sudo asked
// again after the stored password.
Failure passwordRefused() { return failed(kPasswordRefused).error(); }

}  // namespace

Result<json::IncomingText> SshRunner::getReply(const std::string& command, const std::string& remote,
                                               size_t liftStringsFrom) {
    // A bad setting is told before anything is asked.
    const auto timeout = connectTimeout();
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    // The secrets come before everything: a credential store that does not
    // answer ends the run before any question or network traffic.
    if (auto loaded = registry_.loadSecrets(); !loaded) return std::unexpected(std::move(loaded.error()));
    // First, so that a passphrase is asked before any network traffic.
    const auto methods = getAuthMethods(registry_.hosts, remote);
    if (!methods) return std::unexpected(std::move(methods.error()));

    const HostsFile& hosts = registry_.hosts;
    if (!hosts.StoredHosts || !hosts.StoredHosts->contains(remote)) return dialFailed("unknown remote " + remote);
    // A copy: accepting a key writes the registry, which may reload it.
    const StoredHost host = hosts.StoredHosts->at(remote);

    auto address = sshclient::splitHostPort(host.Host);
    if (!address) return dialFailed(address.error());
    auto session = sshclient::Session::create();
    if (!session) return dialFailed(session.error());
    if (auto connected = session->connect(*address, host.User, kAlgorithms, *timeout); !connected)
        return dialFailed(connected.error());

    auto serverKey = session->serverKey();
    if (!serverKey) return dialFailed(serverKey.error());
    auto keyText = serverKey->base64();
    if (!keyText) return dialFailed(keyText.error());
    auto fingerprint = serverKey->sha256Fingerprint();
    if (!fingerprint) return dialFailed(fingerprint.error());
    auto decision = checkHostKey(hosts, host.Host, serverKey->typeName(), *keyText, serverKey->shortTypeName(),
                                 *fingerprint);
    if (!decision) return std::unexpected(std::move(decision.error()));
    if (*decision == HostKeyDecision::Declined) return quietEnd(0);
    if (*decision == HostKeyDecision::Accepted) {
        recordHostKey(registry_.hosts, host.Host, serverKey->typeName(), *keyText);
        resultLine("Alright, added to list of known hosts.");
        if (auto written = registry_.write(); !written) return std::unexpected(std::move(written.error()));
    }

    if (auto signedIn = authenticate(*session, *methods); !signedIn) return std::unexpected(std::move(signedIn.error()));

    SudoOutput output(host.Password, liftStringsFrom);
    std::optional<Failure> refused;
    sshclient::Channel* open = nullptr;
    sshclient::ChannelSinks sinks{
        .out =
            [&output, &refused, &open](std::string_view bytes) {
                if (refused) return;
                output.append(bytes);
                if (output.promptRepeated()) {
                    // sudo waits for another password that never comes.
                    refused = passwordRefused();
                    if (open) open->stopWaiting();
                }
            },
        .err = [](std::string_view bytes) { console::write(console::Stream::Error, bytes); },
    };
    auto channel = sshclient::Channel::openSession(*session, std::move(sinks));
    if (!channel) return failed({"Failed to create session: ", channel.error()});
    open = channel->get();
    if (auto pty = (*channel)->requestPty("xterm", 40, 80, kTerminalModes); !pty)
        return failed({"request for terminal failed: ", pty.error()});
    if (refused) return std::unexpected(std::move(*refused));
    if (auto started = (*channel)->exec(command); !started) return failed({"Failed to start command: ", started.error()});
    if (refused) return std::unexpected(std::move(*refused));
    // The password answers sudo on the remote. Standard input stays open: the
    // command never sees its end. A command quick enough to be over before
    // the password could go (the server closed the channel already) reads
    // nothing more, so that is no failure: its outcome decides.
    if (auto written = (*channel)->write(host.Password + "\n"); !written && !(*channel)->closedByServer())
        return failed({"Failed to write to stdin: ", written.error()});
    if (refused) return std::unexpected(std::move(*refused));
    output.passwordSent();
    if (output.promptRepeated()) return std::unexpected(passwordRefused());

    auto outcome = (*channel)->wait();
    if (refused) return std::unexpected(std::move(*refused));
    output.finish();
    std::optional<std::string> failure = outcome ? exitFailure(*outcome) : std::optional(outcome.error());
    if (failure) {
        Failure ended = failed({"Command finished with error: ", *failure}).error();
        ended.logFirst = output.all();
        return std::unexpected(std::move(ended));
    }
    // The channel closes first, then the connection, as they go out of scope.
    return output.takeAfterFirstLine();
}

Result<std::string> SshRunner::getOutput(const std::string& command, const std::string& remote) {
    auto reply = getReply(command, remote);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->received();
}

Result<std::optional<json::IncomingText>> SshRunner::getJsonReplySpinUnlessInterrupted(const std::string& command,
                                                                                      const std::string& remote,
                                                                                      size_t liftStringsFrom) {
    // The slot is shared with the action: after an interruption the action
    // may still finish and write into it while nobody reads it.
    auto slot = std::make_shared<Result<json::IncomingText>>();
    auto outcome = spinner::run("Contacting server...", [this, slot, command, remote, liftStringsFrom] {
        *slot = getReply(command, remote, liftStringsFrom);
    });
    if (outcome == spinner::Outcome::Interrupted) return std::nullopt;
    if (!*slot) return std::unexpected(std::move(slot->error()));
    return std::optional<json::IncomingText>(std::move(**slot));
}

Result<std::optional<std::string>> SshRunner::getOutputSpinUnlessInterrupted(const std::string& command,
                                                                             const std::string& remote) {
    auto reply = getJsonReplySpinUnlessInterrupted(command, remote, json::IncomingText::kNoLifting);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!*reply) return std::nullopt;
    return std::optional<std::string>((*reply)->received());
}
