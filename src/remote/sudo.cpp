#include "remote/sudo.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "sys/secret.hpp"

namespace {

// True when `c` can end a prompt that the echo then follows ("Password:",
// "Password>", "Password?").
bool endsPrompt(char c) { return c == ':' || c == '>' || c == '?'; }

// True when the password at `at` in `text` is where a terminal's echo of it
// can stand: at a line start, or right after a prompt, text that ends in a
// colon (or, with `anyPrompt`, any of the prompt's last characters) and maybe
// spaces. Anywhere else the same characters are the command's own text. What
// came before `text` is told by `lineStart` (it starts a line) and
// `lastNonSpace` (else the last byte other than a space on its line, 0: none).
bool echoStandsAt(std::string_view text, size_t at, bool anyPrompt, bool lineStart = true, char lastNonSpace = 0) {
    if (at > 0 ? text[at - 1] == '\n' : lineStart) return true;
    size_t i = at;
    while (i > 0 && text[i - 1] == ' ') --i;
    const char before = i > 0 ? text[i - 1] : (lineStart ? '\n' : lastNonSpace);
    return anyPrompt ? endsPrompt(before) : before == ':';
}

// The offset of the first echo of `password` in `text`, the first line, where
// sudo puts it: a terminal that ignores the modes may follow it with anything
// that ends or redraws a line (a carriage return alone, a control sequence
// such as ESC [ K, or nothing yet), and after a prompt it may stand behind any
// colon, ">" or "?". npos when there is none.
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

// True when a line whose first two characters other than spaces (second -1:
// the line ends first) are these opens a JSON document, which sudo never
// prints: the agent has begun. sudo's own "[sudo] password for ...:" does not.
bool opensDocument(int first, int second) {
    if (first == '[') return second < 0 || std::string_view("{[\"]-0123456789").find(char(second)) != std::string_view::npos;
    if (first == '{') return second < 0 || second == '"' || second == '}';
    return false;
}

// The first two characters of `part` other than spaces, tabs and carriage
// returns, added to those already found (-1: none yet).
void firstTwo(std::string_view part, int& first, int& second) {
    for (size_t i = 0; i < part.size() && second < 0; ++i) {
        const unsigned char c = part[i];
        if (c == ' ' || c == '\t' || c == '\r') continue;
        (first < 0 ? first : second) = c;
    }
}

// The longest line start the complaints need to be told apart, and more.
constexpr size_t kComplaintBytes = [] {
    size_t most = 0;
    for (std::string_view complaint : kSudoComplaints) most = std::max(most, complaint.size());
    return most + 8;
}();

// What sudo says between a refused password and its next prompt, as it
// prints it, a line of its own: its complaint, or a diagnostic under its own
// name. `whole` tells whether `line` (without its line feed) is the whole
// line or only its first bytes.
bool sudoComplaint(std::string_view line, bool whole) {
    if (line.starts_with("sudo: ")) return true;
    if (!whole) return false;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::ranges::find(kSudoComplaints, line) != std::end(kSudoComplaints);
}

}  // namespace

SudoOutput::SudoOutput(std::string password, const json::Reading& reading)
    : password_(std::move(password)), rest_(reading), echoDone_(password_.empty()) {}

SudoOutput::~SudoOutput() {
    secret::wipe(password_);
    secret::wipe(held_);
    secret::wipe(line_);
}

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
        maskFirstLine();
        if (bytes.empty()) return;
    }
    const size_t at = restSize_;
    restSize_ += bytes.size();
    if (!agentSpoke_) {
        noteLines(bytes, at);
        if (!prompt_.empty()) keepTail(bytes);
    }
    pass(bytes, false);
    checkRepeat();
}

void SudoOutput::passwordSent() {
    passwordSent_ = true;
    checkRepeat();
}

void SudoOutput::finish() {
    if (!firstLineDone_) {
        maskFirstLine();
        return;
    }
    std::string held = std::move(held_);
    held_.clear();
    pass(held, true);
    secret::wipe(held);
}

