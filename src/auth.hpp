// The SSH authentication methods of a remote, built from its stored list, and
// the handler that answers a server's keyboard-interactive questions.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sshclient.hpp"

namespace forms {
class Io;
}

struct AuthMethod;
struct StoredAuth;

// One kind of authentication a remote can store: a row of the table below.
// A new kind is one row and its builder.
struct AuthMethodType {
    std::string_view type;   // the stored Type and the method's name on the wire
    std::string_view label;  // the choice `remote add` offers
    // A prompt `remote add` shows after the form when this kind is chosen; its
    // answer is the entry's Value, and `followUpFailed` ends the command when
    // it fails. Empty: nothing is asked and the Value stays empty.
    std::string_view followUp;
    std::string_view followUpFailed;
    // The entry's Value is a secret: the registry files it in the credential
    // store and writes the empty text in its place.
    bool secretValue;
    // Turns a stored entry into a method, before any connection; may prompt,
    // and ends the process on failure.
    AuthMethod (*build)(const StoredAuth& entry);
    // Runs the method's exchange on a connected session.
    std::expected<sshclient::AuthResult, sshclient::Error> (*attempt)(sshclient::Session& session,
                                                                     const AuthMethod& method);
};

// Every kind, in the order `remote add` offers them.
std::span<const AuthMethodType> authMethodTypes();

// True when an entry of the stored `type` holds a secret in its Value.
bool storesSecret(std::string_view type);

struct AuthMethod {
    const AuthMethodType* method = nullptr;
    std::string password;                        // password: sent as stored
    std::shared_ptr<const sshclient::Key> key;  // publickey: the one key offered

    // The method's name on the wire.
    std::string_view name() const { return method ? method->type : std::string_view(); }
    std::expected<sshclient::AuthResult, sshclient::Error> attempt(sshclient::Session& session) const {
        return method->attempt(session, *this);
    }
};

// The methods of `remote` in the order of its stored entries; unknown types
// are skipped. Key files are read and parsed here, before any connection, so a
// passphrase prompt and every key failure come first. Failures end the process.
std::vector<AuthMethod> getAuthMethods(const std::string& remote);

// Answers one keyboard-interactive request through a two-page form: a note,
// then one input per question (masked unless its echo flag is set). A request
// without questions is answered at once with nothing shown. The form's error
// (such as "user aborted") is returned as is.
std::expected<std::vector<std::string>, std::string> challengeHandler(const std::string& name,
                                                                      const std::string& instruction,
                                                                      const std::vector<std::string>& questions,
                                                                      const std::vector<bool>& echos);
// The same on a given form surface instead of the terminal.
std::expected<std::vector<std::string>, std::string> challengeHandler(const std::string& name,
                                                                      const std::string& instruction,
                                                                      const std::vector<std::string>& questions,
                                                                      const std::vector<bool>& echos, forms::Io* io);

// Cleans a "/"-separated path lexically: repeated slashes become one, "."
// elements go, ".." removes the element before it (and stays at the start of a
// relative path), no trailing slash. A backslash is an ordinary character.
std::string cleanSlashPath(std::string_view path);
