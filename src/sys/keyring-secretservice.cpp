// Secret Service back end of the credential store, through libsecret's
// synchronous calls. One connection per process, opened on first use.
#include "sys/keyring.hpp"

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

// Searches leave the schema's name out: a locked item may show a generic
// one in its place (gnome-keyring does until its collection is opened), and
// a search by name would then not find it at all. Which items are ours is
// told from their attributes.
const SecretSchema kSearchSchema = [] {
    SecretSchema s = kSchema;
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    return s;
}();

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
    secret_service_search_for_dbus_paths_sync(svc, &kSearchSchema, attrs.get(), nullptr, &rawUnlocked, &rawLocked,
                                              &raw);
    StrvPtr unlockedPaths(rawUnlocked), lockedPaths(rawLocked);
    ErrorPtr error(raw);
    if (error) return std::unexpected(describe(error.get(), "searching the Secret Service failed"));

    std::vector<std::string> paths;
    for (size_t i = 0; i < count(unlockedPaths.get()); ++i) paths.emplace_back(unlockedPaths.get()[i]);
    if (count(lockedPaths.get()) == 0) return paths;

    // The service shows its own prompt where it has one. A prompt that is
    // dismissed, or cannot be shown, leaves the items locked; so does a
    // failed unlock, whose error says no more than that.
    gchar** rawNow = nullptr;
    secret_service_unlock_dbus_paths_sync(svc, const_cast<const gchar**>(lockedPaths.get()), nullptr, &rawNow, &raw);
    StrvPtr nowUnlocked(rawNow);
    error.reset(raw);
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
// come. An item that shows no remote or place has no entry: not one of ours
// when it is open, out of reach when it is locked.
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
        const gchar* schema = nullptr;
        g_variant_lookup(attrs.get(), "remote", "&s", &remote);
        g_variant_lookup(attrs.get(), "place", "&s", &place);
        g_variant_lookup(attrs.get(), "registry", "&s", &owner);
        g_variant_lookup(attrs.get(), "xdg:schema", "&s", &schema);
        if (!remote || !place) continue;
        // Another program's item that uses the same attribute names is not ours.
        Owner whose = Owner::Other;
        if (!schema || std::string_view(schema) == kSchema.name)
            whose = !owner ? Owner::Legacy : owner == registry ? Owner::Own : Owner::Other;
        keys[i] = ItemKey{Key{remote, place}, whose};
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

// What ends a run that needs a secret the store keeps locked.
std::unexpected<std::string> lockedError() {
    return std::unexpected<std::string>(
        "the credential store is locked: unlock it in your keyring manager, or without a desktop run "
        "\"gnome-keyring-daemon --replace --unlock --components=secrets\" with the keyring's password on "
        "standard input, then try again");
}

// Whether a locked item may hold a secret that `registry` reads; without a
// registry, only the items that cannot be told apart count. A locked item's
// attributes may be out of reach (gnome-keyring shows only hashes of them
// until its collection is opened): such an item is taken as one of ours,
// never as none.
std::expected<bool, std::string> anyLockedOfOurs(SecretService* svc, const std::vector<std::string>& locked,
                                                 std::optional<std::string_view> registry) {
    if (locked.empty()) return false;
    auto keys = itemKeys(svc, locked, registry.value_or(""));
    if (!keys) return std::unexpected(keys.error());
    for (const auto& k : *keys)
        if (!k || (registry && k->owner != Owner::Other)) return true;
    return false;
}

// Whether the collection new secrets go to is locked; with `unlock`, after
// asking the service to unlock it. No default collection is not locked:
// storing then creates one, with the service's own prompt. Neither is one
// the service cannot name: storing then meets what there is to meet.
std::expected<bool, std::string> defaultCollectionLocked(SecretService* svc, bool unlock) {
    GError* raw = nullptr;
    gchar* rawPath = secret_service_read_alias_dbus_path_sync(svc, "default", nullptr, &raw);
    std::unique_ptr<gchar, decltype(&g_free)> path(rawPath, g_free);
    ErrorPtr error(raw);
    if (error) return false;
    if (!path || std::string_view(path.get()) == "/") return false;
    if (unlock) {
        const gchar* paths[] = {path.get(), nullptr};
        gchar** rawNow = nullptr;
        secret_service_unlock_dbus_paths_sync(svc, paths, nullptr, &rawNow, &raw);
        StrvPtr nowUnlocked(rawNow);
        error.reset(raw);
        return !(nowUnlocked && g_strv_contains(nowUnlocked.get(), path.get()));
    }
    VariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(svc)), g_dbus_proxy_get_name(G_DBUS_PROXY(svc)), path.get(),
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    error.reset(raw);
    if (error) return std::unexpected(describe(error.get(), "reading the default collection failed"));
    VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    VariantPtr locked(g_variant_get_variant(boxed.get()));
    return g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(locked.get());
}
}  // namespace

std::expected<void, std::string> check() {
    std::lock_guard lock(storeMutex());
    auto found = findItems();
    if (!found) return std::unexpected(found.error());
    auto ours = anyLockedOfOurs(found->svc, found->locked, std::nullopt);
    if (!ours) return std::unexpected(ours.error());
    if (*ours) return lockedError();
    auto closed = defaultCollectionLocked(found->svc, true);
    if (!closed) return std::unexpected(closed.error());
    if (*closed) return lockedError();
    return {};
}

std::expected<Stored, std::string> loadAll(std::string_view registry) {
    std::lock_guard lock(storeMutex());
    auto found = findItems();
    if (!found) return std::unexpected(found.error());
    auto& [svc, paths, locked] = *found;
    // A secret that stayed locked must not read as "no secret": it would be
    // sent as the empty text, and the next write would delete it from the
    // store or store an older one.
    auto ours = anyLockedOfOurs(svc, locked, registry);
    if (!ours) return std::unexpected(ours.error());
    if (*ours) return lockedError();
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
        if (!value) return lockedError();  // locked again since the search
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
    const size_t open = paths.size();
    paths.insert(paths.end(), locked.begin(), locked.end());
    auto keys = itemKeys(svc, paths, registry);
    if (!keys) return std::unexpected(keys.error());
    std::set<Key> out;
    for (size_t i = 0; i < keys->size(); ++i) {
        auto& k = (*keys)[i];
        if (!k && i >= open) return lockedError();  // locked, and whose is out of reach
        if (k && k->owner == Owner::Own) out.insert(std::move(k->key));
    }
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
    if (!ok || error) {
        // libsecret asked for the unlock already; its error only says that
        // the collection is locked, not what to do about it.
        if (auto locked = defaultCollectionLocked(*svc, false); locked && *locked) return lockedError();
        return std::unexpected(describe(error.get(), "storing the secret failed"));
    }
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
