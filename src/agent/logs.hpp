// The log view of `tesk logs`: the process is looked up in the process list,
// its log document fetched from the remote and shown.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/format.hpp"
#include "remote/runner.hpp"

// One argument for a POSIX shell, whatever the text holds.
std::string shellQuote(std::string_view s);

// The log view of the process named `processName` in the process list
// `processes`, handed to `sink` piece by piece as it is rendered, so a log of
// tens of megabytes is never held whole; the log is fetched from `remote`
// through `runner`. A process list or log that cannot be read, a process
// without a usable log path, or the runner's failure is the failure, and
// nothing has been shown then.
Result<void> handleLogs(std::string_view processes, const std::string& processName, Runner& runner,
                        const std::string& remote, const Sink& sink);
// The log document of the process named `processName` in `processes`, as it
// was received from `remote`; nothing when no process has that name. The
// failures are those of handleLogs.
Result<std::optional<json::IncomingText>> fetchLog(std::string_view processes, const std::string& processName,
                                                   Runner& runner, const std::string& remote);

// The same text, collected.
Result<std::string> handleLogs(std::string_view processes, const std::string& processName, Runner& runner,
                               const std::string& remote);

// The log view of a log document fetchLog received (nothing: the process
// was not found), handed to `sink` as handleLogs hands it.
Result<void> showLog(std::optional<json::IncomingText> reply, const Sink& sink);
