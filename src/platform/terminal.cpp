/*
 * Turns the bytes a terminal sends into keys, and switches the terminal into raw mode and back,
 * including on normal exit and on common fatal signals. Tty::enterRaw claims the single raw-mode
 * slot of the process; readKey then polls, feeds the bytes to KeyDecoder and returns what its next
 * yields, until leaveRaw or the destructor undoes the mode. What has to be undone is recorded in
 * atomics beside savedMode. Ordinary code changes the mode under stateLock, but restoreAll takes
 * no lock, because it may run inside a signal handler.
 */
#include "platform/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/utf8.hpp"

namespace terminal {

// ---------------------------------------------------------------------------
// Key decoding

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// UTF-8 continuation bytes have the bit form 10xxxxxx, so 0xA9 passes (0xA9 & 0xC0 is 0x80) while
// 0x41 and the lead byte 0xC3 do not.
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
        // Stopping here keeps a long run of digits from overflowing: n is at most 100000 before a
        // step, so it never exceeds 1000009.
        if (n > 100000) break;
    }
    return n;
}

}  // namespace

// Fresh bytes cancel an earlier expire, since the sequence that seemed abandoned may be completed
// by them.
void KeyDecoder::feed(std::string_view bytes) {
    buffer_.append(bytes);
    expired_ = false;
}

// Only sets a flag; the following call of next acts on it, turning a lone ESC into the Escape key
// and dropping any other unfinished sequence.
void KeyDecoder::expire() { expired_ = true; }

// Expects an ESC at the front of the buffer. `consumed` false means that nothing was removed and
// more bytes are needed, so the caller must stop. `consumed` true without a key means that a
// sequence was swallowed, and the caller goes on with what follows it.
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
    // A single ESC is either the Escape key or the start of a sequence whose rest is still on its
    // way; only the timeout tells them apart.
    if (size == 1) {
        if (!expired_) {
            consumed = false;
            return std::nullopt;
        }
        buffer_.erase(0, 1);
        return named(KeyKind::Escape);
    }
    const unsigned char intro = static_cast<unsigned char>(buffer_[1]);
    if (intro == '[') {
        size_t i = 2;
        while (i < size && buffer_[i] >= 0x30 && buffer_[i] <= 0x3F) ++i;
        while (i < size && buffer_[i] >= 0x20 && buffer_[i] <= 0x2F) ++i;
        // Parameter bytes and then intermediate bytes have been skipped, so the buffer ending here
        // means that the final byte has not arrived.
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
        // The bytes '<' to '?' mark private sequences, and a first byte below '0' is an
        // intermediate. A reply such as "ESC [ ? 1 ; 2 c" is dropped here, before its final byte
        // could be mistaken for a key.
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
                    // Bracketed paste begins. No key is returned yet: next loops, finds inPaste_
                    // set and collects the text as it stands until the end marker.
                    case 200: inPaste_ = true; return std::nullopt;
                    default: return std::nullopt;
                }
            default: return std::nullopt;
        }
    }
    if (intro == 'O') {
        // "ESC O" needs one more byte, so "ESC O A" gives Up and "ESC O M", the keypad's Enter,
        // gives Enter.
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
            // ST is the two bytes ESC and backslash. An ESC at the very end of the buffer does not
            // match yet, and the scan starts afresh when more bytes come.
            if (buffer_[i] == '\x1b' && i + 1 < size && buffer_[i + 1] == '\\') {
                buffer_.erase(0, i + 2);
                return std::nullopt;
            }
        }
        return unfinished();
    }
    // Of two ESC bytes only the first is taken as the Escape key; the second stays, as it may open
    // a sequence of its own.
    if (intro == 0x1b) {
        buffer_.erase(0, 1);
        return named(KeyKind::Escape);
    }
    // Alt held with a key: we give it no meaning, and it must not be typed.
    size_t length = utf8::sequenceLength(intro);
    if (length == 0) length = 1;
    // The whole character has to go with its ESC: Alt with a two-byte letter removes three bytes,
    // and removing fewer would leave stray continuation bytes behind.
    if (size < 1 + length) return unfinished();
    buffer_.erase(0, 1 + length);
    return std::nullopt;
}

