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

// Every secret is filed under the application name, the remote's name and
// its place in the remote: "sudo", or "auth:<index>" for the password method
// at that position of the remote's method list.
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

// Overwrites the characters of `s` before it is cleared.
void wipe(std::string& s);

// Nothing touches D-Bus until one of these runs; the first call connects and
// the connection is kept for the rest of the process. Errors are the store's
// own descriptions.

// All secrets of the application, found with one search.
std::expected<Secrets, std::string> loadAll();
// The keys of all items of the application, without their secrets.
std::expected<std::set<Key>, std::string> listAll();
// Creates or replaces the secret at (remote, place).
std::expected<void, std::string> store(std::string_view remote, std::string_view place, std::string_view secret);
// Deletes the secret at (remote, place); a missing one is no error.
std::expected<void, std::string> remove(std::string_view remote, std::string_view place);

}  // namespace keyring
