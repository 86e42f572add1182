#include "cli/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <span>

#include "text/utf8.hpp"

namespace cli {

std::string Context::string(std::string_view longName) const {
    auto it = values.find(longName);
    return it == values.end() ? std::string() : it->second;
}

namespace {

constexpr std::string_view kHelpName = "help";
constexpr std::string_view kHelpAlias = "h";
constexpr std::string_view kHelpSummary = "Shows a list of commands or help for one command";
constexpr std::string_view kHelpUsage = "show help";
constexpr std::string_view kVersionName = "version";
constexpr std::string_view kVersionAlias = "v";
constexpr std::string_view kVersionUsage = "print the version";
constexpr std::string_view kIndent = "   ";

// One option of a level as the parser sees it: the declared text options
// plus its own boolean help and version.
struct Option {
    std::string name;
    std::string alias;
    std::string usage;
    bool required = false;
    bool boolean = false;
};

// A place in the command tree: the top level, a declared command, or the
// parser's own help command under `path` (which is then its parent).
struct Level {
    std::vector<const Command*> path;
    bool helpCommand = false;

    bool top() const { return path.empty() && !helpCommand; }
    const Command* command() const { return helpCommand || path.empty() ? nullptr : path.back(); }
};

size_t columns(std::string_view s) {
    // Names and usage texts are short; code points are a fair measure of width.
    return static_cast<size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string dashed(std::string_view name) {
    return std::string(name.size() == 1 ? "-" : "--") + std::string(name);
}

std::string indentLines(std::string_view text) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        out += kIndent;
        out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        out += '\n';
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
        out.append(width + 2 - columns(left), ' ');
        out += right;
        out += '\n';
    }
    return out;
}

std::string section(std::string_view heading, std::string_view body) {
    std::string out(heading);
    out += ":\n";
    out += body;
    return out;
}

std::string joinSections(const std::vector<std::string>& sections) {
    std::string out;
    for (const auto& s : sections) {
        if (!out.empty()) out += '\n';
        out += s;
    }
    return out;
}

std::vector<Option> optionsOf(const App& app, const Level& lv) {
    std::vector<Option> opts;
    const std::vector<Flag>* declared = nullptr;
    if (lv.top())
        declared = &app.flags;
    else if (const Command* c = lv.command())
        declared = &c->flags;
    if (declared)
        for (const Flag& f : *declared) opts.push_back({f.name, f.alias, f.usage, f.required, false});
    opts.push_back({std::string(kHelpName), std::string(kHelpAlias), std::string(kHelpUsage), false, true});
    if (lv.top() && !app.version.empty())
        opts.push_back({std::string(kVersionName), std::string(kVersionAlias), std::string(kVersionUsage), false, true});
    return opts;
}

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

// The subcommands of a level, or null when it takes none. Any level with
// subcommands also has the parser's help command after them.
const std::vector<Command>* subcommandsOf(const App& app, const Level& lv) {
    if (lv.top()) return &app.commands;
    const Command* c = lv.command();
    if (c && !c->subcommands.empty()) return &c->subcommands;
    return nullptr;
}

std::string commandsTable(const std::vector<Command>& cmds) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command& c : cmds) {
        std::string names = c.name;
        for (const auto& a : c.aliases) names += ", " + a;
        rows.emplace_back(std::move(names), c.usage);
    }
    rows.emplace_back(std::string(kHelpName) + ", " + std::string(kHelpAlias), std::string(kHelpSummary));
    return table(rows);
}

std::string fullName(const App& app, const Level& lv) {
    std::string name = app.name;
    for (const Command* c : lv.path) name += " " + c->name;
    if (lv.helpCommand) name += " " + std::string(kHelpName);
    return name;
}

std::string appPage(const App& app) {
    Level top;
    std::vector<std::string> s;
    s.push_back(section("NAME", indentLines(app.usage.empty() ? app.name : app.name + " - " + app.usage)));
    s.push_back(section("USAGE", indentLines(app.name + " [global options] command [command options]")));
    if (!app.version.empty()) s.push_back(section("VERSION", indentLines(app.version)));
    if (!app.description.empty()) s.push_back(section("DESCRIPTION", indentLines(app.description)));
    if (!app.authors.empty()) {
        std::string body;
        for (const Author& a : app.authors)
            body += indentLines(a.email.empty() ? a.name : a.name + " <" + a.email + ">");
        s.push_back(section(app.authors.size() > 1 ? "AUTHORS" : "AUTHOR", body));
    }
    s.push_back(section("COMMANDS", commandsTable(app.commands)));
    s.push_back(section("GLOBAL OPTIONS", optionsTable(optionsOf(app, top))));
    return joinSections(s);
}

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
    if (const auto* subs = subcommandsOf(app, lv)) s.push_back(section("COMMANDS", commandsTable(*subs)));
    s.push_back(section("OPTIONS", optionsTable(optionsOf(app, lv))));
    return joinSections(s);
}

