// The registry's file and secrets. The file never holds a secret once it has
// been written: passwords live in the credential store, filed by registry,
// remote name and place ("sudo", or "auth:<index>" for a password method).
//
// Several processes may share the registry. Each one writes only its own
// changes: under an exclusive lock on the file it reads what is there now
// and applies what it added, replaced, removed or accepted since it loaded.
#include "registry/hostsfile.hpp"

#include <optional>
#include <set>

#include "registry/auth.hpp"
#include "sys/keyring.hpp"
#include "sys/os.hpp"
#include "sys/secret.hpp"
#include "styling/failure.hpp"

namespace {

// `path`, or hosts.json beside the executable when it is empty; the system's
// error when the executable's directory is unknown.
std::expected<std::string, std::string> pathOrDefault(const std::string& path) {
    if (!path.empty()) return path;
    auto dir = os::executableDir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    return os::joinPath(*dir, "hosts.json");
}

// The registry's name in the credential store: the absolute path of its file
// with every symbolic link resolved, so that each copy of the program (a
// second install, a portable one) has secrets of its own, and two links to
// one file share them.
std::string storeNameOf(const std::string& path) {
    if (auto resolved = os::resolvedPath(path)) return *resolved;
    // No file yet: its directory names it as well.
    auto parent = os::resolvedPath(os::dirName(path));
    return parent ? os::joinPath(*parent, path.substr(path.rfind('/') + 1)) : path;
}

// ---- Secrets ---------------------------------------------------------------

// Which entries hold a secret is the authentication kind's to say.
bool isPasswordMethod(const StoredAuth& a) { return storesSecret(a.Type); }

// Calls f(remote, place, secret) for every secret slot of the registry,
// empty ones included.
template <typename F>
void forEachSecret(HostsFile& hosts, F f) {
    if (hosts.StoredHosts)
        for (auto& [name, host] : *hosts.StoredHosts) f(name, std::string(keyring::kSudoPlace), host.Password);
    if (hosts.StoredAuth)
        for (auto& [name, list] : *hosts.StoredAuth) {
            if (!list) continue;
            for (size_t i = 0; i < list->size(); ++i)
                if (isPasswordMethod((*list)[i])) f(name, keyring::authPlace(i), (*list)[i].Value);
        }
}

bool anySecretEmpty(HostsFile& hosts) {
    bool anyEmpty = false;
    forEachSecret(hosts, [&](const std::string&, const std::string&, std::string& s) { anyEmpty |= s.empty(); });
    return anyEmpty;
}

::Result<keyring::Stored> loadStore(const std::string& name) {
    auto stored = keyring::loadAll(name);
    if (!stored) return failed(stored.error());
    return std::move(*stored);
}

// Fills the secrets that the file leaves empty: this registry's own entry
// first, else one written before entries named their registry.
void fillSecrets(HostsFile& hosts, const keyring::Stored& stored) {
    forEachSecret(hosts, [&](const std::string& name, const std::string& place, std::string& s) {
        if (!s.empty()) return;
        if (auto it = stored.own.find({name, place}); it != stored.own.end()) {
            s = it->second;
        } else if (auto old = stored.legacy.find({name, place}); old != stored.legacy.end()) {
            s = old->second;
        }
    });
}

void wipeSecrets(HostsFile& hosts) {
    forEachSecret(hosts, [](const std::string&, const std::string&, std::string& s) { secret::wipe(s); });
}

// The registry as the locked file holds it, secrets as the file holds them.
Result<HostsFile> readLockedRegistry(const os::FileLock& lock) {
    auto text = os::readLocked(lock);
    if (!text) return failed(text.error());
    auto parsed = parseHostsFile(*text);
    // The file may hold secrets that have not moved to the store yet.
    secret::wipe(*text);
    if (!parsed) return failed(parsed.error());
    return std::move(*parsed);
}

// Shared, so that a writer that can only rewrite the file in place is never
// read half-way, and that the store is never read in the middle of a
// writer's changes to it.
Result<os::FileLock> sharedLock(const std::string& path) {
    auto lock = os::lockFile(path, false, false);
    if (!lock) return failed(lock.error());
    return std::move(*lock);
}

}  // namespace

Registry& Registry::operator=(Registry&& other) noexcept {
    if (this == &other) return *this;
    wipeSecrets(hosts);
    wipeSecrets(loaded_);
    hosts = std::move(other.hosts);
    loaded_ = std::move(other.loaded_);
    path_ = std::move(other.path_);
    storeName_ = std::move(other.storeName_);
    secretsLoaded_ = other.secretsLoaded_;
    return *this;
}

Registry::~Registry() {
    wipeSecrets(hosts);
    wipeSecrets(loaded_);
}

Result<std::string> Registry::path() {
    if (path_.empty()) {
        auto file = pathOrDefault(path_);
        if (!file) return failed({"Cant get current executable: ", file.error()});
        path_ = std::move(*file);
    }
    return path_;
}

