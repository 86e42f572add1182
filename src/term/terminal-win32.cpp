// Windows side of the terminal: the console's size, raw input whose keys
// arrive as the same byte sequences a POSIX terminal sends, and the console
// control handler that gives the console back.
#include "term/terminal.hpp"
#include "term/terminal-platform.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "term/console-win32.hpp"
#include "text/utf8.hpp"

namespace terminal {

namespace {

HANDLE handleOf(Device device) { return reinterpret_cast<HANDLE>(device.native()); }
Device deviceOf(HANDLE h) {
    return h == nullptr || h == INVALID_HANDLE_VALUE ? Device{} : Device::fromNative(reinterpret_cast<std::intptr_t>(h));
}

}  // namespace

Device standardStream(Stream stream) {
    return deviceOf(GetStdHandle(stream == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE));
}

bool sameTerminal(Device a, Device b) {
    if (a == b) return true;
    // A process has one console; two handles that both write to it meet on
    // the same screen.
    return win32::isConsoleOutput(handleOf(a)) && win32::isConsoleOutput(handleOf(b));
}

Size windowSize(Device device) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (device && GetConsoleScreenBufferInfo(handleOf(device), &info)) {
        const int cols = info.srWindow.Right - info.srWindow.Left + 1;
        const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (cols > 0) return Size{.cols = cols, .rows = rows > 0 ? rows : 24};
    }
    return Size{};
}

Device spinnerTerminal() {
    for (DWORD which : {STD_ERROR_HANDLE, STD_OUTPUT_HANDLE}) {
        const HANDLE h = GetStdHandle(which);
        if (win32::isConsoleOutput(h)) return deviceOf(h);
    }
    return {};
}

// ---------------------------------------------------------------------------
// Restoring the console

namespace {

// Read by restoreAll, which a console control handler runs on a thread of its
// own: the saved mode is written before rawIn is set.
std::atomic<HANDLE> rawIn{nullptr};
DWORD savedInputMode = 0;
// Standard input's mode before SingleKeys, the same way.
std::atomic<HANDLE> keysIn{nullptr};
DWORD savedKeysMode = 0;

std::mutex stateLock;
int guardCount = 0;

BOOL WINAPI onControl(DWORD event) {
    if (win32::interruptAsPromptKey(event)) return TRUE;
    restoreAll();
    return FALSE;  // then whatever would have happened without us
}

}  // namespace

bool win32::interruptAsPromptKey(DWORD event) noexcept {
    const HANDLE in = rawIn.load();
    if (event != CTRL_C_EVENT || in == nullptr) return false;
    // With processed input off the console hands ctrl+c over as a key; an
    // event that comes anyway (sent by another program, or by a console that
    // raises it from a signal) is the same key for a form.
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = TRUE;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = 'C';
    record.Event.KeyEvent.uChar.UnicodeChar = 3;
    record.Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
    DWORD written = 0;
    return WriteConsoleInputW(in, &record, 1, &written) && written == 1;
}

void restoreAll() noexcept {
    const DWORD errorSaved = GetLastError();
    platform::endPaste();
    if (const HANDLE r = rawIn.exchange(nullptr)) SetConsoleMode(r, savedInputMode);
    if (const HANDLE k = keysIn.exchange(nullptr)) SetConsoleMode(k, savedKeysMode);
    platform::endLive();
    // Last: the lines above still need the console to read their sequences.
    win32::restoreOutputModes();
    SetLastError(errorSaved);
}

void noteLiveArea(Device device) noexcept {
    if (device) win32::watchConsoleEnd();
    platform::noteLive(device);
}

SingleKeys::SingleKeys() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
    auto guard = std::make_unique<SignalGuard>();
    std::lock_guard lock(stateLock);
    if (keysIn.load() != nullptr) return;
    savedKeysMode = mode;
    // Processed input stays: ctrl+c is still the console's event.
    if (!SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT))) return;
    keysIn = in;
    endOfInput_ = '\x1a';  // ctrl+z
    active_ = true;
    guard_ = std::move(guard);
}

SingleKeys::~SingleKeys() {
    if (!active_) return;
    {
        std::lock_guard lock(stateLock);
        if (const HANDLE k = keysIn.exchange(nullptr)) SetConsoleMode(k, savedKeysMode);
    }
    guard_.reset();
}

