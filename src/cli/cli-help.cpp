// The help pages: the application's and each command's.
#include "cli/cli-internal.hpp"

#include <algorithm>

namespace cli {

using namespace detail;

namespace {

constexpr std::string_view kIndent = "   ";

// UTF-8 continuation bytes have the form 10xxxxxx and are left out of the count, so a two-byte "é"
// counts as one column.
size_t columns(std::string_view s) {
    // Names and usage texts are short; code points are a fair measure of width.
    return static_cast<size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Ends every line with a newline, the last included: "a\nb" becomes "   a\n   b\n". Empty text
// still gives one line holding just the indent, so callers test optional texts before passing
// them.
std::string indentLines(std::string_view text) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        out += kIndent;
        out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        out += '\n';
        // Tested after the append, so the last piece, which has no newline of its own, is still
        // written.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Two columns: every right-hand text starts two past the longest left-hand
// text, even when it is empty.
std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
    size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, columns(left));
    std::string out;
    for (const auto& [left, right] : rows) {
        out += kIndent;
        out += left;
        // `width` is the largest left-hand count, so the subtraction cannot wrap and the gap is at
        // least two. With "--name value, -n value" (22) as the longest, "--help, -h" (10) is
        // followed by 14 spaces.
        out.append(width + 2 - columns(left), ' ');
        out += right;
        out += '\n';
    }
    return out;
}

// Adds no newline after `body`, which must therefore end with one, as the results of indentLines
// and table do.
std::string section(std::string_view heading, std::string_view body) {
    std::string out(heading);
    out += ":\n";
    out += body;
    return out;
}

std::string joinSections(const std::vector<std::string>& sections) {
    std::string out;
    for (const auto& s : sections) {
        // Each section already ends its last line, so this one newline makes the blank line
        // between two sections.
        if (!out.empty()) out += '\n';
        out += s;
    }
    return out;
}

// The placeholder follows both spellings, giving "--name value, -n value" for a text option and
// "--help, -h" for a boolean one.
std::string optionsTable(const std::vector<Option>& opts) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Option& o : opts) {
        std::string placeholder = o.boolean ? "" : " value";
        std::string text = dashed(o.name) + placeholder;
        if (!o.alias.empty()) text += ", " + dashed(o.alias) + placeholder;
        rows.emplace_back(std::move(text), o.usage);
    }
    return table(rows);
}

std::string commandsTable(const std::vector<Command>& cmds) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command& c : cmds) {
        std::string names = c.name;
        for (const auto& a : c.aliases) names += ", " + a;
        rows.emplace_back(std::move(names), c.usage);
    }
    // Added whatever `cmds` holds, so the table has a row even when no command is declared. It
    // comes last, matching select, which tries the declared commands first.
    rows.emplace_back(std::string(kHelpName) + ", " + std::string(kHelpAlias), std::string(kHelpSummary));
    return table(rows);
}

// Builds the words a user types to reach the level, by main names even when aliases were used:
// "app remote help" for the help command below `remote`.
std::string fullName(const App& app, const Level& lv) {
    std::string name = app.name;
    for (const Command* c : lv.path) name += " " + c->name;
    if (lv.helpCommand) name += " " + std::string(kHelpName);
    return name;
}

std::string appPage(const App& app) {
    // A default Level is the top one, which makes optionsOf include the version option when the
    // application has a version.
    Level top;
    std::vector<std::string> s;
    s.push_back(section("NAME", indentLines(app.usage.empty() ? app.name : app.name + " - " + app.usage)));
    s.push_back(section("USAGE", indentLines(app.name + " [global options] command [command options]")));
    if (!app.version.empty()) s.push_back(section("VERSION", indentLines(app.version)));
    if (!app.description.empty()) s.push_back(section("DESCRIPTION", indentLines(app.description)));
    if (!app.authors.empty()) {
        std::string body;
        // indentLines ends each author's line, so the lines are simply appended to one another.
        for (const Author& a : app.authors)
            body += indentLines(a.email.empty() ? a.name : a.name + " <" + a.email + ">");
        s.push_back(section(app.authors.size() > 1 ? "AUTHORS" : "AUTHOR", body));
    }
    s.push_back(section("COMMANDS", commandsTable(app.commands)));
    s.push_back(section("GLOBAL OPTIONS", optionsTable(optionsOf(app, top))));
    return joinSections(s);
}

// `lv` must not be the top level: command() is null there and is dereferenced below. page sends
// the top to appPage, and commandHelp refuses an empty path.
std::string commandPage(const App& app, const Level& lv) {
    std::string name = fullName(app, lv);
    std::string summary, description, usage = name + " [command options]";
    if (lv.helpCommand) {
        summary = kHelpSummary;
        usage = name + " [command]";
    } else {
        summary = lv.command()->usage;
        description = lv.command()->description;
    }
    std::vector<std::string> s;
    s.push_back(section("NAME", indentLines(summary.empty() ? name : name + " - " + summary)));
    s.push_back(section("USAGE", indentLines(usage)));
    if (!description.empty()) s.push_back(section("DESCRIPTION", indentLines(description)));
    // Null for a command without subcommands and for the help command itself, whose pages have no
    // COMMANDS section.
    if (const auto* subs = subcommandsOf(app, lv)) s.push_back(section("COMMANDS", commandsTable(*subs)));
    s.push_back(section("OPTIONS", optionsTable(optionsOf(app, lv))));
    return joinSections(s);
}

}  // namespace

std::string detail::page(const App& app, const Level& lv) { return lv.top() ? appPage(app) : commandPage(app, lv); }

std::string appHelp(const App& app) { return appPage(app); }

// Stricter than the help command on the command line: each word has to select a level, and one
// that does not voids the whole path instead of ending the walk early.
std::optional<std::string> commandHelp(const App& app, const std::vector<std::string>& path) {
    if (path.empty()) return std::nullopt;
    Level lv;
    for (const auto& w : path) {
        if (lv.helpCommand) return std::nullopt;
        auto next = select(app, lv, w);
        if (!next) return std::nullopt;
        lv = *next;
    }
    return commandPage(app, lv);
}

}  // namespace cli
