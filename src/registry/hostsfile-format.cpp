// The registry's file format: hosts.json read into records and written back,
// with every secret written as the empty text.
#include <string>

#include "json/json.hpp"
#include "json/jsonrecord.hpp"
#include "registry/auth.hpp"
#include "registry/hostsfile.hpp"

namespace {

using ReadResult = jsonrec::Result;

std::string mismatchText(const json::Value& v, std::string_view path, std::string_view type) {
    return "json: cannot unmarshal " + std::string(jsonrec::kindName(v)) + " into field " + std::string(path) +
           " of type " + std::string(type);
}

std::unexpected<std::string> mismatch(const json::Value& v, const std::string& path, std::string_view type) {
    return std::unexpected(mismatchText(v, path, type));
}

// An empty parent adds no leading dot. "KnownHosts[0]" and "Key" give "KnownHosts[0].Key".
std::string memberPath(std::string_view parent, std::string_view field) {
    return parent.empty() ? std::string(field) : std::string(parent) + "." + std::string(field);
}

// A wrong field is named by its path in the file from `parent`, the record
// that holds it; the types as the registry's own format names them.
struct Describe {
    // A view, not a copy: the path string has to outlive this object. readText and readBool meet
    // that by creating it only for the duration of one call.
    std::string_view parent;
    std::string operator()(const json::Value& v, std::string_view field, jsonrec::Want want) const {
        const std::string path = memberPath(parent, field);
        switch (want) {
            case jsonrec::Want::Text: return mismatchText(v, path, "text");
            case jsonrec::Want::Bool: return mismatchText(v, path, "boolean");
            case jsonrec::Want::List: return mismatchText(v, path, "list");
        }
        // Outside the switch so that a want without a case of its own still gets a message.
        return mismatchText(v, path, "value");
    }
};

std::string entryPath(const std::string& parent, std::string_view name) {
    std::string out = parent + "[";
    json::appendString(out, name);
    return out + "]";
}

std::string indexPath(const std::string& parent, size_t i) { return parent + "[" + std::to_string(i) + "]"; }

// parent serves only to name the field in an error; the lookup itself uses field within o.
ReadResult readText(const json::Object& o, std::string_view field, const std::string& parent, std::string& out) {
    return jsonrec::readText(o, field, out, Describe{parent});
}

ReadResult readBool(const json::Object& o, std::string_view field, const std::string& parent, bool& out) {
    return jsonrec::readBool(o, field, out, Describe{parent});
}

// A null leaves the record as it was and counts as success, so a null element is no error. The
// fields are read in a fixed order and the first one that fails ends the reading, so just one
// problem is reported.
ReadResult readKnownHost(const json::Value& v, const std::string& path, KnownHost& out) {
    if (v.isNull()) return {};
    const json::Object* o = v.asObject();
    if (!o) return mismatch(v, path, "KnownHost");
    if (auto r = readText(*o, "Host", path, out.Host); !r) return r;
    if (auto r = readText(*o, "KeyType", path, out.KeyType); !r) return r;
    return readText(*o, "Key", path, out.Key);
}

// Type is not checked against the known kinds. An entry of an unknown kind is read like the others
// and written back by writeStoredAuth, so rewriting the file does not lose it.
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
    // Read even though writeStoredHost leaves it empty: the file may still hold a password that
    // has not moved to the credential store.
    return readText(*o, "Password", path, out.Password);
}

template <typename T, typename ReadOne>
ReadResult readList(const json::Value& v, const std::string& path, std::optional<std::vector<T>>& out,
                ReadOne readOne) {
    // Adds the position to the path before the record is read: element 2 of "KnownHosts" is read
    // as "KnownHosts[2]", and a wrong Key in it is reported as "KnownHosts[2].Key".
    auto readAt = [&](const json::Value& e, size_t i, T& record) { return readOne(e, indexPath(path, i), record); };
    // The default Describe has an empty parent because path is already complete from the top of
    // the file.
    return jsonrec::readList(v, path, out, readAt, Describe{});
}

ReadResult readRegistry(const json::Object& o, HostsFile& out) {
    if (const json::Value* v = json::findField(o, "KnownHosts"))
        if (auto r = readList(*v, "KnownHosts", out.KnownHosts, readKnownHost); !r) return r;

    // A missing or null field leaves the optional unset, while an empty object still emplaces an
    // empty map. hostsFileText relies on that difference to write back null or an empty object.
    if (const json::Value* v = json::findField(o, "StoredAuth"); v && !v->isNull()) {
        const json::Object* m = v->asObject();
        if (!m) return mismatch(*v, "StoredAuth", "map");
        auto& map = out.StoredAuth.emplace();
        for (const auto& [name, entry] : *m) {
            // The slot is created before its list is read, so the remote keeps its key even if the
            // list turns out to be null or empty.
            auto& list = map[name];
            if (auto r = readList(entry, entryPath("StoredAuth", name), list, readStoredAuth); !r) return r;
        }
    }

    if (const json::Value* v = json::findField(o, "StoredHosts"); v && !v->isNull()) {
        const json::Object* m = v->asObject();
        if (!m) return mismatch(*v, "StoredHosts", "map");
        auto& map = out.StoredHosts.emplace();
        // A null entry still creates a default record under its name, so the next write turns that
        // null into a full object.
        for (const auto& [name, entry] : *m)
            if (auto r = readStoredHost(entry, entryPath("StoredHosts", name), map[name]); !r) return r;
    }
    return {};
}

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
    // Blanks the Value of a "password" entry but keeps the path of a "key-file" one. Both branches
    // are views, so no further copy of a secret is made here.
    w.string(storesSecret(a.Type) ? std::string_view() : std::string_view(a.Value));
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
    // The key stays, with empty text as its value: on loading, an empty secret is what makes
    // Registry::loadSecrets consult the credential store.
    w.string("");
    w.endObject();
}

}  // namespace

std::expected<HostsFile, std::string> parseHostsFile(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    HostsFile out;
    // A file holding just null is a valid, empty registry; any other value that is not an object
    // is an error.
    if (value->isNull()) return out;
    const json::Object* o = value->asObject();
    if (!o)
        return std::unexpected("json: cannot unmarshal " + std::string(jsonrec::kindName(*value)) +
                               " into value of type HostsFile");
    // A failure anywhere discards the partly filled records, so callers get either the whole
    // registry or an error.
    if (auto r = readRegistry(*o, out); !r) return std::unexpected(r.error());
    return out;
}

// Registry::write passes records with their real secrets filled in, so blanking them is left to
// writeStoredAuth and writeStoredHost. The three top-level keys are written in any case, with null
// for one that is unset, which keeps unset apart from empty.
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
            // The remote's key is already out, so a value has to follow; skipping the null would
            // leave the key without one.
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
