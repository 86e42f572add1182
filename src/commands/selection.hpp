// Which remotes the value of -r names: one remote, as always, or a selection
// of several for the commands that run side by side.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "registry/records.hpp"

// The value as a remote's name when a remote has exactly that name (in both
// maps), so every command line that names one keeps its meaning. Otherwise a
// selection: names and patterns (`*`, `?`, `[...]`) separated by commas,
// matched against the remotes that have both entries, in the registry's
// order, each remote once. The error is the first element that matches no
// remote (an empty element matches none).
std::expected<std::vector<std::string>, std::string> selectRemotes(const HostsFile& hosts, std::string_view value);
