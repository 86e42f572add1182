// The entry of tesk: the command table, the actions of the remote management
// and server commands, and the guards they share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "remote/runner.hpp"
#include "registry/hostsfile.hpp"
#include "registry/records.hpp"
#include "styling/failure.hpp"

// The agent's path on a remote, sent unchanged.
inline const std::string lumosBinary = "%%USERPROFILE%%/lumos.exe";

// Runs the program with the process's arguments: reads `registry` (hosts.json
// beside the executable) unless asked for completions, and reaches remotes
// through `runner`, which uses the same registry. The status of a normal end,
// or the failure the caller shows and ends with. Both must outlive the
// process: after ctrl+c an interrupted action still runs on its own thread.
Result<int> teskMain(int argc, char** argv, Registry& registry, Runner& runner);
// The application and its command table, with the real actions; the actions
// use `registry` and the server commands `runner`, which must outlive the
// application. An action's failure is put in `failure` (the parser sees a
// quiet ending).
cli::App teskApp(Registry& registry, Runner& runner, std::optional<Failure>& failure);

// The failure "Invalid remote name" unless `remote` is in both maps.
Result<void> validateRemote(const HostsFile& hosts, const std::string& remote);
// The names validateRemote accepts in `hosts`, in byte order, less those no
// command line can carry (the empty name, a name with a NUL).
std::vector<std::string> remoteNames(const HostsFile& hosts);
// The domain input's validator: the message, or the empty text when valid.
std::string validateDomain(const std::string& input);

using ActionResult = Result<void>;

ActionResult remoteAddAction(const cli::Context& ctx, Registry& registry);
ActionResult remoteListAction(const cli::Context& ctx, const Registry& registry);
ActionResult remoteRemoveAction(const cli::Context& ctx, Registry& registry);

ActionResult listAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos);
ActionResult reloadAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos);
ActionResult logsAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos);
ActionResult configAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos);
ActionResult deployAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos);
