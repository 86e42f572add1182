// The server commands: list, reload, logs, config and deploy. Each checks the
// remote, talks to the agent through the runner and prints what comes back.
#include "commands/tesk_agent.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agentdocs.hpp"
#include "agent/deploy.hpp"
#include "agent/format.hpp"
#include "agent/logs.hpp"
#include "text/base64.hpp"
#include "sys/cleanup.hpp"
#include "term/console.hpp"
#include "term/forms.hpp"
#include "json/json.hpp"
#include "sys/os.hpp"
#include "term/terminal.hpp"
#include "remote/bound.hpp"
#include "remote/runner.hpp"
#include "styling/styling.hpp"
#include "commands/tesk_remote.hpp"
#include "commands/fleet.hpp"
#include "commands/selection.hpp"
#include "term/style.hpp"

namespace {

void printReloadReminder() {
    resultLine("Remember, you'll also need to run " + render(linkStyle, "tesk reload") +
               " for the changes to take effect!");
}

void printSaving() { resultLine("Saving changes."); }

// Sends a whole configuration text to the agent and shows its answer.
Result<void> sendConfig(Runner& runner, const std::string& lumos, const std::string& remote, std::string_view config) {
    auto reply = runner.getOutput(lumos + " tesk-edit-config " + base64::encode(config), remote);
    if (!reply) return std::unexpected(std::move(reply.error()));
    resultText(*reply);
    printReloadReminder();
    return {};
}

// The agent's answer to a configuration it stored. Anything else (its
// refusal of a text that is not JSON, an answer cut short) means the
// configuration on the server is as it was.
bool confirmsSave(std::string_view reply) {
    constexpr std::string_view kSaved = "Config saved.";
    while (!reply.empty()) {
        const size_t end = std::min(reply.find('\n'), reply.size());
        std::string_view line = reply.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line == kSaved) return true;
        reply.remove_prefix(std::min(end + 1, reply.size()));
    }
    return false;
}

// Waits on standard input for s (true) or d (false), byte by byte so that
// nothing after the key is taken from the input. A failed read is the
// failure; the copy of the configuration goes first, since nobody is left to
// save it.
Result<bool> readSaveKey(const std::string& file, const terminal::SingleKeys& keys) {
    for (;;) {
        auto c = console::readInputByte();
        if (c && *c && keys.endsInput(**c)) c = std::nullopt;
        if (!c || !*c) {
            std::string why = c ? "EOF" : c.error();
            (void)os::removeFile(file);
            return failed(why);
        }
        if (**c == 's') return true;
        if (**c == 'd') return false;
    }
}

}  // namespace

std::string validateDomain(const std::string& input) {
    if (input.starts_with("http://") || input.starts_with("https://"))
        return "Provide only the name and not a protocol, for example, 'example.com' instead of "
               "'https://example.com'";
    return {};
}

