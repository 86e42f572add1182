// The registry's file and secrets. The file never holds a secret once it has
// been written: passwords live in the credential store, filed by remote name
// and place ("sudo", or "auth:<index>" for a password method).
#include "hostsfile.hpp"

#include <set>

#include "platform/json.hpp"
#include "platform/keyring.hpp"
#include "platform/os.hpp"
#include "styling.hpp"

// Turns the JSON registry on disk into the global hostsFile and back, with secrets travelling by a
// separate route. Reading parses the text into a fresh registry, fills its empty secret slots from
// the credential store and only then replaces the global. Writing goes the other way: secrets go
// to the store, the file is written with those slots blank, and store entries that no slot claims
// are deleted. Both directions find the slots through the same walk, so they agree on which remote
// and place a secret belongs to. Parse errors travel up as text, and the outermost read and write
// functions end the process on failure.
HostsFile hostsFile;

namespace {

// While this is empty the default location applies, so setting an empty path brings the default
// back.
std::string pathOverride;

std::string hostsFilePath() {
    if (!pathOverride.empty()) return pathOverride;
    // The default file sits beside the executable, so the working directory has no influence on
    // which registry is used.
    auto dir = os::executableDir();
    if (!dir) fatalLog({"Cant get current executable: ", dir.error()});
    return os::joinPath(*dir, "hosts.json");
}

// ---- Reading ---------------------------------------------------------------

using Result = std::expected<void, std::string>;

const char* jsonTypeName(const json::Value& v) {
    if (v.isNull()) return "null";
    // The accessors return pointers, so the test is whether the value has that type, not what it
    // holds: a JSON false still reads as "boolean".
    if (v.asBool()) return "boolean";
    if (v.asNumber()) return "number";
    if (v.asString()) return "string";
    if (v.asArray()) return "array";
    return "object";
}

std::unexpected<std::string> mismatch(const json::Value& v, const std::string& path, std::string_view type) {
    return std::unexpected("json: cannot unmarshal " + std::string(jsonTypeName(v)) + " into field " + path +
                           " of type " + std::string(type));
}

// Paths grow as the readers descend: indexPath("KnownHosts", 2) gives KnownHosts[2], and adding
// the member Host gives KnownHosts[2].Host, which is what the error message names.
std::string memberPath(const std::string& parent, std::string_view field) {
    return parent.empty() ? std::string(field) : parent + "." + std::string(field);
}

std::string entryPath(const std::string& parent, std::string_view name) {
    std::string out = parent + "[";
    json::appendString(out, name);
    return out + "]";
}

std::string indexPath(const std::string& parent, size_t i) { return parent + "[" + std::to_string(i) + "]"; }

// null leaves the target as it was; any other wrong type is an error.
Result readText(const json::Object& o, std::string_view field, const std::string& parent, std::string& out) {
    // A missing member is treated like null, so the record keeps its default and a file lacking a
    // field still loads.
    const json::Value* v = json::findField(o, field);
    if (!v || v->isNull()) return {};
    const std::string* s = v->asString();
    if (!s) return mismatch(*v, memberPath(parent, field), "text");
    out = *s;
    return {};
}

Result readBool(const json::Object& o, std::string_view field, const std::string& parent, bool& out) {
    const json::Value* v = json::findField(o, field);
    if (!v || v->isNull()) return {};
    const bool* b = v->asBool();
    if (!b) return mismatch(*v, memberPath(parent, field), "boolean");
    out = *b;
    return {};
}

Result readKnownHost(const json::Value& v, const std::string& path, KnownHost& out) {
    if (v.isNull()) return {};
    const json::Object* o = v.asObject();
    if (!o) return mismatch(v, path, "KnownHost");
    if (auto r = readText(*o, "Host", path, out.Host); !r) return r;
    if (auto r = readText(*o, "KeyType", path, out.KeyType); !r) return r;
    return readText(*o, "Key", path, out.Key);
}

Result readStoredAuth(const json::Value& v, const std::string& path, StoredAuth& out) {
    if (v.isNull()) return {};
    const json::Object* o = v.asObject();
    if (!o) return mismatch(v, path, "StoredAuth");
    if (auto r = readText(*o, "Type", path, out.Type); !r) return r;
    if (auto r = readText(*o, "Value", path, out.Value); !r) return r;
    return readBool(*o, "RequiresPassphrase", path, out.RequiresPassphrase);
}

Result readStoredHost(const json::Value& v, const std::string& path, StoredHost& out) {
    if (v.isNull()) return {};
    const json::Object* o = v.asObject();
    if (!o) return mismatch(v, path, "StoredHost");
    if (auto r = readText(*o, "Host", path, out.Host); !r) return r;
    if (auto r = readText(*o, "User", path, out.User); !r) return r;
    return readText(*o, "Password", path, out.Password);
}

template <typename T, typename ReadOne>
Result readList(const json::Value& v, const std::string& path, std::optional<std::vector<T>>& out,
                ReadOne readOne) {
    if (v.isNull()) return {};
    const json::Array* a = v.asArray();
    if (!a) return mismatch(v, path, "list");
    // Elements start out default-constructed and are filled in place, so a null element stays in
    // the list as an empty record and later elements keep their index. That matters for
    // authentication methods, whose secrets are filed by index.
    std::vector<T> list(a->size());
    for (size_t i = 0; i < a->size(); ++i)
        if (auto r = readOne((*a)[i], indexPath(path, i), list[i]); !r) return r;
    // Assigned only after every element has been read, so an error leaves the target without a
    // partial list.
    out = std::move(list);
    return {};
}

Result readRegistry(const json::Object& o, HostsFile& out) {
    if (const json::Value* v = json::findField(o, "KnownHosts"))
        if (auto r = readList(*v, "KnownHosts", out.KnownHosts, readKnownHost); !r) return r;

    if (const json::Value* v = json::findField(o, "StoredAuth"); v && !v->isNull()) {
        const json::Object* m = v->asObject();
        if (!m) return mismatch(*v, "StoredAuth", "map");
        // The map comes into being only for a real object. A missing or null member leaves the
        // optional empty and is written back as null, while {} gives an empty map and is written
        // back as {}.
        auto& map = out.StoredAuth.emplace();
        for (const auto& [name, entry] : *m) {
            // The name is entered before its list is read, so a remote whose entry is null
            // survives as a name without a list, and is written back as null.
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

bool isPasswordMethod(const StoredAuth& a) { return a.Type == "password"; }

// Calls f(remote, place, secret) for every secret slot of the registry,
// empty ones included.
template <typename F>
void forEachSecret(HostsFile& hosts, F f) {
    // The callback gets the secret by reference, which lets the same walk fill slots as well as
    // read them. The index counts all methods of a remote, not just passwords: with a password, a
    // key and a password, the places use indexes 0 and 2.
    if (hosts.StoredHosts)
        for (auto& [name, host] : *hosts.StoredHosts) f(name, std::string(keyring::kSudoPlace), host.Password);
    if (hosts.StoredAuth)
        for (auto& [name, list] : *hosts.StoredAuth) {
            if (!list) continue;
            for (size_t i = 0; i < list->size(); ++i)
                if (isPasswordMethod((*list)[i])) f(name, keyring::authPlace(i), (*list)[i].Value);
        }
}

// Only secrets that the file leaves empty come from the store, so a registry
// whose secrets are all in the file (or that has none) never needs the store.
void fillSecretsFromStore(HostsFile& hosts) {
    bool anyEmpty = false;
    // One empty slot is enough to load the store, even if that secret was left empty on purpose.
    forEachSecret(hosts, [&](const std::string&, const std::string&, std::string& s) { anyEmpty |= s.empty(); });
    if (!anyEmpty) return;
    auto stored = keyring::loadAll();
    if (!stored) fatalLog(stored.error());
    forEachSecret(hosts, [&](const std::string& name, const std::string& place, std::string& s) {
        // A secret present in the file wins over the stored one; the next write then puts it in
        // the store.
        if (!s.empty()) return;
        auto it = stored->find({name, place});
        // A slot with no entry in the store stays empty, and this is not an error.
        if (it != stored->end()) s = it->second;
    });
}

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
    // Only a password's value is blanked; other methods keep theirs in the file. The type is still
    // written, because the next read needs it to recognise the slot and fetch its secret.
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
    // Left blank whatever the host holds, which makes the next read look in the store.
    w.string("");
    w.endObject();
}

}  // namespace

std::expected<HostsFile, std::string> parseHostsFile(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    HostsFile out;
    // A document that is just null counts as an empty registry.
    if (value->isNull()) return out;
    const json::Object* o = value->asObject();
    if (!o)
        return std::unexpected("json: cannot unmarshal " + std::string(jsonTypeName(*value)) +
                               " into value of type HostsFile");
    if (auto r = readRegistry(*o, out); !r) return std::unexpected(r.error());
    return out;
}

// Builds text only and never touches the store, so the secrets must be stored separately before
// this text replaces the file.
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

void setHostsFilePathForTests(std::string path) { pathOverride = std::move(path); }

void readHostsFile() {
    std::string path = hostsFilePath();
    auto text = os::readFile(path);
    if (!text) fatalLog(text.error());
    auto parsed = parseHostsFile(*text);
    // The file may hold secrets that have not moved to the store yet.
    keyring::wipe(*text);
    // Checked after the wipe because fatalLog does not return, so a malformed file has its text
    // cleared too.
    if (!parsed) fatalLog(parsed.error());
    fillSecretsFromStore(*parsed);
    hostsFile = std::move(*parsed);
}

void writeHostsFile() {
    std::string path = hostsFilePath();

    // An empty secret is the same as none: it has no entry in the store, so
    // an old value can never come back in its place.
    std::set<keyring::Key> held;
    // Secrets are stored before the file is replaced. If the store refuses one, the process ends
    // with the old file still in place, including any secret that so far exists only there.
    forEachSecret(hostsFile, [&](const std::string& name, const std::string& place, std::string& secret) {
        if (secret.empty()) return;
        if (auto r = keyring::store(name, place, secret); !r) fatalLog(r.error());
        held.insert({name, place});
    });

    if (auto r = os::writeFileAtomic(path, hostsFileText(hostsFile)); !r) fatalLog(r.error());

    // Clean-up comes last, so a failed file write removes nothing from the store. Whatever was not
    // stored above is deleted: a removed remote loses all its entries, and one cut from three
    // passwords to one loses those at indexes 1 and 2.
    auto present = keyring::listAll();
    if (!present) fatalLog(present.error());
    for (const auto& key : *present)
        if (!held.contains(key))
            if (auto r = keyring::remove(key.first, key.second); !r) fatalLog(r.error());
}
