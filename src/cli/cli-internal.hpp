// What the command-line parser's parts share: the command tree as the
// parser walks it, and its own help and version options.
#pragma once

#include "cli/cli.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli::detail {

inline constexpr std::string_view kHelpName = "help";
inline constexpr std::string_view kHelpAlias = "h";
inline constexpr std::string_view kHelpSummary = "Shows a list of commands or help for one command";
inline constexpr std::string_view kHelpUsage = "show help";
inline constexpr std::string_view kVersionName = "version";
inline constexpr std::string_view kVersionAlias = "v";
inline constexpr std::string_view kVersionUsage = "print the version";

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

inline std::string dashed(std::string_view name) {
    return std::string(name.size() == 1 ? "-" : "--") + std::string(name);
}

// The options of a level: its declared text options, then help (and, at the
// top, version).
std::vector<Option> optionsOf(const App& app, const Level& lv);
// The subcommands of a level, or null when it takes none. Any level with
// subcommands also has the parser's help command after them.
const std::vector<Command>* subcommandsOf(const App& app, const Level& lv);
// The level that `word` selects below `lv`, by exact name or alias.
std::optional<Level> select(const App& app, const Level& lv, std::string_view word);

// The help page of a level.
std::string page(const App& app, const Level& lv);

// The first candidate with the strictly highest score above zero.
std::optional<std::string> suggest(const std::vector<std::string>& candidates, std::string_view typed);

}  // namespace cli::detail
