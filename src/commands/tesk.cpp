// The entry: loads the registry, declares the command table and hands the
// command line to the parser.
#include "commands/tesk.hpp"

#include <string_view>
#include <vector>

#include "registry/hostsfile.hpp"
#include "term/console.hpp"
#include "styling/styling.hpp"

namespace {

using ServerAction = ActionResult (*)(const cli::Context&, Runner&, const std::string&);

// The five server commands get the runner and the agent's path beside the
// command line.
cli::Action withLumos(ServerAction action, Runner& runner) {
    return [action, &runner](const cli::Context& ctx) { return action(ctx, runner, lumosBinary); };
}

cli::Command serverCommand(std::string name, std::string description, std::vector<cli::Flag> flags,
                           ServerAction action, Runner& runner) {
    return cli::Command{
        .name = std::move(name),
        .aliases = {},
        .usage = "provide the -r flag to specify the remote server",
        .description = std::move(description),
        .flags = std::move(flags),
        .subcommands = {},
        .action = withLumos(action, runner),
    };
}

// The word that asks for completions instead of running a command. It is
// read before the command table is, so no help page or suggestion knows it.
constexpr std::string_view kCompleteCommand = "__complete";

// For the shell completions: the candidates for the last of `words`, as
// NUL-terminated fields: the prefix they go after, then each candidate's
// value and description. Only the registry's file is read, and only when a
// remote's name is being completed: no credential store, no prompt, no
// network. A registry that cannot be read offers no remote.
int completeMain(const cli::App& app, const std::vector<std::string>& words) {
    const cli::ValueSource values = [](std::string_view option) {
        if (option != "remote") return std::vector<std::string>{};
        auto hosts = readHostsFileAlone();
        return hosts ? remoteNames(*hosts) : std::vector<std::string>{};
    };
    const cli::Completion completion = cli::complete(app, words, values);
    std::string out = completion.prefix;
    out += '\0';
    for (const auto& c : completion.candidates) {
        out += c.value;
        out += '\0';
        out += c.description;
        out += '\0';
    }
    console::write(console::Stream::Output, out);
    return 0;
}

}  // namespace

cli::App teskApp(Runner& runner) {
    // One record serves every command that talks to a server.
    const cli::Flag remote{"remote", "r", "specifies the remote server to connect to", true};
    const cli::Flag process{"process", "p", "specifies the process to inspect", true};

    cli::Command remoteCommand{
        .name = "remote",
        .aliases = {},
        .usage = "provide a subcommand to specify an action",
        .description = "manage the list of remotes",
        .flags = {},
        .subcommands =
            {
                {.name = "add", .aliases = {"edit"}, .description = "adds or edit a remote", .action = remoteAddAction},
                {.name = "list", .description = "lists all remotes", .action = remoteListAction},
                {.name = "remove", .description = "removes a remote", .action = remoteRemoveAction},
            },
        .action = [](const cli::Context&) -> ActionResult {
            fatalLog("Please provide a subcommand to specify an action.");
        },
    };

    return cli::App{
        .name = "tesk",
        .usage = "connect to remote lumo servers",
        .description = "utility for connecting and interacting with remote lumo servers",
        .version = "2.1.0",
        .authors = {{"tesk developers", "tesk@example.org"}},
        .commands =
            {
                serverCommand("list", "list the currently running lumo processes on the remote server", {remote},
                              listAction, runner),
                serverCommand("reload", "reloads the currently running lumo processes on the remote server",
                              {remote}, reloadAction, runner),
                serverCommand("logs", "logs returns the log of a process on the remote server", {remote, process},
                              logsAction, runner),
                serverCommand("deploy",
                              "deploy gets the remote associated with the git repository in the current "
                              "directory, and deploys that to a remote lumo server.",
                              {remote}, deployAction, runner),
                serverCommand("config", "config allows you to edit the remote lumo config", {remote}, configAction,
                              runner),
                std::move(remoteCommand),
            },
        .flags = {},
        .suggest = true,
    };
}

int teskMain(int argc, char** argv, Runner& runner) {
    if (argc >= 2 && argv[1] == kCompleteCommand)
        return completeMain(teskApp(runner), std::vector<std::string>(argv + 2, argv + argc));
    // Even help and the version need the registry: a broken one is reported
    // before the command line is looked at.
    readHostsFile();
    const cli::App app = teskApp(runner);
    const std::vector<std::string> args(argv, argv + argc);
    const cli::Sink out = [](std::string_view text) { console::write(console::Stream::Output, text); };
    const cli::Sink err = [](std::string_view text) { console::write(console::Stream::Error, text); };
    return cli::run(app, args, out, err);
}
