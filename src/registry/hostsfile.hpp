// Loading and saving the registry of remotes: hosts.json beside the
// executable, with its secrets in the credential store.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "registry/records.hpp"
#include "styling/failure.hpp"

// The registry of remotes as this process holds it: loaded by the entry from
// hosts.json (beside the executable, or the path given) and handed to what
// needs it. `hosts` is this process's view; write() applies what changed in
// it since the registry was read onto the file as it is then.
class Registry {
public:
    // An empty registry of the file beside the executable, never read.
    Registry() = default;
    // An empty registry of the file at `path`, never read.
    explicit Registry(std::string path) : path_(std::move(path)) {}
    Registry(Registry&&) noexcept = default;
    Registry& operator=(Registry&&) noexcept;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry();

    // The file under a shared lock, secrets as the file holds them (normally
    // none); the credential store is not asked. An empty `path` is hosts.json
    // beside the executable.
    static Result<Registry> read(std::string path = {});

    // Fills the secrets that the file left empty from the credential store,
    // the first time only; the store's own error when it does not answer. For
    // what needs a secret, before it changes `hosts`.
    Result<void> loadSecrets();
    // Writes the changes of `hosts` since it was read (or last written) onto
    // the registry as it is now, which other processes may have changed:
    // secrets to the store, the rest to the file, then drops this registry's
    // store entries that no longer belong to a secret. `hosts` is left as it
    // is.
    Result<void> write();

    HostsFile hosts;

private:
    // The file's path, resolved on first use (by read, for a registry read).
    Result<std::string> path();
    Result<std::string> storeName();

    std::string path_;       // empty: beside the executable, until resolved
    std::string storeName_;  // found on first use
    // The registry as this process last read or wrote it: what `hosts` holds
    // beyond it are this process's own changes.
    HostsFile loaded_;
    // Whether loadSecrets has filled in the store's secrets since the read.
    bool secretsLoaded_ = false;
};

// The registry as its file alone holds it, never reaching the credential
// store (secrets are as the file has them, usually empty); a missing file is
// an empty registry. For what must not prompt or wait on the store. An empty
// `path` is hosts.json beside the executable.
std::expected<HostsFile, std::string> readHostsFileAlone(const std::string& path = {});
// The store's own error when the credential store does not answer, as a
// later write would; for asking before a form is filled.
Result<void> checkCredentialStore();

// Applies this process's changes, from `before` (as it loaded the registry)
// to `after` (as it holds it now), onto `now` (the registry as it is now).
// A remote is one unit: a name whose address, methods or secrets changed is
// set or removed in both maps together. The known keys of one address are
// one unit too: an address whose entries changed gets exactly the entries of
// `after`, at the end. Everything else in `now` stays as it is.
void mergeChanges(HostsFile& now, const HostsFile& before, const HostsFile& after);

// The file's text read into a registry, secrets as the file holds them. The
// error is the JSON reader's description.
std::expected<HostsFile, std::string> parseHostsFile(std::string_view text);
// The file's text for `hosts`, with every secret written as the empty text.
std::string hostsFileText(const HostsFile& hosts);
