// The Windows console twins against a real console: keys put into its input
// buffer as the console would report them, text read back from its screen,
// its modes before and after, and the console control events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

#include "term/console.hpp"
#include "sys/process.hpp"
#include "term/spinner-platform.hpp"
#include "term/terminal.hpp"

namespace {

using terminal::Device;
using terminal::Key;
using terminal::KeyKind;

Device deviceOf(HANDLE h) { return Device::fromNative(reinterpret_cast<std::intptr_t>(h)); }

// A console of the test's own on Windows: the keys typed and the ctrl+c
// events sent here reach nobody else (not the shell or the test runner that
// share the one it was started in). Wine gives every run a console of its own
// on the terminal it was started from, and cannot make a new one without a
// display, so there the test keeps the one it has (and needs a terminal).
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

void privateConsole() {
    static const bool usable = [] {
        if (!underWine()) {
            FreeConsole();
            AllocConsole();
        }
        // Ctrl+c is handled even when the parent ignored it.
        SetConsoleCtrlHandler(nullptr, FALSE);
        const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD mode = 0;
        const bool ok = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
        if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
        return ok;
    }();
    ASSERT_TRUE(usable) << "no console to test with (under Wine, run the test on a terminal)";
}

class Console : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(privateConsole());
        in_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(in_, INVALID_HANDLE_VALUE);
        // A screen buffer of our own, so the text read back is ours alone.
        out_ = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         CONSOLE_TEXTMODE_BUFFER, nullptr);
        ASSERT_NE(out_, INVALID_HANDLE_VALUE);
        FlushConsoleInputBuffer(in_);
    }
    void TearDown() override {
        terminal::restoreAll();
        if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
        if (in_ != INVALID_HANDLE_VALUE) CloseHandle(in_);
    }

    void type(std::vector<INPUT_RECORD> records) {
        DWORD written = 0;
        ASSERT_TRUE(WriteConsoleInputW(in_, records.data(), static_cast<DWORD>(records.size()), &written));
        ASSERT_EQ(written, records.size());
    }

    // The first `count` characters of the screen buffer's top line.
    std::u16string screen(DWORD count) {
        std::u16string text(count, u'\0');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(out_, reinterpret_cast<wchar_t*>(text.data()), count, COORD{0, 0}, &read);
        text.resize(read);
        return text;
    }

    HANDLE in_ = INVALID_HANDLE_VALUE;
    HANDLE out_ = INVALID_HANDLE_VALUE;
};

INPUT_RECORD keyRecord(WORD vk, wchar_t ch, DWORD state = 0, BOOL down = TRUE, WORD repeat = 1) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down;
    r.Event.KeyEvent.wRepeatCount = repeat;
    r.Event.KeyEvent.wVirtualKeyCode = vk;
    r.Event.KeyEvent.uChar.UnicodeChar = ch;
    r.Event.KeyEvent.dwControlKeyState = state;
    return r;
}

std::vector<Key> readKeys(terminal::Tty& tty, size_t count) {
    std::vector<Key> keys;
    while (keys.size() < count) {
        auto key = tty.readKey();
        if (!key) {
            ADD_FAILURE() << key.error();
            break;
        }
        if (key->kind != KeyKind::Resize) keys.push_back(*key);
    }
    return keys;
}

Key key(KeyKind kind, std::string text = {}, char ctrl = 0) { return Key{kind, std::move(text), ctrl}; }

