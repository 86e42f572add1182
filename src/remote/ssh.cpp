#include "remote/ssh.hpp"

#include <algorithm>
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
#include "sys/secret.hpp"
#include "term/forms.hpp"
#include "term/spinner.hpp"
#include "term/style.hpp"
#include "sshclient/sshclient.hpp"
#include "styling/failure.hpp"
#include "styling/styling.hpp"
#include "registry/records.hpp"
#include "remote/bound.hpp"
#include "remote/reach.hpp"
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

// The reason may be the server's own words (its disconnect message, its
// banner): shown on the one line, never obeyed.
std::unexpected<Failure> dialFailed(std::string_view why) {
    return failed({"Failed to dial: ", style::showControlsInLine(why)});
}
// A connection that failed names the address it went to: of twenty remotes,
// the one that refused, and where an alias led.
std::unexpected<Failure> dialFailed(std::string_view why, const sshclient::HostPort& dialled) {
    const bool v6 = dialled.host.find(':') != std::string::npos;
    return failed({"Failed to dial: ", style::showControlsInLine(why), " (", v6 ? "[" : "", dialled.host, v6 ? "]:" : ":",
                   std::to_string(dialled.port), ")"});
}

// TESK_CONNECT_TIMEOUT: how long, in seconds, the TCP connection, the
// server's banner and the key exchange may take together; nothing when it is
// unset or empty (the SSH configuration's ConnectTimeout then applies, else
// kDefaultConnectTimeout). The questions asked of the user come later and are
// not timed.
constexpr std::chrono::seconds kDefaultConnectTimeout{10};
Result<std::optional<std::chrono::seconds>> connectTimeoutSetting() {
    return secondsSetting("TESK_CONNECT_TIMEOUT", os::environmentVariable("TESK_CONNECT_TIMEOUT").value_or(""));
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

bool hostKeyKnown(const HostsFile& hosts, const std::string& hostname, const std::string& keyType,
                  const std::string& keyText) {
    return hosts.KnownHosts && std::ranges::any_of(*hosts.KnownHosts, [&](const KnownHost& k) {
               return k.Host == hostname && k.Key == keyText && k.KeyType == keyType;
           });
}

Result<HostKeyDecision> checkHostKey(const HostsFile& hosts, const std::string& hostname, const std::string& keyType,
                                     const std::string& keyText, const std::string& keyName,
                                     const std::string& fingerprint, std::string_view remote) {
    if (hostKeyKnown(hosts, hostname, keyType, keyText)) return HostKeyDecision::Known;
    // Any other key recorded for the address: it has changed.
    const bool keyChanged = hosts.KnownHosts && std::ranges::any_of(*hosts.KnownHosts, [&hostname](const KnownHost& k) {
                                return k.Host == hostname;
                            });
    const std::string notice =
        keyChanged ? render(warning, "Warning: Remote host identification has changed, and the authenticity of the "
                                     "server cannot be verified.")
                   : "The public key provided by the server is not in your list of known hosts, and so the "
                     "authenticity cannot be verified.";
    // The fingerprint in the form ssh and ssh-keygen -l print, so that it can
    // be compared with what the server's administrator published.
    const std::string fingerprintLine = keyName + " key fingerprint is " + fingerprint + ".";
    std::string question;
    if (!remote.empty()) {
        // A name from the hosts file: it cannot break the question's lines.
        question.append(style::showControlsInLine(remote));
        question.append(" (");
        question.append(hostname);
        question.append("): ");
    }
    question.append(notice);
    question.append("\n");
    question.append(fingerprintLine);
    question.append("\nDo you want to continue?");
    const auto answer = confirm(question);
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

struct SshRunner::Connection {
    // Before the session: it runs over the last of them and goes first.
    std::vector<std::shared_ptr<sshclient::Bastion>> bastions;
    sshclient::Session session;
    StoredHost host;
};

namespace {

// The name ssh uses for a hop without a User: the local user's.
std::string localUser() {
    for (const char* name : {"USER", "LOGNAME", "USERNAME"})
        if (auto value = os::environmentVariable(name); value && !value->empty()) return *value;
    // cron and CI often set none of them: the account's own name, as ssh takes it.
    return os::localIdentity().user;
}

// The agent a hop's IdentityAgent names, as ssh reads it: "none" is no
// agent, "SSH_AUTH_SOCK" (or no setting) the usual one, "$NAME" the socket in
// that environment variable, anything else the socket's path.
std::optional<std::string> hopAgent(const std::optional<std::string>& identityAgent) {
    if (!identityAgent || *identityAgent == "SSH_AUTH_SOCK") return std::nullopt;
    if (*identityAgent == "none") return std::string();
    if (identityAgent->starts_with('$'))
        return os::environmentVariable(identityAgent->substr(1).c_str()).value_or(std::string());
    return identityAgent;
}

// Signs in to the jump host `name` as ssh would: the agent, then the
// identity files the configuration names, then the usual key files (keys
// with a passphrase are passed over), then the server's questions or a
// password asked on the terminal, one question at a time (`questions`). A
// server that stops answering ends it with the timeout, before anything is
// asked.
Result<void> signInHop(sshclient::Session& session, const std::string& name, const sshconfig::HostConfig& config,
                       std::mutex& questions) {
    const auto timedOut = [&session] { return std::unexpected(failed(session.lastError()).error()); };
    auto none = session.authNone();
    if (!none) return std::unexpected(failed(none.error()).error());
    if (*none == sshclient::AuthResult::Success) return {};
    auto agent = session.authAgent(hopAgent(config.identityAgent));
    if (agent && *agent == sshclient::AuthResult::Success) return {};
    if (session.timedOut()) return timedOut();
    std::vector<std::string> files = config.identityFiles;
    if (auto home = os::homeDir())
        for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"})
            files.push_back(os::joinPath(os::joinPath(*home, ".ssh"), name));
    for (const std::string& file : files) {
        auto text = os::readRegularFile(file, 64 * 1024);
        if (!text) continue;
        auto key = sshclient::Key::parsePrivate(*text, nullptr);
        if (!key) continue;
        auto result = session.authPublicKey(*key);
        if (result && *result == sshclient::AuthResult::Success) return {};
    }
    if (session.timedOut()) return timedOut();
    // Then the server's own questions, on the terminal.
    const auto offers = [&session](std::string_view method) {
        const auto offered = session.offeredMethods();
        return std::ranges::find(offered, method) != offered.end();
    };
    if (offers("keyboard-interactive")) {
        std::string abandoned;
        auto result = session.authKeyboardInteractive(
            [&questions](const sshclient::Challenge& c) {
                std::lock_guard asking(questions);
                return challengeHandler(c.name, c.instruction, c.questions, c.echos);
            },
            &abandoned);
        if (result && *result == sshclient::AuthResult::Success) return {};
        if (session.timedOut()) return timedOut();
    }
    if (offers("password")) {
        std::string password;
        bool asked = false;
        {
            std::lock_guard asking(questions);
            asked = bool(forms::run(forms::input("Password for " + name + ":", &password, true)));
        }
        auto result = asked ? session.authPassword(password) : std::expected<sshclient::AuthResult, sshclient::Error>();
        secret::wipe(password);
        if (asked && result && *result == sshclient::AuthResult::Success) return {};
        if (session.timedOut()) return timedOut();
    }
    return std::unexpected(failed("ssh: unable to authenticate").error());
}

// The most jump hosts on the way to a remote, those of the hops' own
// configurations included: far above any real route, and an end to one
// that only grows.
constexpr size_t kMostHops = 8;

// The jump hosts to a remote whose configuration says `proxyJump`, first
// dialled first, as ssh finds them: ssh reaches the last hop of a list
// through the ones before it (they take the place of that hop's own
// ProxyJump), and the first as its own configuration says, which may name
// jump hosts of its own. A hop whose configuration is read twice on the way
// is a loop.
Result<std::vector<sshconfig::Jump>> jumpRoute(const std::string& proxyJump) {
    std::vector<sshconfig::Jump> route;
    std::vector<std::string> followed;
    std::string value = proxyJump;
    for (;;) {
        auto jumps = sshconfig::parseJumps(value);
        if (!jumps) return failed({"Failed to read the SSH configuration: ProxyJump ", jumps.error()});
        if (jumps->empty()) return route;
        route.insert(route.begin(), jumps->begin(), jumps->end());
        if (route.size() > kMostHops)
            return failed({"Failed to read the SSH configuration: ProxyJump makes a route of more than ",
                           std::to_string(kMostHops), " jump hosts"});
        const std::string& first = route.front().host;
        if (std::ranges::find(followed, first) != followed.end()) {
            std::string loop = first;
            for (auto at = followed.rbegin(); at != followed.rend(); ++at) {
                loop.insert(0, *at + " via ");
                if (*at == first) break;
            }
            return failed({"Failed to read the SSH configuration: ProxyJump loops: ", loop});
        }
        followed.push_back(first);
        auto config = sshConfigFor(first);
        if (!config) return std::unexpected(std::move(config.error()));
        if (!config->proxyJump) return route;
        value = *config->proxyJump;
    }
}

}  // namespace

Result<void> SshRunner::trustHostKey(sshclient::Session& session, const std::string& address, std::string_view asker,
                                     bool askOnce) {
    auto serverKey = session.serverKey();
    if (!serverKey) return dialFailed(serverKey.error());
    auto keyText = serverKey->base64();
    if (!keyText) return dialFailed(keyText.error());
    auto fingerprint = serverKey->sha256Fingerprint();
    if (!fingerprint) return dialFailed(fingerprint.error());
    // The known keys are looked at on a copy, so that while one remote's
    // key is asked about, the others go on; questions come one at a time.
    const auto knownNow = [this] {
        HostsFile known;
        std::lock_guard lock(registryLock_);
        known.KnownHosts = registry_.hosts.KnownHosts;
        return known;
    };
    if (hostKeyKnown(knownNow(), address, serverKey->typeName(), *keyText)) return {};
    std::lock_guard question(questionLock_);
    const std::string seen = address + " " + serverKey->typeName() + " " + *keyText;
    if (askOnce && declinedKeys_.contains(seen)) return quietEnd(0);
    // Looked at again: another remote at this address may have had its key
    // accepted while this one waited.
    auto decision = checkHostKey(knownNow(), address, serverKey->typeName(), *keyText, serverKey->shortTypeName(),
                                 *fingerprint, asker);
    if (!decision) return std::unexpected(std::move(decision.error()));
    if (*decision == HostKeyDecision::Declined) {
        if (askOnce) declinedKeys_.insert(seen);
        return quietEnd(0);
    }
    if (*decision == HostKeyDecision::Accepted) {
        std::lock_guard lock(registryLock_);
        recordHostKey(registry_.hosts, address, serverKey->typeName(), *keyText);
        constexpr std::string_view kAdded = "Alright, added to list of known hosts.\n";
        // Beside the question; with --json standard output holds nothing but
        // the results.
        if (resultsOnlyOnOutput_)
            console::write(console::Stream::Error, kAdded);
        else
            resultText(kAdded);
        if (auto written = registry_.write(); !written) return std::unexpected(std::move(written.error()));
    }
    return {};
}

Result<SshRunner::Route> SshRunner::throughBastions(const sshclient::HostPort& target, const std::string& proxyJump,
                                                   std::chrono::seconds bound) {
    auto jumps = jumpRoute(proxyJump);
    if (!jumps) return std::unexpected(std::move(jumps.error()));
    Route route;
    if (jumps->empty()) return route;
    const auto tunnelDeadline = [bound] { return std::chrono::steady_clock::now() + bound; };
    // The bastion's own words in the reason are shown, never obeyed.
    const auto viaFailed = [](std::string_view why, std::string_view name) {
        return failed({"Failed to dial: ", style::showControlsInLine(why), " via bastion ", name});
    };
    std::string chain;
    std::string last;
    for (const sshconfig::Jump& jump : *jumps) {
        // The user and port written in the hop stand for %r and %p in its files.
        auto config = sshConfigFor(jump.host, {.user = jump.user, .port = jump.port});
        if (!config) return std::unexpected(std::move(config.error()));
        const unsigned port = jump.port ? *jump.port : config->port ? *config->port : 22;
        // Its known key is filed under the hop as the configuration names it.
        const std::string name = jump.host + ":" + std::to_string(port);
        const sshclient::HostPort address{config->hostName ? *config->hostName : jump.host, port};
        const std::string user = !jump.user.empty() ? jump.user : config->user ? *config->user : localUser();
        chain += (chain.empty() ? "" : ",") + user + "@" + address.host + ":" + std::to_string(port);
        last = name;
        // One connection to a bastion (to each chain of them) for every
        // remote behind it, however many are dialled at once.
        std::shared_ptr<BastionEntry> entry;
        {
            std::lock_guard guard(bastionLock_);
            auto& slot = bastions_[chain];
            if (!slot) slot = std::make_shared<BastionEntry>();
            entry = slot;
        }
        std::lock_guard dialling(entry->dialling);
        if (entry->failure) return std::unexpected(*entry->failure);
        if (auto known = entry->up.lock()) {
            route.bastions.push_back(std::move(known));
            continue;
        }
        auto dialled = [&]() -> Result<std::shared_ptr<sshclient::Bastion>> {
            std::optional<std::intptr_t> over;
            if (!route.bastions.empty()) {
                auto opened = route.bastions.back()->open(address.host, address.port, tunnelDeadline());
                if (!opened) return viaFailed(opened.error(), name);
                over = *opened;
            }
            auto session = sshclient::Session::create();
            if (!session) return viaFailed(session.error(), name);
            if (auto connected = session->connect(address, user, kAlgorithms, bound, over); !connected)
                return viaFailed(connected.error(), name);
            // A hop that stops answering its sign-in would hold up every
            // remote behind it.
            session->limitAuthentication(bound);
            if (auto trusted = trustHostKey(*session, name, "bastion", true); !trusted) {
                if (trusted.error().shown == Failure::Shown::Quiet) return std::unexpected(std::move(trusted.error()));
                return viaFailed(trusted.error().text, name);
            }
            if (auto signedIn = signInHop(*session, name, *config, questionLock_); !signedIn)
                return viaFailed(signedIn.error().text, name);
            return sshclient::Bastion::start(std::move(*session));
        }();
        if (!dialled) {
            entry->failure = dialled.error();
            return std::unexpected(std::move(dialled.error()));
        }
        entry->up = *dialled;
        route.bastions.push_back(std::move(*dialled));
    }
    auto opened = route.bastions.back()->open(target.host, target.port, tunnelDeadline());
    if (!opened) return viaFailed(opened.error(), last);
    route.socket = *opened;
    return route;
}

Result<std::shared_ptr<SshRunner::Connection>> SshRunner::dial(const std::string& remote) {
    // A bad setting is told before anything is asked.
    const auto timeout = connectTimeoutSetting();
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    std::optional<std::vector<AuthMethod>> methods;
    std::optional<StoredHost> host;
    {
        std::lock_guard lock(registryLock_);
        // The secrets come before everything: a credential store that does
        // not answer ends the run before any question or network traffic.
        if (auto loaded = registry_.loadSecrets(); !loaded) return std::unexpected(std::move(loaded.error()));
        // First, so that a passphrase is asked before any network traffic.
        auto found = getAuthMethods(registry_.hosts, remote);
        if (!found) return std::unexpected(std::move(found.error()));
        methods = std::move(*found);
        const HostsFile& hosts = registry_.hosts;
        if (!hosts.StoredHosts || !hosts.StoredHosts->contains(remote)) return dialFailed("unknown remote " + remote);
        // A copy: accepting a key writes the registry, which may reload it.
        host = hosts.StoredHosts->at(remote);
    }

    // The remote's own time runs from here, once everything asked before any
    // network traffic is answered.
    const auto runBound = boundOf(remote, true);
    auto address = sshclient::splitHostPort(host->Host);
    if (!address) return dialFailed(address.error());
    // The user's SSH configuration may name the real host behind an alias,
    // the time to allow and the jump hosts on the way; the registry's user,
    // port, methods and known keys (under the address as written) stay what
    // they are.
    auto reach = sshConfigFor(address->host, {.user = host->User, .port = static_cast<uint16_t>(address->port)});
    if (!reach) return std::unexpected(std::move(reach.error()));
    if (reach->hostName) address->host = *reach->hostName;
    const std::chrono::seconds bound = timeout->value_or(
        reach->connectTimeout ? std::chrono::seconds(*reach->connectTimeout) : kDefaultConnectTimeout);
    Route route;
    if (reach->proxyJump) {
        auto found = throughBastions(*address, *reach->proxyJump, runBound ? std::min(bound, runBound->left()) : bound);
        if (!found) return std::unexpected(std::move(found.error()));
        route = std::move(*found);
    }
    auto session = sshclient::Session::create();
    if (!session) return dialFailed(session.error());
    if (runBound) session->limitTo([runBound] { return runBound->end(); });
    if (auto connected = session->connect(*address, host->User, kAlgorithms, bound, route.socket); !connected)
        return dialFailed(connected.error(), *address);
    if (auto trusted = trustHostKey(*session, host->Host, nameRemotes_ ? remote : ""); !trusted)
        return std::unexpected(std::move(trusted.error()));

    if (auto signedIn = authenticate(*session, *methods); !signedIn)
        return std::unexpected(std::move(signedIn.error()));
    return std::make_shared<Connection>(Connection{std::move(route.bastions), std::move(*session), std::move(*host)});
}

Result<SshRunner::Linked> SshRunner::connection(const std::string& remote, bool fresh) {
    bool keep = false;
    {
        std::lock_guard lock(keptLock_);
        auto it = kept_.find(remote);
        if (it != kept_.end()) {
            if (it->second && !fresh) return Linked{it->second, true};
            it->second.reset();
            keep = true;
        }
    }
    auto made = dial(remote);
    if (!made) return std::unexpected(std::move(made.error()));
    if (keep) {
        std::lock_guard lock(keptLock_);
        if (auto it = kept_.find(remote); it != kept_.end()) it->second = *made;
    }
    return Linked{std::move(*made), false};
}

void SshRunner::limitEachRemote(std::optional<std::chrono::seconds> limit) {
    std::lock_guard lock(boundsLock_);
    eachRemote_ = limit;
    bounds_.clear();
}

std::shared_ptr<const RunBound> SshRunner::boundOf(const std::string& remote, bool start) {
    std::lock_guard lock(boundsLock_);
    if (!eachRemote_) return nullptr;
    auto it = bounds_.find(remote);
    if (it != bounds_.end()) return it->second;
    if (!start) return nullptr;
    auto bound = std::make_shared<const RunBound>(*eachRemote_);
    bounds_.emplace(remote, bound);
    return bound;
}

Failure SshRunner::overdue(const std::string& remote, Failure failure) {
    // An ending the user chose stays what it is.
    if (failure.shown == Failure::Shown::Quiet) return failure;
    const auto bound = boundOf(remote, false);
    return bound && bound->passed() ? bound->failure() : failure;
}

void SshRunner::keepConnection(const std::string& remote, bool keep) {
    std::lock_guard lock(keptLock_);
    if (keep)
        kept_.try_emplace(remote);
    else
        kept_.erase(remote);
}

Result<json::IncomingText> SshRunner::getReply(const std::string& command, const std::string& remote,
                                               const json::Reading& reading, const std::function<void()>& started) {
    auto connected = connection(remote, false);
    if (!connected) return std::unexpected(overdue(remote, std::move(connected.error())));
    // Held until the reply is in, even when the kept one is let go meanwhile.
    std::shared_ptr<Connection> link = std::move(connected->link);
    const StoredHost host = link->host;
    if (started) started();

    SudoOutput output(host.Password, reading);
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
    auto channel = sshclient::Channel::openSession(link->session, sinks);
    if (!channel && connected->reused) {
        // A server may allow one session per connection: this one then gets
        // a connection of its own.
        auto again = connection(remote, true);
        if (!again) return std::unexpected(overdue(remote, std::move(again.error())));
        link = std::move(again->link);
        channel = sshclient::Channel::openSession(link->session, sinks);
    }
    if (!channel) return std::unexpected(overdue(remote, failed({"Failed to create session: ", channel.error()}).error()));
    open = channel->get();
    auto step = [this, &remote, &refused](auto&& done, std::string_view what) -> std::optional<Failure> {
        if (!done) return overdue(remote, failed({what, done.error()}).error());
        if (refused) return std::move(*refused);
        return std::nullopt;
    };
    if (auto fault = step((*channel)->requestPty("xterm", 40, 80, kTerminalModes), "request for terminal failed: "))
        return std::unexpected(std::move(*fault));
    if (auto fault = step((*channel)->exec(command), "Failed to start command: ")) return std::unexpected(std::move(*fault));
    // The password answers sudo on the remote. Standard input stays open: the
    // command never sees its end. A command quick enough to be over before
    // the password could go (the server closed the channel already) reads
    // nothing more, so that is no failure: its outcome decides.
    auto written = (*channel)->write(host.Password + "\n");
    if (!written && (*channel)->closedByServer()) written = {};
    if (auto fault = step(written, "Failed to write to stdin: ")) return std::unexpected(std::move(*fault));
    output.passwordSent();
    if (output.promptRepeated()) return std::unexpected(passwordRefused());

    auto outcome = (*channel)->wait();
    if (refused) return std::unexpected(std::move(*refused));
    output.finish();
    std::optional<std::string> failure = outcome ? exitFailure(*outcome) : std::optional(outcome.error());
    if (failure) {
        Failure ended = failed({"Command finished with error: ", *failure}).error();
        ended.logFirst = output.all();
        // A wait cut short by the bound: the output so far is no reply.
        return std::unexpected(outcome ? std::move(ended) : overdue(remote, std::move(ended)));
    }
    // The channel closes first, then the connection (unless it is kept), as
    // they go out of scope.
    return output.takeAfterFirstLine();
}

Result<std::string> SshRunner::getOutput(const std::string& command, const std::string& remote) {
    auto reply = getReply(command, remote);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->received();
}

Result<std::optional<json::IncomingText>> SshRunner::getJsonReplySpinUnlessInterrupted(const std::string& command,
                                                                                      const std::string& remote,
                                                                                      const json::Reading& reading) {
    // The slot is shared with the action: after an interruption the action
    // may still finish and write into it while nobody reads it.
    auto slot = std::make_shared<Result<json::IncomingText>>();
    auto outcome = spinner::run("Contacting server...", [this, slot, command, remote, reading] {
        *slot = getReply(command, remote, reading);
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
