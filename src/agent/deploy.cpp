#include "agent/deploy.hpp"

#include <utility>

#include "json/jsonrecord.hpp"

std::vector<GitRemote> remoteOptions(std::string_view gitListing) {
    std::vector<GitRemote> remotes;
    size_t start = 0;
    while (start <= gitListing.size()) {
        size_t end = gitListing.find('\n', start);
        if (end == std::string_view::npos) end = gitListing.size();
        std::string_view line = gitListing.substr(start, end - start);
        start = end + 1;
        if (line.find("fetch") == std::string_view::npos) continue;
        // Every line git lists is name, tab, URL, space, kind; a line
        // without a tab is nothing git wrote, so it offers nothing.
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view url = line.substr(tab + 1);
        url = url.substr(0, url.find('\t'));
        url = url.substr(0, url.find(' '));
        remotes.push_back({std::string(line.substr(0, tab)), std::string(url)});
    }
    return remotes;
}

std::expected<std::string, std::string> addProjectEntry(std::string& config, json::Value entry) {
    auto parsed = json::parseInPlace(config);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // A null configuration is an empty one, which has no projects either.
    if (parsed->isNull()) parsed->data = json::Object{};
    json::Object* root = parsed->asObject();
    if (!root)
        return std::unexpected("cannot read remote config: it is " + jsonrec::kindPhrase(*parsed) +
                               ", expected an object");
    auto projects = root->find("Projects");
    json::Array* list = projects == root->end() ? nullptr : projects->second.asArray();
    if (!list) return std::unexpected("failed asserting projects in remote config");
    list->push_back(std::move(entry));
    return json::write(*parsed, "\t");
}
