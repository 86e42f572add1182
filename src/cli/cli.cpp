// Parsing the command line: options level by level, the command they
// select, and the action it runs.
#include "cli/cli-internal.hpp"

#include <algorithm>
#include <span>

namespace cli {

// An option given with an empty value reads the same as one not given; `values` itself tells them
// apart. The map's transparent comparison allows the lookup without building a string.
std::string Context::string(std::string_view longName) const {
    auto it = values.find(longName);
    return it == values.end() ? std::string() : it->second;
}

// Relies on readOptions storing booleans as "true" or "false" whatever spelling was typed:
// `--name=1` is stored as "true".
bool Context::flag(std::string_view longName) const { return string(longName) == "true"; }

namespace detail {

// Positions in this list matter: readOptions records what was given by index, and runLevel reads
// it back with the same list. Declared options come first and lookups take the first match, so a
// declared alias "h" hides the one of help.
std::vector<Option> optionsOf(const App& app, const Level& lv) {
    std::vector<Option> opts;
    const std::vector<Flag>* declared = nullptr;
    // The help command matches neither branch, since command() is null for it, and so gets just
    // the help option.
    if (lv.top())
        declared = &app.flags;
    else if (const Command* c = lv.command())
        declared = &c->flags;
    if (declared)
        for (const Flag& f : *declared) opts.push_back({f.name, f.alias, f.usage, f.required, f.boolean});
    opts.push_back({std::string(kHelpName), std::string(kHelpAlias), std::string(kHelpUsage), false, true});
    if (lv.top() && !app.version.empty())
        opts.push_back({std::string(kVersionName), std::string(kVersionAlias), std::string(kVersionUsage), false, true});
    return opts;
}

// The result points into `app`, which must stay unchanged while it is used.
const std::vector<Command>* subcommandsOf(const App& app, const Level& lv) {
    if (lv.top()) return &app.commands;
    const Command* c = lv.command();
    if (c && !c->subcommands.empty()) return &c->subcommands;
    return nullptr;
}

// Declared commands are tried first, so one named "help" or "h" hides the parser's own. The new
// level keeps a pointer to the command inside `app`, so `app` must outlive it. Without subcommands
// nothing is selected, not even help.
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
        // The path is kept as it is: the help command lies under this level, and its topics are
        // looked up there.
        Level next = lv;
        next.helpCommand = true;
        return next;
    }
    return std::nullopt;
}

}  // namespace detail

using namespace detail;

namespace {

struct OptionFault {
    std::string description;
    std::string undefinedName;  // set for an undefined option: what to suggest against
};

// `rest` is a view of the words passed to readOptions, which must outlive this result. The three
// vectors run parallel to the option list.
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
    // The form vectors start all false and are compared once every option has been read, since the
    // two forms may come in either order and with other options between them.
    ReadOptions r;
    r.given.assign(opts.size(), false);
    r.longForm.assign(opts.size(), false);
    r.aliasForm.assign(opts.size(), false);
    size_t i = 0;
    for (; i < words.size(); ++i) {
        std::string_view w = words[i];
        if (w == "--") {
            // Steps over the "--" itself, so that it does not appear among the remaining words.
            ++i;
            break;
        }
        // A lone "-" is an ordinary word and ends the options, as does an empty word.
        if (w.size() < 2 || w[0] != '-') break;
        std::string_view body = w.substr(w[1] == '-' ? 2 : 1);
        if (body.empty() || body[0] == '-' || body[0] == '=')
            return std::unexpected(OptionFault{"bad flag syntax: " + std::string(w), {}});
        std::string_view name = body;
        // Kept apart from the empty text: "--name=" gives an empty value, while "--name" has none
        // yet and takes the next word.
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
        // A boolean never takes the following word: in `--name false` the option is on and "false"
        // stays behind as an ordinary word. Switching it off needs `--name=false`.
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
            // The parser's own switches go to their own fields and not into the values an action
            // sees. `--help=false` leaves the page unshown.
            if (it->name == kHelpName)
                r.help = on;
            else if (it->name == kVersionName)
                r.version = on;
            else
                r.values[it->name] = on ? "true" : "false";
            continue;
        }
        if (!value) {
            if (i + 1 >= words.size())
                return std::unexpected(OptionFault{"flag needs an argument: -" + std::string(name), {}});
            // Takes the next word whatever it looks like, even "--" or one starting with a dash,
            // and moves past it.
            value = words[++i];
        }
        // When an option is repeated in the same form, the last value wins.
        r.values[it->name] = std::string(*value);
    }
    // `--name a -n b` is refused, whereas `--name a --name b` passes.
    for (size_t k = 0; k < opts.size(); ++k)
        if (r.longForm[k] && r.aliasForm[k])
            return std::unexpected(
                OptionFault{"Cannot use two forms of the same flag: " + opts[k].alias + " " + opts[k].name, {}});
    r.rest = words.subspan(i);
    return r;
}

