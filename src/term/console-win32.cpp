// Windows side of the console: writing UTF-8 to a console in UTF-16 (the C
// runtime's byte writes go through the console's code page and garble it),
// the control-sequence mode switched on when it is first needed and given
// back on every way out, and standard input read a byte at a time.
#include "term/console.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "term/console-win32.hpp"
#include "term/terminal.hpp"
#include "text/utf8.hpp"

namespace terminal {
namespace win32 {

bool isConsoleOutput(HANDLE h) noexcept {
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    // An input handle has a console mode too; only a screen buffer has a
    // cursor position to report.
    CONSOLE_SCREEN_BUFFER_INFO info;
    return GetConsoleScreenBufferInfo(h, &info) != 0;
}

std::string errorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) {
        utf8::appendUtf16(out, std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
        LocalFree(text);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (out.empty()) out = "error " + std::to_string(code);
    return out;
}

namespace {

// Output modes as they were before enableSequences. A slot is claimed, filled
// and then published, so a control handler running on its own thread sees
// only finished ones. A process has at most a few console handles.
struct SavedMode {
    std::atomic<HANDLE> handle{nullptr};
    DWORD mode = 0;
    std::atomic<bool> ready{false};
    std::atomic<bool> changed{false};
};
constexpr int kSlots = 8;
SavedMode saved[kSlots];
std::atomic<int> used{0};

bool known(HANDLE h) {
    const int n = std::min(used.load(), kSlots);
    for (int i = 0; i < n; ++i)
        if (saved[i].ready.load() && saved[i].handle.load() == h) return true;
    return false;
}

BOOL WINAPI onConsoleEnd(DWORD event) {
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) restoreAll();
    return FALSE;  // the next handler, and in the end the system, decides
}

void restoreAtExit() { restoreAll(); }

}  // namespace

void enableSequences(HANDLE h) noexcept {
    if (known(h)) return;
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) return;
    const int slot = used.fetch_add(1);
    if (slot >= kSlots) return;  // more consoles than any real run opens: leave them be
    watchConsoleEnd();
    saved[slot].handle.store(h);
    saved[slot].mode = mode;
    // Refused before Windows 10; the slot then only remembers not to ask again.
    const bool on = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                    SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    saved[slot].changed.store(on && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0);
    saved[slot].ready.store(true);
}

void restoreOutputModes() noexcept {
    // Latest first: two handles to one screen buffer must end with the mode
    // the first of them found.
    for (int i = std::min(used.load(), kSlots) - 1; i >= 0; --i) {
        if (!saved[i].ready.load()) continue;
        if (saved[i].changed.exchange(false)) SetConsoleMode(saved[i].handle.load(), saved[i].mode);
        // Switched on again if more styled text comes after all.
        saved[i].handle.store(nullptr);
    }
}

void watchConsoleEnd() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        SetConsoleCtrlHandler(&onConsoleEnd, TRUE);
        std::atexit(&restoreAtExit);
    });
}

}  // namespace win32

namespace {

HANDLE handleOf(Device device) { return reinterpret_cast<HANDLE>(device.native()); }

void writeBytes(HANDLE h, std::string_view s) noexcept {
    while (!s.empty()) {
        DWORD n = 0;
        const DWORD chunk = s.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(s.size());
        if (!WriteFile(h, s.data(), chunk, &n, nullptr) || n == 0) return;
        s.remove_prefix(n);
    }
}

void writeUnits(HANDLE h, const char16_t* units, size_t count) noexcept {
    while (count > 0) {
        DWORD n = 0;
        if (!WriteConsoleW(h, reinterpret_cast<const wchar_t*>(units), static_cast<DWORD>(count), &n, nullptr) || n == 0)
            return;
        units += n;
        count -= n;
    }
}

// The start of a character that the previous write to a console ended in,
// for standard output and error (the only consoles written in pieces).
struct Carry {
    HANDLE handle = nullptr;
    char bytes[4] = {};
    size_t size = 0;
};
Carry carries[2];

Carry* carryFor(HANDLE h) {
    for (Carry& c : carries)
        if (c.handle == h) return &c;
    for (Carry& c : carries)
        if (c.handle == nullptr || c.size == 0) {
            c.handle = h;
            c.size = 0;
            return &c;
        }
    return nullptr;
}

void writeConsole(HANDLE h, std::string_view s) noexcept {
    char16_t buf[2048];
    Carry* carry = carryFor(h);
    if (carry && carry->size > 0) {
        // Finish the character the last piece cut off, or give up on it when
        // what follows cannot continue it.
        const size_t need = utf8::sequenceLength(static_cast<unsigned char>(carry->bytes[0]));
        while (carry->size < need && !s.empty() && (static_cast<unsigned char>(s.front()) & 0xC0) == 0x80) {
            carry->bytes[carry->size++] = s.front();
            s.remove_prefix(1);
        }
        if (carry->size < need && s.empty()) return;
        size_t taken = 0;
        const std::string_view held(carry->bytes, carry->size);
        size_t n = utf8::toUtf16(held, buf, 4, taken);
        // Whatever of it is still not a character is shown as broken.
        while (taken++ < held.size()) buf[n++] = u'\xfffd';
        writeUnits(h, buf, n);
        carry->size = 0;
    }
    while (!s.empty()) {
        size_t taken = 0;
        const size_t n = utf8::toUtf16(s, buf, sizeof buf / sizeof buf[0], taken);
        if (n == 0) break;  // only the start of a character is left
        writeUnits(h, buf, n);
        s.remove_prefix(taken);
    }
    if (!s.empty() && carry) {
        std::memcpy(carry->bytes, s.data(), s.size());
        carry->size = s.size();
    }
}

}  // namespace

void writeRaw(Device device, std::string_view text) noexcept {
    const HANDLE h = handleOf(device);
    if (!device || h == nullptr) return;
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) {
        writeBytes(h, text);  // a file or a pipe gets the bytes as they are
        return;
    }
    if (text.find('\x1b') != std::string_view::npos) win32::enableSequences(h);
    writeConsole(h, text);
}

}  // namespace terminal

namespace console {

namespace {

// The rest of a line read from a console, handed out a byte at a time.
std::string pendingInput;

}  // namespace

std::expected<std::optional<char>, std::string> readInputByte() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) {
        // The console hands over a line at a time once enter is pressed (and
        // Wine's never returns from a read of a single unit), so the line is
        // taken whole and given out a byte at a time; nobody else reads it.
        while (pendingInput.empty()) {
            wchar_t units[512];
            DWORD n = 0;
            if (!ReadConsoleW(in, units, 512, &n, nullptr)) return std::unexpected(terminal::win32::errorText(GetLastError()));
            if (n == 0) return std::nullopt;
            if (units[0] == 0x1A) return std::nullopt;  // ctrl+z at the start of a line ends the input
            utf8::appendUtf16(pendingInput, std::u16string_view(reinterpret_cast<const char16_t*>(units), n));
        }
        const char c = pendingInput.front();
        pendingInput.erase(0, 1);
        return c;
    }
    char c = 0;
    DWORD n = 0;
    if (!ReadFile(in, &c, 1, &n, nullptr)) {
        const DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::nullopt;
        return std::unexpected(terminal::win32::errorText(err));
    }
    if (n == 0) return std::nullopt;
    return c;
}

}  // namespace console
