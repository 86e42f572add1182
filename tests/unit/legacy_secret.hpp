// Entries as tesk filed them before secrets named their registry: the same
// schema name, without the "registry" attribute.
#pragma once

#include <libsecret/secret.h>

#include <string>

namespace legacy {

inline const SecretSchema* schema() {
    static const SecretSchema s = {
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
    return &s;
}

inline bool store(const std::string& remote, const std::string& place, const std::string& secret) {
    return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "old tesk entry", secret.c_str(), nullptr,
                                      nullptr, "application", "tesk", "remote", remote.c_str(), "place",
                                      place.c_str(), nullptr);
}

// The legacy entry at (remote, place) only, or the empty text when there is none.
inline std::string lookup(const std::string& remote, const std::string& place) {
    // A lookup by these attributes would also match newer entries; a search
    // for all of them tells the legacy one by its missing attribute.
    GHashTable* attrs = secret_attributes_build(schema(), "application", "tesk", "remote", remote.c_str(), "place",
                                                place.c_str(), nullptr);
    GList* items = secret_service_search_sync(nullptr, schema(), attrs,
                                              SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS |
                                                                SECRET_SEARCH_UNLOCK),
                                              nullptr, nullptr);
    g_hash_table_unref(attrs);
    std::string found;
    for (GList* l = items; l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        GHashTable* a = secret_item_get_attributes(item);
        bool isLegacy = !g_hash_table_contains(a, "registry");
        g_hash_table_unref(a);
        SecretValue* v = secret_item_get_secret(item);
        if (isLegacy && v) found = secret_value_get_text(v);
        if (v) secret_value_unref(v);
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

inline void remove(const std::string& remote, const std::string& place) {
    // Only items without the registry attribute: clear by attributes would
    // take newer ones too.
    GHashTable* attrs = secret_attributes_build(schema(), "application", "tesk", "remote", remote.c_str(), "place",
                                                place.c_str(), nullptr);
    GList* items = secret_service_search_sync(nullptr, schema(), attrs,
                                              SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
                                              nullptr);
    g_hash_table_unref(attrs);
    for (GList* l = items; l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        GHashTable* a = secret_item_get_attributes(item);
        if (!g_hash_table_contains(a, "registry")) secret_item_delete_sync(item, nullptr, nullptr);
        g_hash_table_unref(a);
    }
    g_list_free_full(items, g_object_unref);
}

}  // namespace legacy
