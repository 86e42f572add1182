/*
 * Checks key decoding, raw mode and the live drawing area against real pseudo-terminals. Key tests
 * feed bytes to the decoder piece by piece and compare short words such as "up" or "paste(ab)".
 * Terminal tests type on the master side and inspect the mode and output that the slave side ends
 * up with. Tests of abrupt ends fork, because the process under test has to die while it holds raw
 * mode. Drawing tests pass what came out of the pty through VtScreen, so they compare what a user
 * would see and not the escape sequences used.
 */
#include "term/terminal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "term/console.hpp"
#include "vt_screen.hpp"

namespace {

using terminal::Key;
using terminal::KeyDecoder;
using terminal::KeyKind;

// Keys as short words, so a table row reads like what was typed.
std::string describe(const Key& k) {
    switch (k.kind) {
        case KeyKind::Text: return "'" + k.text + "'";
        case KeyKind::Paste: return "paste(" + k.text + ")";
        case KeyKind::Enter: return "enter";
        case KeyKind::Tab: return "tab";
        case KeyKind::ShiftTab: return "shift+tab";
        case KeyKind::Up: return "up";
        case KeyKind::Down: return "down";
        case KeyKind::Left: return "left";
        case KeyKind::Right: return "right";
        case KeyKind::Home: return "home";
        case KeyKind::End: return "end";
        case KeyKind::Delete: return "delete";
        case KeyKind::Backspace: return "backspace";
        case KeyKind::CtrlC: return "ctrl+c";
        case KeyKind::CtrlU: return "ctrl+u";
        case KeyKind::CtrlW: return "ctrl+w";
        case KeyKind::Ctrl: return std::string("ctrl+") + k.ctrl;
        case KeyKind::Escape: return "esc";
        case KeyKind::Resize: return "resize";
    }
    return "?";
}

// Feeds the pieces one after another, then lets the input go quiet.
std::string decodeAll(const std::vector<std::string>& pieces) {
    KeyDecoder d;
    std::string out;
    // Takes keys until the decoder has no complete one left. It runs after each piece, so a key
    // that needs no more bytes is out before the next piece arrives.
    auto take = [&] {
        while (auto k = d.next()) out += (out.empty() ? "" : " ") + describe(*k);
    };
    for (const std::string& piece : pieces) {
        d.feed(piece);
        take();
    }
    // The quiet moment settles what is still open: a lone "\x1b" becomes "esc", while the
    // unfinished "\x1b[12" yields nothing.
    d.expire();
    take();
    return out;
}

struct DecodeCase {
    const char* name;
    // Each piece stands for one read, so where a sequence is cut is part of the case.
    std::vector<std::string> pieces;
    const char* keys;
};

TEST(KeyDecoder, DecodesWhatTerminalsSend) {
    // Sequences without a key must vanish without taking their neighbours along: the unknown ones
    // between a and b leave "'a' 'b'". For line ends, "\r" and "\n" in separate pieces are two
    // enters and "\r\n" in one piece is a single one, which makes three.
    const DecodeCase cases[] = {
        {"ascii", {"ab1 "}, "'a' 'b' '1' ' '"},
        {"utf8 of every length", {"é日😀"}, "'é' '日' '😀'"},
        {"utf8 split across reads", {"\xe6\x97", "\xa5"}, "'日'"},
        {"line ends", {"\r", "\n", "\r\n"}, "enter enter enter"},
        {"tab and shift+tab", {"\t\x1b[Z"}, "tab shift+tab"},
        {"csi arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, "up down right left"},
        {"ss3 arrows", {"\x1bOA\x1bOB\x1bOC\x1bOD"}, "up down right left"},
        {"arrow with modifier", {"\x1b[1;5C"}, "right"},
        {"home and end, all forms", {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1bOH\x1bOF"},
         "home end home end home end home end"},
        {"delete", {"\x1b[3~"}, "delete"},
        {"both backspaces", {"\x7f\x08"}, "backspace backspace"},
        {"control keys", {"\x03\x15\x17\x01"}, "ctrl+c ctrl+u ctrl+w ctrl+a"},
        {"sequence split across reads", {"\x1b", "[", "A"}, "up"},
        {"lone escape once input is quiet", {"\x1b"}, "esc"},
        {"double escape", {"\x1b\x1b[A"}, "esc up"},
        {"unknown csi swallowed", {"a\x1b[15~\x1b[1;5P\x1b[?1;2cb"}, "'a' 'b'"},
        {"terminal answers swallowed", {"\x1b]11;rgb:0000/0000/0000\x07\x1bP1$r0m\x1b\\x"}, "'x'"},
        {"alt+key swallowed", {"\x1bx\x1b\xc3\xa9y"}, "'y'"},
        {"unfinished sequence dropped when quiet", {"\x1b[12"}, ""},
        {"invalid utf8 dropped", {"a\xff\xc3(\xed\xa0\x80\xc0\xafz"}, "'a' '(' 'z'"},
        {"c1 control dropped", {"\xc2\x9b" "A"}, "'A'"},
        {"bracketed paste kept whole", {"\x1b[200~one\ntwo\x1b[201~"}, "paste(one\ntwo)"},
        {"paste split in odd places", {"\x1b[20", "0~ab\x1b[2", "01~c"}, "paste(ab) 'c'"},
        {"escape inside paste is text", {"\x1b[200~a\x1b[Ab\x1b[201~"}, "paste(a\x1b[Ab)"},
    };
    for (const DecodeCase& c : cases) EXPECT_EQ(decodeAll(c.pieces), c.keys) << c.name;
}

TEST(KeyDecoder, WaitsForTheRestBeforeDeciding) {
    KeyDecoder d;
    d.feed("\x1b");
    // ESC alone may be the key or the start of a sequence, so no key comes out yet and waiting()
    // reports the open question. The "[B" that follows turns the same byte into "down".
    EXPECT_FALSE(d.next());
    EXPECT_TRUE(d.waiting());
    d.feed("[B");
    ASSERT_EQ(describe(d.next().value_or(Key{})), "down");
    EXPECT_FALSE(d.waiting());

    // An open paste is not cut short by a pause.
    d.feed("\x1b[200~abc");
    d.expire();
    EXPECT_FALSE(d.next());
    d.feed("\x1b[201~");
    EXPECT_EQ(describe(*d.next()), "paste(abc)");
}

TEST(ConsoleRows, CountsWrappedRows) {
    // An empty line still takes a row. Beyond that the width is divided and rounded up: 200
    // columns on 80 are 80 + 80 + 40, so 3 rows.
    EXPECT_EQ(console::rowsFor(0, 80), 1u);
    EXPECT_EQ(console::rowsFor(79, 80), 1u);
    EXPECT_EQ(console::rowsFor(80, 80), 1u);  // fills the row without wrapping yet
    EXPECT_EQ(console::rowsFor(81, 80), 2u);
    EXPECT_EQ(console::rowsFor(200, 80), 3u);
}

// A pseudo-terminal pair of a known size.
struct Pty {
    // Both ends are owned here and closed by the destructor. A value of -1 means there is nothing
    // to close, so a test that closes an end itself must set it to -1.
    int master = -1;
    int slave = -1;
    Pty(int cols = 40, int rows = 12) {
        struct winsize ws {};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        // The ASSERT macros return from the function and cannot be used in a constructor, so the
        // failure is only recorded and the test goes on.
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty failed";
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    // The terminal side, as the facilities name it.
    terminal::Device device() const { return terminal::Device::fromNative(slave); }
    // Everything the program wrote so far.
    std::string drain() const {
        std::string out;
        char buf[4096];
        // The output counts as complete once 50 ms pass without any. A shorter wait could miss
        // bytes another process is about to write, and each call that ends by silence costs that
        // much time.
        struct pollfd p {.fd = master, .events = POLLIN, .revents = 0};
        while (poll(&p, 1, 50) > 0) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    struct termios mode() const {
        // The mode belongs to the terminal and not to a process. As the slave stays open here, it
        // can still be read after a child that changed it has ended.
        struct termios t {};
        tcgetattr(slave, &t);
        return t;
    }
};

// Echo, line editing and signal keys together stand for the normal mode; the raw mode test expects
// all three to be off.
bool cooked(const struct termios& t) { return (t.c_lflag & ECHO) && (t.c_lflag & ICANON) && (t.c_lflag & ISIG); }

TEST(Tty, RawModeIsEnteredAndUndone) {
    Pty pty;
    const struct termios before = pty.mode();
    ASSERT_TRUE(cooked(before));
    {
        // The inner scope ends the Tty before the mode is read again, so the checks after it see
        // what its destructor restored.
        terminal::Tty tty(pty.device(), pty.device());
        ASSERT_TRUE(tty.enterRaw());
        const struct termios raw = pty.mode();
        EXPECT_FALSE(raw.c_lflag & ECHO);
        EXPECT_FALSE(raw.c_lflag & ICANON);
        EXPECT_FALSE(raw.c_lflag & ISIG);  // ctrl+c reaches the form as a key
        EXPECT_TRUE(raw.c_oflag & OPOST);  // lines written meanwhile still end properly

        // Only one prompt can own the keyboard.
        terminal::Tty other(pty.device(), pty.device());
        EXPECT_FALSE(other.enterRaw());

        // Bracketed paste is switched on along with raw mode, and the matching "\x1b[?2004l" has
        // to follow when the mode is undone.
        EXPECT_NE(pty.drain().find("\x1b[?2004h"), std::string::npos);
    }
    const struct termios after = pty.mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_NE(pty.drain().find("\x1b[?2004l"), std::string::npos);
}

TEST(Tty, ReadsKeysAndNoticesResize) {
    Pty pty;
    // Declared after the pty and therefore destroyed first, while the slave it has to restore is
    // still open.
    terminal::Tty tty(pty.device(), pty.device());
    ASSERT_TRUE(tty.enterRaw());
    // Five bytes hold three keys: ESC [ A, then x, then 0x03. One write may be read in one go, so
    // keys beyond the first must be kept for the next calls.
    ASSERT_EQ(write(pty.master, "\x1b[Ax\x03", 5), 5);
    EXPECT_EQ(describe(*tty.readKey()), "up");
    EXPECT_EQ(describe(*tty.readKey()), "'x'");
    EXPECT_EQ(describe(*tty.readKey()), "ctrl+c");

    // Nothing follows this ESC, so readKey has to give up waiting for a sequence by itself and
    // report the key.
    ASSERT_EQ(write(pty.master, "\x1b", 1), 1);
    EXPECT_EQ(describe(*tty.readKey()), "esc");

    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    // Both ends of a pty share one size, so setting it on the master is what the slave side sees,
    // as when a user resizes the window.
    ioctl(pty.master, TIOCSWINSZ, &ws);
    EXPECT_EQ(describe(*tty.readKey()), "resize");
    EXPECT_EQ(terminal::windowSize(pty.device()).cols, 100);
}

TEST(Tty, GoneTerminalIsAnError) {
    Pty pty;
    terminal::Tty tty(pty.device(), pty.device());
    ASSERT_TRUE(tty.enterRaw());
    // Closing the only master hangs up the slave. readKey must then return empty instead of
    // waiting for input that cannot come.
    close(pty.master);
    pty.master = -1;
    EXPECT_FALSE(tty.readKey());
}

// Runs `body` in a child whose terminal is a fresh pty in raw mode, and
// returns the child's wait status and the terminal's mode after it ended.
template <typename Body>
std::pair<int, struct termios> inRawChild(Body body) {
    Pty pty;
    const pid_t pid = fork();
    // The child leaves only through _exit or through what `body` does, so it never runs on into
    // the rest of the test program. Status 90 means raw mode was refused and 91 that `body`
    // returned although it should have ended the process. _exit runs no destructors, so Tty's
    // cannot restore the mode on those paths.
    if (pid == 0) {
        terminal::Tty tty(pty.device(), pty.device());
        if (!tty.enterRaw()) _exit(90);
        console::LiveBlock block(pty.device(), 0);
        block.set({"shown"});
        body();
        _exit(91);
    }
    int status = 0;
    // A wait interrupted by a signal is simply started again.
    while (waitpid(pid, &status, 0) < 0) {
    }
    pty.drain();
    return {status, pty.mode()};
}

TEST(Tty, ModeIsRestoredOnAbruptEnds) {
    {
        // 7 differs from 90 and 91, so this status can only come from exitNow.
        auto [status, mode] = inRawChild([] { console::exitNow(7); });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 7);
        EXPECT_TRUE(cooked(mode));
    }
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal's default action runs no destructors, so the mode has to be restored on the way
        // to that end. The child must still die of the signal, or its parent would take it for an
        // ordinary exit.
        auto [status, mode] = inRawChild([sig] { raise(sig); });
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);  // the default action still happens
        EXPECT_TRUE(cooked(mode)) << sig;
    }
}

// A fatal end while another thread keeps drawing (the spinner): once the
// terminal is given back, nothing more may reach it.
TEST(Tty, NothingIsDrawnAfterTheTerminalIsGivenBack) {
    // Whether a frame is under way when the process exits is a matter of timing, so one round
    // proves little.
    for (int round = 0; round < 20; ++round) {
        Pty pty;
        const pid_t pid = fork();
        if (pid == 0) {
            terminal::Tty tty(pty.device(), pty.device());
            if (!tty.enterRaw()) _exit(90);
            // Allocated and never freed, because the detached thread goes on using it until the
            // process is gone. The flag below is static for the same reason.
            static console::LiveBlock* block = new console::LiveBlock(pty.device(), 0);
            static std::atomic<bool> drawing{false};
            std::thread([] {
                for (unsigned i = 0;; ++i) {
                    block->set({"frame " + std::to_string(i)});
                    drawing = true;
                }
            }).detach();
            while (!drawing) std::this_thread::yield();
            console::exitNow(5);
        }
        // The output is read while the child still runs. A pty holds only a limited amount, and a
        // child blocked on a full one would never reach its exit. The last drain fetches what was
        // written just before the end.
        std::string out;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) out += pty.drain();
        out += pty.drain();
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 5);
        // The last frame is erased, the cursor shown, and no frame follows.
        const size_t shown = out.rfind("\x1b[?25h");
        ASSERT_NE(shown, std::string::npos);
        EXPECT_EQ(out.substr(shown).find("frame"), std::string::npos) << "round " << round;
        EXPECT_TRUE(out.substr(0, shown).ends_with("\x1b[J")) << "round " << round;
    }
}

