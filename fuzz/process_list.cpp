// The process list as the agent sends it: the reader and the search of
// handleLogs refuse the reply exactly when it is not a JSON array of objects
// (or null), every process gets a block, and the log path reaches the shell
// as one word.
#include <optional>

#include "agent/agentdocs.hpp"
#include "agent/format.hpp"
#include "fuzz_support.hpp"
#include "agent/logs.hpp"
#include "scripted_runner.hpp"

namespace {

// Whether the reader's rules accept the reply as a process list.
bool acceptable(const std::optional<json::Value>& v) {
    if (!v) return false;
    if (v->isNull()) return true;
    const json::Array* list = v->asArray();
    if (!list) return false;
    for (const json::Value& e : *list)
        if (!e.isNull() && !e.asObject()) return false;
    return true;
}

const std::string* textMember(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m ? m->asString() : nullptr;
}

std::optional<std::string> processName(const json::Value& v) {
    const std::string* env = textMember(v, "Env");
    if (!env) return std::nullopt;
    size_t slash = env->rfind('/');
    return slash == std::string::npos ? *env : env->substr(slash + 1);
}

// What a POSIX shell makes of `word`: the single word it reads, or nullopt
// when the text is not one word made only of single-quoted runs and \'.
std::optional<std::string> shellWord(std::string_view word) {
    std::string out;
    size_t i = 0;
    while (i < word.size()) {
        if (word[i] == '\'') {
            size_t close = word.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            out.append(word.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (word.compare(i, 2, "\\'") == 0) {
            out.push_back('\'');
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    if (word.empty()) return std::nullopt;
    return out;
}

const std::string kLog = R"({"Success":true,"Name":"build","Steps":[{"Name":"one","Log":"ok","Success":true}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse(text);
    const std::optional<json::Value> reply = parsed ? std::optional(std::move(*parsed)) : std::nullopt;
    const bool ok = acceptable(reply);

    auto processes = readProcessList(text);
    fuzz::check(processes.has_value() == ok, ok ? "a readable list was refused" : "an unreadable list was read");
    if (!ok) return 0;
    fuzz::check(processes->size() == (reply->asArray() ? reply->asArray()->size() : 0), "one record per element");
    // A field's line feeds are shown in caret notation, so only a border's
    // top right corner ends a line with a corner.
    std::string listed;
    renderList(std::move(*processes), [&listed](std::string_view piece) { listed += piece; });
    size_t blocks = 0;
    for (size_t at = 0; (at = listed.find("╮\n", at)) != std::string::npos; ++at) ++blocks;
    fuzz::check(blocks == (reply->asArray() ? reply->asArray()->size() : 0), "one block per process");

    // Search for the first process's name, so the walk finds something.
    std::string wanted;
    const json::Array empty;
    const json::Array& list = reply->asArray() ? *reply->asArray() : empty;
    for (const json::Value& p : list)
        if (auto name = processName(p)) {
            wanted = *name;
            break;
        }
    const json::Value* match = nullptr;
    for (const json::Value& p : list)
        if (processName(p) == wanted) match = &p;

    ScriptedRunner runner;
    runner.anyReply = kLog;
    auto shown = handleLogs(text, wanted, runner, "remote");
    const bool refused = !shown;
    const std::vector<std::string> sent = runner.commands();
    if (!match) {
        fuzz::check(!refused && sent.empty(), "a name that matches nothing is no failure and sends nothing");
        return 0;
    }
    const std::string* logPath = textMember(*match, "LogFile");
    if (!logPath) {
        fuzz::check(sent.empty(), "a process without a log path sends nothing");
        return 0;
    }
    if (logPath->find('\0') != std::string::npos) {
        fuzz::check(refused && sent.empty(), "a log path with a NUL byte is refused before anything is sent");
        return 0;
    }
    fuzz::check(!refused && sent.size() == 1, "the log of a found process is read once");
    const std::string_view prefix = "sudo cat ";
    fuzz::check(sent[0].starts_with(prefix), "log command starts with sudo cat");
    fuzz::check(shellWord(std::string_view(sent[0]).substr(prefix.size())) == *logPath,
                "the log path does not reach the shell as exactly one word");
    return 0;
}
