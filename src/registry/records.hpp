// Records of the registry of remotes.
// Field names are the JSON keys, so they keep the upper camel case of the files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct KnownHost {
    std::string Host;
    std::string KeyType;
    std::string Key;
    bool operator==(const KnownHost&) const = default;
};

struct StoredAuth {
    std::string Type;
    std::string Value;
    bool RequiresPassphrase = false;
    bool operator==(const StoredAuth&) const = default;
};

struct StoredHost {
    std::string Host;
    std::string User;
    std::string Password;
    bool operator==(const StoredHost&) const = default;
};

// An absent list or map (null or missing in the file) differs from an empty
// one: it is written back as null.
struct HostsFile {
    std::optional<std::vector<KnownHost>> KnownHosts;
    std::optional<std::map<std::string, std::optional<std::vector<::StoredAuth>>>> StoredAuth;
    std::optional<std::map<std::string, StoredHost>> StoredHosts;
    bool operator==(const HostsFile&) const = default;
};

// Trusts `keyText` for `host` from now on: every key recorded before for that
// address (a rotated or leaked one) goes, the new one is added at the end.
void recordHostKey(HostsFile& hosts, const std::string& host, const std::string& keyType, const std::string& keyText);
