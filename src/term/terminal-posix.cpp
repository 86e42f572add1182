// POSIX side of the terminal: its size, raw mode and key reading through
// termios, and the signal handlers that give it back.
#include "term/terminal.hpp"
#include "term/terminal-platform.hpp"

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

namespace terminal {

namespace {

int fdOf(Device device) { return static_cast<int>(device.native()); }
// A negative descriptor, such as the result of a failed open, becomes an empty Device, so callers
// can test the Device instead of comparing numbers.
Device deviceOf(int fd) { return fd < 0 ? Device{} : Device::fromNative(fd); }

}  // namespace

Device standardStream(Stream stream) {
    return Device::fromNative(stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO);
}

// Two different descriptors on one terminal share the device number st_rdev. The character device
// test comes first because that number identifies nothing for regular files or pipes, and two
// unrelated ones could compare equal.
bool sameTerminal(Device a, Device b) {
    if (a == b) return true;
    struct stat sa {}, sb {};
    if (fstat(fdOf(a), &sa) != 0 || fstat(fdOf(b), &sb) != 0) return false;
    return S_ISCHR(sa.st_mode) && sa.st_rdev == sb.st_rdev;
}

void writeRaw(Device device, std::string_view s) noexcept {
    const int fd = fdOf(device);
    // A write may accept only part of the text, so the loop goes on with the remainder. An
    // interrupted write is retried; on another error the rest is dropped without a report.
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
}

Size windowSize(Device device) {
    struct winsize ws {};
    // Some terminals answer the request with zeros. Zero columns count as no answer and give the
    // default Size, while 80 columns with zero rows give 80 by 24.
    if (device && ioctl(fdOf(device), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return Size{.cols = ws.ws_col, .rows = ws.ws_row > 0 ? ws.ws_row : 24};
    }
    return Size{};
}

// Standard error is tried first, so a spinner still has a place to draw when standard output goes
// to a file or pipe.
Device spinnerTerminal() {
    if (isatty(STDERR_FILENO) == 1) return deviceOf(STDERR_FILENO);
    if (isatty(STDOUT_FILENO) == 1) return deviceOf(STDOUT_FILENO);
    return {};
}

// ---------------------------------------------------------------------------
// Restoring the terminal

namespace {

// Read by restoreAll, possibly inside a signal handler on any thread:
// lock-free atomics and a mode that is written before rawFd is set.
std::atomic<int> rawFd{-1};
struct termios savedMode {};
// Standard input's mode before SingleKeys, the same way.
std::atomic<int> keysFd{-1};
struct termios savedKeysMode {};
// An atomic built on a hidden lock could deadlock if a signal handler interrupted the thread that
// held it.
static_assert(std::atomic<int>::is_always_lock_free);

// Serialises changes to the saved modes and the guard bookkeeping. restoreAll doesn't take it,
// because the handler may have interrupted the very thread that holds it.
std::mutex stateLock;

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

// Restores the terminal, then lets the process die of the same signal, so its parent sees the true
// cause of death. The signal is blocked while its handler runs, hence the unblocking before raise.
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

void restoreAll() noexcept {
    // A signal can land between a failing call and the code that reads its errno, so the value is
    // put back at the end.
    const int errnoSaved = errno;
    platform::endPaste();
    // The exchange claims the restore: whoever gets the descriptor resets the mode, and a later
    // caller gets -1 and does nothing. If raw mode was entered on top of SingleKeys, savedMode
    // holds the single-key mode, so restoring the keys mode second ends at the original one.
    if (const int r = rawFd.exchange(-1); r >= 0) tcsetattr(r, TCSANOW, &savedMode);
    if (const int k = keysFd.exchange(-1); k >= 0) tcsetattr(k, TCSANOW, &savedKeysMode);
    platform::endLive();
    errno = errnoSaved;
}

void noteLiveArea(Device device) noexcept {
    if (device) installRestoreHook();
    platform::noteLive(device);
}

SingleKeys::SingleKeys() {
    if (isatty(STDIN_FILENO) != 1) return;
    // Made before stateLock is taken, because its constructor locks the same non-recursive mutex.
    // On an early return below, the lock is released first and the guard destroyed after it, which
    // its destructor needs too.
    auto guard = std::make_unique<SignalGuard>();
    std::lock_guard lock(stateLock);
    struct termios mode {};
    if (keysFd.load() >= 0 || tcgetattr(STDIN_FILENO, &mode) != 0) return;
    savedKeysMode = mode;
    // ISIG is left alone, so ctrl+c still raises SIGINT here, unlike in enterRaw.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) return;
    keysFd = STDIN_FILENO;
    // Without ICANON the end-of-file character arrives as an ordinary byte, so it is kept for
    // comparison. It must come from the saved mode: some systems use one c_cc slot for both VEOF
    // and VMIN, which was just overwritten.
    endOfInput_ = static_cast<char>(savedKeysMode.c_cc[VEOF]);
    active_ = true;
    guard_ = std::move(guard);
}

SingleKeys::~SingleKeys() {
    if (!active_) return;
    {
        std::lock_guard lock(stateLock);
        if (keysFd.exchange(-1) >= 0) tcsetattr(STDIN_FILENO, TCSANOW, &savedKeysMode);
    }
    // Outside the locked block, since the guard's destructor takes stateLock itself.
    guard_.reset();
}

SignalGuard::SignalGuard() {
    installRestoreHook();
    std::lock_guard lock(stateLock);
    // Guards nest: with two alive, the first installs the handlers, the second only counts, and
    // the old dispositions return when the count is back to 0.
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
    // The access modes are values within a mask, not separate flags, so they must be masked out
    // and compared whole.
    const int mode = flags & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
}

bool sameDevice(int a, int b) {
    struct stat sa {}, sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

}  // namespace

// With a terminal on standard input, output goes to the first writable standard stream on that
// same device, else to the device reopened by name. Otherwise /dev/tty serves both ways; only
// ownIn_ is set then, so the shared descriptor is closed once.
std::expected<std::unique_ptr<Tty>, std::string> Tty::open() {
    if (isatty(STDIN_FILENO) == 1) {
        auto tty = std::make_unique<Tty>(deviceOf(STDIN_FILENO), Device{});
        for (int fd : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
            if (isatty(fd) == 1 && sameDevice(fd, STDIN_FILENO) && writable(fd)) {
                tty->out_ = deviceOf(fd);
                break;
            }
        }
        if (!tty->out_) {
            char name[256];
            if (ttyname_r(STDIN_FILENO, name, sizeof name) == 0) {
                tty->out_ = deviceOf(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
                tty->ownOut_ = bool(tty->out_);
            }
        }
        if (!tty->out_) return std::unexpected(std::string("no terminal to draw on"));
        return tty;
    }
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("no terminal to read from"));
    auto tty = std::make_unique<Tty>(deviceOf(fd), deviceOf(fd));
    tty->ownIn_ = true;
    return tty;
}

Tty::~Tty() {
    // Must precede the closes, because it still uses both descriptors.
    leaveRaw();
    if (ownOut_ && out_ != in_) ::close(fdOf(out_));
    if (ownIn_) ::close(fdOf(in_));
}

std::expected<void, std::string> Tty::enterRaw() {
    if (raw_) return {};
    auto guard = std::make_unique<SignalGuard>();
    std::lock_guard lock(stateLock);
    // There is one savedMode for the process, so a second Tty is refused while another is raw;
    // otherwise it would save the raw mode as the original.
    if (rawFd >= 0) return std::unexpected(std::string("the terminal is in use by another prompt"));
    struct termios mode {};
    if (tcgetattr(fdOf(in_), &mode) != 0) return std::unexpected(std::string("cannot read terminal mode: ") + std::strerror(errno));
    savedMode = mode;
    // Keys arrive one by one, unechoed, ctrl+c as a byte; output processing
    // stays on so log lines written meanwhile still end their lines.
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT | INPCK);
    // With IEXTEN off, keys such as ctrl+v reach the program instead of being acted on by the
    // terminal driver.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(fdOf(in_), TCSANOW, &mode) != 0) return std::unexpected(std::string("cannot set terminal mode: ") + std::strerror(errno));
    rawFd = fdOf(in_);
    raw_ = true;
    guard_ = std::move(guard);
    platform::startPaste(out_);
    // The baseline for readKey, which reports a Resize only when the size differs from this.
    lastSize_ = windowSize(out_);
    return {};
}

void Tty::leaveRaw() {
    if (!raw_) return;
    {
        std::lock_guard lock(stateLock);
        platform::endPaste();
        if (rawFd.exchange(-1) >= 0) tcsetattr(fdOf(in_), TCSANOW, &savedMode);
        raw_ = false;
    }
    guard_.reset();
}

std::expected<Key, std::string> Tty::readKey() {
    constexpr int kEscapeWaitMs = 50;   // a lone ESC is told apart from a sequence by time
    constexpr int kResizeCheckMs = 250;
    for (;;) {
        // One read can carry several keys, so decoded ones are handed out before waiting for more
        // input.
        if (std::optional<Key> key = decoder_.next()) return *key;
        struct pollfd p {.fd = fdOf(in_), .events = POLLIN, .revents = 0};
        // The timeout also drives resize detection: the size is compared when a wait ends without
        // input, so an idle prompt notices a change within about 250 ms.
        const int r = poll(&p, 1, decoder_.waiting() ? kEscapeWaitMs : kResizeCheckMs);
        if (r < 0 && errno != EINTR) return std::unexpected(std::string("cannot read the terminal: ") + std::strerror(errno));
        if (r <= 0) {
            // Only a real timeout expires a pending ESC; a wait cut short by a signal doesn't show
            // that 50 ms have passed.
            if (r == 0 && decoder_.waiting()) decoder_.expire();
            const Size now = windowSize(out_);
            if (now.cols != lastSize_.cols || now.rows != lastSize_.rows) {
                lastSize_ = now;
                Key resized;
                resized.kind = KeyKind::Resize;
                return resized;
            }
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(fdOf(in_), buf, sizeof buf);
        if (n == 0) return std::unexpected(std::string("the terminal was closed"));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(std::string("cannot read the terminal: ") + std::strerror(errno));
        }
        decoder_.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
}

void platform::addConsoleFacts(style::Environment& env) { env.stdoutIsTerminal = isatty(STDOUT_FILENO) == 1; }

}  // namespace terminal
