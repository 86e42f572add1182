// What `tesk deploy` reads and writes besides its form: the remotes of the
// local git repository and the agent configuration it extends.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

struct GitRemote {
    std::string name;
    std::string url;
    bool operator==(const GitRemote&) const = default;
};

// The fetch remotes of a `git remote -v` listing, in listing order.
std::vector<GitRemote> remoteOptions(std::string_view gitListing);

// Appends `entry` to the "Projects" array of the agent configuration `config`
// and returns the whole configuration re-encoded with a tab indent; the error
// says why a configuration is unreadable or has no such array.
std::expected<std::string, std::string> addProjectEntry(std::string& config, json::Value entry);
