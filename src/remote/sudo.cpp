#include "remote/sudo.hpp"

#include <utility>

#include "sys/secret.hpp"

namespace {

// True when `c` can end a prompt that the echo then follows ("Password:",
// "Password>", "Password?").
bool endsPrompt(char c) { return c == ':' || c == '>' || c == '?'; }

// True when the password at `at` in `text` (which starts at a line start) is
// where a terminal's echo of it can stand: alone on its line, or right after a
// prompt, text that ends in a colon and maybe spaces. Anywhere else the same
// characters are the command's own text.
bool echoStandsAt(std::string_view text, size_t at, bool anyPrompt = false) {
    if (at == 0 || text[at - 1] == '\n') return true;
    size_t i = at;
    while (i > 0 && text[i - 1] == ' ') --i;
    return i > 0 && (anyPrompt ? endsPrompt(text[i - 1]) : text[i - 1] == ':');
}

// The offset of the first echo of `password` (followed by its line end) in
// `text`, which starts at a line start; npos when there is none. Outputs can
// be huge, so this only scans.
size_t findEcho(std::string_view text, std::string_view password) {
    if (password.empty()) return std::string_view::npos;
    // One pass for both line ends: the password, then LF or CR LF.
    for (size_t at = text.find(password); at != std::string_view::npos; at = text.find(password, at + 1)) {
        const std::string_view after = text.substr(at + password.size());
        if ((after.starts_with('\n') || after.starts_with("\r\n")) && echoStandsAt(text, at)) return at;
    }
    return std::string_view::npos;
}

// The same in `text`, the lines where sudo can have put the echo (those up to
// the one after its prompt), where a terminal that ignores the modes may
// follow it with anything that ends or redraws a line: a carriage return
// alone, a control sequence such as ESC [ K, or nothing yet. After a prompt it
// may stand behind any colon, ">" or "?". Past these lines the agent speaks,
// and only the strict form counts, so that a short password never masks its
// text.
size_t findEchoNearPrompt(std::string_view text, std::string_view password) {
    if (password.empty()) return std::string_view::npos;
    for (size_t at = text.find(password); at != std::string_view::npos; at = text.find(password, at + 1)) {
        const std::string_view after = text.substr(at + password.size());
        const bool ends = after.empty() || after[0] == '\n' || after[0] == '\r' || after[0] == '\x1b';
        if (ends && echoStandsAt(text, at, true)) return at;
    }
    return std::string_view::npos;
}

// Without its line end.
std::string_view lineText(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

SudoOutput::SudoOutput(std::string password, size_t liftStringsFrom)
    : password_(std::move(password)), rest_(liftStringsFrom) {
    rest_.holdLifting(true);
}

SudoOutput::~SudoOutput() { secret::wipe(password_); }

void SudoOutput::append(std::string_view bytes) {
    while (!firstLineDone_) {
        size_t lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            firstLine_.append(bytes);
            return;
        }
        firstLine_.append(bytes.substr(0, lf + 1));
        bytes.remove_prefix(lf + 1);
        if (promptStart_ == 0 && !password_.empty() && lineText(firstLine_) == password_) {
            // Only the echo so far: the first line is the next one.
            promptStart_ = firstLine_.size();
            continue;
        }
        firstLineDone_ = true;
        learnPrompt();
        if (bytes.empty()) return;
    }
    rest_.append(bytes);
    checkRepeat();
}

void SudoOutput::passwordSent() {
    passwordSent_ = true;
    checkRepeat();
}

void SudoOutput::maskEcho() {
    // An echo at the very end of the output may stand in a string that was
    // being taken out of the text: it goes back first.
    rest_.finish();
    if (size_t at = findEchoNearPrompt(firstLine_, password_); at != std::string::npos) {
        firstLine_.replace(at, password_.size(), kEchoMask);
        return;
    }
    std::string_view rest = rest_.view();
    // The line after the prompt's, unless the output never got past it.
    std::string_view nearPrompt = firstLineDone_ ? rest.substr(0, rest.find('\n')) : std::string_view();
    size_t at = findEchoNearPrompt(nearPrompt, password_);
    if (at == std::string::npos) at = findEcho(rest, password_);
    if (at != std::string::npos) rest_.replace(at, password_.size(), kEchoMask);
}

// Strings are taken out of the rest only once the prompt is known, and only
// when the prompt and the password cannot overlap one: a taken string holds
// no line end (its control characters are escaped) and is longer than the
// prompt, so neither an echo (the password and a line end) nor a repeated
// prompt can lie across it, and an echo that is found in the rest as it is
// held is the one in the output as it came.
void SudoOutput::allowLifting() {
    if (password_.find('"') == std::string::npos && prompt_.size() < rest_.liftsFrom()) rest_.holdLifting(false);
}

void SudoOutput::learnPrompt() {
    std::string_view line = lineText(std::string_view(firstLine_).substr(promptStart_));
    if (!password_.empty() && line.size() > password_.size() && line.ends_with(password_) &&
        echoStandsAt(line, line.size() - password_.size())) {
        line.remove_suffix(password_.size());  // the echo after the prompt
    }
    // A prompt says something; an empty or blank first line is none.
    if (!isBlank(line)) prompt_ = line;
    allowLifting();
}

// Reads the lines that arrived since the last look, until the agent turns out
// to have spoken.
void SudoOutput::noteAgent() {
    const std::string_view rest = rest_.view();
    for (size_t lf = rest.find('\n', scanned_); !agentSpoke_ && lf != std::string_view::npos;
         lf = rest.find('\n', scanned_)) {
        std::string_view line = lineText(rest.substr(scanned_, lf + 1 - scanned_));
        scanned_ = lf + 1;
        if (isBlank(line) || (!password_.empty() && line == password_)) continue;
        const size_t first = line.find_first_not_of(" \t");
        if (line[first] == '{' || line[first] == '[' || ++complaints_ > 1) agentSpoke_ = true;
    }
}

void SudoOutput::checkRepeat() {
    if (!passwordSent_ || prompt_.empty() || agentSpoke_ || rest_.size() < prompt_.size()) return;
    noteAgent();
    if (agentSpoke_) return;
    // The end is a string being taken or a stand-in: not the prompt.
    if (!rest_.endsAsReceived(prompt_.size())) return;
    const size_t at = rest_.size() - prompt_.size();
    if (at > 0 && rest_.view()[at - 1] != '\n') return;
    if (rest_.view().substr(at) == prompt_) promptRepeated_ = true;
}
