/*
 * Turns the agent's JSON replies into a process list or a log record, or into an error text that
 * says which part had the wrong JSON type. The public readers differ in how they take the text and
 * which parse call they make; the list readers then meet in processList and the log readers in
 * logDocument, so the acceptance rules stand in one place for each document. A parse error is
 * passed on unchanged, and a null document counts as empty. Processes stay raw JSON values that
 * processText and findProcess look into later, while a log is copied into typed fields.
 */
#include "agent/agentdocs.hpp"

#include <optional>
#include <utility>

#include "json/jsonrecord.hpp"

namespace {

// Returns a bare std::unexpected, so the same helper serves functions whose success types differ:
// a list, a log or a step.
std::unexpected<std::string> notA(std::string_view what, const json::Value& v, std::string_view expected) {
    return std::unexpected("cannot read " + std::string(what) + ": it is " + jsonrec::kindPhrase(v) + ", expected " +
                           std::string(expected));
}

// A null element is read as an element without members, the way a null list
// reads as an empty one; anything else that is not an object is not a
// process.
std::expected<void, std::string> checkProcess(size_t index, const json::Value& e) {
    if (!e.isNull() && !e.asObject())
        return std::unexpected("cannot read process list: element " + std::to_string(index) + " is " +
                               jsonrec::kindPhrase(e) + ", expected an object");
    return {};
}

std::expected<ProcessList, std::string> processList(std::expected<json::Value, std::string> parsed) {
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (parsed->isNull()) return ProcessList{};
    json::Array* list = parsed->asArray();
    if (!list) return notA("process list", *parsed, "an array");
    // Stops at the first element that does not fit, so the error names the lowest bad index,
    // counted from 0.
    for (size_t i = 0; i < list->size(); ++i)
        if (auto checked = checkProcess(i, (*list)[i]); !checked) return std::unexpected(std::move(checked.error()));
    // The move has to be spelled out: `list` points into `parsed`, so returning `*list` alone
    // would copy the whole array.
    return std::move(*list);
}

// The place of a log field is its key; `record` names the part of the log.
struct Describe {
    // A view that owns nothing; the string literals given here outlive every use.
    std::string_view record;
    std::string operator()(const json::Value& v, std::string_view field, jsonrec::Want want) const {
        std::string_view expected = want == jsonrec::Want::Text ? "a string"
                                    : want == jsonrec::Want::Bool ? "a boolean"
                                                                  : "an array";
        return "cannot read " + std::string(record) + ": \"" + std::string(field) + "\" is " +
               jsonrec::kindPhrase(v) + ", expected " + std::string(expected);
    }
};

jsonrec::Result readStep(json::Value& v, size_t, logSection& step) {
    // A null step succeeds and leaves `step` as it was handed in.
    if (v.isNull()) return {};
    json::Object* o = v.asObject();
    if (!o) return notA("log step", v, "an object");
    const Describe d{"log step"};
    if (auto r = jsonrec::readText(*o, "Name", step.Name, d); !r) return r;
    if (auto r = jsonrec::readText(*o, "Log", step.Log, d); !r) return r;
    return jsonrec::readBool(*o, "Success", step.Success, d);
}

}  // namespace

std::expected<ProcessList, std::string> readProcessList(std::string_view text) {
    return processList(json::parse(text));
}

std::expected<ProcessList, std::string> readProcessList(std::string&& text) {
    return processList(json::parseConsuming(std::move(text)));
}

std::expected<ProcessList, std::string> readProcessList(json::IncomingText&& text) {
    return processList(json::parseConsuming(std::move(text)));
}

// Both a parse error and an element of the wrong type end as nullopt. `index` only goes into
// checkProcess's message, which is dropped here, so it has no effect on the result.
std::optional<json::Value> readProcess(size_t index, std::string_view text) {
    auto value = json::parseBorrowed(text);
    if (!value || !checkProcess(index, *value)) return std::nullopt;
    return std::move(*value);
}

std::expected<void, std::string> readProcessesOneByOne(GrowBuffer&& text,
                                                       const std::function<void(json::Value&&)>& each) {
    auto parsed = json::parseArrayLazily(std::move(text), checkProcess, each);
    // Not an array: the whole reading says what it is instead.
    if (auto list = processList(std::move(parsed)); !list) return std::unexpected(std::move(list.error()));
    return {};
}

// A missing member and one that is not a string both give nullptr. The result points into
// `process` and must not outlive it.
const std::string* processText(const json::Value& process, std::string_view key) {
    const json::Value* m = process.get(key);
    return m ? m->asString() : nullptr;
}

namespace {

// An element without a textual "Env" has no name and matches no search.
std::optional<std::string_view> processNameOf(const json::Value& v) {
    const std::string* env = processText(v, "Env");
    if (!env) return std::nullopt;
    // Cutting a view rather than the string keeps the returned name pointing into the process;
    // std::string::substr would make a temporary and leave the view dangling.
    std::string_view e = *env;
    size_t slash = e.rfind('/');
    // "srv/web" gives "web", "web" stays whole, and "srv/" gives an empty name, which still
    // matches a search for an empty name.
    return slash == std::string_view::npos ? e : e.substr(slash + 1);
}

}  // namespace

// The result points into `processes`, so the list must stay alive and unchanged while it is used;
// nullptr means no match.
const json::Value* findProcess(const ProcessList& processes, std::string_view name) {
    // The last match wins, so the walk goes on past a match.
    const json::Value* found = nullptr;
    for (const json::Value& process : processes) {
        auto n = processNameOf(process);
        // `n` is tested first because an element without a name has nothing to dereference.
        if (n && *n == name) found = &process;
    }
    return found;
}

namespace {

std::expected<logFile, std::string> logDocument(std::expected<json::Value, std::string> parsed) {
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    logFile log;
    if (parsed->isNull()) return log;
    json::Object* o = parsed->asObject();
    if (!o) return notA("log", *parsed, "an object");
    const Describe d{"log"};
    // The error is wrapped anew because this function's success type is a logFile, whereas
    // readStep can return `r` as it is.
    if (auto r = jsonrec::readBool(*o, "Success", log.Success, d); !r) return std::unexpected(r.error());
    if (auto r = jsonrec::readText(*o, "Name", log.Name, d); !r) return std::unexpected(r.error());
    if (json::Value* steps = jsonrec::fieldOf(*o, "Steps")) {
        std::optional<std::vector<logSection>> read;
        if (auto r = jsonrec::readList(*steps, "Steps", read, readStep, d); !r) return std::unexpected(r.error());
        // Steps are replaced only if readList filled `read`; otherwise the log keeps its initial
        // ones.
        if (read) log.Steps = std::move(*read);
    }
    return log;
}

}  // namespace

std::expected<logFile, std::string> readLogFile(std::string&& text) {
    return logDocument(json::parseConsuming(std::move(text)));
}

std::expected<logFile, std::string> readLogFile(json::IncomingText&& text) {
    return logDocument(json::parseConsuming(std::move(text)));
}