std::string page(const App& app, const Level& lv) { return lv.top() ? appPage(app) : commandPage(app, lv); }

// The level that `word` selects below `lv`, by exact name or alias.
std::optional<Level> select(const App& app, const Level& lv, std::string_view word) {
    const auto* subs = subcommandsOf(app, lv);
    if (!subs) return std::nullopt;
    for (const Command& c : *subs) {
        if (c.name == word || std::ranges::find(c.aliases, word) != c.aliases.end()) {
            Level next = lv;
            next.path.push_back(&c);
            return next;
        }
    }
    if (word == kHelpName || word == kHelpAlias) {
        Level next = lv;
        next.helpCommand = true;
        return next;
    }
    return std::nullopt;
}

// The first candidate with the strictly highest score above zero.
std::optional<std::string> suggest(const std::vector<std::string>& candidates, std::string_view typed) {
    double best = 0;
    std::optional<std::string> winner;
    for (const auto& c : candidates) {
        double score = jaroWinkler(c, typed);
        if (score > best) {
            best = score;
            winner = c;
        }
    }
    return winner;
}

struct OptionFault {
    std::string description;
    std::string undefinedName;  // set for an undefined option: what to suggest against
};

struct ReadOptions {
    std::map<std::string, std::string, std::less<>> values;
    std::vector<bool> given;      // per option
    std::vector<bool> longForm;   // per option: the long name was used
    std::vector<bool> aliasForm;  // per option: the alias was used
    bool help = false;
    bool version = false;
    std::span<const std::string> rest;
};

std::optional<bool> parseBool(std::string_view v) {
    static constexpr std::string_view yes[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "false", "FALSE", "False"};
    if (std::ranges::find(yes, v) != std::end(yes)) return true;
    if (std::ranges::find(no, v) != std::end(no)) return false;
    return std::nullopt;
}

// Reads the options at the front of `words`, stopping at the first word that
// is not an option or after "--".
std::expected<ReadOptions, OptionFault> readOptions(const std::vector<Option>& opts,
                                                    std::span<const std::string> words) {
    ReadOptions r;
    r.given.assign(opts.size(), false);
    r.longForm.assign(opts.size(), false);
    r.aliasForm.assign(opts.size(), false);
    size_t i = 0;
    for (; i < words.size(); ++i) {
        std::string_view w = words[i];
        if (w == "--") {
            ++i;
            break;
        }
        if (w.size() < 2 || w[0] != '-') break;
        std::string_view body = w.substr(w[1] == '-' ? 2 : 1);
        if (body.empty() || body[0] == '-' || body[0] == '=')
            return std::unexpected(OptionFault{"bad flag syntax: " + std::string(w), {}});
        std::string_view name = body;
        std::optional<std::string_view> value;
        if (size_t eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }
        auto it = std::ranges::find_if(opts, [&](const Option& o) {
            return o.name == name || (!o.alias.empty() && o.alias == name);
        });
        if (it == opts.end())
            return std::unexpected(
                OptionFault{"flag provided but not defined: -" + std::string(name), "-" + std::string(name)});
        size_t k = static_cast<size_t>(it - opts.begin());
        (it->name == name ? r.longForm : r.aliasForm)[k] = true;
        r.given[k] = true;
        if (it->boolean) {
            bool on = true;
            if (value) {
                auto b = parseBool(*value);
                if (!b)
                    return std::unexpected(OptionFault{"invalid boolean value " + quote(*value) + " for -" +
                                                           std::string(name) + ": use true or false",
                                                       {}});
                on = *b;
            }
            (it->name == kHelpName ? r.help : r.version) = on;
            continue;
        }
        if (!value) {
            if (i + 1 >= words.size())
                return std::unexpected(OptionFault{"flag needs an argument: -" + std::string(name), {}});
            value = words[++i];
        }
        r.values[it->name] = std::string(*value);
    }
    for (size_t k = 0; k < opts.size(); ++k)
        if (r.longForm[k] && r.aliasForm[k])
            return std::unexpected(
                OptionFault{"Cannot use two forms of the same flag: " + opts[k].alias + " " + opts[k].name, {}});
    r.rest = words.subspan(i);
    return r;
}