SignalGuard::SignalGuard() {
    win32::watchConsoleEnd();
    std::lock_guard lock(stateLock);
    if (guardCount++ == 0) SetConsoleCtrlHandler(&onControl, TRUE);
}

SignalGuard::~SignalGuard() {
    std::lock_guard lock(stateLock);
    if (--guardCount == 0) SetConsoleCtrlHandler(&onControl, FALSE);
}

// ---------------------------------------------------------------------------
// The terminal

namespace {

bool isConsoleInput(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) && !win32::isConsoleOutput(h);
}

HANDLE openConsole(const wchar_t* name, DWORD access) {
    return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The sequence a POSIX terminal sends for a key the console reports only by
// its virtual key code: every such key before Windows 10, which has no
// sequence input, and Escape and shift+tab on consoles that accept the
// sequence mode but still send key codes (Wine's). A console that makes the
// sequences itself sends them as characters without these key codes.
std::string_view keySequence(const KEY_EVENT_RECORD& key) {
    const bool shift = (key.dwControlKeyState & SHIFT_PRESSED) != 0;
    switch (key.wVirtualKeyCode) {
        case VK_UP: return "\x1b[A";
        case VK_DOWN: return "\x1b[B";
        case VK_RIGHT: return "\x1b[C";
        case VK_LEFT: return "\x1b[D";
        case VK_HOME: return "\x1b[H";
        case VK_END: return "\x1b[F";
        case VK_DELETE: return "\x1b[3~";
        case VK_ESCAPE: return "\x1b";
        case VK_TAB: return shift ? "\x1b[Z" : "";
        default: return "";
    }
}

// A high surrogate whose partner has not been read yet.
char16_t pendingHigh = 0;

void appendUnit(std::string& out, char16_t unit) {
    if (pendingHigh != 0) {
        const char16_t pair[2] = {pendingHigh, unit};
        pendingHigh = 0;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            utf8::appendUtf16(out, std::u16string_view(pair, 2));
            return;
        }
        utf8::appendUtf16(out, std::u16string_view(pair, 1));
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        pendingHigh = unit;
        return;
    }
    utf8::appendUtf16(out, std::u16string_view(&unit, 1));
}

}  // namespace

std::expected<std::unique_ptr<Tty>, std::string> Tty::open() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    bool ownIn = false;
    if (!isConsoleInput(in)) {
        in = openConsole(L"CONIN$", GENERIC_READ | GENERIC_WRITE);
        if (in == INVALID_HANDLE_VALUE) return std::unexpected(std::string("no terminal to read from"));
        ownIn = true;
    }
    auto tty = std::make_unique<Tty>(deviceOf(in), Device{});
    tty->ownIn_ = ownIn;
    for (DWORD which : {STD_ERROR_HANDLE, STD_OUTPUT_HANDLE}) {
        const HANDLE h = GetStdHandle(which);
        if (win32::isConsoleOutput(h)) {
            tty->out_ = deviceOf(h);
            break;
        }
    }
    if (!tty->out_) {
        tty->out_ = deviceOf(openConsole(L"CONOUT$", GENERIC_READ | GENERIC_WRITE));
        tty->ownOut_ = bool(tty->out_);
    }
    if (!tty->out_) return std::unexpected(std::string("no terminal to draw on"));
    return tty;
}

Tty::~Tty() {
    leaveRaw();
    if (ownOut_) CloseHandle(handleOf(out_));
    if (ownIn_) CloseHandle(handleOf(in_));
}

std::expected<void, std::string> Tty::enterRaw() {
    if (raw_) return {};
    auto guard = std::make_unique<SignalGuard>();
    std::lock_guard lock(stateLock);
    if (rawIn.load() != nullptr) return std::unexpected(std::string("the terminal is in use by another prompt"));
    const HANDLE in = handleOf(in_);
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode)) return std::unexpected("cannot read terminal mode: " + win32::errorText(GetLastError()));
    savedInputMode = mode;
    // Keys one by one, unechoed, ctrl+c as a key rather than an event; the
    // window's size changes come as events of their own.
    DWORD raw = (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT)) |
                ENABLE_WINDOW_INPUT;
    if (!SetConsoleMode(in, raw | ENABLE_VIRTUAL_TERMINAL_INPUT) && !SetConsoleMode(in, raw))
        return std::unexpected("cannot set terminal mode: " + win32::errorText(GetLastError()));
    pendingHigh = 0;
    rawIn = in;
    raw_ = true;
    guard_ = std::move(guard);
    platform::startPaste(out_);
    lastSize_ = windowSize(out_);
    return {};
}

