// Reading the agent's documents and rendering them: the process list as one
// bordered block per process, and the log of one process step by step.
#include "format.hpp"

#include <cmath>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "styling.hpp"
#include "types.hpp"

namespace {

// How a JSON value's kind reads in an error message.
std::string_view kindOf(const json::Value& v) {
    if (v.isNull()) return "null";
    if (v.asBool()) return "a boolean";
    if (v.asNumber()) return "a number";
    if (v.asString()) return "a string";
    if (v.asArray()) return "an array";
    return "an object";
}

// Members of a process element. A missing member, null, or a member of
// another JSON type than the agent documents reads as absent: the block then
// shows an empty value rather than a guess.
const std::string* textOf(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m ? m->asString() : nullptr;
}

bool flagOf(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    const bool* b = m ? m->asBool() : nullptr;
    return b && *b;
}

std::string textOr(const json::Value& v, std::string_view key) {
    const std::string* s = textOf(v, key);
    return s ? *s : std::string();
}

// Ports are shown as whole numbers, cut toward zero. A value outside the
// 32-bit range cannot be a port, but squeezing it into range would show a
// number the agent never sent, so it is shown cut toward zero in full.
std::string portText(const json::Value& v) {
    const json::Value* m = v.get("Port");
    const double* n = m ? m->asNumber() : nullptr;
    if (!n) return {};
    double whole = std::trunc(*n);
    if (whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max())
        return std::to_string(static_cast<int32_t>(whole));
    std::string out;
    json::appendNumber(out, whole);
    return out;
}

// The process name: the last "/"-separated piece of "Env". An element
// without a textual "Env" has no name and matches no search.
std::optional<std::string_view> processNameOf(const json::Value& v) {
    const std::string* env = textOf(v, "Env");
    if (!env) return std::nullopt;
    std::string_view e = *env;
    size_t slash = e.rfind('/');
    return slash == std::string_view::npos ? e : e.substr(slash + 1);
}

std::string stateText(const json::Value& v) {
    if (flagOf(v, "Ghost")) return " 👻";
    if (flagOf(v, "Active")) return " ✅ (" + textOr(v, "State") + ")";
    return " ❌ (error)";
}

// Server text as it is shown in a block: a control character in a field
// cannot move the cursor, recolour the screen or hide what follows. The
// member is taken out of the element, which is not read again, so a huge
// field is not held twice.
std::string takeShown(json::Value& v, std::string_view key) {
    json::Object* o = v.asObject();
    auto it = o ? o->find(key) : json::Object::iterator{};
    if (!o || it == o->end()) return {};
    std::string* s = std::get_if<std::string>(&it->second.data);
    if (!s) return {};
    const std::string taken = std::move(*s);
    it->second = json::Value{};
    return style::showControls(taken);
}

std::string takeShown(json::Value& v, std::string_view object, std::string_view key) {
    json::Object* o = v.asObject();
    auto it = o ? o->find(object) : json::Object::iterator{};
    return !o || it == o->end() ? std::string() : takeShown(it->second, key);
}

// The text of one process's block before the border: the seven pieces joined
// by single spaces, as render(listStyle, {pieces...}) would join them. The
// element is used up.
std::string processText(json::Value& v) {
    const std::string state = style::showControls(stateText(v));
    const std::string port = portText(v);
    std::string env = takeShown(v, "Env");
    // The environment path with only its last piece, the process name,
    // highlighted.
    size_t cut = env.rfind('/');
    cut = cut == std::string::npos ? 0 : cut + 1;
    env.replace(cut, std::string::npos, render(linkStyle, std::string_view(env).substr(cut)));

    std::string pieces[] = {
        render(listProp, takeShown(v, "Project", "Name") + state + "\n"),
        render(listProp, "\nInternal Port: ") + port,
        render(listProp, "\nRLS Type: ") + takeShown(v, "RLSInfo", "Type"),
        render(listProp, "\nLog file: ") + takeShown(v, "LogFile"),
        render(listProp, "\nEnviroument: ") + env,
        render(listProp, "\nHash: ") + takeShown(v, "Hash"),
        render(listProp, "\nDeployment: ") + takeShown(v, "Branch"),
    };
    std::string().swap(env);
    size_t size = std::size(pieces) - 1;
    for (const std::string& p : pieces) size += p.size();
    std::string text;
    text.reserve(size);
    for (std::string& p : pieces) {
        if (!text.empty()) text += ' ';
        text += p;
        std::string().swap(p);
    }
    return text;
}

// One argument for a POSIX shell, whatever the text holds.
std::string shellQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

// The member that fills a record field, for moving its value out: the
// document is ours, so the reader's const view of it may be dropped.
json::Value* fieldOf(json::Object& o, std::string_view field) {
    return const_cast<json::Value*>(json::findField(o, field));
}

[[noreturn]] void wrongType(std::string_view record, std::string_view field, const json::Value& v,
                            std::string_view expected) {
    fatalLog({"cannot read ", record, ": \"", field, "\" is ", kindOf(v), ", expected ", expected});
}

void readBool(json::Object& o, std::string_view record, std::string_view field, bool& target) {
    json::Value* v = fieldOf(o, field);
    if (!v || v->isNull()) return;
    if (const bool* b = v->asBool()) target = *b;
    else wrongType(record, field, *v, "a boolean");
}

void readText(json::Object& o, std::string_view record, std::string_view field, std::string& target) {
    json::Value* v = fieldOf(o, field);
    if (!v || v->isNull()) return;
    if (std::string* s = std::get_if<std::string>(&v->data)) target = std::move(*s);
    else wrongType(record, field, *v, "a string");
}

logSection readSection(json::Value& v) {
    logSection section;
    if (v.isNull()) return section;
    json::Object* o = v.asObject();
    if (!o) fatalLog({"cannot read log step: it is ", kindOf(v), ", expected an object"});
    readText(*o, "log step", "Name", section.Name);
    readText(*o, "log step", "Log", section.Log);
    readBool(*o, "log step", "Success", section.Success);
    return section;
}

logFile readLogFile(std::string& text) {
    // Logs run to tens of megabytes: read them where they lie.
    auto parsed = json::parseConsuming(std::move(text));
    if (!parsed) fatalLog(parsed.error());
    logFile log;
    if (parsed->isNull()) return log;
    json::Object* o = parsed->asObject();
    if (!o) fatalLog({"cannot read log: it is ", kindOf(*parsed), ", expected an object"});
    readBool(*o, "log", "Success", log.Success);
    readText(*o, "log", "Name", log.Name);
    json::Value* steps = fieldOf(*o, "Steps");
    if (steps && !steps->isNull()) {
        json::Array* list = steps->asArray();
        if (!list) wrongType("log", "Steps", *steps, "an array");
        log.Steps.reserve(list->size());
        for (json::Value& step : *list) log.Steps.push_back(readSection(step));
    }
    return log;
}

}  // namespace

