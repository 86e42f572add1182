// The SSH authentication methods of a remote, built from its stored list, and
// the handler that answers a server's keyboard-interactive questions.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sshclient.hpp"

namespace forms {
class Io;
}

struct AuthMethod {
    enum class Kind { Password, PublicKey, KeyboardInteractive };
    Kind kind = Kind::Password;
    std::string password;                        // Password: sent as stored
    std::shared_ptr<const sshclient::Key> key;  // PublicKey: the one key offered

    // The method's name on the wire.
    std::string_view name() const;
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