class Parser {
public:
    Parser(const App& app, const Sink& out, const Sink& err) : app_(app), out_(out), err_(err) {}

    int runLevel(const Level& lv, std::span<const std::string> words, Context ctx) {
        auto opts = optionsOf(app_, lv);
        auto read = readOptions(opts, words);
        if (!read) return usageError(lv, opts, read.error());
        if (read->help) return showPage(lv);
        if (read->version) {
            out_(app_.name + " version " + app_.version + "\n");
            return 0;
        }
        for (size_t k = 0; k < opts.size(); ++k)
            if (opts[k].required && !read->given[k]) return showPage(lv);
        for (auto& [name, value] : read->values) ctx.values[name] = value;

        std::span<const std::string> rest = read->rest;
        if (lv.helpCommand) return helpFor(Level{lv.path, false}, rest);
        const Command* cmd = lv.command();
        if (!rest.empty()) {
            if (auto next = select(app_, lv, rest.front())) return runLevel(*next, rest.subspan(1), std::move(ctx));
            if (!subcommandsOf(app_, lv)) {
                if (rest.front() == kHelpName || rest.front() == kHelpAlias) return showPage(lv);
            } else if (!cmd || !cmd->action) {
                return noHelpTopic(lv, rest.front());
            }
        }
        if (!cmd || !cmd->action) return showPage(lv);
        ctx.args.assign(rest.begin(), rest.end());
        auto result = cmd->action(ctx);
        if (!result && result.error().exitCode) {
            err_(result.error().text + "\n");
            return *result.error().exitCode;
        }
        return 0;
    }

private:
    int showPage(const Level& lv) {
        out_(page(app_, lv));
        return 0;
    }

    int usageError(const Level& lv, const std::vector<Option>& opts, const OptionFault& fault) {
        std::string text = "Incorrect Usage: " + fault.description + "\n\n";
        if (app_.suggest && !fault.undefinedName.empty()) {
            std::vector<std::string> candidates;
            for (const Option& o : opts) {
                candidates.push_back(o.name);
                if (!o.alias.empty()) candidates.push_back(o.alias);
            }
            candidates.emplace_back(kHelpName);
            candidates.emplace_back(kHelpAlias);
            if (auto s = suggest(candidates, fault.undefinedName)) text += "Did you mean " + quote(dashed(*s)) + "?\n\n";
        }
        text += page(app_, lv);
        out_(text);
        return 0;
    }

    int noHelpTopic(const Level& lv, std::string_view word) {
        std::string line = "No help topic for '" + std::string(word) + "'";
        if (app_.suggest) {
            std::vector<std::string> candidates;
            if (const auto* subs = subcommandsOf(app_, lv)) {
                for (const Command& c : *subs) {
                    candidates.push_back(c.name);
                    candidates.insert(candidates.end(), c.aliases.begin(), c.aliases.end());
                }
                candidates.emplace_back(kHelpName);
                candidates.emplace_back(kHelpAlias);
            }
            candidates.emplace_back(kHelpName);
            candidates.emplace_back(kHelpAlias);
            if (auto s = suggest(candidates, word)) line += ". Did you mean " + quote(*s) + "?";
        }
        err_(line + "\n");
        return 3;
    }

    // The help command under `parent`: the first word must name a command of
    // that level; further words walk down while they name subcommands.
    int helpFor(const Level& parent, std::span<const std::string> words) {
        if (words.empty()) return showPage(parent);
        auto target = select(app_, parent, words.front());
        if (!target) return noHelpTopic(parent, words.front());
        for (const auto& w : words.subspan(1)) {
            if (target->helpCommand) break;
            auto next = select(app_, *target, w);
            if (!next) break;
            target = next;
        }
        return showPage(*target);
    }

    const App& app_;
    const Sink& out_;
    const Sink& err_;
};

}  // namespace

int run(const App& app, const std::vector<std::string>& args, const Sink& out, const Sink& err) {
    std::span<const std::string> words(args);
    if (!words.empty()) words = words.subspan(1);
    Parser parser(app, out, err);
    return parser.runLevel(Level{}, words, Context{});
}

std::string appHelp(const App& app) { return appPage(app); }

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

namespace {

const Option* findOption(const std::vector<Option>& opts, std::string_view name) {
    auto it = std::ranges::find_if(
        opts, [&](const Option& o) { return o.name == name || (!o.alias.empty() && o.alias == name); });
    return it == opts.end() ? nullptr : &*it;
}

// What a command does, in one line, for a shell's list of commands.
std::string summaryOf(const Command& c) {
    std::string_view text = c.description.empty() ? c.usage : c.description;
    return std::string(text.substr(0, text.find('\n')));
}

void addValues(Completion& out, const ValueSource& values, const Option& option) {
    if (!values) return;
    for (auto& v : values(option.name)) out.candidates.push_back({std::move(v), {}});
}

}  // namespace