namespace {

std::vector<json::Value> processList(std::expected<json::Value, std::string> parsed) {
    if (!parsed) fatalLog(parsed.error());
    if (parsed->isNull()) return {};
    json::Array* list = parsed->asArray();
    if (!list) fatalLog({"cannot read process list: it is ", kindOf(*parsed), ", expected an array"});
    // A null element is read as an element without members, the way a null
    // list reads as an empty one; anything else that is not an object is
    // not a process.
    for (size_t i = 0; i < list->size(); ++i) {
        const json::Value& e = (*list)[i];
        if (!e.isNull() && !e.asObject())
            fatalLog({"cannot read process list: element ", std::to_string(i), " is ", kindOf(e),
                      ", expected an object"});
    }
    return std::move(*list);
}

void printBlocks(std::vector<json::Value> processes) {
    // Each block goes out as soon as it is built, so blocks already shown
    // stay on screen when a later element ends the program; and piece by
    // piece as it is rendered, so a block with a field of a hundred
    // megabytes is never held whole (every line of it is as wide as that
    // field, its border three times as long).
    for (json::Value& process : processes)
        style::renderLines(listStyle, style::colorLevel(), processText(process), resultText);
}

}  // namespace

std::vector<json::Value> parseJsonArray(std::string_view data) { return processList(json::parse(data)); }

