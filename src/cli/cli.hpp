// A declarative command-line parser: nested commands with aliases, text and
// boolean options with one-letter aliases, generated help pages and
// suggestions for mistyped commands and options.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// What an action hands back to the parser when it fails. An error with an exit
// code (a local program that ran and failed) is printed and ends the process
// with that code; any other error ends it quietly with status 0.
struct Error {
    std::string text;
    std::optional<int> exitCode;
};

// The parsed command line, as the running action sees it.
struct Context {
    // Value of a text option by its long name; empty when it was not given.
    // Options of the action's own level hide those of the levels above it.
    std::string string(std::string_view longName) const;
    // Whether a boolean option was given (and not as =false).
    bool flag(std::string_view longName) const;

    // The text options given, by long name.
    std::map<std::string, std::string, std::less<>> values;
    // Words left after the options of the action's level.
    std::vector<std::string> args;
};

using Action = std::function<std::expected<void, Error>(const Context&)>;

// A text option: `--name value`, `-name value`, `--name=value`, and the same
// with the alias. The parser adds the boolean help (and, at the top level,
// version) options itself.
struct Flag {
    std::string name;
    std::string alias;  // usually one letter; may be empty
    std::string usage;
    bool required = false;
    bool boolean = false;  // an on/off switch: `--name`, `--name=false`
};

// Fields left out of a designated initializer stay empty.
struct Command {
    std::string name{};
    std::vector<std::string> aliases{};
    std::string usage{};  // one-line summary, shown in lists and on the NAME line
    std::string description{};
    std::vector<Flag> flags{};
    std::vector<Command> subcommands{};
    Action action{};  // may be empty: the command then shows its help page
};

struct Author {
    std::string name;
    std::string email;  // may be empty
};

struct App {
    std::string name;
    std::string usage;  // one-line summary
    std::string description;
    std::string version;  // empty: no version option and no VERSION section
    std::vector<Author> authors;
    std::vector<Command> commands;  // the parser's own help command follows them
    std::vector<Flag> flags;        // top-level text options
    bool suggest = true;            // "Did you mean" for mistyped commands and options
};

// Where the parser writes; each call carries whole lines.
using Sink = std::function<void(std::string_view)>;

// Parses `args` (program name first), runs at most one action and returns the
// exit status: 0 after help, the version, a usage error, a missing required
// option or a successful action; 3 when a help topic does not exist; the exit
// code an action's error carries.
int run(const App& app, const std::vector<std::string>& args, const Sink& out, const Sink& err);

// What a shell may offer for the word being completed: each value is a whole
// word to put there, after `prefix` (the "--name=" already typed when an
// option's value is being completed inline).
struct Candidate {
    std::string value;
    std::string description;  // may be empty
};
struct Completion {
    std::string prefix;
    std::vector<Candidate> candidates;
};

// The values a text option accepts, by the option's long name; empty when
// they cannot be known.
using ValueSource = std::function<std::vector<std::string>(std::string_view longName)>;

// The candidates for the last of `words` (the command line after the program
// name, the last word being the one under the cursor, possibly empty), read
// as run() reads the words before it: options where run() takes options,
// the commands, aliases and help command a level accepts, the options of the
// level reached when the word starts with "-", and an option's values after
// it. Not filtered by what the last word holds so far: shells match in their
// own ways.
Completion complete(const App& app, const std::vector<std::string>& words, const ValueSource& values);

// The application's help page.
std::string appHelp(const App& app);
// The help page of the command reached by `path` (names or aliases, one per
// level, starting below the top); nullopt when the path names no command.
std::optional<std::string> commandHelp(const App& app, const std::vector<std::string>& path);

// Jaro similarity over bytes, boosted by up to four bytes of common prefix
// when it exceeds 0.7.
double jaroWinkler(std::string_view a, std::string_view b);

// `s` in double quotes with backslash escapes for quotes, backslashes,
// control characters and invalid UTF-8.
std::string quote(std::string_view s);

}  // namespace cli
