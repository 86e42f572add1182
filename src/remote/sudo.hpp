// The output of a command that sudo runs on a pseudo-terminal, as it arrives:
// the first line (sudo's prompt, or the command's banner) kept apart, the
// terminal's echo of the password masked, and sudo asking again noticed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json.hpp"

// What a pseudo-terminal that ignores ECHO=0 shows of the password written to
// the command, masked in everything printed from the output.
inline constexpr std::string_view kEchoMask = "********";

// The command's standard output, with the first line kept apart so that the
// result is the rest as it is. The rest grows in place while the output
// arrives and keeps room for the JSON reader's padding, so a document is read
// where it lies and a reply of a gigabyte is held once. For a JSON reply its
// long strings are read on the way (json::IncomingText); what follows reads
// the rest as it is held, which gives the same answers as the output as it
// came (see allowLifting).
//
// A terminal that ignores ECHO=0 may show the password before anything else:
// then that line and the one after it count as the first line, so that the
// line dropped is still the prompt or banner the command printed first.
//
// It also watches for sudo refusing the stored password: sudo then says so
// and asks again, and would wait for ever for an answer that never comes.
// The command's first line (after an echo of the password) is its prompt;
// once the password went, the output ending with that same prompt at the
// start of a line means it was asked for again, as long as what came between
// can be sudo's: blank lines, the echo and one line of complaint. Anything
// more, or a line that opens a document, is the agent speaking, and from then
// on nothing counts as a prompt.
class SudoOutput {
public:
    SudoOutput(std::string password, size_t liftStringsFrom);
    ~SudoOutput();
    SudoOutput(const SudoOutput&) = delete;
    SudoOutput& operator=(const SudoOutput&) = delete;

    void append(std::string_view bytes);

    // The password has been written: a prompt from now on asks again.
    void passwordSent();
    bool promptRepeated() const { return promptRepeated_; }

    // Once the output has ended: replaces the terminal's echo of the password,
    // if there is one, by the mask. The password is written once, so it is
    // echoed at most once.
    void maskEcho();

    // Everything after the first line feed; empty without one.
    json::IncomingText takeAfterFirstLine() { return std::move(rest_); }

    // The whole output as it came (with the echo masked, once maskEcho ran).
    std::string all() const { return firstLine_ + rest_.received(); }

private:
    void allowLifting();
    void learnPrompt();
    void noteAgent();
    void checkRepeat();

    std::string password_;
    std::string firstLine_;
    size_t promptStart_ = 0;  // past an echo that came first
    bool firstLineDone_ = false;
    json::IncomingText rest_;
    std::string prompt_;
    bool passwordSent_ = false;
    bool promptRepeated_ = false;
    size_t scanned_ = 0;     // of the rest, by noteAgent
    size_t complaints_ = 0;  // lines that sudo may have printed
    bool agentSpoke_ = false;
};
