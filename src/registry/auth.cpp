/*
 * Turns a remote's stored authentication entries into methods that a session can try, asking the
 * user for what they need. One constant table drives it: getAuthMethods matches an entry's type to
 * a row and calls that row's builder, and the resulting method points back at the row, whose
 * attempt function later runs the exchange. Private keys are located, read and parsed while the
 * methods are built, whereas the agent and the server's own questions wait for the session.
 */
#include "registry/auth.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "term/forms.hpp"
#include "sys/os.hpp"
#include "sys/secret.hpp"
#include "styling/failure.hpp"
#include "registry/records.hpp"

// Keeps a stack of elements that ".." pops. "/a/./b//../c" gives "/a/c", and "../x/.." gives "..".
std::string cleanSlashPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // After a trailing slash pos equals path.size() for one more round; the empty part is skipped,
    // and pos then moves past the end and stops the loop.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." already kept must not be popped by the next one, or "../.." would cancel
            // itself out instead of climbing two levels.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);  // a relative path may climb above its start
            }
            continue;  // "/.." is "/"
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out.append(parts[i]);
    }
    // A relative path can cancel out completely, as "a/.." does, and then means the current
    // directory.
    return out.empty() ? "." : out;
}

namespace {

bool isAbsoluteKeyPath(std::string_view path) {
    if (path.starts_with('/') || path.starts_with("\\\\")) return true;
    // A Windows drive: "C:\keys\id" or "C:/keys/id".
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

Result<std::string> home() {
    auto home = os::homeDir();
    if (!home) return failed("unable to read get home dir");
    return *home;
}

// Never parses the key without a passphrase, Ask prompts whatever the key looks like, and
// AsTheKeySays prompts only when the key's text is found to be encrypted.
enum class Passphrase { Never, Ask, AsTheKeySays };

// A private key is a few kilobytes; anything far larger, or a pipe or device
// named instead of a key, is refused before it is read.
constexpr size_t kMaxKeyFileBytes = size_t{1} << 20;

// Once the file has been read, its text is wiped on each way out, including a cancelled prompt and
// a failed parse. A new return added after the read has to wipe it too.
Result<std::shared_ptr<const sshclient::Key>> loadPrivateKey(const std::string& path, Passphrase passphraseMode) {
    auto text = os::readRegularFile(path, kMaxKeyFileBytes);
    if (!text)
        return failedStyled("Failed reading your ssh private key. If you know you have generated one, make sure it's "
                        "accessible at " + path + ".");

    const bool ask = passphraseMode == Passphrase::AsTheKeySays ? sshclient::isEncryptedPrivateKey(*text)
                                                                : passphraseMode == Passphrase::Ask;
    if (ask) {
        std::string passphrase;
        if (!forms::run(forms::input("Please enter your SSH passphrase: ", &passphrase, true))) {
            secret::wipe(*text);
            return failed("Failed asking for passphrase");
        }
        auto key = sshclient::Key::parsePrivate(*text, &passphrase);
        // Both are wiped before the result is looked at, so the error return needs no cleanup of
        // its own.
        secret::wipe(passphrase);
        secret::wipe(*text);
        if (!key) return failedStyled("Failed parsing private key using passphrase, is it the correct passphrase?");
        return std::make_shared<const sshclient::Key>(std::move(*key));
    }
    auto key = sshclient::Key::parsePrivate(*text, nullptr);
    secret::wipe(*text);
    if (!key) return failed("Failed parsing private key.");
    return std::make_shared<const sshclient::Key>(std::move(*key));
}

using Attempt = std::expected<sshclient::AuthResult, sshclient::Error>;

// Declared ahead because the table names the builders while the builders find their own row in the
// table through row().
Result<AuthMethod> passwordMethod(const StoredAuth& entry);
Result<AuthMethod> publicKeyMethod(const StoredAuth& entry);
Result<AuthMethod> keyboardInteractiveMethod(const StoredAuth& entry);
Result<AuthMethod> agentMethod(const StoredAuth& entry);
Result<AuthMethod> keyFileMethod(const StoredAuth& entry);

Attempt tryPassword(sshclient::Session& session, const AuthMethod& m) { return session.authPassword(m.password); }
// Needs m.key to be set, which the two builders whose rows use this function, publicKeyMethod and
// keyFileMethod, ensure by failing when no key could be loaded.
Attempt tryPublicKey(sshclient::Session& session, const AuthMethod& m) { return session.authPublicKey(*m.key); }
Attempt tryKeyboardInteractive(sshclient::Session& session, const AuthMethod&) {
    std::string abandoned;  // the form's error: the method just counts as failed
    return session.authKeyboardInteractive(
        [](const sshclient::Challenge& c) { return challengeHandler(c.name, c.instruction, c.questions, c.echos); },
        &abandoned);
}
Attempt tryAgent(sshclient::Session& session, const AuthMethod&) { return session.authAgent(); }

// On failure, whatever was already typed is wiped; on success the caller owns the password in
// clear.
Result<std::string> askMethodPassword() {
    std::string password;
    if (!forms::run(forms::input("What password do you want to authenticate with?", &password, true))) {
        secret::wipe(password);
        return failed("Failed asking for password");
    }
    return password;
}

// In clear: a path is no secret, and seeing it avoids typos.
Result<std::string> askKeyFile() {
    // The "::" is required: the variable being declared hides the function of the same name in its
    // own initializer.
    const auto home = ::home();
    if (!home) return std::unexpected(home.error());
    const std::string fallback = defaultKeyFile(*home);
    std::string title = "Which private key file do you want to use?";
    if (!fallback.empty()) title += " (enter for " + fallback + ")";
    std::string typed;
    // Empty input is judged as the proposed default, since that is what pressing enter selects.
    // Without a default the empty text reaches keyFileProblem, which asks for a path.
    auto validate = [&](const std::string& value) { return keyFileProblem(value.empty() ? fallback : value, *home); };
    if (!forms::run(forms::input(title, &typed, false, validate))) return failed("Failed asking for private key file");
    // Returned as typed, "~/" included; keyFileMethod resolves it against the home directory each
    // time the method is built.
    return typed.empty() ? fallback : typed;
}

// Three rows share the wire name "publickey", so only the type identifies a row. Types must stay
// distinct: row() stops at the first match, while getAuthMethods would build a method for each
// one.
constexpr AuthMethodType kMethodTypes[] = {
    {"password", "password", "Password", askMethodPassword, true, passwordMethod, tryPassword},
    {"publickey", "publickey", "Public/private key", nullptr, false, publicKeyMethod, tryPublicKey},
    {"keyboard-interactive", "keyboard-interactive", "Interactive keyboard challenge", nullptr, false,
     keyboardInteractiveMethod, tryKeyboardInteractive},
    {"agent", "publickey", "SSH agent", nullptr, false, agentMethod, tryAgent},
    // A path is no secret: it stays in the hosts file.
    {"key-file", "publickey", "Another private key file", askKeyFile, false, keyFileMethod, tryPublicKey},
};

const AuthMethodType& row(std::string_view type) {
    for (const AuthMethodType& t : kMethodTypes)
        if (t.type == type) return t;
    return kMethodTypes[0];  // not reached: each builder names its own row
}

// The stored password is used unchanged, with no prompt at connection time.
Result<AuthMethod> passwordMethod(const StoredAuth& entry) {
    return AuthMethod{&row("password"), entry.Value, nullptr};
}

// The entry's Value plays no part here: this kind reads id_rsa under the home directory, and the
// stored flag alone decides whether to prompt.
Result<AuthMethod> publicKeyMethod(const StoredAuth& entry) {
    const auto home = ::home();
    if (!home) return std::unexpected(home.error());
    const std::string path = cleanSlashPath(*home + "/.ssh/id_rsa");
    const Passphrase passphrase = entry.RequiresPassphrase ? Passphrase::Ask : Passphrase::Never;
    auto key = loadPrivateKey(path, passphrase);
    if (!key) return std::unexpected(std::move(key.error()));
    return AuthMethod{&row("publickey"), {}, std::move(*key)};
}

// The server's questions are asked when it sends them, during the handshake.
Result<AuthMethod> keyboardInteractiveMethod(const StoredAuth&) {
    return AuthMethod{&row("keyboard-interactive"), {}, nullptr};
}

// The agent is asked for its keys only once the server takes public keys.
Result<AuthMethod> agentMethod(const StoredAuth&) { return AuthMethod{&row("agent"), {}, nullptr}; }

// The key itself says whether it needs a passphrase; the stored flag is not
// consulted.
Result<AuthMethod> keyFileMethod(const StoredAuth& entry) {
    std::string path = entry.Value;
    // The home is looked up only when the path needs it.
    if (!isAbsoluteKeyPath(entry.Value)) {
        const auto home = ::home();
        if (!home) return std::unexpected(home.error());
        path = keyFilePath(entry.Value, *home);
    }
    auto key = loadPrivateKey(path, Passphrase::AsTheKeySays);
    if (!key) return std::unexpected(std::move(key.error()));
    return AuthMethod{&row("key-file"), {}, std::move(*key)};
}

}  // namespace

// With home "/home/u", "~/keys/../id" becomes "/home/u/id". Only "~/" is special: "~bob/id" is an
// ordinary relative path and becomes "/home/u/~bob/id".
std::string keyFilePath(std::string_view value, std::string_view home) {
    if (isAbsoluteKeyPath(value)) return std::string(value);
    if (value.starts_with("~/")) value.remove_prefix(2);
    return cleanSlashPath(std::string(home) + "/" + std::string(value));
}

std::string defaultKeyFile(const std::string& home) {
    // The order is the preference: with both id_ed25519 and id_rsa present, the first is proposed.
    for (std::string_view name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        std::error_code ec;
        // With the error code argument, a path that cannot be examined counts as absent instead of
        // throwing.
        if (std::filesystem::exists(keyFilePath(std::string(".ssh/") + std::string(name), home), ec))
            return "~/.ssh/" + std::string(name);
    }
    return {};
}

// Resolves and reads the file as keyFileMethod will, with the same size limit, so a path accepted
// here is the one used later. The contents are not parsed: a readable file that is no key passes
// and is only found out by loadPrivateKey. What was read may be a private key, hence the wipe.
std::string keyFileProblem(const std::string& value, const std::string& home) {
    if (value.empty()) return "Type the path of your private key file.";
    auto text = os::readRegularFile(keyFilePath(value, home), kMaxKeyFileBytes);
    if (!text) return "Cannot read that file: " + text.error();
    secret::wipe(*text);
    return {};
}

std::span<const AuthMethodType> authMethodTypes() { return kMethodTypes; }

// An unknown type counts as holding no secret, so writeStoredAuth keeps its Value in the file
// unchanged.
bool storesSecret(std::string_view type) {
    for (const AuthMethodType& t : kMethodTypes)
        if (t.type == type) return t.secretValue;
    return false;
}

Result<std::vector<AuthMethod>> getAuthMethods(const HostsFile& hosts, const std::string& remote) {
    std::vector<AuthMethod> methods;
    // A registry without stored methods, a remote without an entry and an entry with a null list
    // all give an empty list, not an error.
    if (!hosts.StoredAuth) return methods;
    auto found = hosts.StoredAuth->find(remote);
    if (found == hosts.StoredAuth->end() || !found->second) return methods;
    for (const StoredAuth& entry : *found->second) {
        // Types are matched exactly: "Password" is not "password". Unknown
        // ones are skipped.
        for (const AuthMethodType& type : kMethodTypes) {
            if (entry.Type != type.type) continue;
            auto method = type.build(entry);
            // The first builder that fails ends the call and discards the methods already built:
            // with a password entry followed by an unreadable key file, the caller gets only the
            // key's error.
            if (!method) return std::unexpected(std::move(method.error()));
            methods.push_back(std::move(*method));
        }
    }
    return methods;
}

std::expected<std::vector<std::string>, std::string> challengeHandler(const std::string& name,
                                                                      const std::string& instruction,
                                                                      const std::vector<std::string>& questions,
                                                                      const std::vector<bool>& echos) {
    return challengeHandler(name, instruction, questions, echos, nullptr);
}

std::expected<std::vector<std::string>, std::string> challengeHandler(const std::string& name,
                                                                      const std::string& instruction,
                                                                      const std::vector<std::string>& questions,
                                                                      const std::vector<bool>& echos, forms::Io* io) {
    // Sized once and never grown afterwards, because each input below holds a pointer to its
    // element, which a reallocation would leave dangling.
    std::vector<std::string> answers(questions.size());
    if (questions.empty()) return answers;

    forms::Page inputs;
    for (size_t i = 0; i < questions.size(); ++i) {
        // A question without a matching flag is masked: two questions with the single flag true
        // show the first answer and hide the second.
        const bool echo = i < echos.size() && echos[i];
        inputs.push_back(forms::input(questions[i], &answers[i], !echo));
    }
    auto note = forms::note(name.empty() ? "Authenticating via keyboard interactive" : name,
                            instruction.empty() ? "You'll be asked one or more questions to authenticate yourself."
                                                : instruction,
                            "Next");
    const std::vector<forms::Page> pages{forms::Page{note}, inputs};
    // A null io selects the form run without a given surface. Answers are returned only if the
    // whole form succeeds, so a cancelled one never yields a partial list.
    if (auto done = io != nullptr ? forms::run(pages, *io) : forms::run(pages); !done)
        return std::unexpected(done.error());
    return answers;
}