void Tty::leaveRaw() {
    if (!raw_) return;
    {
        std::lock_guard lock(stateLock);
        platform::endPaste();
        if (rawIn.exchange(nullptr) != nullptr) SetConsoleMode(handleOf(in_), savedInputMode);
        raw_ = false;
    }
    guard_.reset();
}

std::expected<Key, std::string> Tty::readKey() {
    constexpr DWORD kEscapeWaitMs = 50;  // a lone ESC is told apart from a sequence by time
    constexpr DWORD kResizeCheckMs = 250;
    const HANDLE in = handleOf(in_);
    auto resized = [&]() -> std::optional<Key> {
        const Size now = windowSize(out_);
        if (now.cols == lastSize_.cols && now.rows == lastSize_.rows) return std::nullopt;
        lastSize_ = now;
        Key key;
        key.kind = KeyKind::Resize;
        return key;
    };
    for (;;) {
        if (std::optional<Key> key = decoder_.next()) return *key;
        const DWORD r = WaitForSingleObject(in, decoder_.waiting() ? kEscapeWaitMs : kResizeCheckMs);
        if (r == WAIT_FAILED) return std::unexpected("cannot read the terminal: " + win32::errorText(GetLastError()));
        if (r != WAIT_OBJECT_0) {
            if (decoder_.waiting()) decoder_.expire();
            if (auto key = resized()) return *key;
            continue;
        }
        INPUT_RECORD records[128];
        DWORD count = 0;
        if (!ReadConsoleInputW(in, records, sizeof records / sizeof records[0], &count))
            return std::unexpected("cannot read the terminal: " + win32::errorText(GetLastError()));
        std::string bytes;
        bool sizeChanged = false;
        for (DWORD i = 0; i < count; ++i) {
            if (records[i].EventType == WINDOW_BUFFER_SIZE_EVENT) sizeChanged = true;
            if (records[i].EventType != KEY_EVENT) continue;
            const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
            if (!key.bKeyDown) continue;
            const char16_t unit = static_cast<char16_t>(key.uChar.UnicodeChar);
            const bool shiftTab = key.wVirtualKeyCode == VK_TAB && (key.dwControlKeyState & SHIFT_PRESSED) != 0;
            const std::string_view translated = unit == 0 || shiftTab ? keySequence(key) : std::string_view();
            for (WORD n = 0; n < (key.wRepeatCount > 0 ? key.wRepeatCount : 1); ++n) {
                if (!translated.empty())
                    bytes.append(translated);
                else if (unit != 0)
                    appendUnit(bytes, unit);
            }
        }
        decoder_.feed(bytes);
        if (sizeChanged && bytes.empty()) {
            if (auto key = resized()) return *key;
        }
    }
}

namespace {

// The build number of Windows 10 and later, 0 on older systems. RtlGetVersion
// is asked directly because GetVersionEx lies to unmanifested programs.
unsigned windowsBuildNumber() {
    using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return 0;
    // Through void(*)(), the cast that says the signature is known to differ.
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (fn == nullptr) return 0;
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (fn(&info) != 0 || info.dwMajorVersion < 10) return 0;
    return static_cast<unsigned>(info.dwBuildNumber);
}

// A console screen buffer, not a file, a pipe or NUL (which the C runtime's
// isatty counts as a terminal). The console writer switches on its processing
// of control sequences before the first one it is given.
bool stdoutIsConsole() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    return out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) &&
           GetConsoleScreenBufferInfo(out, &info);
}

}  // namespace

void platform::addConsoleFacts(style::Environment& env) {
    env.stdoutIsTerminal = stdoutIsConsole();
    env.windowsConsole = true;
    env.conEmuAnsi = variable("ConEmuANSI");
    env.ansicon = variable("ANSICON");
    env.ansiconVer = variable("ANSICON_VER");
    env.windowsBuild = windowsBuildNumber();
}

}  // namespace terminal