std::string formatList(std::string_view output) {
    printBlocks(parseJsonArray(output));
    return {};
}

std::string formatList(std::string&& output) {
    printBlocks(processList(json::parseConsuming(std::move(output))));
    return {};
}

void handleLogs(std::string_view output, const std::string& processName, Runner& runner, const std::string& remote,
                const std::function<void(std::string_view)>& sink) {
    std::vector<json::Value> processes = parseJsonArray(output);
    // The last match wins, so the walk goes on past a match.
    const json::Value* found = nullptr;
    for (const json::Value& process : processes) {
        auto name = processNameOf(process);
        if (name && *name == processName) found = &process;
    }
    if (!found) {
        sink(render(serror, "Process with that name not found."));
        return;
    }

    const std::string* logPath = textOf(*found, "LogFile");
    if (!logPath) fatalLog({"The process ", processName, " has no log file in the process list."});
    // A command line ends at a NUL byte: the server would read another file.
    if (logPath->find('\0') != std::string::npos)
        fatalLog({"The log file path of the process ", style::showControls(processName), " holds a NUL byte."});
    std::string reply = runner.getOutputSpin("sudo cat " + shellQuote(*logPath), remote);
    logFile log = readLogFile(reply);  // takes the reply's memory

    sink(render(log.Success ? linkStyle : serror, log.Name) + "\n");
    for (logSection& step : log.Steps) {
        sink("\n" + render(step.Success ? linkStyle : serror, step.Name) + "\n");
        // Grey inside the block, both rendered in one pass.
        sink(style::render(listStyle, greyedOut, style::colorLevel(), step.Log));
        std::string().swap(step.Log);  // the raw log is no longer needed
    }
}

std::string handleLogs(std::string_view output, const std::string& processName, Runner& runner,
                       const std::string& remote) {
    std::string out;
    handleLogs(output, processName, runner, remote, [&out](std::string_view piece) { out += piece; });
    return out;
}

std::vector<forms::Option> remoteOptions(std::string_view gitListing) {
    std::vector<forms::Option> options;
    size_t start = 0;
    while (start <= gitListing.size()) {
        size_t end = gitListing.find('\n', start);
        if (end == std::string_view::npos) end = gitListing.size();
        std::string_view line = gitListing.substr(start, end - start);
        start = end + 1;
        if (line.find("fetch") == std::string_view::npos) continue;
        // Every line git lists is name, tab, URL, space, kind; a line
        // without a tab is nothing git wrote, so it offers nothing.
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view url = line.substr(tab + 1);
        url = url.substr(0, url.find('\t'));
        url = url.substr(0, url.find(' '));
        options.push_back({std::string(line.substr(0, tab)), std::string(url)});
    }
    return options;
}

std::string addProjectEntry(std::string& config, json::Value entry) {
    auto parsed = json::parseInPlace(config);
    if (!parsed) fatalLog(parsed.error());
    // A null configuration is an empty one, which has no projects either.
    if (parsed->isNull()) parsed->data = json::Object{};
    json::Object* root = parsed->asObject();
    if (!root) fatalLog({"cannot read remote config: it is ", kindOf(*parsed), ", expected an object"});
    auto projects = root->find("Projects");
    json::Array* list = projects == root->end() ? nullptr : projects->second.asArray();
    if (!list) fatalLog("failed asserting projects in remote config");
    list->push_back(std::move(entry));
    return json::write(*parsed, "\t");
}
