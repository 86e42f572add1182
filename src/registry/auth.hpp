// The SSH authentication methods of a remote, built from its stored list, and
// the handler that answers a server's keyboard-interactive questions.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registry/records.hpp"
#include "sshclient/sshclient.hpp"
#include "styling/failure.hpp"

namespace forms {
class Io;
}

struct AuthMethod;
struct StoredAuth;

// One kind of authentication a remote can store: a row of the table below.
// A new kind is one row and its builder.
struct AuthMethodType {
    std::string_view type;   // the stored Type
    std::string_view wire;   // the method's name on the wire
    std::string_view label;  // the choice `remote add` offers
    // Asked by `remote add` after the form when this kind is chosen; the
    // answer is the entry's Value, and a failure ends the command. Null:
    // nothing is asked and the Value stays empty.
    Result<std::string> (*followUp)();
    // The entry's Value is a secret: the registry files it in the credential
    // store and writes the empty text in its place.
    bool secretValue;
    // Turns a stored entry into a method, before any connection; may prompt.
    Result<AuthMethod> (*build)(const StoredAuth& entry);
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
    std::shared_ptr<const sshclient::Key> key;  // publickey, key-file: the one key offered

    // The method's name on the wire.
    std::string_view name() const { return method ? method->wire : std::string_view(); }
    std::expected<sshclient::AuthResult, sshclient::Error> attempt(sshclient::Session& session) const {
        return method->attempt(session, *this);
    }
};

// The methods of `remote` in the order of its stored entries; unknown types
// are skipped. Key files are read and parsed here, before any connection, so a
// passphrase prompt and every key failure come first.
Result<std::vector<AuthMethod>> getAuthMethods(const HostsFile& hosts, const std::string& remote);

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

// Where the private key of a "key-file" entry lies: a `value` starting with
// "~/" and a relative one are taken from `home`, and that join is cleaned as
// cleanSlashPath does; an absolute path (a Windows drive or share too) is kept
// as it is.
std::string keyFilePath(std::string_view value, std::string_view home);

// The key file `remote add` proposes: the first of ~/.ssh/id_ed25519,
// ~/.ssh/id_ecdsa and ~/.ssh/id_rsa under `home` that exists, written with
// "~/"; empty when there is none.
std::string defaultKeyFile(const std::string& home);

// Why `value` cannot serve as a key file's path (it cannot be read), or the
// empty text when it can.
std::string keyFileProblem(const std::string& value, const std::string& home);