void SudoOutput::learnPrompt() {
    std::string_view line = lineText(std::string_view(firstLine_).substr(promptStart_));
    if (!password_.empty() && line.size() > password_.size() && line.ends_with(password_) &&
        echoStandsAt(line, line.size() - password_.size(), false)) {
        line.remove_suffix(password_.size());  // the echo after the prompt
    }
    // A prompt says something; an empty or blank first line is none.
    if (!isBlank(line)) prompt_ = line;
    // A command that needed no password may open its document at once.
    int first = -1, second = -1;
    firstTwo(line, first, second);
    if (opensDocument(first, second)) {
        firstLineOpens_ = true;
        agentBegins(0);
    }
}

void SudoOutput::agentBegins(size_t at) {
    agentSpoke_ = true;
    agentFrom_ = at;
}

// Whether the line after the first can still hold the echo: not once the
// agent opened its document in the first line or at the start of this one.
bool SudoOutput::lenientPossible() const { return !firstLineOpens_ && !firstRestLineOpens_; }

// Whether the line after the first may still turn out to open a document:
// nothing but spaces yet, or a lone "[" or "{" whose next character (or line
// end) has not come. A password such as "[" there is the echo only if not.
bool SudoOutput::firstRestLineUndecided() const {
    return !agentSpoke_ && lineAt_ == 0 && (lineFirst_ < 0 || ((lineFirst_ == '[' || lineFirst_ == '{') && lineSecond_ < 0));
}

void SudoOutput::maskFirstLine() {
    if (echoDone_) return;
    if (size_t at = findEchoNearPrompt(firstLine_, password_); at != std::string::npos) {
        firstLine_.replace(at, password_.size(), kEchoMask);
        echoDone_ = true;
    }
}

// Whether the password at `at` in `s` (the bytes after those handed on) is
// the echo: where it stands, and what follows it. Nothing, when what follows
// has not arrived yet.
std::optional<bool> SudoOutput::echoAt(std::string_view s, size_t at, bool lenient, bool ended) const {
    const std::string_view after = s.substr(at + password_.size());
    bool ends = false;
    if (lenient) {
        // In the line after the prompt's: any line end or redraw, or the end.
        if (after.empty()) {
            if (!ended) return std::nullopt;
            ends = true;
        } else {
            ends = after[0] == '\n' || after[0] == '\r' || after[0] == '\x1b';
        }
    } else {
        // Later: the password and its line end, LF or CR LF.
        if (!ended && (after.empty() || after == "\r")) return std::nullopt;
        ends = after.starts_with('\n') || after.starts_with("\r\n");
    }
    if (!ends) return false;
    // Where it stands: behind any prompt's last character in the line after
    // the prompt's, alone on its line past it.
    if (!lenient) return at > 0 ? s[at - 1] == '\n' : lineStart_;
    return echoStandsAt(s, at, true, lineStart_, lastNonSpace_);
}

// Hands the bytes on to the reader, the first echo masked, holding back from
// the first place that cannot be decided yet.
void SudoOutput::pass(std::string_view bytes, bool ended) {
    if (echoDone_) {
        handOn(bytes);
        return;
    }
    std::string joined;
    std::string_view s = bytes;
    if (!held_.empty()) {
        joined = std::move(held_);
        held_.clear();
        joined.append(bytes);
        s = joined;
    }
    if (agentSpoke_ && handed_ >= agentFrom_ && (!firstRestLine_ || !lenientPossible())) {
        // Everything from here on is the agent's: nothing more is looked for.
        echoDone_ = true;
        handOn(s);
        secret::wipe(joined);
        return;
    }
    const size_t n = password_.size();
    const size_t firstLf = firstRestLine_ ? s.find('\n') : std::string_view::npos;
    for (size_t at = s.find(password_); at != std::string_view::npos; at = s.find(password_, at + 1)) {
        const bool lenient = firstRestLine_ && (firstLf == std::string_view::npos || at + n <= firstLf);
        // Only where sudo can have put it: the line after the first, unless
        // the agent's document began, or a later line while only sudo spoke.
        if (lenient ? !lenientPossible() : handed_ + at >= agentFrom_) continue;
        const std::optional<bool> echo =
            lenient && !ended && firstRestLineUndecided() ? std::nullopt : echoAt(s, at, lenient, ended);
        if (!echo) {
            handOn(s.substr(0, at));
            held_ = s.substr(at);
            secret::wipe(joined);
            return;
        }
        if (*echo) {
            handOn(s.substr(0, at));
            handOn(kEchoMask);
            echoDone_ = true;
            handOn(s.substr(at + n));
            secret::wipe(joined);
            return;
        }
    }
    // The end may be the start of the password.
    size_t keep = 0;
    if (!ended)
        for (size_t k = std::min(n - 1, s.size()); k > 0 && keep == 0; --k)
            if (s.ends_with(std::string_view(password_).substr(0, k))) keep = k;
    handOn(s.substr(0, s.size() - keep));
    held_ = s.substr(s.size() - keep);
    secret::wipe(joined);
}