namespace {

// The remotes -r chose and how to run on them. One remote (a name, or a
// selection of one) without --json is run exactly as ever: `many` is then
// empty and `remote` names it.
struct Targets {
    std::string remote;
    std::vector<std::string> many;
    FleetOptions options;
    std::optional<std::chrono::seconds> timeout;  // for each remote, --timeout
};

Result<Targets> chooseRemotes(const cli::Context& ctx, const Registry& registry) {
    const std::string value = ctx.string("remote");
    Targets chosen;
    auto parallel = parallelOption(ctx.string("parallel"));
    if (!parallel) return std::unexpected(std::move(parallel.error()));
    chosen.options = {.parallel = *parallel, .json = ctx.flag("json")};
    auto timeout = secondsSetting("--timeout", ctx.string("timeout"));
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    chosen.timeout = *timeout;
    auto selected = selectRemotes(registry.hosts, value);
    if (!selected) {
        // No remote has the value as its name (or it would be selected): a
        // plain name fails as it always did; a selection also says which of
        // its elements matched nothing.
        Failure invalid = validateRemote(registry.hosts, value).error();
        if (value.find_first_of(",*?[") != std::string::npos) {
            invalid.text += "\nno remote matches \"";
            invalid.text += style::showControls(selected.error());
            invalid.text += '"';
        }
        return std::unexpected(std::move(invalid));
    }
    if (selected->size() == 1 && !chosen.options.json)
        chosen.remote = selected->front();
    else
        chosen.many = std::move(*selected);
    return chosen;
}

// The interactive commands take one remote.
Result<std::string> oneRemote(const cli::Context& ctx, const Registry& registry) {
    const std::string value = ctx.string("remote");
    auto selected = selectRemotes(registry.hosts, value);
    // No remote has the value as its name (or it would be selected).
    if (!selected) return std::unexpected(validateRemote(registry.hosts, value).error());
    if (selected->size() > 1)
        return failed({"This command works on one remote; \"", style::showControls(value), "\" names ",
                       std::to_string(selected->size()), "."});
    return selected->front();
}

// The agent's process list on one remote: shown as blocks, or as its
// document. What waits for its turn is the list as compact as it came: the
// blocks' texts laid out on the way, else the processes read (their long
// strings as they were lifted out of the reply).
Result<Written> listOn(Runner& runner, const std::string& remote, const std::string& command, bool json) {
    if (!json) {
        const ListLayout layout;
        auto reply = runner.getReplySpin(command, remote, layout.reading());
        if (!reply) return std::unexpected(std::move(reply.error()));
        if (layout.laidOut()) {
            reply->release();
            return Written([layout](const Piece& piece) {
                (void)layout.render(GrowBuffer(), piece);
                piece("\n");
            });
        }
        auto processes = readProcessList(reply->view());
        if (!processes) return failed(processes.error());
        reply->release();
        return Written([processes = std::make_shared<ProcessList>(std::move(*processes))](const Piece& piece) {
            renderList(std::move(*processes), piece);
            piece("\n");
        });
    }
    constexpr size_t kLiftedFrom = 64 * 1024;
    auto reply = runner.getJsonReplySpin(command, remote, json::Reading(kLiftedFrom));
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto processes = readProcessList(std::move(*reply));
    if (!processes) return failed(processes.error());
    // Written as one compact array, a process at a time.
    return Written([processes = std::make_shared<ProcessList>(std::move(*processes))](const Piece& piece) {
        piece("[");
        for (size_t i = 0; i < processes->size(); ++i) {
            if (i > 0) piece(",");
            piece(json::writeCompact((*processes)[i]));
            (*processes)[i] = json::Value();
        }
        piece("]");
    });
}

Result<Written> reloadOn(Runner& runner, const std::string& remote, const std::string& command, bool json) {
    auto reply = runner.getReplySpin(command, remote);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (json) {
        std::string out;
        json::appendString(out, reply->view());
        return writtenText(std::move(out));
    }
    std::string out(reply->view());
    out += '\n';
    return writtenText(std::move(out));
}

// How a log is shown: alone, piece by piece as it is rendered (a process that
// is not there is told as its log would be); or as one of several remotes'
// outcomes, rendered or as its document (a process that is not there is that
// remote's failure).
enum class LogAs { Alone, Rendered, Document };

// The log of one process on one remote, handed to `sink`: the process list
// and the log come over one connection. A rendered log ends with a line feed;
// a document goes whole and compact.
Result<void> logsOn(Runner& runner, const std::string& remote, const std::string& lumos, const std::string& process,
                    LogAs as, const Sink& sink) {
    Runner::Kept kept(runner, remote);
    auto processes = runner.getReplySpin(lumos + " list tesk", remote);
    if (!processes) return std::unexpected(std::move(processes.error()));
    auto reply = fetchLog(processes->view(), process, runner, remote);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!*reply && as != LogAs::Alone) return failed("Process with that name not found.");
    if (as == LogAs::Document) {
        auto document = json::parseConsuming(std::move(**reply));
        if (!document) return failed(document.error());
        sink(json::writeCompact(*document));
        return {};
    }
    if (auto shown = showLog(std::move(*reply), sink); !shown) return shown;
    sink("\n");
    return {};
}

}  // namespace

Result<void> listAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos) {
    auto chosen = chooseRemotes(ctx, registry);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    runner.limitEachRemote(chosen->timeout);
    const std::string command = lumos + " list tesk";
    if (!chosen->many.empty()) {
        const bool json = chosen->options.json;
        return runOnMany(chosen->many, chosen->options, runner,
                         [command, json](Runner& on, const std::string& remote) { return listOn(on, remote, command, json); });
    }
    const ListLayout layout;
    auto reply = runner.getReplySpin(command, chosen->remote, layout.reading());
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto shown = formatList(std::move(*reply), &layout);
    if (!shown) return failed(shown.error());
    resultLine(*shown);
    return {};
}

Result<void> reloadAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos) {
    auto chosen = chooseRemotes(ctx, registry);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    runner.limitEachRemote(chosen->timeout);
    const std::string command = lumos + " reload tesk";
    if (!chosen->many.empty()) {
        const bool json = chosen->options.json;
        return runOnMany(chosen->many, chosen->options, runner, [command, json](Runner& on, const std::string& remote) {
            return reloadOn(on, remote, command, json);
        });
    }
    auto reply = runner.getReplySpin(command, chosen->remote);
    if (!reply) return std::unexpected(std::move(reply.error()));
    resultLine(reply->view());
    return {};
}

Result<void> logsAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos) {
    auto chosen = chooseRemotes(ctx, registry);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    runner.limitEachRemote(chosen->timeout);
    const std::string process = ctx.string("process");
    if (!chosen->many.empty()) {
        const LogAs as = chosen->options.json ? LogAs::Document : LogAs::Rendered;
        return runOnMany(chosen->many, chosen->options, runner,
                         [lumos, process, as](Runner& on, const std::string& remote) -> Result<Written> {
                             std::string out;
                             auto shown =
                                 logsOn(on, remote, lumos, process, as, [&out](std::string_view piece) { out += piece; });
                             if (!shown) return std::unexpected(std::move(shown.error()));
                             return writtenText(std::move(out));
                         });
    }
    return logsOn(runner, chosen->remote, lumos, process, LogAs::Alone, resultText);
}

