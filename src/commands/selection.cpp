/*
 * Turns the value of -r into a list of remote names. An exact name is tried first; otherwise each
 * comma-separated element marks the registry names it matches, and the marked names are collected
 * at the end.
 */
#include "commands/selection.hpp"

#include <algorithm>

#include "commands/tesk_remote.hpp"
#include "text/glob.hpp"

std::expected<std::vector<std::string>, std::string> selectRemotes(const HostsFile& hosts, std::string_view value) {
    const std::string whole(value);
    if (validateRemote(hosts, whole)) return std::vector<std::string>{whole};

    const std::vector<std::string> names = remoteNames(hosts);
    std::vector<bool> chosen(names.size(), false);
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        const std::string_view element = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
        bool any = false;
        for (size_t i = 0; i < names.size(); ++i) {
            const bool hit = glob::isPattern(element) ? glob::matches(element, names[i]) : element == names[i];
            if (!hit) continue;
            // Marking instead of appending keeps registry order and drops duplicates: "web1,web*"
            // selects web1 once.
            chosen[i] = true;
            any = true;
        }
        // One unmatched element fails the whole selection, whatever earlier elements marked.
        if (!any) return std::unexpected(std::string(element));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    std::vector<std::string> selected;
    for (size_t i = 0; i < names.size(); ++i)
        if (chosen[i]) selected.push_back(names[i]);
    return selected;
}
