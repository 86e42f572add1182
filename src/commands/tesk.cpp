// The entry: loads the registry, declares the command table, hands the
// command line to the parser and runs the command it chose with the registry
// and the runner.
#include "commands/tesk.hpp"

#include <string_view>
#include <vector>

#include "registry/hostsfile.hpp"
#include "term/console.hpp"
#include "styling/failure.hpp"

namespace {

// The table's actions only note which command the line chose and its
// context: the entry runs it, with the registry and the runner in hand.
cli::Action choose(Command command, Chosen& chosen) {
    return [command, &chosen](const cli::Context& ctx) -> std::expected<void, cli::Error> {
        chosen = Chosen{command, ctx};
        return {};
    };
}

cli::Command serverCommand(std::string name, std::string description, std::vector<cli::Flag> flags,
                           Command command, Chosen& chosen) {
    return cli::Command{
        .name = std::move(name),
        .aliases = {},
        .usage = "provide the -r flag to specify the remote server",
        .description = std::move(description),
        .flags = std::move(flags),
        .subcommands = {},
        .action = choose(command, chosen),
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

cli::App teskApp(Chosen& chosen) {
    // One record serves every command that talks to a server.
    const cli::Flag remote{"remote", "r", "specifies the remote server to connect to", true};
    const cli::Flag process{"process", "p", "specifies the process to inspect", true};
    // For the commands that run on several remotes at once.
    const cli::Flag parallel{"parallel", "", "how many remotes to connect to at once (default: 8)", false};
    const cli::Flag json{"json", "", "print one JSON object per remote and line", false, true};
    // The bound of all the work on each remote, one or several.
    const cli::Flag timeout{"timeout", "", "how many seconds each remote may take in all (default: no limit)", false};

    cli::Command remoteCommand{
        .name = "remote",
        .aliases = {},
        .usage = "provide a subcommand to specify an action",
        .description = "manage the list of remotes",
        .flags = {},
        .subcommands =
            {
                {.name = "add", .aliases = {"edit"}, .description = "adds or edit a remote",
                 .action = choose(Command::RemoteAdd, chosen)},
                {.name = "list", .description = "lists all remotes", .action = choose(Command::RemoteList, chosen)},
                {.name = "remove", .description = "removes a remote", .action = choose(Command::RemoteRemove, chosen)},
            },
        .action = choose(Command::RemoteWithoutSubcommand, chosen),
    };

    return cli::App{
        .name = "tesk",
        .usage = "connect to remote lumo servers",
        .description = "utility for connecting and interacting with remote lumo servers",
        .version = "2.1.0",
        .authors = {{"tesk developers", "tesk@example.org"}},
        .commands =
            {
                serverCommand("list", "list the currently running lumo processes on the remote server",
                              {remote, parallel, timeout, json}, Command::List, chosen),
                serverCommand("reload", "reloads the currently running lumo processes on the remote server",
                              {remote, parallel, timeout, json}, Command::Reload, chosen),
                serverCommand("logs", "logs returns the log of a process on the remote server",
                              {remote, process, parallel, timeout, json}, Command::Logs, chosen),
                serverCommand("deploy",
                              "deploy gets the remote associated with the git repository in the current "
                              "directory, and deploys that to a remote lumo server.",
                              {remote}, Command::Deploy, chosen),
                serverCommand("config", "config allows you to edit the remote lumo config", {remote}, Command::Config,
                              chosen),
                std::move(remoteCommand),
            },
        .flags = {},
        .suggest = true,
    };
}

ActionResult runChosen(const Chosen& chosen, Registry& registry, Runner& runner) {
    const cli::Context& ctx = chosen.context;
    switch (chosen.command) {
    case Command::None: return {};
    case Command::List: return listAction(ctx, registry, runner, lumosBinary);
    case Command::Reload: return reloadAction(ctx, registry, runner, lumosBinary);
    case Command::Logs: return logsAction(ctx, registry, runner, lumosBinary);
    case Command::Deploy: return deployAction(ctx, registry, runner, lumosBinary);
    case Command::Config: return configAction(ctx, registry, runner, lumosBinary);
    case Command::RemoteAdd: return remoteAddAction(ctx, registry);
    case Command::RemoteList: return remoteListAction(ctx, registry);
    case Command::RemoteRemove: return remoteRemoveAction(ctx, registry);
    case Command::RemoteWithoutSubcommand: return failed("Please provide a subcommand to specify an action.");
    }
    return {};
}

Result<int> runCommandLine(const std::vector<std::string>& args, Registry& registry, Runner& runner,
                           const cli::Sink& out, const cli::Sink& err) {
    Chosen chosen;
    const cli::App app = teskApp(chosen);
    // Help, the version and every usage error end here, with the parser's
    // status; a command line that names a command goes on to run it.
    const int status = cli::run(app, args, out, err);
    if (chosen.command == Command::None) return status;
    if (auto done = runChosen(chosen, registry, runner); !done) return std::unexpected(std::move(done.error()));
    return status;
}

Result<int> teskMain(int argc, char** argv, Registry& registry, Runner& runner) {
    if (argc >= 2 && argv[1] == kCompleteCommand) {
        Chosen unused;
        return completeMain(teskApp(unused), std::vector<std::string>(argv + 2, argv + argc));
    }
    // Even help and the version need the registry: a broken one is reported
    // before the command line is looked at.
    auto read = Registry::read();
    if (!read) return std::unexpected(std::move(read.error()));
    registry = std::move(*read);
    const cli::Sink out = [](std::string_view text) { console::write(console::Stream::Output, text); };
    const cli::Sink err = [](std::string_view text) { console::write(console::Stream::Error, text); };
    return runCommandLine(std::vector<std::string>(argv, argv + argc), registry, runner, out, err);
}
