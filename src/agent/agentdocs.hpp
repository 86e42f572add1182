// Reading the agent's documents: the process list that "list tesk" answers
// and the log document of one process. A reader hands back what it read or
// the one line that says why it could not; the caller decides to end.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

// The log document of one process: its steps, each with its own log.
struct logSection {
    std::string Name;
    std::string Log;
    bool Success = false;
};

struct logFile {
    bool Success = false;
    std::string Name;
    std::vector<logSection> Steps;
};

// The processes, each a JSON object (or null, which reads as an object
// without members). Their members are looked up by exact key and kept as
// generic values: the agent adds members freely, and a member of another
// type than it documents shows as empty rather than failing the list.
using ProcessList = std::vector<json::Value>;

std::expected<ProcessList, std::string> readProcessList(std::string_view text);
// The same for a reply the caller is done with: its memory goes as soon as
// it is read, so a reply of a hundred megabytes is not held while it is shown.
std::expected<ProcessList, std::string> readProcessList(std::string&& text);
// The same for a reply read on the way (json::IncomingText): its long
// strings were lifted out while they arrived and go into the values as they
// are, so a process with a field of a hundred megabytes is held once.
std::expected<ProcessList, std::string> readProcessList(json::IncomingText&& text);
// The same list handed to `each` one process at a time, in order, once the
// whole list is known to be one; a list of 20,000 processes is never held as
// values at once. The error is the one readProcessList gives.
// Element `index` of a process list, read from its own text (followed by
// json::parsePadding readable bytes, as an element an ElementSink is handed
// is): the value the whole list's reading gives it, or nothing when it does
// not read or is no process (reading the whole list then says why).
std::optional<json::Value> readProcess(size_t index, std::string_view text);
std::expected<void, std::string> readProcessesOneByOne(GrowBuffer&& text,
                                                       const std::function<void(json::Value&&)>& each);
inline std::expected<ProcessList, std::string> readProcessList(const char* text) {
    return readProcessList(std::string_view(text));
}

// A member of a process when it is text, else nullptr.
const std::string* processText(const json::Value& process, std::string_view key);

// The process named `name` (the last "/"-separated piece of its "Env"); of
// several, the last one. nullptr when none has that name.
const json::Value* findProcess(const ProcessList& processes, std::string_view name);

// The log document; a log runs to tens of megabytes, so it is read where it
// lies and its text is used up.
std::expected<logFile, std::string> readLogFile(std::string&& text);
// A log as it arrived, its steps' logs read on the way (kLongLogText).
std::expected<logFile, std::string> readLogFile(json::IncomingText&& text);
// The length from which a string of a log document is read while it arrives:
// a step's log, so that it is held once, in its field.
inline constexpr size_t kLongLogText = 64 * 1024;
