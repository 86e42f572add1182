// Applying one process's changes to the registry as another left it: the
// pure part of writing, without files or the store.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "registry/hostsfile.hpp"
#include "registry/records.hpp"

namespace {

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

void recordHostKey(HostsFile& hosts, const std::string& host, const std::string& keyType, const std::string& keyText) {
    if (!hosts.KnownHosts) hosts.KnownHosts.emplace();
    std::erase_if(*hosts.KnownHosts, [&](const KnownHost& known) { return known.Host == host; });
    hosts.KnownHosts->push_back(KnownHost{host, keyType, keyText});
}