Result<void> configAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos) {
    auto one = oneRemote(ctx, registry);
    if (!one) return std::unexpected(std::move(one.error()));
    const std::string& remote = *one;

    // The file exists before the server is contacted, so a machine that
    // cannot hold it costs no round trip. Only its owner may read it.
    auto file = os::createTempFile(os::tempDir(), "lumoconfig-*.json");
    if (!file) return failed("Failed creating local config file.");

    // An interrupted fetch leaves nothing to edit: offering the empty text
    // would let s wipe the agent's configuration.
    auto fetched = runner.getOutputSpinUnlessInterrupted(lumos + " tesk-read-config", remote);
    if (!fetched || !*fetched) {
        (void)os::removeFile(file->path);
        if (!fetched) return std::unexpected(std::move(fetched.error()));
        return failed("user aborted");
    }
    std::string& config = **fetched;
    std::erase(config, '\r');
    if (!file->file.write(config, file->path)) return failed("Failed copying over config file from remote server.");

    // From here until the answer the copy is the user's to edit; ending the
    // program with ctrl+c or a signal throws it away with the program. The
    // guard stands before the prompt is shown, which is when a user reacts.
    bool save = false;
    {
        // Before the file's guard, so that a signal removes the file first
        // and then gives the terminal back.
        terminal::SingleKeys keys;
        cleanup::RemoveOnSignal removeOnSignal(file->path);
        resultLine("You may now edit the remote server's configuration using the file located at " +
                   render(linkStyle, file->path));
        resultLine(render(greyedOut, "s - save changes • d - discard changes"));
        auto key = readSaveKey(file->path, keys);
        if (!key) return std::unexpected(std::move(key.error()));
        save = *key;
    }
    if (save) {
        printSaving();
        auto edited = os::readFile(file->path);
        if (!edited) return failed("Failed reading local config file.");
        // Until the agent says it saved the text, the file is the only copy
        // of the user's edit: it stays, and the user is told where.
        auto keptAt = [&file] { return "Your edit was not saved; it is kept in " + file->path; };
        auto reply = runner.getOutput(lumos + " tesk-edit-config " + base64::encode(*edited), remote);
        if (!reply) {
            logLine(keptAt());
            return std::unexpected(std::move(reply.error()));
        }
        resultText(*reply);
        if (!confirmsSave(*reply)) return failed(keptAt());
        printReloadReminder();
    } else {
        resultLine("Discarded changes.");
    }
    // The file is done with either way; a failure to close or delete it
    // changes nothing for the user.
    file->file.close();
    (void)os::removeFile(file->path);
    return {};
}

Result<void> deployAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos) {
    auto one = oneRemote(ctx, registry);
    if (!one) return std::unexpected(std::move(one.error()));
    const std::string& remote = *one;

    os::ProgramResult git = os::runProgram("git", {"remote", "-v"});
    if (!git.ok()) {
        resultLine(git.output);
        // A git that never started has no status of its own, but the command
        // still failed: it ends with 1 rather than passing for a success.
        return std::unexpected(
            Failure{.text = git.error, .shown = Failure::Shown::Plain, .status = git.started ? git.exitStatus : 1,
                    .logFirst = {}});
    }

    std::vector<forms::Option> options;
    for (GitRemote& r : remoteOptions(git.output)) options.push_back({std::move(r.name), std::move(r.url)});
    if (options.empty()) return failed("No remotes found!");

    std::string selectedRemote, selectedName, selectedDomain;
    auto picker = forms::select("Pick the remote you would like to deploy from:", options, &selectedRemote);
    forms::Page project{
        forms::input("Choose a name for your project:", &selectedName),
        forms::input("Choose the domain/host to accept traffic for your project:", &selectedDomain, false,
                     validateDomain),
    };
    // The picker first; the project page only once a remote is chosen.
    if (!forms::run(picker) || !forms::run({project})) return failed("Error showing form.");

    json::Object entry;
    entry["Name"].data = selectedName;
    entry["Domain"].data = selectedDomain;
    entry["Src"].data = selectedRemote;
    json::Value generatedConfig{std::move(entry)};
    resultLine("Generated project config:");
    resultLine(render(linkStyle, json::write(generatedConfig, "    ")));

    // Without a terminal to ask, nothing is added.
    if (!confirm("Would you like to add the above configuration entry to the remote's lumo config?").value_or(false))
        return {};

    auto config = runner.getOutputSpin(lumos + " tesk-read-config", remote);
    if (!config) return std::unexpected(std::move(config.error()));
    auto updated = addProjectEntry(*config, std::move(generatedConfig));
    if (!updated) return failed(updated.error());
    printSaving();
    return sendConfig(runner, lumos, remote, *updated);
}
