// The registry's file and secrets. The file never holds a secret once it has
// been written: passwords live in the credential store, filed by registry,
// remote name and place ("sudo", or "auth:<index>" for a password method).
//
// Several processes may share the registry. Each one writes only its own
// changes: under an exclusive lock on the file it reads what is there now
// and applies what it added, replaced, removed or accepted since it loaded.
#include "registry/hostsfile.hpp"

#include <map>
#include <memory>
#include <set>

#include "registry/auth.hpp"
#include "json/jsonrecord.hpp"
#include "json/json.hpp"
#include "sys/keyring.hpp"
#include "sys/os.hpp"
#include "sys/secret.hpp"
#include "styling/failure.hpp"

namespace {

std::string defaultPath() {
    auto dir = os::executableDir();
    if (!dir) return {};
    return os::joinPath(*dir, "hosts.json");
}

Result<std::string> pathOrDefault(const std::string& path) {
    if (!path.empty()) return path;
    auto dir = os::executableDir();
    if (!dir) return failed({"Cant get current executable: ", dir.error()});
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

// ---- Reading ---------------------------------------------------------------

using ReadResult = jsonrec::Result;

std::string mismatchText(const json::Value& v, std::string_view path, std::string_view type) {
    return "json: cannot unmarshal " + std::string(jsonrec::kindName(v)) + " into field " + std::string(path) +
           " of type " + std::string(type);
}

std::unexpected<std::string> mismatch(const json::Value& v, const std::string& path, std::string_view type) {
    return std::unexpected(mismatchText(v, path, type));
}

std::string memberPath(std::string_view parent, std::string_view field) {
    return parent.empty() ? std::string(field) : std::string(parent) + "." + std::string(field);
}

// A wrong field is named by its path in the file from `parent`, the record
// that holds it; the types as the registry's own format names them.
struct Describe {
    std::string_view parent;
    std::string operator()(const json::Value& v, std::string_view field, jsonrec::Want want) const {
        const std::string path = memberPath(parent, field);
        switch (want) {
            case jsonrec::Want::Text: return mismatchText(v, path, "text");
            case jsonrec::Want::Bool: return mismatchText(v, path, "boolean");
            case jsonrec::Want::List: return mismatchText(v, path, "list");
        }
        return mismatchText(v, path, "value");
    }
};

std::string entryPath(const std::string& parent, std::string_view name) {
    std::string out = parent + "[";
    json::appendString(out, name);
    return out + "]";
}

std::string indexPath(const std::string& parent, size_t i) { return parent + "[" + std::to_string(i) + "]"; }

ReadResult readText(const json::Object& o, std::string_view field, const std::string& parent, std::string& out) {
    return jsonrec::readText(o, field, out, Describe{parent});
}

ReadResult readBool(const json::Object& o, std::string_view field, const std::string& parent, bool& out) {
    return jsonrec::readBool(o, field, out, Describe{parent});
}

ReadResult readKnownHost(const json::Value& v, const std::string& path, KnownHost& out) {
    if (v.isNull()) return {};
    const json::Object* o = v.asObject();
    if (!o) return mismatch(v, path, "KnownHost");
    if (auto r = readText(*o, "Host", path, out.Host); !r) return r;
    if (auto r = readText(*o, "KeyType", path, out.KeyType); !r) return r;
    return readText(*o, "Key", path, out.Key);
}

ReadResult readStoredAuth(const json::Value& v, const std::string& path, StoredAuth& out) {
    if (v.isNull()) return {};
    const json::Object* o = v.asObject();
    if (!o) return mismatch(v, path, "StoredAuth");
    if (auto r = readText(*o, "Type", path, out.Type); !r) return r;
    if (auto r = readText(*o, "Value", path, out.Value); !r) return r;
    return readBool(*o, "RequiresPassphrase", path, out.RequiresPassphrase);
}

ReadResult readStoredHost(const json::Value& v, const std::string& path, StoredHost& out) {
    if (v.isNull()) return {};
    const json::Object* o = v.asObject();
    if (!o) return mismatch(v, path, "StoredHost");
    if (auto r = readText(*o, "Host", path, out.Host); !r) return r;
    if (auto r = readText(*o, "User", path, out.User); !r) return r;
    return readText(*o, "Password", path, out.Password);
}

template <typename T, typename ReadOne>
ReadResult readList(const json::Value& v, const std::string& path, std::optional<std::vector<T>>& out,
                ReadOne readOne) {
    auto readAt = [&](const json::Value& e, size_t i, T& record) { return readOne(e, indexPath(path, i), record); };
    return jsonrec::readList(v, path, out, readAt, Describe{});
}

ReadResult readRegistry(const json::Object& o, HostsFile& out) {
    if (const json::Value* v = json::findField(o, "KnownHosts"))
        if (auto r = readList(*v, "KnownHosts", out.KnownHosts, readKnownHost); !r) return r;

    if (const json::Value* v = json::findField(o, "StoredAuth"); v && !v->isNull()) {
        const json::Object* m = v->asObject();
        if (!m) return mismatch(*v, "StoredAuth", "map");
        auto& map = out.StoredAuth.emplace();
        for (const auto& [name, entry] : *m) {
            auto& list = map[name];
            if (auto r = readList(entry, entryPath("StoredAuth", name), list, readStoredAuth); !r) return r;
        }
    }

    if (const json::Value* v = json::findField(o, "StoredHosts"); v && !v->isNull()) {
        const json::Object* m = v->asObject();
        if (!m) return mismatch(*v, "StoredHosts", "map");
        auto& map = out.StoredHosts.emplace();
        for (const auto& [name, entry] : *m)
            if (auto r = readStoredHost(entry, entryPath("StoredHosts", name), map[name]); !r) return r;
    }
    return {};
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

// ---- Merging ---------------------------------------------------------------

// One remote as the merge sees it: its entry in each of the two maps, either
// of which may be missing.
struct RemoteUnit {
    const StoredHost* host = nullptr;
    const std::optional<std::vector<StoredAuth>>* auth = nullptr;
    bool operator==(const RemoteUnit& o) const {
        auto same = [](const auto* x, const auto* y) { return x ? y && *x == *y : !y; };
        return same(host, o.host) && same(auth, o.auth);
    }
};

template <typename Map>
auto entryOf(const std::optional<Map>& map, const std::string& name) -> const typename Map::mapped_type* {
    if (!map) return nullptr;
    auto it = map->find(name);
    return it == map->end() ? nullptr : &it->second;
}

RemoteUnit unitOf(const HostsFile& h, const std::string& name) {
    return {entryOf(h.StoredHosts, name), entryOf(h.StoredAuth, name)};
}

// Sets the name to `value`, or removes it when there is none.
template <typename Map>
void setEntry(std::optional<Map>& map, const std::string& name, const typename Map::mapped_type* value) {
    if (value) {
        if (!map) map.emplace();
        (*map)[name] = *value;
    } else if (map) {
        map->erase(name);
    }
}

// The remotes: a name whose unit this process changed gets this process's
// unit whole, both map entries and the secrets in them; the rest of `now`
// stays as the other processes left it.
void mergeRemotes(HostsFile& now, const HostsFile& before, const HostsFile& after) {
    if (before.StoredHosts == after.StoredHosts && before.StoredAuth == after.StoredAuth) return;
    std::set<std::string> names;
    for (const HostsFile* h : {&before, &after}) {
        if (h->StoredHosts)
            for (const auto& [name, host] : *h->StoredHosts) names.insert(name);
        if (h->StoredAuth)
            for (const auto& [name, list] : *h->StoredAuth) names.insert(name);
    }
    for (const std::string& name : names) {
        const RemoteUnit mine = unitOf(after, name);
        if (unitOf(before, name) == mine) continue;
        setEntry(now.StoredHosts, name, mine.host);
        setEntry(now.StoredAuth, name, mine.auth);
    }
    // A map that this process holds is there even when empty (the first add
    // made it); one that it does not hold is absent once nothing is left in
    // it.
    auto presence = [](auto& map, const auto& mine) {
        if (mine && !map) map.emplace();
        if (!mine && map && map->empty()) map.reset();
    };
    presence(now.StoredHosts, after.StoredHosts);
    presence(now.StoredAuth, after.StoredAuth);
}

// The entries of each address, in list order.
std::map<std::string, std::vector<KnownHost>> byAddress(const std::optional<std::vector<KnownHost>>& list) {
    std::map<std::string, std::vector<KnownHost>> out;
    if (list)
        for (const KnownHost& k : *list) out[k.Host].push_back(k);
    return out;
}

// The known hosts: an address whose entries this process changed (a key
// accepted, which replaces the address's earlier keys) has in `now` exactly
// the entries this process holds for it, at the end of the list; so a key
// this process dropped does not come back from the re-read, and no key that
// another process recorded for that address meanwhile stays trusted beside
// the one the user accepted. Other addresses stay as they are in `now`.
void mergeKnownHosts(std::optional<std::vector<KnownHost>>& now, const std::optional<std::vector<KnownHost>>& before,
                     const std::optional<std::vector<KnownHost>>& after) {
    if (before == after) return;
    const auto was = byAddress(before), is = byAddress(after);
    std::set<std::string> changed;
    auto differ = [&](const auto& from, const auto& to) {
        for (const auto& [host, entries] : from)
            if (auto it = to.find(host); it == to.end() || it->second != entries) changed.insert(host);
    };
    differ(was, is);
    differ(is, was);
    if (after && !now) now.emplace();
    if (!now) return;
    std::erase_if(*now, [&](const KnownHost& k) { return changed.contains(k.Host); });
    if (after)
        for (const KnownHost& k : *after)
            if (changed.contains(k.Host)) now->push_back(k);
    if (!after && now->empty()) now.reset();
}

}  // namespace

void mergeChanges(HostsFile& now, const HostsFile& before, const HostsFile& after) {
    mergeKnownHosts(now.KnownHosts, before.KnownHosts, after.KnownHosts);
    mergeRemotes(now, before, after);
}

namespace {

// ---- Writing ---------------------------------------------------------------

void writeKnownHost(json::Writer& w, const KnownHost& k) {
    w.beginObject();
    w.key("Host");
    w.string(k.Host);
    w.key("KeyType");
    w.string(k.KeyType);
    w.key("Key");
    w.string(k.Key);
    w.endObject();
}

void writeStoredAuth(json::Writer& w, const StoredAuth& a) {
    w.beginObject();
    w.key("Type");
    w.string(a.Type);
    w.key("Value");
    w.string(isPasswordMethod(a) ? std::string_view() : std::string_view(a.Value));
    w.key("RequiresPassphrase");
    w.boolean(a.RequiresPassphrase);
    w.endObject();
}

void writeStoredHost(json::Writer& w, const StoredHost& h) {
    w.beginObject();
    w.key("Host");
    w.string(h.Host);
    w.key("User");
    w.string(h.User);
    w.key("Password");
    w.string("");
    w.endObject();
}

}  // namespace

std::expected<HostsFile, std::string> parseHostsFile(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    HostsFile out;
    if (value->isNull()) return out;
    const json::Object* o = value->asObject();
    if (!o)
        return std::unexpected("json: cannot unmarshal " + std::string(jsonrec::kindName(*value)) +
                               " into value of type HostsFile");
    if (auto r = readRegistry(*o, out); !r) return std::unexpected(r.error());
    return out;
}

std::string hostsFileText(const HostsFile& hosts) {
    json::Writer w("\t");
    w.beginObject();
    w.key("KnownHosts");
    if (hosts.KnownHosts) {
        w.beginArray();
        for (const auto& k : *hosts.KnownHosts) writeKnownHost(w, k);
        w.endArray();
    } else {
        w.null();
    }
    w.key("StoredAuth");
    if (hosts.StoredAuth) {
        w.beginObject();
        for (const auto& [name, list] : *hosts.StoredAuth) {
            w.key(name);
            if (!list) {
                w.null();
                continue;
            }
            w.beginArray();
            for (const auto& a : *list) writeStoredAuth(w, a);
            w.endArray();
        }
        w.endObject();
    } else {
        w.null();
    }
    w.key("StoredHosts");
    if (hosts.StoredHosts) {
        w.beginObject();
        for (const auto& [name, host] : *hosts.StoredHosts) {
            w.key(name);
            writeStoredHost(w, host);
        }
        w.endObject();
    } else {
        w.null();
    }
    w.endObject();
    return w.take();
}

void recordHostKey(HostsFile& hosts, const std::string& host, const std::string& keyType, const std::string& keyText) {
    if (!hosts.KnownHosts) hosts.KnownHosts.emplace();
    std::erase_if(*hosts.KnownHosts, [&](const KnownHost& known) { return known.Host == host; });
    hosts.KnownHosts->push_back(KnownHost{host, keyType, keyText});
}

namespace {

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

Result<std::string> Registry::path() const { return pathOrDefault(path_); }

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
    const std::string file = path.empty() ? defaultPath() : path;
    if (file.empty()) return std::unexpected(std::string("the executable's directory is unknown"));
    auto lock = os::lockFile(file, false, true);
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
