// The remote management commands (remote add/edit, list, remove) and the
// check every server command makes of the remote it is given.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "registry/hostsfile.hpp"
#include "registry/records.hpp"
#include "styling/failure.hpp"

// The failure "Invalid remote name" unless `remote` is in both maps.
Result<void> validateRemote(const HostsFile& hosts, const std::string& remote);
// The names validateRemote accepts in `hosts`, in byte order, less those no
// command line can carry (the empty name, a name with a NUL).
std::vector<std::string> remoteNames(const HostsFile& hosts);
Result<void> remoteAddAction(const cli::Context& ctx, Registry& registry);
Result<void> remoteListAction(const cli::Context& ctx, const Registry& registry);
Result<void> remoteRemoveAction(const cli::Context& ctx, Registry& registry);
