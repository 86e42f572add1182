/*
 * Finds a process by name in the list, fetches its log file from the remote with a shell command,
 * and renders it to a sink. fetchLog does the lookup and transfer, showLog the parsing and
 * rendering, and handleLogs runs one after the other. An unknown name travels between them as an
 * empty optional, not as a failure.
 */
#include "agent/logs.hpp"

#include <utility>

#include "agent/agentdocs.hpp"
#include "term/style.hpp"

std::string shellQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // Nothing but a quote is special inside single quotes, so each one closes the string, adds
        // an escaped quote and reopens it: it's becomes 'it'\''s'. Empty text becomes '', still
        // one argument.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

Result<std::optional<json::IncomingText>> fetchLog(std::string_view processes, const std::string& processName,
                                                   Runner& runner, const std::string& remote) {
    auto list = readProcessList(processes);
    if (!list) return failed(list.error());
    const json::Value* found = findProcess(*list, processName);
    if (!found) return std::nullopt;

    // `logPath` points into `list`, which therefore has to live until the command is built.
    const std::string* logPath = processText(*found, "LogFile");
    if (!logPath) return failed({"The process ", processName, " has no log file in the process list."});
    // A command line ends at a NUL byte: the server would read another file.
    if (logPath->find('\0') != std::string::npos)
        return failed(
            {"The log file path of the process ", style::showControls(processName), " holds a NUL byte."});
    auto reply = runner.getJsonReplySpin("sudo cat " + shellQuote(*logPath), remote, kLongLogText);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::optional<json::IncomingText>(std::move(*reply));
}

Result<void> showLog(std::optional<json::IncomingText> reply, const Sink& sink) {
    if (!reply) {
        sink(processNotFound());
        return {};
    }
    // The whole document is read before the first write to `sink`, so an unreadable log shows
    // nothing.
    auto log = readLogFile(std::move(*reply));
    if (!log) return failed(log.error());
    renderLog(std::move(*log), sink);
    return {};
}

Result<void> handleLogs(std::string_view processes, const std::string& processName, Runner& runner,
                        const std::string& remote, const Sink& sink) {
    auto reply = fetchLog(processes, processName, runner, remote);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return showLog(std::move(*reply), sink);
}

Result<std::string> handleLogs(std::string_view processes, const std::string& processName, Runner& runner,
                               const std::string& remote) {
    // On failure the collected text is dropped and only the error is returned.
    std::string out;
    auto shown = handleLogs(processes, processName, runner, remote, [&out](std::string_view piece) { out += piece; });
    if (!shown) return std::unexpected(std::move(shown.error()));
    return out;
}
