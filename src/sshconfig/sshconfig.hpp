// What OpenSSH's client configuration files say about how to reach a host:
// its real name, the jump hosts before it, the connect timeout, and for a
// jump host its user, port, identity files and agent. Nothing else is read,
// and nothing in the files runs: `Match exec` (and every other criterion
// but host, originalhost and all) never matches, `ProxyCommand` is ignored.
// The %-tokens of IdentityFile and IdentityAgent are expanded as OpenSSH 9.2
// expands them once the files are read, from the values found and those
// the caller passes in (see Local and Given).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sshconfig {

// The values for one host; a keyword the files do not set stays empty (so
// does a field left out of a designated initializer). The first value a
// keyword gets wins, as ssh has it, except IdentityFile, whose values add up.
struct HostConfig {
    std::optional<std::string> hostName{};  // %h, %% expanded
    std::optional<uint16_t> port{};
    std::optional<std::string> user{};
    std::vector<std::string> identityFiles{};  // ~ and the %-tokens expanded
    std::optional<std::string> identityAgent{};  // the same
    std::optional<std::string> proxyJump{};  // as written; "none" turns jumping off
    std::optional<unsigned> connectTimeout{};  // seconds

    bool operator==(const HostConfig&) const = default;
};

// One hop of a ProxyJump list: [user@]host[:port], or an ssh:// address.
struct Jump {
    std::string user;  // empty: not given
    std::string host;
    std::optional<uint16_t> port;

    bool operator==(const Jump&) const = default;
};

// The hops of a ProxyJump value, first dialled first; none for "none". A
// malformed hop is the error.
std::expected<std::vector<Jump>, std::string> parseJumps(std::string_view value);

// The local side, as ssh names it in its %-tokens.
struct Local {
    std::string user{};      // the account's name: %u, and %r when nothing names the remote user
    std::string uid{};       // %i
    std::string hostName{};  // %l; %L is its part before the first dot
};

// How the files are found: the text of a file (nullopt when there is none)
// or why it cannot be read, and the paths a pattern of Include names
// (sorted); the home directory and the local side for the tokens.
struct Files {
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string& path)> read;
    std::function<std::vector<std::string>(const std::string& pattern)> expand;
    std::string home;  // for ~ and %d
    Local local{};
};

// What the connection is given besides the files, as ssh's -l and -p (for a
// jump host: the user and port of its ProxyJump entry): it wins over the
// files' User and Port for %r, %p and %C.
struct Given {
    std::string user{};  // empty: not given
    std::optional<uint16_t> port{};
};

// One configuration file and the directory its relative Includes start from
// (~/.ssh for the user's, /etc/ssh for the system's).
struct File {
    std::string path;
    std::string includeDir;
};

// What `files`, read in order, say about `host` (as the user named it). A
// missing file is no error; one that cannot be read or parsed is, with its
// path and line.
std::expected<HostConfig, std::string> resolve(const std::string& host, const std::vector<File>& files,
                                              const Files& io, const Given& given = {});

// The SHA-1 of `bytes` as 40 lowercase hex digits, as ssh's %C is made.
std::string sha1Hex(std::string_view bytes);

}  // namespace sshconfig
