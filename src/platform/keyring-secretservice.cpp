// Secret Service back end of the credential store, through libsecret's
// synchronous calls. One connection per process, opened on first use.
#include "platform/keyring.hpp"

// The path-level calls of libsecret are marked unstable, but have kept their
// form since 0.8; they let a search skip the object libsecret builds for
// every item (a round trip and a signal subscription each).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace keyring {

namespace {

// The name stays what it was before "registry" joined the attributes, so that
// a search still finds the entries written without it.
const SecretSchema kSchema = {
    "org.tesk.Secret",
    SECRET_SCHEMA_NONE,
    {
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"registry", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

struct StrvFree {
    void operator()(gchar** v) const { g_strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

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
HashTablePtr attributes(const std::string* registry, const std::string* remote, const std::string* place) {
    HashTablePtr t(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(t.get(), const_cast<char*>("application"), const_cast<char*>(kApplication.data()));
    if (registry) g_hash_table_insert(t.get(), const_cast<char*>("registry"), const_cast<char*>(registry->c_str()));
    if (remote) g_hash_table_insert(t.get(), const_cast<char*>("remote"), const_cast<char*>(remote->c_str()));
    if (place) g_hash_table_insert(t.get(), const_cast<char*>("place"), const_cast<char*>(place->c_str()));
    return t;
}

size_t count(gchar** v) { return v ? g_strv_length(v) : 0; }

// The items of the application, by D-Bus path. Locked ones are unlocked
// first, the way a search with SECRET_SEARCH_UNLOCK does; what stays locked
// comes back in `locked`. Call with storeMutex held.
std::expected<std::vector<std::string>, std::string> itemPaths(SecretService* svc, std::vector<std::string>& locked) {
    HashTablePtr attrs = attributes(nullptr, nullptr, nullptr);
    gchar** rawUnlocked = nullptr;
    gchar** rawLocked = nullptr;
    GError* raw = nullptr;
    secret_service_search_for_dbus_paths_sync(svc, &kSchema, attrs.get(), nullptr, &rawUnlocked, &rawLocked, &raw);
    StrvPtr unlockedPaths(rawUnlocked), lockedPaths(rawLocked);
    ErrorPtr error(raw);
    if (error) return std::unexpected(describe(error.get(), "searching the Secret Service failed"));

    std::vector<std::string> paths;
    for (size_t i = 0; i < count(unlockedPaths.get()); ++i) paths.emplace_back(unlockedPaths.get()[i]);
    if (count(lockedPaths.get()) == 0) return paths;

    gchar** rawNow = nullptr;
    secret_service_unlock_dbus_paths_sync(svc, const_cast<const gchar**>(lockedPaths.get()), nullptr, &rawNow, &raw);
    StrvPtr nowUnlocked(rawNow);
    error.reset(raw);
    if (error) return std::unexpected(describe(error.get(), "unlocking the Secret Service failed"));
    for (size_t i = 0; i < count(lockedPaths.get()); ++i) {
        const gchar* path = lockedPaths.get()[i];
        bool opened = nowUnlocked && g_strv_contains(nowUnlocked.get(), path);
        (opened ? paths : locked).emplace_back(path);
    }
    return paths;
}

enum class Owner { Own, Legacy, Other };

struct ItemKey {
    Key key;
    Owner owner;
};

// The (remote, place) of each item and whose it is, asked for all items at
// once: the calls are sent together and their answers collected as they
// come. An item filed without a remote or place (not one of ours) has no
// entry.
std::expected<std::vector<std::optional<ItemKey>>, std::string> itemKeys(SecretService* svc,
                                                                           const std::vector<std::string>& paths,
                                                                           std::string_view registry) {
    struct Call {
        VariantPtr reply;
        ErrorPtr error;
        int* left;
    };
    std::vector<Call> calls(paths.size());
    int left = static_cast<int>(paths.size());
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(svc));
    const gchar* owner = g_dbus_proxy_get_name(G_DBUS_PROXY(svc));

    // Answers arrive on this context only, which nothing else iterates.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (size_t i = 0; i < paths.size(); ++i) {
        calls[i].left = &left;
        g_dbus_connection_call(
            bus, owner, paths[i].c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* call = static_cast<Call*>(data);
                GError* raw = nullptr;
                call->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
                call->error.reset(raw);
                --*call->left;
            },
            &calls[i]);
    }
    while (left > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    std::vector<std::optional<ItemKey>> keys(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        if (calls[i].error) return std::unexpected(describe(calls[i].error.get(), "reading a secret's attributes failed"));
        VariantPtr boxed(g_variant_get_child_value(calls[i].reply.get(), 0));
        VariantPtr attrs(g_variant_get_variant(boxed.get()));
        if (!g_variant_is_of_type(attrs.get(), G_VARIANT_TYPE("a{ss}"))) continue;
        const gchar* remote = nullptr;
        const gchar* place = nullptr;
        const gchar* owner = nullptr;
        g_variant_lookup(attrs.get(), "remote", "&s", &remote);
        g_variant_lookup(attrs.get(), "place", "&s", &place);
        g_variant_lookup(attrs.get(), "registry", "&s", &owner);
        if (!remote || !place) continue;
        keys[i] = ItemKey{Key{remote, place}, !owner ? Owner::Legacy : owner == registry ? Owner::Own : Owner::Other};
    }
    return keys;
}

}  // namespace

namespace {
// The connection and the application's items, unlocked where the store
// lets them be: what every call starts from. Call with storeMutex held.
struct Items {
    SecretService* svc = nullptr;
    std::vector<std::string> paths, locked;
};

std::expected<Items, std::string> findItems() {
    auto svc = service();
    if (!svc) return std::unexpected(svc.error());
    Items items{*svc, {}, {}};
    auto paths = itemPaths(items.svc, items.locked);
    if (!paths) return std::unexpected(paths.error());
    items.paths = std::move(*paths);
    return items;
}

std::string lockedError(const Key& k) {
    return "the secret of remote \"" + k.first + "\" (" + k.second + ") is locked in the Secret Service";
}
}  // namespace

std::expected<void, std::string> check() {
    std::lock_guard lock(storeMutex());
    if (auto found = findItems(); !found) return std::unexpected(found.error());
    return {};
}

std::expected<Stored, std::string> loadAll(std::string_view registry) {
    std::lock_guard lock(storeMutex());
    auto found = findItems();
    if (!found) return std::unexpected(found.error());
    auto& [svc, paths, locked] = *found;
    // A secret that stayed locked must not read as "no secret": the next
    // write would then delete it from the store, or store an older one.
    if (!locked.empty()) {
        auto keys = itemKeys(svc, locked, registry);
        if (!keys) return std::unexpected(keys.error());
        for (const auto& k : *keys)
            if (k && k->owner != Owner::Other) return std::unexpected(lockedError(k->key));
    }
    Stored out;
    if (paths.empty()) return out;

    auto keys = itemKeys(svc, paths, registry);
    if (!keys) return std::unexpected(keys.error());
    // Only this registry's and the legacy secrets cross the bus.
    std::vector<size_t> wanted;
    std::vector<const gchar*> list;
    for (size_t i = 0; i < paths.size(); ++i) {
        const auto& k = (*keys)[i];
        if (!k || k->owner == Owner::Other) continue;
        wanted.push_back(i);
        list.push_back((paths)[i].c_str());
    }
    if (wanted.empty()) return out;
    list.push_back(nullptr);
    GError* raw = nullptr;
    // All secrets in one call, through the session's encryption.
    HashTablePtr values(secret_service_get_secrets_for_dbus_paths_sync(svc, list.data(), nullptr, &raw));
    ErrorPtr error(raw);
    if (error || !values) return std::unexpected(describe(error.get(), "reading the secrets failed"));
    for (size_t i : wanted) {
        const ItemKey& k = *(*keys)[i];
        auto* value = static_cast<SecretValue*>(g_hash_table_lookup(values.get(), (paths)[i].c_str()));
        if (!value) return std::unexpected(lockedError(k.key));
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        (k.owner == Owner::Own ? out.own : out.legacy)[k.key].assign(bytes, length);
    }
    return out;
}

std::expected<std::set<Key>, std::string> listAll(std::string_view registry) {
    std::lock_guard lock(storeMutex());
    auto found = findItems();
    if (!found) return std::unexpected(found.error());
    auto& [svc, paths, locked] = *found;
    paths.insert(paths.end(), locked.begin(), locked.end());
    auto keys = itemKeys(svc, paths, registry);
    if (!keys) return std::unexpected(keys.error());
    std::set<Key> out;
    for (auto& k : *keys)
        if (k && k->owner == Owner::Own) out.insert(std::move(k->key));
    return out;
}

// D-Bus strings must be UTF-8 without NUL; anything else would be filed
// under a different name than the one asked for.
static std::expected<void, std::string> checkName(std::string_view registry, std::string_view remote,
                                                  std::string_view place) {
    for (std::string_view s : {registry, remote, place})
        if (s.find('\0') != s.npos || !g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr))
            return std::unexpected("registry, remote name or place is not valid text for the Secret Service: \"" +
                                   std::string(s) + "\"");
    return {};
}

std::expected<void, std::string> store(std::string_view registry, std::string_view remote, std::string_view place,
                                       std::string_view secret) {
    if (auto ok = checkName(registry, remote, place); !ok) return ok;
    std::lock_guard lock(storeMutex());
    auto svc = service();
    if (!svc) return std::unexpected(svc.error());
    std::string g(registry), r(remote), p(place);
    HashTablePtr attrs = attributes(&g, &r, &p);
    // The registry in the label tells the entries of two copies apart in a
    // keyring manager.
    std::string label = "tesk " + p + " password of remote " + r + " (" + g + ")";
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    gboolean ok = secret_service_store_sync(*svc, &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok || error) return std::unexpected(describe(error.get(), "storing the secret failed"));
    return {};
}

std::expected<void, std::string> remove(std::string_view registry, std::string_view remote, std::string_view place) {
    if (auto ok = checkName(registry, remote, place); !ok) return ok;
    std::lock_guard lock(storeMutex());
    auto svc = service();
    if (!svc) return std::unexpected(svc.error());
    std::string g(registry), r(remote), p(place);
    // The registry attribute keeps the match off the legacy entries, which
    // carry none.
    HashTablePtr attrs = attributes(&g, &r, &p);
    GError* raw = nullptr;
    // FALSE without an error only means that nothing matched.
    secret_service_clear_sync(*svc, &kSchema, attrs.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(describe(error.get(), "removing the secret failed"));
    return {};
}

}  // namespace keyring
