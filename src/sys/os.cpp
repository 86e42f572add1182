// The operating-system services that need nothing of the platform.
#include "sys/os.hpp"

#include "sys/os-internal.hpp"

#include <cstdlib>

namespace os {

std::expected<std::string, std::string> executableDir() {
    auto path = executablePath();
    if (!path) return path;
    return dirName(*path);
}

// An empty `dir` gives `name` alone, so a relative name does not turn into one at the root.
std::string joinPath(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// Trailing slashes go first, then the last part, then the slashes before it: "a//b/" becomes
// "a//b", "a/", "a".
std::string dirName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    std::string_view dir = path.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    // Empty when the only slash leads, as in "/x": the parent is the root.
    return dir.empty() ? "/" : std::string(dir);
}

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied, since a later change to the environment may invalidate the pointer.
    return std::string(value);
}

std::unexpected<std::string> detail::notRegularFile(const std::string& path) {
    return std::unexpected("open " + path + ": not a regular file");
}

// Gives the limit, not the size: a file can also outgrow it while being read.
std::unexpected<std::string> detail::tooLarge(const std::string& path, size_t maxBytes) {
    return std::unexpected("open " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
}

}  // namespace os
