// The entry: loads the registry, declares the command table and hands the
// command line to the parser.
#include "commands/tesk.hpp"

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "registry/hostsfile.hpp"
#include "term/console.hpp"
#include "styling/failure.hpp"

namespace {

using ServerAction = ActionResult (*)(const cli::Context&, Registry&, Runner&, const std::string&);

// An action's failure goes to the entry, which shows it and ends; the parser
// sees a quiet ending and returns.
cli::Action handingUp(std::function<ActionResult(const cli::Context&)> action, std::optional<Failure>& failure) {
    return [action = std::move(action), &failure](const cli::Context& ctx) -> std::expected<void, cli::Error> {
        auto done = action(ctx);
        if (!done) {
            failure = std::move(done.error());
            return std::unexpected(cli::Error{failure->text, std::nullopt});
        }
        return {};
    };
}

// The five server commands get the registry, the runner and the agent's
// path beside the command line.
cli::Command serverCommand(std::string name, std::string description, std::vector<cli::Flag> flags,
                           ServerAction action, Registry& registry, Runner& runner, std::optional<Failure>& failure) {
    return cli::Command{
        .name = std::move(name),
        .aliases = {},
        .usage = "provide the -r flag to specify the remote server",
        .description = std::move(description),
        .flags = std::move(flags),
        .subcommands = {},
        .action = handingUp([action, &registry, &runner](const cli::Context& ctx) {
            return action(ctx, registry, runner, lumosBinary);
        }, failure),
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

cli::App teskApp(Registry& registry, Runner& runner, std::optional<Failure>& failure) {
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
                {.name = "add",
                 .aliases = {"edit"},
                 .description = "adds or edit a remote",
                 .action = handingUp([&registry](const cli::Context& ctx) { return remoteAddAction(ctx, registry); },
                                     failure)},
                {.name = "list",
                 .description = "lists all remotes",
                 .action = handingUp([&registry](const cli::Context& ctx) { return remoteListAction(ctx, registry); },
                                     failure)},
                {.name = "remove",
                 .description = "removes a remote",
                 .action = handingUp(
                     [&registry](const cli::Context& ctx) { return remoteRemoveAction(ctx, registry); }, failure)},
            },
        .action = handingUp([](const cli::Context&) -> ActionResult {
            return failed("Please provide a subcommand to specify an action.");
        }, failure),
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
                              listAction, registry, runner, failure),
                serverCommand("reload", "reloads the currently running lumo processes on the remote server",
                              {remote}, reloadAction, registry, runner, failure),
                serverCommand("logs", "logs returns the log of a process on the remote server", {remote, process},
                              logsAction, registry, runner, failure),
                serverCommand("deploy",
                              "deploy gets the remote associated with the git repository in the current "
                              "directory, and deploys that to a remote lumo server.",
                              {remote}, deployAction, registry, runner, failure),
                serverCommand("config", "config allows you to edit the remote lumo config", {remote}, configAction,
                              registry, runner, failure),
                std::move(remoteCommand),
            },
        .flags = {},
        .suggest = true,
    };
}

Result<int> teskMain(int argc, char** argv, Registry& registry, Runner& runner) {
    std::optional<Failure> failure;
    if (argc >= 2 && argv[1] == kCompleteCommand)
        return completeMain(teskApp(registry, runner, failure), std::vector<std::string>(argv + 2, argv + argc));
    // Even help and the version need the registry: a broken one is reported
    // before the command line is looked at.
    auto read = Registry::read();
    if (!read) return std::unexpected(std::move(read.error()));
    registry = std::move(*read);
    const cli::App app = teskApp(registry, runner, failure);
    const std::vector<std::string> args(argv, argv + argc);
    const cli::Sink out = [](std::string_view text) { console::write(console::Stream::Output, text); };
    const cli::Sink err = [](std::string_view text) { console::write(console::Stream::Error, text); };
    const int status = cli::run(app, args, out, err);
    if (failure) return std::unexpected(std::move(*failure));
    return status;
}
