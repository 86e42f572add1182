/*
 * Builds the SSH login methods for a remote from its stored entries and answers the questions a
 * server asks during keyboard-interactive login. getAuthMethods walks the entries in hostsFile in
 * their stored order; a public key entry makes it read and parse the private key right away, which
 * may prompt for a passphrase. challengeHandler is separate: it shows a server's questions as a
 * form and returns the answers in the same order.
 */
#include "auth.hpp"

#include "platform/forms.hpp"
#include "platform/os.hpp"
#include "platform/secret.hpp"
#include "styling.hpp"
#include "types.hpp"

// These are the method names of the SSH protocol, so their spelling must not change.
std::string_view AuthMethod::name() const {
    switch (kind) {
        case Kind::Password: return "password";
        case Kind::PublicKey: return "publickey";
        case Kind::KeyboardInteractive: return "keyboard-interactive";
    }
    return "";
}

// Works on the text alone, without looking at the file system or its links. For "a/./b//../c" the
// empty and "." parts are skipped and ".." removes "b", which leaves "a/c".
std::string cleanSlashPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // The step past each slash lets `pos` reach size() after a trailing slash; that last round
    // yields an empty part and ends the loop.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." already kept cannot be cancelled by another one: "a/../../b" drops "a", keeps
            // the second ".." and becomes "../b".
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
    // Parts that cancel out entirely, as in "a/..", leave the current directory.
    return out.empty() ? "." : out;
}

namespace {

// Returns a parsed key, never null. The code after each failure check uses the value just checked,
// so it relies on fatalLog and styledErrorExit not returning.
std::shared_ptr<const sshclient::Key> loadPrivateKey(bool requiresPassphrase) {
    auto home = os::homeDir();
    if (!home) fatalLog("unable to read get home dir");
    const std::string path = cleanSlashPath(*home + "/.ssh/id_rsa");

    auto text = os::readFile(path);
    if (!text)
        styledErrorExit("Failed reading your ssh private key. If you know you have generated one, make sure it's "
                        "accessible at " + path + ".");

    if (requiresPassphrase) {
        std::string passphrase;
        if (!forms::run(forms::input("Please enter your SSH passphrase: ", &passphrase, true))) {
            secret::wipe(*text);
            fatalLog("Failed asking for passphrase");
        }
        auto key = sshclient::Key::parsePrivate(*text, &passphrase);
        // The passphrase and key text are wiped before the result is checked, because the error
        // exit below would leave no later chance to do it.
        secret::wipe(passphrase);
        secret::wipe(*text);
        if (!key) styledErrorExit("Failed parsing private key using passphrase, is it the correct passphrase?");
        return std::make_shared<const sshclient::Key>(std::move(*key));
    }
    auto key = sshclient::Key::parsePrivate(*text, nullptr);
    secret::wipe(*text);
    if (!key) fatalLog("Failed parsing private key.");
    return std::make_shared<const sshclient::Key>(std::move(*key));
}

}  // namespace

std::vector<AuthMethod> getAuthMethods(const std::string& remote) {
    std::vector<AuthMethod> methods;
    // No stored logins, an unknown remote and a remote with an empty entry all give an empty list
    // rather than an error.
    if (!hostsFile.StoredAuth) return methods;
    auto found = hostsFile.StoredAuth->find(remote);
    if (found == hostsFile.StoredAuth->end() || !found->second) return methods;
    for (const StoredAuth& entry : *found->second) {
        // Types are matched exactly: "Password" is not "password".
        if (entry.Type == "password") {
            methods.push_back({AuthMethod::Kind::Password, entry.Value, nullptr});
        } else if (entry.Type == "publickey") {
            // The key is loaded for each such entry while the list is being built, so a prompt or
            // a failed read happens here, before any method is returned.
            methods.push_back({AuthMethod::Kind::PublicKey, {}, loadPrivateKey(entry.RequiresPassphrase)});
        } else if (entry.Type == "keyboard-interactive") {
            methods.push_back({AuthMethod::Kind::KeyboardInteractive, {}, nullptr});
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
    // Sized once up front: each input below holds a pointer to its own element, so the vector must
    // not grow before the form has run.
    std::vector<std::string> answers(questions.size());
    // A server may send a round without questions; it gets an empty answer list and no form is
    // shown.
    if (questions.empty()) return answers;

    forms::Page inputs;
    for (size_t i = 0; i < questions.size(); ++i) {
        // A question without a matching echo flag is treated as secret, and its input is hidden.
        const bool echo = i < echos.size() && echos[i];
        inputs.push_back(forms::input(questions[i], &answers[i], !echo));
    }
    auto note = forms::note(name.empty() ? "Authenticating via keyboard interactive" : name,
                            instruction.empty() ? "You'll be asked one or more questions to authenticate yourself."
                                                : instruction,
                            "Next");
    // The note comes first on a page of its own, then all questions together on the second.
    const std::vector<forms::Page> pages{forms::Page{note}, inputs};
    // Without an `io` the form runs on its default one. If it does not complete, its error is
    // returned and the answers typed so far are dropped.
    if (auto done = io != nullptr ? forms::run(pages, *io) : forms::run(pages); !done)
        return std::unexpected(done.error());
    return answers;
}
