/*
 * Turns the bytes a terminal sends into keys, and works out from the environment which colours to
 * use. Bytes go through feed into one buffer, and next takes them off its front a key at a time,
 * handing what starts with ESC to decodeEscape and gathering a bracketed paste until its end
 * marker. When next returns nothing, the caller feeds more, or calls expire so that the following
 * next settles a lone ESC or a cut-off piece. Paste mode and the live area are each noted in an
 * atomic, which the ending calls read and clear.
 */
#include "term/terminal.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "term/terminal-platform.hpp"
#include "text/utf8.hpp"

namespace terminal {

// ---------------------------------------------------------------------------
// Key decoding

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

Key named(KeyKind kind, char ctrl = 0) {
    Key key;
    key.kind = kind;
    key.ctrl = ctrl;
    return key;
}

// The arrows, Home and End: the same final byte after "ESC [" and "ESC O".
std::optional<Key> cursorKey(char final) {
    switch (final) {
        case 'A': return named(KeyKind::Up);
        case 'B': return named(KeyKind::Down);
        case 'C': return named(KeyKind::Right);
        case 'D': return named(KeyKind::Left);
        case 'H': return named(KeyKind::Home);
        case 'F': return named(KeyKind::End);
        default: return std::nullopt;
    }
}

// The first number of a CSI parameter string ("3;5" gives 3), 0 when none.
int firstParam(std::string_view params) {
    int n = 0;
    for (char c : params) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        // Stops long before n could overflow on a long run of digits: it reaches 1000009 at most,
        // which matches no key number.
        if (n > 100000) break;
    }
    return n;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) {
    buffer_.append(bytes);
    // New bytes may complete what was waiting, so an earlier timeout no longer counts.
    expired_ = false;
}

void KeyDecoder::expire() { expired_ = true; }

// Decodes the sequence at the front of the buffer, which must begin with ESC. An empty result has
// two meanings, told apart by `consumed`: true when bytes were taken and next should go on, false
// when they are still there and more must come.
std::optional<Key> KeyDecoder::decodeEscape(bool& consumed) {
    consumed = true;
    const size_t size = buffer_.size();
    auto unfinished = [&]() -> std::optional<Key> {
        // The rest of the sequence never came: drop what there is of it.
        if (expired_) {
            buffer_.clear();
        } else {
            consumed = false;
        }
        return std::nullopt;
    };
    // A lone ESC may be the Escape key or the start of a sequence whose rest is on its way; only
    // the timeout settles it.
    if (size == 1) {
        if (!expired_) {
            consumed = false;
            return std::nullopt;
        }
        buffer_.erase(0, 1);
        return named(KeyKind::Escape);
    }
    const unsigned char intro = static_cast<unsigned char>(buffer_[1]);
    // Parameter bytes, then intermediate bytes, then one final byte. For ESC [ 3 ; 5 ~ the scan
    // stops at i = 5, params is "3;5" and firstParam picks 3, so Delete is returned and the
    // modifier 5 is ignored.
    if (intro == '[') {
        size_t i = 2;
        while (i < size && buffer_[i] >= 0x30 && buffer_[i] <= 0x3F) ++i;
        while (i < size && buffer_[i] >= 0x20 && buffer_[i] <= 0x2F) ++i;
        if (i == size) return unfinished();
        const unsigned char final = static_cast<unsigned char>(buffer_[i]);
        if (final < 0x40 || final > 0x7E) {
            // Not a well-formed sequence: drop its head, decode the odd byte
            // on its own.
            buffer_.erase(0, i);
            return std::nullopt;
        }
        const std::string params = buffer_.substr(2, i - 2);
        buffer_.erase(0, i + 1);
        if (!params.empty() && (params[0] < '0' || params[0] > ';')) return std::nullopt;  // private
        if (auto key = cursorKey(final)) return key;
        switch (final) {
            case 'Z': return named(KeyKind::ShiftTab);
            case '~':
                switch (firstParam(params)) {
                    case 1:
                    case 7: return named(KeyKind::Home);
                    case 4:
                    case 8: return named(KeyKind::End);
                    case 3: return named(KeyKind::Delete);
                    // No key yet, but `consumed` stays true, so next loops and takes the bytes
                    // after this marker as pasted text.
                    case 200: inPaste_ = true; return std::nullopt;
                    default: return std::nullopt;
                }
            default: return std::nullopt;
        }
    }
    if (intro == 'O') {
        if (size < 3) return unfinished();
        const char final = buffer_[2];
        buffer_.erase(0, 3);
        if (auto key = cursorKey(final)) return key;
        return final == 'M' ? std::optional(named(KeyKind::Enter)) : std::nullopt;
    }
    if (intro == ']' || intro == 'P' || intro == '_' || intro == '^' || intro == 'X') {
        // A string sequence (a terminal's answer to a query): up to BEL or ST.
        for (size_t i = 2; i < size; ++i) {
            if (buffer_[i] == '\a') {
                buffer_.erase(0, i + 1);
                return std::nullopt;
            }
            // An ESC that is the last byte so far may be half of ST, so the sequence stays
            // unfinished and is scanned again from its start when more has come.
            if (buffer_[i] == '\x1b' && i + 1 < size && buffer_[i + 1] == '\\') {
                buffer_.erase(0, i + 2);
                return std::nullopt;
            }
        }
        return unfinished();
    }
    if (intro == 0x1b) {
        // Takes the first ESC alone, since the second may open a sequence: ESC ESC [ A gives
        // Escape, then Up.
        buffer_.erase(0, 1);
        return named(KeyKind::Escape);
    }
    // Alt held with a key: we give it no meaning, and it must not be typed.
    size_t length = utf8::sequenceLength(intro);
    if (length == 0) length = 1;
    // The whole character must be there before it is dropped with its ESC, three bytes in all for
    // a two-byte letter. Erasing sooner would leave its tail to be decoded on its own.
    if (size < 1 + length) return unfinished();
    buffer_.erase(0, 1 + length);
    return std::nullopt;
}

