#include "remote/reach.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "sys/os.hpp"
#include "text/glob.hpp"

namespace {

// Far above any real configuration; a file larger than this is refused
// rather than read whole.
constexpr size_t kMostConfigBytes = 4 * 1024 * 1024;

namespace fs = std::filesystem;

// Paths as UTF-8 text both ways, whatever the system's own encoding.
fs::path pathOf(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }
std::string textOf(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The files an Include pattern names: its folder listed, the names matched
// as ssh matches them (`*` and `?`), sorted.
std::vector<std::string> expand(const std::string& pattern) {
    const fs::path path = pathOf(pattern);
    const std::string name = textOf(path.filename());
    if (name.find_first_of("*?") == std::string::npos) return {pattern};
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (glob::matches(name, textOf(it->path().filename()), false)) found.push_back(textOf(it->path()));
    std::ranges::sort(found);
    return found;
}

}  // namespace

Result<sshconfig::HostConfig> sshConfigFor(const std::string& host, const sshconfig::Given& given) {
    if (os::environmentVariable("TESK_SSH_CONFIG") == "off") return sshconfig::HostConfig{};
    const auto home = os::homeDir();
    const std::string userDir = home ? os::joinPath(*home, ".ssh") : std::string();
    const sshconfig::Files io{
        .read = [](const std::string& path) -> std::expected<std::optional<std::string>, std::string> {
            std::error_code ec;
            if (!fs::exists(pathOf(path), ec)) return std::nullopt;
            auto text = os::readRegularFile(path, kMostConfigBytes);
            if (!text) return std::unexpected(text.error());
            return std::optional<std::string>(std::move(*text));
        },
        .expand = expand,
        .home = home ? *home : std::string(),
        .local = [] {
            os::LocalIdentity local = os::localIdentity();
            return sshconfig::Local{.user = local.user, .uid = local.uid, .hostName = local.hostName};
        }(),
    };
    std::vector<sshconfig::File> files;
    if (!userDir.empty()) files.push_back({os::joinPath(userDir, "config"), userDir});
    files.push_back({os::joinPath(os::sshSystemDir(), "ssh_config"), os::sshSystemDir()});
    auto config = sshconfig::resolve(host, files, io, given);
    if (!config) return failed({"Failed to read the SSH configuration: ", config.error()});
    return *config;
}
