#include "styling/styling.hpp"

#include "styling/failure.hpp"

#include <cstring>
#include <ctime>

#include "term/console.hpp"
#include "term/forms.hpp"
#include "sys/os.hpp"
#include "term/terminal.hpp"

namespace {
constexpr console::Stream kStdout = console::Stream::Output;
constexpr console::Stream kStderr = console::Stream::Error;

// The date and time of a log line, as "YYYY/MM/DD HH:MM:SS ".
size_t stamp(char* out, size_t size) {
    const std::tm local = os::localTime(std::time(nullptr));
    return std::strftime(out, size, "%Y/%m/%d %H:%M:%S ", &local);
}
}  // namespace

// Made before anything runs and never changed, so renderings on several
// threads need no lock.
const style::Style serror{.bold = true, .foreground = "#ff0033"};
const style::Style warning{.bold = true, .foreground = "#FF5733"};
const style::Style listProp{.bold = true, .foreground = "32"};
const style::Style linkStyle{.bold = true, .foreground = "42"};
const style::Style greyedOut{.foreground = "#808080"};
const style::Style listStyle{.foreground = {}, .paddingLeft = 1, .paddingRight = 1, .border = true};

std::string render(const style::Style& s, std::initializer_list<std::string_view> texts) {
    return style::render(s, terminal::stdoutColorLevel(), texts);
}

std::string render(const style::Style& s, std::string_view text) {
    return style::render(s, terminal::stdoutColorLevel(), text);
}

std::expected<bool, std::string> confirm(std::string_view text) {
    const auto answer = forms::askYesNo(text);
    // ctrl+c answers the question: no.
    if (!answer && answer.error() == forms::kAborted) return false;
    return answer;
}

void resultLine(std::string_view text) {
    // A reply of a gigabyte is not copied to put a line feed after it.
    if (text.size() >= 64 * 1024) {
        console::write(kStdout, text);
        console::write(kStdout, "\n");
        return;
    }
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    console::write(kStdout, line);
}

void resultText(std::string_view text) { console::write(kStdout, text); }

void logLine(std::string_view message) {
    char when[32];
    const size_t n = stamp(when, sizeof when);

    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(when, n);
    line.append(message);
    if (message.empty() || message.back() != '\n') line += '\n';
    // One write, so lines from the spinner's thread and ours never interleave.
    console::write(kStderr, line);
}

void fatalLog(std::initializer_list<std::string_view> parts) {
    std::string message;
    for (std::string_view part : parts) message.append(part);
    logLine(message);
    console::exitNow(1);
}

void fatalLog(std::string_view message) {
    logLine(message);
    console::exitNow(1);
}

namespace {

// Made without the heap, and written past the writer: the thread that ran out
// may be the one holding it.
char outOfMemoryLine[64];
size_t outOfMemoryLength = 0;

void restoreThenReport() {
    terminal::restoreAll();
    console::writeUnlocked(kStderr, std::string_view(outOfMemoryLine, outOfMemoryLength));
}

}  // namespace

void outOfMemoryExit() {
    constexpr std::string_view message = "out of memory\n";
    const size_t n = stamp(outOfMemoryLine, sizeof outOfMemoryLine - message.size());
    std::memcpy(outOfMemoryLine + n, message.data(), message.size());
    outOfMemoryLength = n + message.size();
    // exitNow stops every other writer, gives the writer a moment to finish
    // what it writes, and then runs this in place of the terminal's restore.
    console::setRestore(&restoreThenReport);
    console::exitNow(1);
}


std::unexpected<Failure> failed(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text.append(part);
    return std::unexpected(Failure{.text = std::move(text), .shown = Failure::Shown::Logged, .status = 1, .logFirst = {}});
}

std::unexpected<Failure> failed(std::string_view text) { return failed({text}); }

std::unexpected<Failure> failedStyled(std::string_view text) {
    return std::unexpected(Failure{.text = std::string(text), .shown = Failure::Shown::Styled, .status = 1, .logFirst = {}});
}

std::unexpected<Failure> quietEnd(int status) {
    return std::unexpected(Failure{.text = {}, .shown = Failure::Shown::Quiet, .status = status, .logFirst = {}});
}

void endWith(const Failure& failure) {
    if (failure.logFirst) logLine(*failure.logFirst);
    switch (failure.shown) {
    case Failure::Shown::Logged: logLine(failure.text); break;
    case Failure::Shown::Plain: console::write(kStderr, failure.text + "\n"); break;
    case Failure::Shown::Styled: resultLine(render(serror, failure.text)); break;
    case Failure::Shown::Quiet: break;
    }
    console::exitNow(failure.status);
}
