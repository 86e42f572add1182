// The per-user credential store: one secret per (remote, place) of this
// application, kept in the Secret Service (GNOME Keyring, KWallet, KeePassXC).
#pragma once

#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace keyring {

// Every secret is filed under the application name, the registry it belongs
// to, the remote's name and its place in the remote: "sudo", or
// "auth:<index>" for the password method at that position of the remote's
// method list. The registry is a text that names one registry on this
// machine (the resolved path of its file): two copies of the program beside
// two registries share a store but never each other's secrets. Entries
// written before the registry was part of the key carry none; they are read
// as a fallback and never removed.
inline constexpr std::string_view kApplication = "tesk";
inline constexpr std::string_view kSudoPlace = "sudo";
std::string authPlace(size_t index);

using Key = std::pair<std::string, std::string>;  // remote, place

// A map of secrets that wipes its values when it goes away.
class Secrets : public std::map<Key, std::string> {
public:
    Secrets() = default;
    Secrets(Secrets&&) = default;
    Secrets& operator=(Secrets&&) = default;
    Secrets(const Secrets&) = delete;
    Secrets& operator=(const Secrets&) = delete;
    ~Secrets();
};

// The secrets a registry may read: its own, and the entries that belong to no
// registry. Those of other registries are neither returned nor fetched.
struct Stored {
    Secrets own;
    Secrets legacy;
};

// Nothing touches D-Bus until one of these runs; the first call connects and
// the connection is kept for the rest of the process. Errors are the store's
// own descriptions.

// Connects and searches, unlocking what is locked: fails with the error a
// later read or write would meet, without touching any secret.
std::expected<void, std::string> check();
// The secrets of `registry` and the legacy ones, found with one search.
std::expected<Stored, std::string> loadAll(std::string_view registry);
// The keys of the items of `registry`, without their secrets.
std::expected<std::set<Key>, std::string> listAll(std::string_view registry);
// Creates or replaces the secret of `registry` at (remote, place).
std::expected<void, std::string> store(std::string_view registry, std::string_view remote, std::string_view place,
                                       std::string_view secret);
// Deletes the secret of `registry` at (remote, place); a missing one is no
// error, and a legacy entry at that place is left alone.
std::expected<void, std::string> remove(std::string_view registry, std::string_view remote, std::string_view place);

}  // namespace keyring
