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
class Context {
public:
    // Value of a text option by its long name; empty when it was not given.
    std::string string(std::string_view longName) const;
    // Words left after the options of the action's level.
    const std::vector<std::string>& args() const { return args_; }

    std::map<std::string, std::string, std::less<>> values_;
    std::vector<std::string> args_;
};

using Action = std::function<std::expected<void, Error>(const Context&)>;

}  // namespace cli
