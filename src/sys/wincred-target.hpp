// Where Windows Credential Manager files a secret: the target name of a
// generic credential, made of the same key parts as on every system. Kept
// free of the Windows API so that every build tests it.
//
// Credential Manager compares target names without regard to letter case,
// while remote names are case-sensitive ("Prod" and "prod" are two remotes).
// Every part is therefore written in a form with no upper-case letters and
// nothing beyond ASCII: lower-case letters, digits and "-._~:" stand for
// themselves, every other byte is "%" and two lower-case hex digits. Two
// different keys thus never compare equal, any byte string (a remote name
// that is not valid UTF-8 included) has a name, and "/" only ever separates
// the parts: "tesk/<registry>/<remote>/<place>".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "sys/keyring.hpp"

namespace keyring::wincred {

inline void appendPart(std::string& out, std::string_view part) {
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char c : part) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                     c == '~' || c == ':';
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// Every credential of `registry` has a target that starts with this.
inline std::string registryPrefix(std::string_view registry) {
    std::string out(kApplication);
    out += '/';
    appendPart(out, registry);
    out += '/';
    return out;
}

inline std::string target(std::string_view registry, std::string_view remote, std::string_view place) {
    std::string out = registryPrefix(registry);
    appendPart(out, remote);
    out += '/';
    appendPart(out, place);
    return out;
}

namespace detail {
inline std::optional<std::string> decodePart(std::string_view part) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '%') {
            out += part[i];
            continue;
        }
        if (i + 2 >= part.size()) return std::nullopt;
        int hi = digit(part[i + 1]), lo = digit(part[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    // Only the one spelling this program writes is its own.
    std::string again;
    appendPart(again, out);
    if (again != part) return std::nullopt;
    return out;
}
}  // namespace detail

struct TargetParts {
    std::string registry, remote, place;
    bool operator==(const TargetParts&) const = default;
};

// The key parts of a target this program wrote; nothing for any other name
// (another program's credential, a name spelt in another case).
inline std::optional<TargetParts> parseTarget(std::string_view name) {
    std::string_view app = kApplication;
    if (!name.starts_with(app) || name.size() == app.size() || name[app.size()] != '/') return std::nullopt;
    name.remove_prefix(app.size() + 1);
    size_t first = name.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    size_t second = name.find('/', first + 1);
    if (second == std::string_view::npos || name.find('/', second + 1) != std::string_view::npos) return std::nullopt;
    auto registry = detail::decodePart(name.substr(0, first));
    auto remote = detail::decodePart(name.substr(first + 1, second - first - 1));
    auto place = detail::decodePart(name.substr(second + 1));
    if (!registry || !remote || !place) return std::nullopt;
    return TargetParts{std::move(*registry), std::move(*remote), std::move(*place)};
}

}  // namespace keyring::wincred
