// Secret Service back end of the credential store, through libsecret's
// synchronous calls. One connection per process, opened on first use.
#include "platform/keyring.hpp"

#include <libsecret/secret.h>
#include <string.h>

#include <memory>
#include <mutex>

namespace keyring {

namespace {

const SecretSchema kSchema = {
    "org.tesk.Secret",
    SECRET_SCHEMA_NONE,
    {
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"remote", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"place", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

std::string describe(GError* error, std::string_view fallback) {
    if (error && error->message && *error->message) return error->message;
    return std::string(fallback);
}

// libsecret is not safe to drive from two threads at once, and the host-key
// check may write the registry from the SSH client's thread.
std::mutex& storeMutex() {
    static std::mutex m;
    return m;
}

// The connection, made on first use. A failed attempt is not remembered, so a
// later call tries again. Call with storeMutex held.
std::expected<SecretService*, std::string> service() {
    static SecretService* svc = nullptr;
    if (svc) return svc;
    GError* raw = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!s) return std::unexpected(describe(error.get(), "cannot connect to the Secret Service"));
    svc = s;  // kept for the life of the process
    return svc;
}

// Attribute tables borrow the strings they are given; keep those alive.
HashTablePtr attributes(const std::string* remote, const std::string* place) {
    HashTablePtr t(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(t.get(), const_cast<char*>("application"), const_cast<char*>(kApplication.data()));
    if (remote) g_hash_table_insert(t.get(), const_cast<char*>("remote"), const_cast<char*>(remote->c_str()));
    if (place) g_hash_table_insert(t.get(), const_cast<char*>("place"), const_cast<char*>(place->c_str()));
    return t;
}

struct ItemKey {
    bool ok = false;
    Key key;
};

ItemKey keyOf(SecretItem* item) {
    HashTablePtr attrs(secret_item_get_attributes(item));
    if (!attrs) return {};
    auto* remote = static_cast<const char*>(g_hash_table_lookup(attrs.get(), "remote"));
    auto* place = static_cast<const char*>(g_hash_table_lookup(attrs.get(), "place"));
    if (!remote || !place) return {};
    return {true, {remote, place}};
}

std::expected<ItemListPtr, std::string> search(SecretSearchFlags flags) {
    auto svc = service();
    if (!svc) return std::unexpected(svc.error());
    HashTablePtr attrs = attributes(nullptr, nullptr);
    GError* raw = nullptr;
    GList* items = secret_service_search_sync(*svc, &kSchema, attrs.get(), flags, nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(describe(error.get(), "searching the Secret Service failed"));
    return ItemListPtr(items);
}

}  // namespace

std::string authPlace(size_t index) { return "auth:" + std::to_string(index); }

void wipe(std::string& s) {
    s.resize(s.capacity());
    explicit_bzero(s.data(), s.size());
    s.clear();
}

Secrets::~Secrets() {
    for (auto& [key, secret] : *this) wipe(secret);
}

std::expected<Secrets, std::string> loadAll() {
    std::lock_guard lock(storeMutex());
    auto items = search(static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                       SECRET_SEARCH_LOAD_SECRETS));
    if (!items) return std::unexpected(items.error());
    Secrets out;
    for (GList* l = items->get(); l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        ItemKey k = keyOf(item);
        if (!k.ok) continue;  // not one of ours: filed without a remote or place
        ValuePtr value(secret_item_get_secret(item));
        // A secret that stayed locked must not read as "no secret": the next
        // write would then delete it from the store.
        if (!value)
            return std::unexpected("the secret of remote \"" + k.key.first + "\" (" + k.key.second +
                                   ") is locked in the Secret Service");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        out[std::move(k.key)].assign(bytes, length);
    }
    return out;
}

std::expected<std::set<Key>, std::string> listAll() {
    std::lock_guard lock(storeMutex());
    auto items = search(static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
    if (!items) return std::unexpected(items.error());
    std::set<Key> out;
    for (GList* l = items->get(); l; l = l->next) {
        ItemKey k = keyOf(SECRET_ITEM(l->data));
        if (k.ok) out.insert(std::move(k.key));
    }
    return out;
}

// D-Bus strings must be UTF-8 without NUL; anything else would be filed
// under a different name than the one asked for.
static std::expected<void, std::string> checkName(std::string_view remote, std::string_view place) {
    for (std::string_view s : {remote, place})
        if (s.find('\0') != s.npos || !g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr))
            return std::unexpected("remote name or place is not valid text for the Secret Service: \"" +
                                   std::string(s) + "\"");
    return {};
}

std::expected<void, std::string> store(std::string_view remote, std::string_view place, std::string_view secret) {
    if (auto ok = checkName(remote, place); !ok) return ok;
    std::lock_guard lock(storeMutex());
    auto svc = service();
    if (!svc) return std::unexpected(svc.error());
    std::string r(remote), p(place);
    HashTablePtr attrs = attributes(&r, &p);
    std::string label = "tesk " + p + " password of remote " + r;
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    gboolean ok = secret_service_store_sync(*svc, &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok || error) return std::unexpected(describe(error.get(), "storing the secret failed"));
    return {};
}

std::expected<void, std::string> remove(std::string_view remote, std::string_view place) {
    if (auto ok = checkName(remote, place); !ok) return ok;
    std::lock_guard lock(storeMutex());
    auto svc = service();
    if (!svc) return std::unexpected(svc.error());
    std::string r(remote), p(place);
    HashTablePtr attrs = attributes(&r, &p);
    GError* raw = nullptr;
    // FALSE without an error only means that nothing matched.
    secret_service_clear_sync(*svc, &kSchema, attrs.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(describe(error.get(), "removing the secret failed"));
    return {};
}

}  // namespace keyring