// What the live area leaves on a screen.
struct Area {
    // Both sizes must agree: the program wraps by the pty's width and the screen by its own.
    Pty pty{20, 10};
    VtScreen screen{20, 10};
    void pump() { screen.feed(pty.drain()); }
};

TEST(LiveArea, TextGoesAboveAndRedrawsLeaveNoTrace) {
    Area a;
    {
        // The second argument sets the order: 0 is drawn above 1, whichever block is set first.
        console::LiveBlock spinner(a.pty.device(), 0);
        console::LiveBlock form(a.pty.device(), 1);
        spinner.set({"spin 1"});
        // The middle line has 38 characters and takes two rows of 20, so the area is five rows
        // high. The later redraw needs only two and must clear all five, counting wrapped rows and
        // not lines.
        form.set({"question", "a line much longer than twenty columns", "x"});
        a.pump();
        EXPECT_FALSE(a.screen.cursorVisible());
        EXPECT_EQ(a.screen.all(), "spin 1\nquestion\na line much longer t\nhan twenty columns\nx\n");

        console::write(a.pty.device(), "log one\n");
        form.set({"short"});
        spinner.set({"spin 2"});
        a.pump();
        EXPECT_EQ(a.screen.all(), "log one\nspin 2\nshort\n");
    }
    a.pump();
    EXPECT_EQ(a.screen.all(), "log one\n");
    EXPECT_TRUE(a.screen.cursorVisible());
    EXPECT_EQ(a.screen.cursorCol(), 0);
    EXPECT_EQ(a.screen.cursorLine(), "");
}

