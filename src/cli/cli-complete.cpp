// Completion: the candidates a shell may offer for the word being typed.
#include "cli/cli-internal.hpp"

#include <algorithm>

namespace cli {

using namespace detail;

namespace {

// The result points into `opts`, so it stays valid until that vector is assigned anew. The alias
// test skips empty aliases; otherwise an empty name, as in "--=x", would match the first option
// without an alias.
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

// Calling an empty std::function throws, so a missing source counts as having no values. The
// source is asked by long name even when the alias was typed.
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
    // Stops before the word under the cursor. Written as `i + 1 <` because `size() - 1` would wrap
    // around for an empty list.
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
                // The next word is a value when a known text option has no inline one: "--name"
                // waits, "--name=x" and boolean options do not. The pointer into `opts` is dropped
                // on the next pass, before `opts` can be replaced.
                if (o && !o->boolean && eq == std::string_view::npos) awaiting = o;
                continue;
            }
        }
        // Help selects no further level, so the word after it ends the walk and nothing is offered
        // beyond the first topic.
        std::optional<Level> next = lv.helpCommand ? std::nullopt : select(app, lv, w);
        if (!next) {
            argumentsOnly = true;
            continue;
        }
        lv = std::move(*next);
        opts = optionsOf(app, lv);
        // A "--" ends the options of its own level; the level just selected reads its options
        // afresh.
        optionsEnded = false;
    }

    // Tested before the leading dash, because a text option takes the next word as its value even
    // when that word starts with "-".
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
                // For "--name=ab", `dashes` is 2 and `eq` is 4, so the prefix is the first 7
                // characters, "--name=", and the candidates are bare values.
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

}  // namespace cli
