// Inline terminal forms below the cursor: text inputs (optionally masked),
// single and multiple choice lists, the yes/no question, notes, and forms of
// several fields and pages. Errors are returned, never raised.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "term/style.hpp"
#include "term/terminal.hpp"

namespace forms {

// Error text of a form the user aborted with ctrl+c.
inline constexpr std::string_view kAborted = "user aborted";

// A validator returns the message to show, or the empty text when the value is
// acceptable.
using TextValidator = std::function<std::string(const std::string&)>;
using ChoiceValidator = std::function<std::string(const std::vector<std::string>&)>;

struct Option {
    std::string label;
    std::string value;
};

// One field of a form. Each kind writes its answer into the target it was
// made with when the form completes.
class Field {
public:
    virtual ~Field() = default;
};
using FieldPtr = std::shared_ptr<Field>;

FieldPtr input(std::string title, std::string* target, bool masked = false, TextValidator validate = {});
FieldPtr select(std::string title, std::vector<Option> options, std::string* target);
FieldPtr multiSelect(std::string title, std::vector<Option> options, std::vector<std::string>* target,
                     ChoiceValidator validate = {});
// A note with a title, a description and a next button labelled `next`.
FieldPtr note(std::string title, std::string description, std::string next = "Next");

// A page is a group of fields shown together; enter and tab move on, shift+tab
// back; leaving the last field of a page goes to the next page.
using Page = std::vector<FieldPtr>;

// Where a form reads its keys and shows itself: the terminal, or a fake in
// tests.
class Io {
public:
    virtual ~Io() = default;
    // The next key; an error ends the form with that error.
    virtual std::expected<terminal::Key, std::string> readKey() = 0;
    // Shows `lines` in place of what was shown before; no lines removes the
    // form from the screen.
    virtual void show(std::vector<std::string> lines) = 0;
    virtual terminal::Size size() = 0;
    virtual style::ColorLevel colorLevel() = 0;
};

// Until called again, ctrl+c at a form on the terminal first calls
// `interrupted` (on the thread that asked), then the form ends with kAborted
// as ever: for work that a ctrl+c ends as a whole, whichever question it
// reached. An empty function: nothing more is done.
void onInterrupt(std::function<void()> interrupted);
// How long questions on the terminal have been shown or waited for their turn,
// in all, since the process started (one clock, however many ask at once):
// for a time limit that stands still while the user is asked something.
std::chrono::steady_clock::duration timeAsked();

// Runs a form of one or more pages. The error is kAborted on ctrl+c, or a
// description when there is no terminal to read from.
std::expected<void, std::string> run(const std::vector<Page>& pages);

// One-field convenience.
std::expected<void, std::string> run(const FieldPtr& field);

// The same on `io` instead of the terminal.
std::expected<void, std::string> run(const std::vector<Page>& pages, Io& io);

// The yes/no question. Starts on "No"; left/right/h/l switch, y/Y and n/N
// answer at once, enter/tab take the current choice. The question is removed
// from the screen when it ends.
std::expected<bool, std::string> askYesNo(std::string_view title);
std::expected<bool, std::string> askYesNo(std::string_view title, Io& io);

}  // namespace forms