// Returns the next complete key, or nothing when the buffer is empty or ends in the middle of
// something. Sequences and malformed bytes that mean no key are skipped inside the loop, so an
// empty result tells the caller to get more input.
std::optional<Key> KeyDecoder::next() {
    while (!buffer_.empty()) {
        if (inPaste_) {
            const size_t end = buffer_.find(kPasteEnd);
            if (end == std::string::npos) {
                // Keep back what may be the start of the end marker.
                size_t keep = 0;
                // Looks for the longest tail that is also a head of the marker, at most 5 of its 6
                // bytes. With "ab" followed by "ESC [ 2 0" in the buffer, k = 4 matches: "ab"
                // moves to paste_ and four bytes wait for the next feed.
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
            // A moved-from string has an unspecified value, so it is cleared before the next paste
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
                // Maps the control byte back to its letter: 0x01 becomes 'a' (0x01 + 0x60 = 0x61),
                // and NUL becomes '@'.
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
        // Checks just the continuation bytes that have arrived, so a bad one is noticed without
        // waiting for the rest. For 0xE2 0x41 only 0xE2 is dropped, and the 'A' is then typed as
        // usual.
        for (size_t i = 1; i < length && i < buffer_.size(); ++i) {
            if (!isContinuation(static_cast<unsigned char>(buffer_[i]))) broken = true;
        }
        if (broken) {
            buffer_.erase(0, 1);
            continue;
        }
        if (buffer_.size() < length) {
            // The buffer holds nothing but the start of one character here, so after the timeout
            // all of it can be dropped.
            if (!expired_) return std::nullopt;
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

Size windowSize(int fd) {
    struct winsize ws {};
    // A terminal may report zero columns when its size was never set; that counts as unknown and
    // gives the default Size. Zero rows alone are replaced by 24.
    if (fd >= 0 && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return Size{.cols = ws.ws_col, .rows = ws.ws_row > 0 ? ws.ws_row : 24};
    }
    return Size{};
}

// Decided on the first call and kept, so later changes to the environment have no effect.
style::ColorLevel colorLevel() {
    static const style::ColorLevel level = [] {
        style::Environment env = style::processEnvironment();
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
    // The background is the last field, even when there are three: "0;default;15" gives 15.
    const size_t semi = s.rfind(';');
    if (semi == std::string_view::npos) return false;
    s.remove_prefix(semi + 1);
    if (s.empty() || s.size() > 2) return false;
    int bg = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        bg = bg * 10 + (c - '0');
    }
    // Of the 16 standard colours, 7 (light grey) and the bright ones from 9 to 15 count as light;
    // 8 is dark grey. So "0;15" is light and "15;0" is not.
    return bg == 7 || (bg >= 9 && bg <= 15);
}

// Standard error comes first, so the spinner still shows when output is redirected. With -1 the
// spinner runs its action without drawing.
int spinnerFd() {
    if (isatty(STDERR_FILENO) == 1) return STDERR_FILENO;
    if (isatty(STDOUT_FILENO) == 1) return STDOUT_FILENO;
    return -1;
}

// ---------------------------------------------------------------------------
// Restoring the terminal

namespace {

// Read by restoreAll, possibly inside a signal handler on any thread:
// lock-free atomics and a mode that is written before rawFd is set.
std::atomic<int> rawFd{-1};
struct termios savedMode {};
std::atomic<int> pasteFd{-1};
std::atomic<int> liveFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex stateLock;

// Loops because write may take only part of the text. Errors other than an interruption end it
// silently, as restoring has nobody to report to.
void writeRaw(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
}

void restoreAtExit() { restoreAll(); }

// A normal exit restores through atexit; console::exitNow, which skips it,
// calls restoreAll itself.
void installRestoreHook() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&restoreAtExit); });
}

constexpr int kGuardedSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};
constexpr size_t kGuarded = sizeof kGuardedSignals / sizeof kGuardedSignals[0];
struct sigaction previousActions[kGuarded];
bool guardInstalled[kGuarded] = {};
int guardCount = 0;

// Restores the terminal, then lets the signal end the process with its default action, so the
// parent sees the true cause of death. The signal is blocked while its handler runs and must be
// unblocked for raise to take effect at once.
void onFatalSignal(int sig) {
    restoreAll();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

}  // namespace

// Each exchange claims its descriptor, so a step is done once even if two callers meet here, and a
// repeated call does nothing. errno is kept for the code that a signal may have interrupted.
void restoreAll() noexcept {
    const int errnoSaved = errno;
    if (const int p = pasteFd.exchange(-1); p >= 0) writeRaw(p, "\x1b[?2004l");
    if (const int r = rawFd.exchange(-1); r >= 0) tcsetattr(r, TCSANOW, &savedMode);
    if (const int l = liveFd.exchange(-1); l >= 0) writeRaw(l, "\r\n\x1b[?25h");
    errno = errnoSaved;
}

void noteLiveArea(int fd) noexcept {
    if (fd >= 0) installRestoreHook();
    liveFd = fd;
}

// Guards nest: only the first one installs handlers, and only the last one to go removes them. The
// constructor takes stateLock, which is not recursive, so it must not be called with that lock
// held.
SignalGuard::SignalGuard() {
    installRestoreHook();
    std::lock_guard lock(stateLock);
    if (guardCount++ > 0) return;
    for (size_t i = 0; i < kGuarded; ++i) {
        guardInstalled[i] = false;
        if (sigaction(kGuardedSignals[i], nullptr, &previousActions[i]) != 0) continue;
        const bool isDefault =
            (previousActions[i].sa_flags & SA_SIGINFO) == 0 && previousActions[i].sa_handler == SIG_DFL;
        if (!isDefault) continue;  // ignored or handled by someone else: theirs to decide
        struct sigaction action {};
        action.sa_handler = &onFatalSignal;
        sigemptyset(&action.sa_mask);
        if (sigaction(kGuardedSignals[i], &action, nullptr) == 0) guardInstalled[i] = true;
    }
}

SignalGuard::~SignalGuard() {
    std::lock_guard lock(stateLock);
    if (--guardCount > 0) return;
    for (size_t i = 0; i < kGuarded; ++i) {
        if (!guardInstalled[i]) continue;
        guardInstalled[i] = false;
        struct sigaction current {};
        // Put the old disposition back only if nobody replaced ours meanwhile.
        if (sigaction(kGuardedSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler == &onFatalSignal) {
            sigaction(kGuardedSignals[i], &previousActions[i], nullptr);
        }
    }
}

// ---------------------------------------------------------------------------
// The terminal

namespace {

bool writable(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    // The access mode is a two-bit field, not a set of flags, so it has to be masked and compared
    // as a whole.
    const int mode = flags & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
}

bool sameDevice(int a, int b) {
    struct stat sa {}, sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

}  // namespace

// Prefers standard input, paired with a writable standard descriptor on the same terminal so that
// prompts appear where the keys are typed. When input is redirected, the controlling terminal
// serves for both directions.
std::expected<std::unique_ptr<Tty>, std::string> Tty::open() {
    if (isatty(STDIN_FILENO) == 1) {
        auto tty = std::make_unique<Tty>(STDIN_FILENO, -1);
        for (int fd : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
            if (isatty(fd) == 1 && sameDevice(fd, STDIN_FILENO) && writable(fd)) {
                tty->out_ = fd;
                break;
            }
        }
        // All matching descriptors are read-only, so the same terminal is opened again by name;
        // only this descriptor is ours to close.
        if (tty->out_ < 0) {
            char name[256];
            if (ttyname_r(STDIN_FILENO, name, sizeof name) == 0) {
                tty->out_ = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
                tty->ownOut_ = tty->out_ >= 0;
            }
        }
        if (tty->out_ < 0) return std::unexpected(std::string("no terminal to draw on"));
        return tty;
    }
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("no terminal to read from"));
    auto tty = std::make_unique<Tty>(fd, fd);
    // Input and output share one descriptor here; marking just the input as owned gets it closed
    // once.
    tty->ownIn_ = true;
    return tty;
}

Tty::~Tty() {
    // Has to come before the closing, since restoring the mode needs both descriptors open.
    leaveRaw();
    if (ownOut_ && out_ != in_) ::close(out_);
    if (ownIn_) ::close(in_);
}

std::expected<void, std::string> Tty::enterRaw() {
    if (raw_) return {};
    // Made before stateLock is taken, because its constructor and destructor lock it too. On an
    // early return the lock, declared later, is released first, and the guard can then be
    // destroyed without a deadlock.
    auto guard = std::make_unique<SignalGuard>();
    std::lock_guard lock(stateLock);
    // There is one savedMode for the process; a second raw terminal would overwrite it with a mode
    // that is already raw.
    if (rawFd >= 0) return std::unexpected(std::string("the terminal is in use by another prompt"));
    struct termios mode {};
    if (tcgetattr(in_, &mode) != 0) return std::unexpected(std::string("cannot read terminal mode: ") + std::strerror(errno));
    savedMode = mode;
    // Keys arrive one by one, unechoed, ctrl+c as a byte; output processing
    // stays on so log lines written meanwhile still end their lines.
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT | INPCK);
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    // A read returns as soon as one byte is there, with no timer; the waiting is left to poll in
    // readKey.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(in_, TCSANOW, &mode) != 0) return std::unexpected(std::string("cannot set terminal mode: ") + std::strerror(errno));
    rawFd = in_;
    raw_ = true;
    guard_ = std::move(guard);
    writeRaw(out_, "\x1b[?2004h");
    pasteFd = out_;
    lastSize_ = windowSize(out_);
    return {};
}

void Tty::leaveRaw() {
    if (!raw_) return;
    {
        std::lock_guard lock(stateLock);
        // A descriptor that is already -1 was restored by restoreAll, and that step is not
        // repeated.
        if (pasteFd.exchange(-1) >= 0) writeRaw(out_, "\x1b[?2004l");
        if (rawFd.exchange(-1) >= 0) tcsetattr(in_, TCSANOW, &savedMode);
        raw_ = false;
    }
    // Outside the block above, as the guard's destructor takes stateLock itself.
    guard_.reset();
}

std::expected<Key, std::string> Tty::readKey() {
    constexpr int kEscapeWaitMs = 50;   // a lone ESC is told apart from a sequence by time
    constexpr int kResizeCheckMs = 250;
    for (;;) {
        // One read may bring several keys, so what is buffered is used up before waiting again.
        if (std::optional<Key> key = decoder_.next()) return *key;
        struct pollfd p {.fd = in_, .events = POLLIN, .revents = 0};
        const int r = poll(&p, 1, decoder_.waiting() ? kEscapeWaitMs : kResizeCheckMs);
        if (r < 0 && errno != EINTR) return std::unexpected(std::string("cannot read the terminal: ") + std::strerror(errno));
        if (r <= 0) {
            // Only a real timeout expires the sequence; a poll cut short by a signal says nothing
            // about the time passed.
            if (r == 0 && decoder_.waiting()) decoder_.expire();
            // Resizes are found by comparing sizes whenever a wait ends without input, so no
            // handler for window changes is needed.
            const Size now = windowSize(out_);
            if (now.cols != lastSize_.cols || now.rows != lastSize_.rows) {
                lastSize_ = now;
                return named(KeyKind::Resize);
            }
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(in_, buf, sizeof buf);
        if (n == 0) return std::unexpected(std::string("the terminal was closed"));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(std::string("cannot read the terminal: ") + std::strerror(errno));
        }
        decoder_.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
}

}  // namespace terminal
