// The entry: loads the registry, declares the command table and hands the
// command line to the parser.
#include "tesk.hpp"

#include <string_view>
#include <vector>

#include "hostsfile.hpp"
#include "platform/console.hpp"
#include "styling.hpp"

namespace {

using ServerAction = ActionResult (*)(const cli::Context&, Runner&, const std::string&);

// The five server commands get the runner and the agent's path beside the
// command line.
cli::Action withLumos(ServerAction action, Runner& runner) {
    // The function pointer is copied but the runner is held by reference, so it must outlive every
    // command built from it. lumosBinary is not captured: it is read when the command runs, not
    // when the table is built.
    return [action, &runner](const cli::Context& ctx) { return action(ctx, runner, lumosBinary); };
}

// Gives the server commands their common shape: the same usage line, no aliases or subcommands,
// and the action wrapped by withLumos. Strings and flags come by value so that they can be moved
// into the command.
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

}  // namespace

// Builds the whole command table as a value. The server commands in it refer to `runner`, so the
// returned App must not be run after the runner is gone.
cli::App teskApp(Runner& runner) {
    // One record serves every command that talks to a server.
    const cli::Flag remote{"remote", "r", "specifies the remote server to connect to", true};
    // Used by logs alone, beside the remote flag.
    const cli::Flag process{"process", "p", "specifies the process to inspect", true};

    // These actions take just the command line, so they are set directly and not through
    // withLumos. The finished command is moved into the table below and must not be used after
    // that.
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
            // The lambda spells out its return type because there is no return statement to deduce
            // it from; this relies on fatalLog not coming back.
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
    // Even help and the version need the registry: a broken one is reported
    // before the command line is looked at.
    readHostsFile();
    const cli::App app = teskApp(runner);
    // Copies the argc arguments, the program name first, and leaves out the null pointer that ends
    // argv.
    const std::vector<std::string> args(argv, argv + argc);
    // Both sinks go through console::write and differ only in the stream, so cli::run can print
    // without knowing where its text ends up.
    const cli::Sink out = [](std::string_view text) { console::write(console::Stream::Output, text); };
    const cli::Sink err = [](std::string_view text) { console::write(console::Stream::Error, text); };
    return cli::run(app, args, out, err);
}