// Consoles before Windows 10 (and Wine's) report keys by their key codes;
// Windows 10 in sequence mode sends the sequences as characters. Both must
// reach the decoder as the bytes a POSIX terminal sends.
TEST_F(Console, KeysFromCodesAndFromSequencesDecodeAlike) {
    terminal::Tty tty(deviceOf(in_), deviceOf(out_));
    ASSERT_TRUE(tty.enterRaw());
    type({
        keyRecord(VK_UP, 0), keyRecord(VK_UP, 0, 0, FALSE),       // a code, and its release
        keyRecord(0, 0x1b), keyRecord(0, '['), keyRecord(0, 'B'),  // a sequence as characters
        keyRecord(VK_ESCAPE, 0),                                   // Escape without its character
        keyRecord(VK_TAB, '\t', SHIFT_PRESSED),                    // shift+tab as tab with shift held
        keyRecord(VK_TAB, '\t'),
        keyRecord(VK_DELETE, 0),
        keyRecord(VK_SHIFT, 0, SHIFT_PRESSED),                     // a modifier alone types nothing
        keyRecord('A', 0xe9),                                      // é
        keyRecord(0, 0xd83d), keyRecord(0, 0xdc7b),                // 👻 in two records
        keyRecord('X', 'x', 0, TRUE, 2),                           // held down: twice
        keyRecord(VK_RETURN, '\r'),
        keyRecord('C', 0x03, LEFT_CTRL_PRESSED),
    });
    const std::vector<Key> expected = {
        key(KeyKind::Up),       key(KeyKind::Down),     key(KeyKind::Escape),   key(KeyKind::ShiftTab),
        key(KeyKind::Tab),      key(KeyKind::Delete),   key(KeyKind::Text, "é"), key(KeyKind::Text, "👻"),
        key(KeyKind::Text, "x"), key(KeyKind::Text, "x"), key(KeyKind::Enter),   key(KeyKind::CtrlC),
    };
    EXPECT_EQ(readKeys(tty, expected.size()), expected);
}

TEST_F(Console, RawModeIsGivenBackOnLeavingAndOnRestore) {
    DWORD before = 0;
    ASSERT_TRUE(GetConsoleMode(in_, &before));
    for (bool byRestore : {false, true}) {
        terminal::Tty tty(deviceOf(in_), deviceOf(out_));
        ASSERT_TRUE(tty.enterRaw());
        DWORD raw = 0;
        ASSERT_TRUE(GetConsoleMode(in_, &raw));
        EXPECT_EQ(raw & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT), 0u);
        // A second prompt cannot take the keyboard meanwhile.
        terminal::Tty other(deviceOf(in_), deviceOf(out_));
        EXPECT_FALSE(other.enterRaw());
        if (byRestore)
            terminal::restoreAll();
        else
            tty.leaveRaw();
        DWORD after = 0;
        ASSERT_TRUE(GetConsoleMode(in_, &after));
        EXPECT_EQ(after, before) << (byRestore ? "restoreAll" : "leaveRaw");
    }
}

// A ctrl+c that comes as an event while a form has the keyboard (another
// program's, or Wine's, which raises it from the terminal's signal) is the
// form's key, not the end of the process.
TEST_F(Console, CtrlCEventWhileRawIsAKey) {
    terminal::Tty tty(deviceOf(in_), deviceOf(out_));
    ASSERT_TRUE(tty.enterRaw());
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    EXPECT_EQ(readKeys(tty, 1), std::vector<Key>{key(KeyKind::CtrlC)});
}

// The same under the spinner: a question asked while it runs (the host key,
// a passphrase) gets the key, and the spinner's wait is not interrupted. The
// spinner's handler comes after the console's, so it is the first called.
TEST_F(Console, CtrlCEventAtAQuestionUnderTheSpinnerIsTheQuestionsKey) {
    terminal::SignalGuard consoleFirst;
    std::atomic<bool> interrupted{false};
    spinner::platform::discardWakes();
    spinner::platform::catchInterrupt(interrupted);
    terminal::Tty tty(deviceOf(in_), deviceOf(out_));
    ASSERT_TRUE(tty.enterRaw());
    FlushConsoleInputBuffer(in_);
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    // The handlers run on a thread of their own: wait for the key or the flag.
    DWORD pending = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!interrupted.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10) &&
           GetNumberOfConsoleInputEvents(in_, &pending) && pending == 0)
        spinner::platform::waitForWake(std::chrono::milliseconds(100));
    spinner::platform::stopCatchingInterrupt();
    EXPECT_FALSE(interrupted.load());
    ASSERT_GT(pending, 0u) << "no key came";
    EXPECT_EQ(readKeys(tty, 1), std::vector<Key>{key(KeyKind::CtrlC)});
}