Result<std::string> Registry::storeName() {
    if (storeName_.empty()) {
        auto path = this->path();
        if (!path) return std::unexpected(std::move(path.error()));
        storeName_ = storeNameOf(*path);
    }
    return storeName_;
}

Result<Registry> Registry::read(std::string path) {
    Registry registry;
    registry.path_ = std::move(path);
    auto file = registry.path();
    if (!file) return std::unexpected(std::move(file.error()));
    auto lock = sharedLock(*file);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto read = readLockedRegistry(*lock);
    if (!read) return std::unexpected(std::move(read.error()));
    registry.loaded_ = *read;
    registry.hosts = std::move(*read);
    return registry;
}

Result<void> Registry::loadSecrets() {
    if (secretsLoaded_) return {};
    auto file = path();
    if (!file) return std::unexpected(std::move(file.error()));
    auto lock = sharedLock(*file);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // The file again, under the lock the store is read under, so that the
    // records and their secrets are of one moment even when another process
    // changed the registry since the start: a remote's secrets never go with
    // the address or methods it had before. Only while this process has
    // changed nothing, which is always so for what needs a secret.
    auto now = readLockedRegistry(*lock);
    if (!now) return std::unexpected(std::move(now.error()));
    if (hosts == loaded_ && !(*now == loaded_)) {
        wipeSecrets(hosts);
        hosts = *now;
        wipeSecrets(loaded_);
        loaded_ = std::move(*now);
    } else {
        wipeSecrets(*now);
    }
    // Only secrets that the file leaves empty come from the store, so a
    // registry whose secrets are all in the file (or that has none) never
    // needs the store.
    if (anySecretEmpty(loaded_)) {
        auto name = storeName();
        if (!name) return std::unexpected(std::move(name.error()));
        const auto stored = loadStore(*name);
        if (!stored) return std::unexpected(std::move(stored.error()));
        // Both, so that the secrets alone never count as this process's
        // change.
        fillSecrets(loaded_, *stored);
        fillSecrets(hosts, *stored);
    }
    secretsLoaded_ = true;
    return {};
}

std::expected<HostsFile, std::string> readHostsFileAlone(const std::string& path) {
    auto file = pathOrDefault(path);
    if (!file) return std::unexpected(std::string("the executable's directory is unknown"));
    auto lock = os::lockFile(*file, false, true);
    if (!lock) return std::unexpected(lock.error());
    if (!lock->exists()) return HostsFile{};
    auto text = os::readLocked(*lock);
    if (!text) return std::unexpected(text.error());
    auto parsed = parseHostsFile(*text);
    secret::wipe(*text);
    return parsed;
}

Result<void> Registry::write() {
    auto path = this->path();
    if (!path) return std::unexpected(std::move(path.error()));
    auto storeName = this->storeName();
    if (!storeName) return std::unexpected(std::move(storeName.error()));
    const std::string& name = *storeName;

    // Held until the end, so that no other process reads or writes between
    // the reading here and the last change to the store. It is never held
    // while the user is asked anything: the callers ask before they write.
    auto lock = os::lockFile(*path, true, true);
    if (!lock) return failed(lock.error());
    HostsFile merged;
    if (lock->exists()) {
        auto read = readLockedRegistry(*lock);
        if (!read) return std::unexpected(std::move(read.error()));
        merged = std::move(*read);
    }
    // Whatever ends the write early, the secrets of the merge go with it.
    struct Wipe {
        HostsFile& hosts;
        ~Wipe() { wipeSecrets(hosts); }
    } wipeMerged{merged};
    auto stored = loadStore(name);
    if (!stored) return std::unexpected(std::move(stored.error()));
    fillSecrets(merged, *stored);
    mergeChanges(merged, loaded_, hosts);

    // An empty secret is the same as none, so it needs no entry of its own,
    // unless a legacy entry would otherwise come back in its place at the
    // next start.
    std::set<keyring::Key> held;
    std::optional<Failure> storeFailed;
    forEachSecret(merged, [&](const std::string& remote, const std::string& place, std::string& secret) {
        if (storeFailed || (secret.empty() && !stored->legacy.contains({remote, place}))) return;
        if (auto r = keyring::store(name, remote, place, secret); !r) storeFailed = failed(r.error()).error();
        held.insert({remote, place});
    });
    if (storeFailed) return std::unexpected(std::move(*storeFailed));

    if (auto r = os::replaceLocked(*lock, hostsFileText(merged)); !r) return failed(r.error());

    // Only this registry's entries: those of other registries and the legacy
    // ones are not this registry's to drop.
    for (const auto& [key, secret] : stored->own)
        if (!held.contains(key))
            if (auto r = keyring::remove(name, key.first, key.second); !r) return failed(r.error());

    // The next write of this process starts from here. `hosts` itself keeps
    // this process's view: callers may hold references into it.
    wipeSecrets(loaded_);
    loaded_ = hosts;
    return {};
}

Result<void> checkCredentialStore() {
    if (auto r = keyring::check(); !r) return failed(r.error());
    return {};
}
