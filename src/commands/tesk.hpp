// The entry of tesk: the command table, the actions of the remote management
// and server commands, and the guards they share.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "remote/runner.hpp"
#include "registry/records.hpp"

// The agent's path on a remote, sent unchanged.
inline const std::string lumosBinary = "%%USERPROFILE%%/lumos.exe";

// Runs the program with the process's arguments, reaching remotes through
// `runner`; the status is that of a normal end (paths that end the process
// earlier exit on their own).
int teskMain(int argc, char** argv, Runner& runner);
// The application and its command table, with the real actions; the server
// commands use `runner`, which must outlive the application.
cli::App teskApp(Runner& runner);

// Ends the process through the fatal log unless `remote` is in both maps.
void validateRemote(const std::string& remote);
// The names validateRemote accepts in `hosts`, in byte order, less those no
// command line can carry (the empty name, a name with a NUL).
std::vector<std::string> remoteNames(const HostsFile& hosts);
// The domain input's validator: the message, or the empty text when valid.
std::string validateDomain(const std::string& input);

using ActionResult = std::expected<void, cli::Error>;

ActionResult remoteAddAction(const cli::Context& ctx);
ActionResult remoteListAction(const cli::Context& ctx);
ActionResult remoteRemoveAction(const cli::Context& ctx);

ActionResult listAction(const cli::Context& ctx, Runner& runner, const std::string& lumos);
ActionResult reloadAction(const cli::Context& ctx, Runner& runner, const std::string& lumos);
ActionResult logsAction(const cli::Context& ctx, Runner& runner, const std::string& lumos);
ActionResult configAction(const cli::Context& ctx, Runner& runner, const std::string& lumos);
ActionResult deployAction(const cli::Context& ctx, Runner& runner, const std::string& lumos);
