// The program's output vocabulary: the six styles, the yes/no question, and
// the four ways of writing to the terminal (result, log, fatal, styled exit).
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "term/style.hpp"

extern const style::Style serror;
extern const style::Style warning;
extern const style::Style listProp;
extern const style::Style linkStyle;
extern const style::Style greyedOut;
extern const style::Style listStyle;

// Renders the texts, joined by single spaces, in the style.
std::string render(const style::Style& s, std::initializer_list<std::string_view> texts);
std::string render(const style::Style& s, std::string_view text);

// The yes/no question: true only when the user ends it on "Yes", false for
// "No" and ctrl+c; the error says why it could not be asked (no terminal).
std::expected<bool, std::string> confirm(std::string_view text);

// The text and a line feed on standard output.
void resultLine(std::string_view text);
// The text as is on standard output (no line feed added).
void resultText(std::string_view text);
// Date, time and message on standard error, as one write.
void logLine(std::string_view message);
// A log line of the parts joined, then exit status 1 at once.
[[noreturn]] void fatalLog(std::initializer_list<std::string_view> parts);
[[noreturn]] void fatalLog(std::string_view message);
// The fatal log of running out of memory: "out of memory", status 1. Safe to
// call from the new-handler on any thread, even one that ran out while it
// held the terminal's writer.
[[noreturn]] void outOfMemoryExit();