Completion complete(const App& app, const std::vector<std::string>& words, const ValueSource& values) {
    Completion out;
    const std::string current = words.empty() ? std::string() : words.back();
    Level lv;
    std::vector<Option> opts = optionsOf(app, lv);
    bool optionsEnded = false;      // "--" was read at this level
    bool argumentsOnly = false;     // a word selected no level: the rest are the action's arguments
    const Option* awaiting = nullptr;  // a text option whose value is the next word
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        std::string_view w = words[i];
        if (awaiting) {
            awaiting = nullptr;
            continue;
        }
        if (argumentsOnly) continue;
        if (!optionsEnded) {
            if (w == "--") {
                optionsEnded = true;
                continue;
            }
            if (w.size() >= 2 && w[0] == '-') {
                std::string_view body = w.substr(w[1] == '-' ? 2 : 1);
                size_t eq = body.find('=');
                const Option* o = findOption(opts, body.substr(0, eq));
                if (o && !o->boolean && eq == std::string_view::npos) awaiting = o;
                continue;
            }
        }
        std::optional<Level> next = lv.helpCommand ? std::nullopt : select(app, lv, w);
        if (!next) {
            argumentsOnly = true;
            continue;
        }
        lv = std::move(*next);
        opts = optionsOf(app, lv);
        optionsEnded = false;
    }

    if (awaiting) {
        addValues(out, values, *awaiting);
        return out;
    }
    if (argumentsOnly) return out;
    if (!optionsEnded && current.starts_with('-')) {
        const size_t dashes = current.starts_with("--") ? 2 : 1;
        std::string_view body = std::string_view(current).substr(dashes);
        if (size_t eq = body.find('='); eq != std::string_view::npos) {
            if (const Option* o = findOption(opts, body.substr(0, eq)); o && !o->boolean) {
                out.prefix = current.substr(0, dashes + eq + 1);
                addValues(out, values, *o);
            }
            return out;
        }
        for (const Option& o : opts) {
            out.candidates.push_back({dashed(o.name), o.usage});
            if (!o.alias.empty()) out.candidates.push_back({dashed(o.alias), o.usage});
        }
        return out;
    }
    if (lv.helpCommand) {
        // The topics: the commands of the level the help command belongs to.
        if (const auto* subs = subcommandsOf(app, Level{lv.path, false}))
            for (const Command& c : *subs) out.candidates.push_back({c.name, summaryOf(c)});
        return out;
    }
    if (const auto* subs = subcommandsOf(app, lv)) {
        for (const Command& c : *subs) {
            out.candidates.push_back({c.name, summaryOf(c)});
            for (const auto& a : c.aliases) out.candidates.push_back({a, summaryOf(c)});
        }
        out.candidates.push_back({std::string(kHelpName), std::string(kHelpSummary)});
        out.candidates.push_back({std::string(kHelpAlias), std::string(kHelpSummary)});
    }
    return out;
}

double jaroWinkler(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1;
    if (a.empty() || b.empty()) return 0;
    size_t window = std::max(a.size(), b.size()) / 2;
    window = window > 0 ? window - 1 : 0;
    std::vector<bool> matchedA(a.size(), false), matchedB(b.size(), false);
    size_t matches = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        size_t lo = i > window ? i - window : 0;
        size_t hi = std::min(b.size(), i + window + 1);
        for (size_t j = lo; j < hi; ++j) {
            if (!matchedB[j] && a[i] == b[j]) {
                matchedA[i] = matchedB[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0;
    size_t halfTranspositions = 0;
    for (size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!matchedA[i]) continue;
        while (!matchedB[j]) ++j;
        if (a[i] != b[j]) ++halfTranspositions;
        ++j;
    }
    double m = static_cast<double>(matches);
    double t = static_cast<double>(halfTranspositions / 2);
    double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3;
    if (jaro <= 0.7) return jaro;
    size_t prefix = 0;
    while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    return jaro + 0.1 * static_cast<double>(prefix) * (1 - jaro);
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    char buf[12];
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const auto [cp, len] = utf8::decodeFront(s.substr(i));
            if (len == 0) {
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
                ++i;
            } else if (cp < 0xA0) {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
                out += buf;
                i += len;
            } else {
                out.append(s.substr(i, len));
                i += len;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace cli