// Holds references to the application and both sinks, so it must not outlive them; run keeps it
// for a single call.
class Parser {
public:
    Parser(const App& app, const Sink& out, const Sink& err) : app_(app), out_(out), err_(err) {}

    // Handles one level and calls itself for the next: reads the options at the front, then lets
    // the first remaining word select a subcommand. For `app --x 1 remote add`, the top level
    // reads `--x`, `remote` gets "add", and `add` gets no words. `ctx` is passed by value and
    // gathers the options on the way down.
    int runLevel(const Level& lv, std::span<const std::string> words, Context ctx) {
        auto opts = optionsOf(app_, lv);
        auto read = readOptions(opts, words);
        if (!read) return usageError(lv, opts, read.error());
        // Help and version come before the check for required options, so `--help` works without
        // them. A faulty option anywhere in this level's options still wins, as reading fails as a
        // whole.
        if (read->help) return showPage(lv);
        if (read->version) {
            out_(app_.name + " version " + app_.version + "\n");
            return 0;
        }
        // A missing required option shows the page with no further message. An empty value, as in
        // "--name=", counts as given.
        for (size_t k = 0; k < opts.size(); ++k)
            if (opts[k].required && !read->given[k]) return showPage(lv);
        // Just the options given here are written, so a value from an outer level survives unless
        // this level gives the same name again.
        for (auto& [name, value] : read->values) ctx.values[name] = value;

        std::span<const std::string> rest = read->rest;
        // Drops the help mark to get the parent level, where the topics are looked up.
        if (lv.helpCommand) return helpFor(Level{lv.path, false}, rest);
        const Command* cmd = lv.command();
        if (!rest.empty()) {
            // A subcommand's name wins over the action's arguments: a command that has both cannot
            // receive that word as its first argument unless an ordinary word precedes it.
            if (auto next = select(app_, lv, rest.front())) return runLevel(*next, rest.subspan(1), std::move(ctx));
            if (!subcommandsOf(app_, lv)) {
                // select finds nothing without subcommands, so `app add help` is caught here. The
                // word counts in first place alone; later it is an ordinary argument.
                if (rest.front() == kHelpName || rest.front() == kHelpAlias) return showPage(lv);
            } else if (!cmd || !cmd->action) {
                // With subcommands but no action, an unmatched word cannot be an argument, so it
                // is reported. With an action, control falls through and the word becomes its
                // first argument.
                return noHelpTopic(lv, rest.front());
            }
        }
        if (!cmd || !cmd->action) return showPage(lv);
        ctx.args.assign(rest.begin(), rest.end());
        auto result = cmd->action(ctx);
        // An error without an exit code passes this test and ends in status 0 with nothing
        // printed.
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

    // Writes the fault, an optional suggestion and the level's page to the normal output as one
    // text, and returns 0, so a script cannot recognise a usage error by status.
    int usageError(const Level& lv, const std::vector<Option>& opts, const OptionFault& fault) {
        std::string text = "Incorrect Usage: " + fault.description + "\n\n";
        if (app_.suggest && !fault.undefinedName.empty()) {
            std::vector<std::string> candidates;
            for (const Option& o : opts) {
                candidates.push_back(o.name);
                if (!o.alias.empty()) candidates.push_back(o.alias);
            }
            // Names already in the list do no harm: suggest needs a strictly higher score to
            // change its choice, so a duplicate never replaces the first.
            candidates.emplace_back(kHelpName);
            candidates.emplace_back(kHelpAlias);
            if (auto s = suggest(candidates, fault.undefinedName)) text += "Did you mean " + quote(dashed(*s)) + "?\n\n";
        }
        text += page(app_, lv);
        out_(text);
        return 0;
    }

    // Unlike a usage error, this goes to the error sink as a single line without a page and
    // returns 3. It serves both an unknown topic after help and an unknown command.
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
        // Extra words do not fail: `help remote add x` shows the page of `remote add` if `x` names
        // nothing below it. A help command reached on the way ends the walk too.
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
    // The check is needed because taking subspan(1) of an empty span is undefined. The spans
    // passed down all view `args`, which lives until the call returns.
    if (!words.empty()) words = words.subspan(1);
    Parser parser(app, out, err);
    return parser.runLevel(Level{}, words, Context{});
}

}  // namespace cli
