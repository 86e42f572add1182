// The terminal the interactive parts talk to: finding it, raw mode that is
// undone on every way out, key decoding and the window size.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "term/style.hpp"

namespace terminal {

// A terminal, or a standard stream that may lead to one, as the platform
// names it (a descriptor on POSIX, a handle on Windows). Only the platform's
// twin looks inside; everyone else passes it on and compares it.
class Device {
public:
    Device() = default;  // none
    // The platform's own name for it: for the twins, and for tests that open
    // a terminal of their own.
    static Device fromNative(std::intptr_t native) {
        Device d;
        d.native_ = native;
        return d;
    }
    std::intptr_t native() const { return native_; }
    explicit operator bool() const { return native_ != kNone; }
    bool operator==(const Device&) const = default;

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t native_ = kNone;
};

enum class Stream { Output, Error };

// Standard output or standard error.
Device standardStream(Stream stream);

// True when both lead to the same terminal.
bool sameTerminal(Device a, Device b);

// Writes all of `text` (retrying on partial writes and interruptions),
// without locks or allocation, so a signal handler may use it. Failures are
// ignored.
void writeRaw(Device device, std::string_view text) noexcept;

enum class KeyKind {
    Text,       // one printable character, in `text`
    Paste,      // a bracketed paste, in `text` (may hold control characters)
    Enter,
    Tab,
    ShiftTab,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    Delete,
    Backspace,
    CtrlC,
    CtrlU,
    CtrlW,
    Ctrl,       // another control key; `ctrl` holds its letter ('a' for ctrl+a)
    Escape,     // ESC on its own
    Resize,     // the window changed size; nothing was typed
};

struct Key {
    KeyKind kind = KeyKind::Text;
    std::string text;
    char ctrl = 0;

    bool operator==(const Key&) const = default;
};

// Turns the bytes a terminal sends into keys. Bytes may arrive in any pieces;
// an unfinished sequence waits for the rest. Escape sequences that mean nothing
// to us are dropped whole, and bytes that are not valid UTF-8 are dropped.
class KeyDecoder {
public:
    void feed(std::string_view bytes);
    // The next complete key, if the buffered bytes hold one.
    std::optional<Key> next();
    // True when buffered bytes wait for more (a lone ESC, half a character,
    // an unfinished sequence or paste).
    bool waiting() const { return !buffer_.empty(); }
    // No more bytes came in time: a lone ESC becomes Escape, other unfinished
    // pieces are dropped. An open paste keeps waiting for its end.
    void expire();

private:
    std::optional<Key> decodeEscape(bool& consumed);
    std::string buffer_;
    bool expired_ = false;
    bool inPaste_ = false;
    std::string paste_;
};

struct Size {
    int cols = 80;
    int rows = 24;
};

// The window size of the terminal; 80x24 when it cannot be asked.
Size windowSize(Device device);

// What the environment says about colour, standard output as the place the
// text goes: the variables, whether it is a terminal, and on Windows the
// console's own facts.
style::Environment processEnvironment();

// The colour capability for standard output, decided once (thread-safely) on
// first use.
style::ColorLevel stdoutColorLevel();

// The colour capability to use on the terminal itself (forms and spinner draw
// there even when standard output is redirected).
style::ColorLevel colorLevel();

// True when the terminal's background is known to be light (COLORFGBG); the
// default is dark.
bool lightBackground();

// The terminal to draw the spinner on: standard error, else standard output,
// when one of them is a terminal; none when neither is.
Device spinnerTerminal();

// Keeps handlers for SIGTERM, SIGHUP, SIGQUIT and SIGINT installed while held:
// they restore the terminal, then let the signal take its default action.
// Signals whose disposition was not the default are left alone. Complete
// before Tty, whose inline constructor needs its destructor under clang.
class SignalGuard {
public:
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;
};

// A terminal to read keys from and draw on.
class Tty {
public:
    // Standard input when it is a terminal, else the controlling terminal;
    // an error ("no terminal to read from") when there is neither.
    static std::expected<std::unique_ptr<Tty>, std::string> open();
    // Reads from `in` and draws on `out` without owning them.
    Tty(Device in, Device out) : in_(in), out_(out) {}
    ~Tty();
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;

    Device input() const { return in_; }
    Device output() const { return out_; }

    // Raw input (no echo, no line editing, ctrl+c delivered as a key) and
    // bracketed paste until this Tty ends. Only one terminal is raw at a time.
    std::expected<void, std::string> enterRaw();
    void leaveRaw();

    // Blocks until a key comes. Resize is returned when the window size
    // changed while waiting. An error when the terminal is gone.
    std::expected<Key, std::string> readKey();

private:
    Device in_;
    Device out_;
    bool ownIn_ = false;
    bool ownOut_ = false;
    bool raw_ = false;
    KeyDecoder decoder_;
    Size lastSize_{};
    std::unique_ptr<SignalGuard> guard_;
};

// While held, standard input hands each key over as it is typed, unechoed,
// when it is a terminal: a one-key answer needs no Enter. Ctrl+c still
// interrupts, and the end-of-input key still ends the input (see
// endsInput). Nothing changes when standard input is no terminal.
class SingleKeys {
public:
    SingleKeys();
    ~SingleKeys();
    SingleKeys(const SingleKeys&) = delete;
    SingleKeys& operator=(const SingleKeys&) = delete;

    // True when `byte`, read from standard input, is the end-of-input key
    // (ctrl+d), which the terminal no longer turns into the end itself.
    bool endsInput(char byte) const { return active_ && byte == endOfInput_; }

private:
    bool active_ = false;
    char endOfInput_ = 0;
    std::unique_ptr<SignalGuard> guard_;
};

// Undoes what the interactive parts did to the terminal: the saved mode, a
// hidden cursor, bracketed paste; a live area left on screen gets a line feed
// so what follows starts on a clean line. Async-signal-safe; installed as the
// console's restore hook and run on SIGTERM, SIGHUP, SIGQUIT and SIGINT.
void restoreAll() noexcept;

// Noted by the live area so restoreAll can show the cursor again and leave
// the area's last line. None when no area is shown.
void noteLiveArea(Device device) noexcept;

}  // namespace terminal
