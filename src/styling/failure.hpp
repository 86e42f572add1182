// A failure as it travels up to the entry: the line to show, how it is shown
// and the status the process ends with. Units hand these back instead of
// ending the process where the failure meets them; only the entry shows one
// and ends (endWith).
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

struct Failure {
    enum class Shown {
        Logged,  // a dated line on standard error
        Plain,   // the text and a line feed on standard error, as it is
        Styled,  // the text in serror on standard output
        Quiet,   // nothing: an ending the user chose (a declined host key)
    };
    std::string text;
    Shown shown = Shown::Logged;
    int status = 1;
    // Logged before the line when present: the output of a remote command
    // that failed, as it came (an empty output is still its own line).
    std::optional<std::string> logFirst;
};

template <typename T = void>
using Result = std::expected<T, Failure>;

// The usual failure: one dated line of the parts joined, status 1.
std::unexpected<Failure> failed(std::initializer_list<std::string_view> parts);
std::unexpected<Failure> failed(std::string_view text);
// The text in serror on standard output, status 1.
std::unexpected<Failure> failedStyled(std::string_view text);
// An ending with nothing shown and the status given.
std::unexpected<Failure> quietEnd(int status);

// Shows the failure as it asks (logFirst first) and ends the process with its
// status, giving the terminal back. For the entry.
[[noreturn]] void endWith(const Failure& failure);