TEST(LiveArea, UnfinishedLineAboveIsKept) {
    Area a;
    console::write(a.pty.device(), "before: ");
    {
        console::LiveBlock block(a.pty.device(), 0);
        block.set({"spinning"});
        a.pump();
        // VtScreen drops trailing blanks, so "before: " reads as "before:". The blank is still
        // there, as "before: more" shows once text is added: the cursor has to return to column 8
        // and not to a line start.
        EXPECT_EQ(a.screen.all(), "before:\nspinning\n");
        console::write(a.pty.device(), "more");
        block.set({"spinning again"});
        a.pump();
        EXPECT_EQ(a.screen.all(), "before: more\nspinning again\n");
    }
    console::write(a.pty.device(), " end\n");
    a.pump();
    EXPECT_EQ(a.screen.all(), "before: more end\n");
}

TEST(LiveArea, TallerThanTheScreenKeepsItsLastLines) {
    Area a;
    {
        console::LiveBlock block(a.pty.device(), 0);
        std::vector<std::string> lines;
        for (int i = 0; i < 15; ++i) lines.push_back("line " + std::to_string(i));
        block.set(lines);
        block.set(lines);  // a redraw must not climb past the top
        a.pump();
        const std::vector<std::string> shown = a.screen.lines();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), "line 14");
        EXPECT_EQ(std::count(shown.begin(), shown.end(), "line 14"), 1);
    }
    a.pump();
    EXPECT_EQ(a.screen.all(), "");
}

}  // namespace
