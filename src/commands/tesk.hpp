// The entry of tesk: the command table and the running of the command a
// command line chooses; the actions are in tesk_agent.hpp and tesk_remote.hpp.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "remote/runner.hpp"
#include "registry/hostsfile.hpp"
#include "registry/records.hpp"
#include "styling/failure.hpp"
#include "commands/tesk_agent.hpp"
#include "commands/tesk_remote.hpp"

using ActionResult = Result<void>;

// The agent's path on a remote, sent unchanged.
inline const std::string lumosBinary = "%%USERPROFILE%%/lumos.exe";

// Runs the program with the process's arguments: reads `registry` (hosts.json
// beside the executable) unless asked for completions, and reaches remotes
// through `runner`, which uses the same registry. The status of a normal end,
// or the failure the caller shows and ends with. Both must outlive the
// process: after ctrl+c an interrupted action still runs on its own thread.
Result<int> teskMain(int argc, char** argv, Registry& registry, Runner& runner);

// The commands a command line can choose.
enum class Command {
    None,  // help, the version or a usage error: the parser has answered
    List,
    Reload,
    Logs,
    Deploy,
    Config,
    RemoteAdd,
    RemoteList,
    RemoteRemove,
    RemoteWithoutSubcommand,
};
// What the parser found the command line to ask for.
struct Chosen {
    Command command = Command::None;
    cli::Context context;
};

// The application and its command table: help pages, suggestions and
// completions come from it. Its actions only note the command chosen, with
// its context, in `chosen`, which must outlive the application.
cli::App teskApp(Chosen& chosen);
// Runs the chosen command with the registry and the runner.
ActionResult runChosen(const Chosen& chosen, Registry& registry, Runner& runner);
// The command line `args` (the program's path first) on a registry already
// read: the parser's answer to `out` and `err`, then the command it chose.
Result<int> runCommandLine(const std::vector<std::string>& args, Registry& registry, Runner& runner,
                           const cli::Sink& out, const cli::Sink& err);