void SudoOutput::handOn(std::string_view bytes) {
    if (bytes.empty()) return;
    rest_.append(bytes);
    if (echoDone_) return;
    handed_ += bytes.size();
    if (firstRestLine_ && bytes.find('\n') != std::string_view::npos) firstRestLine_ = false;
    size_t i = bytes.size();
    while (i > 0 && bytes[i - 1] == ' ') --i;
    if (i == 0) {
        lineStart_ = false;  // spaces only: the last other byte stays
    } else if (bytes[i - 1] == '\n') {
        lineStart_ = i == bytes.size();
        lastNonSpace_ = 0;
    } else {
        lineStart_ = false;
        lastNonSpace_ = bytes[i - 1];
    }
}

// Reads the lines of the rest as they complete, until the agent turns out
// to have begun: a line that opens a document, or a line that sudo does not
// print between its prompts (blank lines, the echo, one line of its own
// complaint). `at` is where the bytes stand in the rest.
void SudoOutput::noteLines(std::string_view bytes, size_t at) {
    const size_t n = password_.size();
    const size_t enough = std::max(n + 2, kComplaintBytes);
    while (!agentSpoke_ && !bytes.empty()) {
        const size_t lf = bytes.find('\n');
        const std::string_view part = bytes.substr(0, lf);
        if (line_.size() < enough) line_.append(part.substr(0, enough - line_.size()));
        lineSize_ += part.size();
        if (lineBlank_ && part.find_first_not_of(" \t\r") != std::string_view::npos) lineBlank_ = false;
        firstTwo(part, lineFirst_, lineSecond_);
        if (lineFirst_ >= 0 && (lineSecond_ >= 0 || lf != std::string_view::npos) &&
            opensDocument(lineFirst_, lineSecond_)) {
            if (lineAt_ == 0) firstRestLineOpens_ = true;
            agentBegins(lineAt_);
            break;
        }
        if (lf == std::string_view::npos) return;
        bytes.remove_prefix(lf + 1);
        at += lf + 1;

        // The echo alone, or redrawn: what a terminal that ignores the modes
        // shows of the password.
        const bool echo = n > 0 && std::string_view(line_).starts_with(password_) &&
                          (lineSize_ == n || line_[n] == '\r' || line_[n] == '\x1b');
        if (!lineBlank_ && !echo && (!sudoComplaint(line_, lineSize_ == line_.size()) || ++complaints_ > 1))
            agentBegins(lineAt_);
        secret::wipe(line_);
        line_.clear();
        lineSize_ = 0;
        lineBlank_ = true;
        lineFirst_ = -1;
        lineSecond_ = -1;
        lineAt_ = at;
    }
    secret::wipe(line_);
}

// The last bytes of the rest, as many as a prompt at a line start takes.
void SudoOutput::keepTail(std::string_view bytes) {
    const size_t keep = prompt_.size() + 1;
    if (bytes.size() >= keep) {
        tail_.assign(bytes.substr(bytes.size() - keep));
    } else {
        tail_.append(bytes);
        if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    }
}

void SudoOutput::checkRepeat() {
    if (!passwordSent_ || prompt_.empty() || agentSpoke_ || restSize_ < prompt_.size()) return;
    const std::string_view tail = tail_;
    if (!tail.ends_with(prompt_)) return;
    if (restSize_ > prompt_.size() && tail[tail.size() - prompt_.size() - 1] != '\n') return;
    promptRepeated_ = true;
}