std::optional<Key> KeyDecoder::next() {
    while (!buffer_.empty()) {
        // Inside a paste no keys are decoded, so line ends and escape sequences stay part of the
        // text, and a timeout changes nothing.
        if (inPaste_) {
            const size_t end = buffer_.find(kPasteEnd);
            if (end == std::string::npos) {
                // Keep back what may be the start of the end marker.
                size_t keep = 0;
                // The end marker can be split between two feeds. The longest tail that matches its
                // beginning stays buffered, at most 5 of its 6 bytes: with "ab" ESC [ 2 the last
                // three bytes are kept and "ab" joins paste_.
                for (size_t k = std::min(buffer_.size(), kPasteEnd.size() - 1); k > 0; --k) {
                    if (std::string_view(buffer_).substr(buffer_.size() - k) == kPasteEnd.substr(0, k)) {
                        keep = k;
                        break;
                    }
                }
                paste_.append(buffer_, 0, buffer_.size() - keep);
                buffer_.erase(0, buffer_.size() - keep);
                return std::nullopt;
            }
            paste_.append(buffer_, 0, end);
            buffer_.erase(0, end + kPasteEnd.size());
            inPaste_ = false;
            Key key = named(KeyKind::Paste);
            key.text = std::move(paste_);
            // A moved-from string has no specified content, so it is emptied before the next paste
            // appends to it.
            paste_.clear();
            return key;
        }
        const unsigned char c = static_cast<unsigned char>(buffer_[0]);
        if (c == 0x1b) {
            bool consumed = false;
            std::optional<Key> key = decodeEscape(consumed);
            if (key) return key;
            if (!consumed) return std::nullopt;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            buffer_.erase(0, 1);
            switch (c) {
                case '\r':
                    // A pasted CR LF is one line end.
                    if (!buffer_.empty() && buffer_[0] == '\n') buffer_.erase(0, 1);
                    return named(KeyKind::Enter);
                case '\n': return named(KeyKind::Enter);
                case '\t': return named(KeyKind::Tab);
                case 0x7f:
                case 0x08: return named(KeyKind::Backspace);
                case 0x03: return named(KeyKind::CtrlC);
                case 0x15: return named(KeyKind::CtrlU);
                case 0x17: return named(KeyKind::CtrlW);
                // Adding 0x60 turns a control code into its letter: 0x02 becomes 0x62, 'b'. NUL is
                // ctrl+@ and is handled apart.
                default: return named(KeyKind::Ctrl, static_cast<char>(c == 0 ? '@' : c + 0x60));
            }
        }
        if (c < 0x80) {
            Key key = named(KeyKind::Text);
            key.text = buffer_.substr(0, 1);
            buffer_.erase(0, 1);
            return key;
        }
        const size_t length = utf8::sequenceLength(c);
        if (length == 0) {
            buffer_.erase(0, 1);
            continue;
        }
        bool broken = false;
        // Checks the bytes that are already here before waiting for the rest, so a wrong one is
        // noticed at once. For C3 41 just C3 is dropped, and the 'A' is then decoded as text.
        for (size_t i = 1; i < length && i < buffer_.size(); ++i) {
            if (!isContinuation(static_cast<unsigned char>(buffer_[i]))) broken = true;
        }
        if (broken) {
            buffer_.erase(0, 1);
            continue;
        }
        if (buffer_.size() < length) {
            if (!expired_) return std::nullopt;
            // The loop above found nothing but continuation bytes after the lead byte, so the
            // whole buffer is this one cut-off character.
            buffer_.erase(0, buffer_.size());
            continue;
        }
        const utf8::Decoded d = utf8::decodeFront(std::string_view(buffer_).substr(0, length));
        if (d.length != length || (d.cp >= 0x80 && d.cp < 0xA0)) {
            // Overlong, surrogate, or a C1 control: nothing to type.
            buffer_.erase(0, length);
            continue;
        }
        Key key = named(KeyKind::Text);
        key.text = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return key;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Environment

namespace {

// The native values of the devices with bracketed paste on and with a live area shown, -1 for
// none. They have to be lock-free, or a signal handler could not touch them safely.
std::atomic<std::intptr_t> pasteDevice{-1};
std::atomic<std::intptr_t> liveDevice{-1};
static_assert(std::atomic<std::intptr_t>::is_always_lock_free);

}  // namespace

// Asks the terminal to wrap pasted text in the markers KeyDecoder looks for, and notes the device
// so that endPaste can find it without being told.
void platform::startPaste(Device out) {
    writeRaw(out, "\x1b[?2004h");
    pasteDevice = out.native();
}

void platform::endPaste() noexcept {
    // The exchange reads and clears the note in one step, so when a normal exit and a signal
    // handler both get here, one of them writes and the other finds -1.
    if (const std::intptr_t p = pasteDevice.exchange(-1); p != -1) writeRaw(Device::fromNative(p), "\x1b[?2004l");
}

void platform::noteLive(Device device) noexcept { liveDevice = device ? device.native() : -1; }

void platform::endLive() noexcept {
    // The carriage return is there because in raw mode a line feed alone may leave the cursor in
    // its column.
    if (const std::intptr_t l = liveDevice.exchange(-1); l != -1) writeRaw(Device::fromNative(l), "\r\n\x1b[?25h");
}

// An unset variable gives nullopt and one set to nothing gives an empty string, so callers can
// tell the two apart.
std::optional<std::string> platform::variable(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

style::Environment processEnvironment() {
    using platform::variable;
    style::Environment env;
    env.noColor = variable("NO_COLOR");
    env.cliColor = variable("CLICOLOR");
    env.cliColorForce = variable("CLICOLOR_FORCE");
    env.ci = variable("CI");
    env.term = variable("TERM");
    env.colorTerm = variable("COLORTERM");
    platform::addConsoleFacts(env);
    return env;
}

style::ColorLevel stdoutColorLevel() {
    // A function-local static is initialised exactly once, even when two
    // threads render their first text together.
    static const style::ColorLevel level = style::decideColorLevel(processEnvironment());
    return level;
}

// The answer can differ from stdoutColorLevel when standard output is redirected, so each function
// keeps its own cached value.
style::ColorLevel colorLevel() {
    static const style::ColorLevel level = [] {
        style::Environment env = processEnvironment();
        env.stdoutIsTerminal = true;  // we draw on the terminal itself
        return style::decideColorLevel(env);
    }();
    return level;
}

bool lightBackground() {
    // COLORFGBG is "fg;bg" (rxvt, konsole and others); asking the terminal
    // itself would mean reading its answer from the keyboard's stream.
    const char* v = std::getenv("COLORFGBG");
    if (v == nullptr) return false;
    std::string_view s(v);
    // Some terminals put a third field in the middle, as in "15;default;0", so the background is
    // what follows the last semicolon.
    const size_t semi = s.rfind(';');
    if (semi == std::string_view::npos) return false;
    s.remove_prefix(semi + 1);
    if (s.empty() || s.size() > 2) return false;
    int bg = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        bg = bg * 10 + (c - '0');
    }
    // In the usual 16-colour palette 7 is light grey and 8 is dark grey, hence the gap. "0;15"
    // gives 1 * 10 + 5 = 15, which is light.
    return bg == 7 || (bg >= 9 && bg <= 15);
}

}  // namespace terminal
