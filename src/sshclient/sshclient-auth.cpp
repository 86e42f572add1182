// Authentication of a connected session: none, password, public key, the
// agent and keyboard-interactive.
#include "sshclient/sshclient.hpp"
#include "sshclient/sshclient-platform.hpp"

#include <libssh/libssh.h>

namespace sshclient {

namespace {

std::expected<AuthResult, Error> authOutcome(int rc, const Session& s) {
    switch (rc) {
        case SSH_AUTH_SUCCESS: return AuthResult::Success;
        case SSH_AUTH_PARTIAL: return AuthResult::Partial;
        case SSH_AUTH_DENIED: return AuthResult::Denied;
        default: return std::unexpected(s.lastError());
    }
}

}  // namespace

std::expected<AuthResult, Error> Session::authNone() {
    return authOutcome(driveAuth([this] { return ssh_userauth_none(session_, nullptr); }), *this);
}

std::vector<std::string> Session::offeredMethods() {
    // A bit mask from the server's latest reply, so it can change after a partial success and is
    // worth asking for again each round. Methods without a name below are left out.
    int methods = ssh_userauth_list(session_, nullptr);
    std::vector<std::string> out;
    if (methods & SSH_AUTH_METHOD_PUBLICKEY) out.emplace_back("publickey");
    if (methods & SSH_AUTH_METHOD_PASSWORD) out.emplace_back("password");
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) out.emplace_back("keyboard-interactive");
    return out;
}

std::expected<AuthResult, Error> Session::authPassword(const std::string& password) {
    return authOutcome(
        driveAuth([&] { return ssh_userauth_password(session_, nullptr, password.c_str()); }), *this);
}

std::expected<AuthResult, Error> Session::authPublicKey(const Key& key) {
    return authOutcome(driveAuth([&] { return ssh_userauth_publickey(session_, nullptr, key.get()); }),
                       *this);
}

std::expected<AuthResult, Error> Session::authAgent(const std::optional<std::string>& socket) {
    if (socket && socket->empty()) return AuthResult::Denied;
    if (!agentRelay_) {
        agentRelay_ = platform::relayAgent(socket.value_or(""));
        if (agentRelay_) {
            // libssh owns that end from here and closes it with the session.
            if (ssh_set_agent_socket(session_, agentRelay_->socket()) != SSH_OK) {
                platform::closeSocket(agentRelay_->socket());
                agentRelay_.reset();
                return std::unexpected(lastError());
            }
        } else if (socket && ssh_options_set(session_, SSH_OPTIONS_IDENTITY_AGENT, socket->c_str()) != SSH_OK) {
            return std::unexpected(lastError());
        }
    }
    return authOutcome(driveAuth([this] { return ssh_userauth_agent(session_, nullptr); }), *this);
}

std::expected<AuthResult, Error> Session::authKeyboardInteractive(const ChallengeHandler& handler,
                                                                  std::string* abandoned) {
    // libssh keeps the questions of an abandoned exchange and would answer
    // them on the next start, so the method cannot run again on this
    // connection.
    if (kbdintPending_) {
        if (abandoned != nullptr) *abandoned = "keyboard-interactive was abandoned earlier on this connection";
        return AuthResult::Denied;
    }
    auto step = [this] { return ssh_userauth_kbdint(session_, nullptr, nullptr); };
    int rc = driveAuth(step);
    while (rc == SSH_AUTH_INFO) {
        Challenge challenge;
        const char* name = ssh_userauth_kbdint_getname(session_);
        const char* instruction = ssh_userauth_kbdint_getinstruction(session_);
        challenge.name = name != nullptr ? name : "";
        challenge.instruction = instruction != nullptr ? instruction : "";
        int n = ssh_userauth_kbdint_getnprompts(session_);
        for (int i = 0; i < n; ++i) {
            char echo = 0;
            const char* prompt = ssh_userauth_kbdint_getprompt(session_, static_cast<unsigned>(i), &echo);
            challenge.questions.emplace_back(prompt != nullptr ? prompt : "");
            challenge.echos.push_back(echo != 0);
        }
        auto answers = handler(challenge);
        if (!answers) {
            // Nothing goes back: the next method's request ends this one.
            kbdintPending_ = true;
            if (abandoned != nullptr) *abandoned = answers.error();
            return AuthResult::Denied;
        }
        for (int i = 0; i < n; ++i) {
            const std::string& answer = static_cast<size_t>(i) < answers->size() ? (*answers)[i] : std::string();
            if (ssh_userauth_kbdint_setanswer(session_, static_cast<unsigned>(i), answer.c_str()) < 0)
                return std::unexpected(lastError());
        }
        rc = driveAuth(step);
    }
    return authOutcome(rc, *this);
}

}  // namespace sshclient