TEST_F(Console, TextCutInsideACharacterArrivesWhole) {
    const std::string text = "a✅👻b";
    // Every cut, one of them inside each multi-byte character.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SetConsoleCursorPosition(out_, COORD{0, 0});
        terminal::writeRaw(deviceOf(out_), text.substr(0, cut));
        terminal::writeRaw(deviceOf(out_), text.substr(cut));
        EXPECT_EQ(screen(4), u"a\u2705\xd83d\xdc7b") << "cut at " << cut;
    }
}

TEST_F(Console, SequenceProcessingIsSwitchedOnForStyledTextAndGivenBack) {
    DWORD before = 0;
    ASSERT_TRUE(GetConsoleMode(out_, &before));
    ASSERT_TRUE(SetConsoleMode(out_, before & ~DWORD{ENABLE_VIRTUAL_TERMINAL_PROCESSING}));
    before &= ~DWORD{ENABLE_VIRTUAL_TERMINAL_PROCESSING};
    terminal::writeRaw(deviceOf(out_), "plain\r\n");
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(out_, &mode));
    EXPECT_EQ(mode, before) << "plain text needs no change";
    terminal::writeRaw(deviceOf(out_), "\x1b[1mbold\x1b[0m\r\n");
    ASSERT_TRUE(GetConsoleMode(out_, &mode));
    EXPECT_NE(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);
    terminal::restoreAll();
    ASSERT_TRUE(GetConsoleMode(out_, &mode));
    EXPECT_EQ(mode, before);
}

TEST(File, BytesAreWrittenUnchanged) {
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
    ASSERT_NE(GetTempFileNameW(dir, L"tsk", 0, path), 0u);
    const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string bytes = "\x1b[1mé\xff\xe2\x9c\r\n";
    terminal::writeRaw(deviceOf(file), bytes);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char back[64];
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(file, back, sizeof back, &read, nullptr));
    EXPECT_EQ(std::string(back, read), bytes);
    CloseHandle(file);
}

TEST(StandardStreams, AMissingHandleGetsTheNullDevice) {
    const HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
    ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, nullptr));
    const auto opened = process::openStandardStreams();
    const HANDLE now = GetStdHandle(STD_INPUT_HANDLE);
    const DWORD type = now ? GetFileType(now) : FILE_TYPE_UNKNOWN;
    char c = 'x';
    DWORD n = 99;
    const bool readNothing = now && ReadFile(now, &c, 1, &n, nullptr) && n == 0;
    SetStdHandle(STD_INPUT_HANDLE, saved);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(type, static_cast<DWORD>(FILE_TYPE_CHAR));
    EXPECT_TRUE(readNothing);
}

TEST(Spinner, CtrlCAndCtrlBreakSetTheFlagAndWake) {
    ASSERT_NO_FATAL_FAILURE(privateConsole());
    // Wine cannot send a ctrl+break event (it refuses with an invalid handle),
    // so there only ctrl+c is shown.
    std::vector<DWORD> events = {CTRL_C_EVENT};
    if (!underWine()) events.push_back(CTRL_BREAK_EVENT);
    for (DWORD event : events) {
        std::atomic<bool> flag{false};
        spinner::platform::discardWakes();
        spinner::platform::catchInterrupt(flag);
        ASSERT_TRUE(GenerateConsoleCtrlEvent(event, 0)) << "event " << event << ", error " << GetLastError();
        const auto start = std::chrono::steady_clock::now();
        while (!flag.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
            spinner::platform::waitForWake(std::chrono::milliseconds(1000));
        spinner::platform::stopCatchingInterrupt();
        EXPECT_TRUE(flag.load()) << event;
    }
}

TEST(Spinner, AWakeSentWhileNobodyWaitsIsKeptForTheNextWait) {
    spinner::platform::discardWakes();
    spinner::platform::wake();
    const auto start = std::chrono::steady_clock::now();
    spinner::platform::waitForWake(std::chrono::seconds(20));
    // Returned on the kept wake-up, long before the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
