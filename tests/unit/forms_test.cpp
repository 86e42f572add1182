#include "term/forms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <regex>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Keys from a byte string through the real decoder; every frame the form shows
// is kept. When the keys run out the form gets an error, so a test that
// forgets to finish its form fails instead of hanging.
class FakeIo : public forms::Io {
public:
    explicit FakeIo(std::string keys, int cols = 40, int rows = 24) : cols_(cols), rows_(rows) { decoder_.feed(keys); }

    // The second try after expire() gives input the decoder was still holding when the bytes ended
    // a last chance to come out as a key. Only then does the form get the error.
    std::expected<terminal::Key, std::string> readKey() override {
        if (auto key = decoder_.next()) return *key;
        decoder_.expire();
        if (auto key = decoder_.next()) return *key;
        return std::unexpected(std::string("out of keys"));
    }
    // An empty list of lines is recorded like any other frame. Tests rely on that: an empty last
    // frame means the form was taken off the screen.
    void show(std::vector<std::string> lines) override { frames.push_back(std::move(lines)); }
    terminal::Size size() override { return {.cols = cols_, .rows = rows_}; }
    style::ColorLevel colorLevel() override { return style::ColorLevel::TrueColor; }

    // A frame as plain text, one line per row.
    static std::string plain(const std::vector<std::string>& frame) {
        // Only colour and style sequences are removed. Any other escape sequence stays in the
        // text, so tests that search for a stray ESC can still find it.
        static const std::regex sgr("\x1b\\[[0-9;]*m");
        std::string out;
        for (const std::string& line : frame) out += std::regex_replace(line, sgr, "") + "\n";
        return out;
    }
    std::string last() const { return frames.empty() ? "" : plain(frames.back()); }
    // The last frame before the form went away.
    std::string lastShown() const {
        // Walks backwards past the empty frames that removal leaves behind, so the result is the
        // final picture the user saw.
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            if (!it->empty()) return plain(*it);
        return "";
    }
    std::string everything() const {
        std::string out;
        for (const auto& frame : frames) out += plain(frame);
        return out;
    }

    std::vector<std::vector<std::string>> frames;

private:
    terminal::KeyDecoder decoder_;
    int cols_;
    int rows_;
};

// The value starts as "untouched", so a form that succeeds without writing its answer fails the
// comparison, even in the case that expects an empty string.
std::expected<std::string, std::string> typeInto(const std::string& keys, bool masked = false) {
    std::string value = "untouched";
    FakeIo io(keys);
    auto done = forms::run({{forms::input("Name?", &value, masked)}}, io);
    if (!done) return std::unexpected(done.error());
    return value;
}

TEST(Input, Editing) {
    struct Case {
        const char* name;
        std::string keys;
        std::string value;
    };
    // Some traces: after "abcdef" two lefts put the caret before "ef", so ctrl+u leaves "ef".
    // Ctrl+w on "one two" with the caret before the final "o" removes "tw" and leaves "one o";
    // with two trailing spaces it removes them together with the word. The literal after \x7f is
    // split because a following "b" would be read as another hex digit.
    const Case cases[] = {
        {"plain", "abc\r", "abc"},
        {"nothing typed", "\r", ""},
        {"spaces kept", "  a b  \r", "  a b  "},
        {"utf8 inserted mid-text", "ac\x1b[Dé日\r", "aé日c"},
        {"backspace removes a whole character", "a日\x7f" "b\r", "ab"},
        {"ctrl+h is backspace", "ab\x08\r", "a"},
        {"delete under the caret", "abc\x1b[H\x1b[3~\r", "bc"},
        {"home and end", "bc\x1b[Ha\x1b[Fd\r", "abcd"},
        {"left and right", "ac\x1b[D\x1b[D\x1b[Cb\r", "abc"},
        {"ctrl+u clears to the start only", "abcdef\x1b[D\x1b[D\x15\r", "ef"},
        {"ctrl+w deletes the word before", "one two  \x17\r", "one "},
        {"ctrl+w mid-word", "one two\x1b[D\x17\r", "one o"},
        {"unknown sequences are not typed", "a\x1b[15~\x1b[1;5Pb\x1bOZ\r", "ab"},
        {"paste keeps text, drops control characters", "\x1b[200~pass\tword\n\x1b[201~\r", "password"},
        {"pasted utf8", "\x1b[200~ünï\x1b[201~\r", "ünï"},
    };
    for (const Case& c : cases) EXPECT_EQ(typeInto(c.keys).value_or("error"), c.value) << c.name;
}

TEST(Input, AbortAndFailureLeaveTargetAlone) {
    EXPECT_EQ(typeInto("abc\x03").error(), forms::kAborted);
    // No enter follows the text, so the form asks for a fourth key, and the reader's error must
    // come back unchanged.
    EXPECT_EQ(typeInto("abc").error(), "out of keys");
    std::string target = "before";
    FakeIo io("typed\x03");
    EXPECT_FALSE(forms::run({{forms::input("Name?", &target)}}, io));
    EXPECT_EQ(target, "before");
    EXPECT_TRUE(io.frames.back().empty()) << "the form is removed from the screen";
}

TEST(Input, MaskedNeverShowsTheText) {
    std::string secret;
    // The left arrow puts the caret before "r", so "é" lands in the middle and gives "s3cér": five
    // characters in six bytes. The bullet count below therefore tells characters from bytes.
    FakeIo io("s3cr\x1b[Dé\r");
    ASSERT_TRUE(forms::run({{forms::input("Password?", &secret, true)}}, io));
    EXPECT_EQ(secret, "s3cér");
    // Every frame is checked, not just the last, because a character shown briefly while typing
    // would be a leak too.
    for (const auto& frame : io.frames) {
        const std::string text = FakeIo::plain(frame);
        EXPECT_THAT(text, Not(HasSubstr("s3")));
        EXPECT_THAT(text, Not(HasSubstr("é")));
    }
    // One bullet per character.
    EXPECT_THAT(io.lastShown(), HasSubstr("> ••••• \n"));
}

TEST(Input, ValidatorKeepsTheUserOnTheField) {
    std::string name, domain;
    std::vector<std::string> seen;
    // Records each value it is asked about, so the test can also tell when validation runs. An
    // empty result means the value is accepted.
    auto noProtocol = [&](const std::string& v) {
        seen.push_back(v);
        return v.starts_with("https://") ? std::string("Provide only the name") : std::string();
    };
    // Enter and tab are both refused; after fixing, enter goes on.
    FakeIo io("\rhttps://x\r\t\x15x.org\r");
    ASSERT_TRUE(forms::run({{forms::input("Name?", &name), forms::input("Domain?", &domain, false, noProtocol)}}, io));
    EXPECT_EQ(domain, "x.org");
    EXPECT_EQ(seen, (std::vector<std::string>{"https://x", "https://x", "x.org"}));

    // Without this flag the loop would pass even if the message never appeared in a frame.
    bool shownWhileWrong = false;
    for (const auto& frame : io.frames) {
        const std::string text = FakeIo::plain(frame);
        if (text.find("✗ Provide only the name") != std::string::npos) {
            shownWhileWrong = true;
            EXPECT_THAT(text, HasSubstr("https://x"));
        }
    }
    EXPECT_TRUE(shownWhileWrong);
}

TEST(Input, LongTextScrollsWithinTheWidth) {
    std::string value;
    const std::string typed = "0123456789abcdefghijklmnopqrstuvwxyz0123456789";
    // 46 characters in 24 columns force the field to scroll. Home then moves the caret back before
    // enter, and the answer must still be the whole text, not the visible part.
    FakeIo io(typed + "\x1b[H" + "\r", 24);
    ASSERT_TRUE(forms::run({{forms::input("A title that is longer than the screen is wide", &value)}}, io));
    EXPECT_EQ(value, typed);
    for (const auto& frame : io.frames)
        for (const std::string& line : frame) EXPECT_LE(style::displayWidth(line), 24u) << line;
    // At the end the caret was at the home position: the start is in view.
    EXPECT_THAT(io.lastShown(), HasSubstr("> 0123"));
}

// Label "a" gets the value "v-a", so a form that returned the label instead of the value would be
// caught.
std::vector<forms::Option> options(std::initializer_list<const char*> labels) {
    std::vector<forms::Option> out;
    for (const char* l : labels) out.push_back({l, std::string("v-") + l});
    return out;
}

TEST(Select, MovesAndChooses) {
    struct Case {
        const char* name;
        std::string keys;
        std::string chosen;
    };
    // With three options, "jj" reaches c, and then up and k return to a. Five downs stay on c, so
    // the list does not wrap round.
    const Case cases[] = {
        {"first by default", "\r", "v-a"},
        {"down and j", "\x1b[Bj\r", "v-c"},
        {"up and k", "jj\x1b[Ak\r", "v-a"},
        {"stops at the ends", "jjjjj\r", "v-c"},
        {"tab chooses too", "j\t", "v-b"},
        {"ss3 arrows", "\x1bOB\r", "v-b"},
    };
    for (const Case& c : cases) {
        std::string chosen;
        FakeIo io(c.keys);
        ASSERT_TRUE(forms::run({{forms::select("Pick:", options({"a", "b", "c"}), &chosen)}}, io)) << c.name;
        EXPECT_EQ(chosen, c.chosen) << c.name;
    }
}

TEST(Select, EmptyListCannotBeConfirmed) {
    std::string chosen = "none";
    // Enter and tab are refused while there is nothing to choose, and j and k must cope with
    // having no row to move to. Only the final ctrl+c ends the form, and the target keeps "none".
    FakeIo io("\r\t\rjk\r\x03");
    auto done = forms::run({{forms::select("What remote would you like to remove?", {}, &chosen)}}, io);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), forms::kAborted);
    EXPECT_EQ(chosen, "none");
    EXPECT_THAT(io.lastShown(), HasSubstr("What remote would you like to remove?"));
}

TEST(Select, LongListShowsAWindowAroundTheCursor) {
    std::vector<forms::Option> many;
    for (int i = 0; i < 30; ++i) many.push_back({"item" + std::to_string(i), std::to_string(i)});
    std::string chosen;
    // 25 downs from index 0 reach index 25, which the counter shows counting from one as 26/30.
    // Twelve rows cannot hold thirty items, so the list has to scroll.
    FakeIo io(std::string(25, 'j') + "\r", 40, 12);
    ASSERT_TRUE(forms::run({{forms::select("Pick:", many, &chosen)}}, io));
    EXPECT_EQ(chosen, "25");
    const std::string last = io.lastShown();
    EXPECT_THAT(last, HasSubstr("> item25"));
    EXPECT_THAT(last, Not(HasSubstr("item0\n")));
    EXPECT_THAT(last, HasSubstr("26/30"));
    // plain() ends each row with one line feed, so this count is the height of the frame.
    EXPECT_LE(std::count(last.begin(), last.end(), '\n'), 12) << "fits the screen";
}

TEST(MultiSelect, TogglesAndAnswersInOptionOrder) {
    struct Case {
        const char* name;
        std::string keys;
        std::vector<std::string> chosen;
    };
    // "jjxkkx" ticks c first and then a, yet the answer is a, c. "xjxkx" ticks a and b, then goes
    // back and unticks a, leaving b.
    const Case cases[] = {
        {"x ticks", "x\r", {"v-a"}},
        {"space ticks", "j \r", {"v-b"}},
        {"option order, not ticking order", "jjxkkx\r", {"v-a", "v-c"}},
        {"x again unticks", "xjxkx\r", {"v-b"}},
        {"nothing ticked", "\r", {}},
        {"other letters do nothing", "ay\r", {}},
    };
    for (const Case& c : cases) {
        // The old content must be replaced, not added to; the cases that expect an empty answer
        // depend on this.
        std::vector<std::string> chosen{"stale"};
        FakeIo io(c.keys);
        ASSERT_TRUE(forms::run({{forms::multiSelect("Methods?", options({"a", "b", "c"}), &chosen)}}, io)) << c.name;
        EXPECT_EQ(chosen, c.chosen) << c.name;
    }
}

TEST(MultiSelect, ValidatorMessageKeepsTheUserOnTheList) {
    std::vector<std::string> chosen;
    auto atLeastOne = [](const std::vector<std::string>& v) {
        return v.empty() ? std::string("Select at least one authentication method. (use x)") : std::string();
    };
    // Enter and tab are both refused while nothing is ticked, then j and x tick the second option.
    // The width is 80 because the message is longer than the default 40 columns and is searched
    // for as one piece.
    FakeIo io("\r\tjx\r", 80);
    ASSERT_TRUE(forms::run({{forms::multiSelect("Methods?", options({"a", "b"}), &chosen, atLeastOne)}}, io));
    EXPECT_EQ(chosen, (std::vector<std::string>{"v-b"}));
    EXPECT_THAT(io.everything(), HasSubstr("✗ Select at least one authentication method. (use x)"));
    EXPECT_THAT(io.lastShown(), Not(HasSubstr("✗")));  // ticking clears it
}

TEST(Form, PageNavigation) {
    std::string a, b;
    std::vector<std::string> methods;
    // tab to b, shift+tab back to a and add to it, enter twice to reach the
    // list, shift+tab from the list to b, then forward and confirm.
    FakeIo io("1\t2\x1b[Z!\r\r\x1b[Z\rx\r");
    ASSERT_TRUE(forms::run({{forms::input("A?", &a), forms::input("B?", &b),
                             forms::multiSelect("M?", options({"p", "q"}), &methods)}},
                           io));
    // The "!" typed after coming back follows the "1": the field kept its text, with the caret at
    // the end.
    EXPECT_EQ(a, "1!");
    EXPECT_EQ(b, "2");
    EXPECT_EQ(methods, (std::vector<std::string>{"v-p"}));
}

TEST(Form, AnswersAreWrittenOnlyWhenTheWholeFormCompletes) {
    std::string a = "old-a", b = "old-b";
    // Enter accepts the first answer, but ctrl+c arrives on the second field, so neither target
    // may change.
    FakeIo io("new\rsecond\x03");
    EXPECT_EQ(forms::run({{forms::input("A?", &a), forms::input("B?", &b)}}, io).error(), forms::kAborted);
    EXPECT_EQ(a, "old-a");
    EXPECT_EQ(b, "old-b");
}

TEST(Form, OtherFieldsShowAsOneLine) {
    std::string name, pass;
    // The keys run out on the second field, so the run fails, and its result is dropped on
    // purpose. The frame before the closing empty one shows the form with the password field
    // active.
    FakeIo io("srv\r", 60);
    (void)forms::run({{forms::input("What name?", &name), forms::input("Password?", &pass, true)}}, io);
    // On the second field: the first is one line with its answer.
    EXPECT_EQ(io.frames[io.frames.size() - 2].size(), 4u);
    EXPECT_THAT(io.lastShown(), HasSubstr("  What name? srv\n┃ Password?\n┃ >"));
}

TEST(Form, TwoPagesNoteFirst) {
    std::string answer1, answer2;
    // Enter leaves the note, "one" answers the password, and two shift+tabs go from the code field
    // through the password back to the note. Two enters then pass both again without retyping, so
    // "one" must have survived the page change.
    FakeIo io("\rone\r\x1b[Z\x1b[Z\r\rtwo\r", 80);
    ASSERT_TRUE(forms::run({{forms::note("Authenticating via keyboard interactive",
                                         "You'll be asked one or more questions to authenticate yourself.", "Next")},
                            {forms::input("Password:", &answer1, true), forms::input("Code:", &answer2)}},
                           io));
    EXPECT_EQ(answer1, "one");
    EXPECT_EQ(answer2, "two");
    const std::string first = FakeIo::plain(io.frames.front());
    EXPECT_THAT(first, HasSubstr("Authenticating via keyboard interactive"));
    EXPECT_THAT(first, HasSubstr("You'll be asked one or more questions"));
    EXPECT_THAT(first, HasSubstr("[ Next ]"));
    EXPECT_THAT(first, Not(HasSubstr("Password:")));
    // Shift+tab from the first input went back to the note.
    EXPECT_GE(std::count_if(io.frames.begin(), io.frames.end(),
                            [](const auto& f) { return FakeIo::plain(f).find("[ Next ]") != std::string::npos; }),
              2);
}

TEST(Form, TextFromOutsideCannotDriveTheTerminal) {
    std::string chosen;
    FakeIo io("\r");
    // U+009B is the one-character CSI: shown the way every other text from a
    // server is, never as the character itself.
    ASSERT_TRUE(forms::run(
        {{forms::select("Pick\x1b[2J:\xc2\x9b" "2J", {{"evil\x1b]0;title\x07name", "x"}}, &chosen)}}, io));
    const std::string all = io.everything();
    // plain() has already removed the style codes, so an ESC found here would belong to some other
    // sequence that reached a frame, such as the one in the title or the label.
    EXPECT_THAT(all, Not(HasSubstr("\x1b")));
    EXPECT_THAT(all, Not(HasSubstr("\xc2\x9b")));
    EXPECT_THAT(all, HasSubstr("Pick^[[2J:M-^[2J"));
    EXPECT_THAT(all, HasSubstr("evil^[]0;title^Gname"));
}

TEST(AskYesNo, Keys) {
    struct Case {
        std::string keys;
        bool aborted;
        bool yes;
    };
    // No is selected at the start, so a bare enter or tab answers no. With two choices either
    // arrow moves to the other one, and a second press moves back. The letters y and n answer at
    // once whatever is selected, and other keys, space included, are ignored. The last value is
    // not looked at in aborted rows.
    const Case cases[] = {
        {"y", false, true},       {"Y", false, true},        {"n", false, false},
        {"N", false, false},      {"\r", false, false},      {"\t", false, false},
        {"\x1b[C\r", false, true}, {"\x1b[D\r", false, true}, {"\x1b[C\x1b[C\r", false, false},
        {"h\r", false, true},     {"l\r", false, true},      {"hl\t", false, false},
        {"\x1b[Cn", false, false}, {"\x1b[C\x03", true, false}, {"\x03", true, false},
        {"q x\r", false, false},
    };
    for (const Case& c : cases) {
        FakeIo io(c.keys);
        auto answer = forms::askYesNo("Continue?", io);
        if (c.aborted) {
            ASSERT_FALSE(answer) << c.keys;
            EXPECT_EQ(answer.error(), forms::kAborted);
        } else {
            ASSERT_TRUE(answer) << c.keys;
            EXPECT_EQ(*answer, c.yes) << c.keys;
        }
        EXPECT_TRUE(io.frames.back().empty()) << "removed at the end: " << c.keys;
    }
}

TEST(AskYesNo, ShowsTitleLinesAndChoicesWithoutHelp) {
    FakeIo io("\x1b[C\r");
    const std::string styled = "\x1b[1;38;2;255;87;51mWarning: changed.\x1b[0m";
    ASSERT_TRUE(forms::askYesNo(styled + "\nDo you want to continue?", io));
    // Comparing the whole frame also proves that no help line follows the choices. The next frame
    // is the one after the right arrow, with the selection moved to Yes.
    EXPECT_EQ(FakeIo::plain(io.frames.front()), "┃ Warning: changed.\n┃ Do you want to continue?\n┃   Yes   [ No ]\n");
    EXPECT_EQ(FakeIo::plain(io.frames[1]), "┃ Warning: changed.\n┃ Do you want to continue?\n┃ [ Yes ]   No  \n");
    // Checked on the raw frame, since plain() would strip the styling. This title keeps its escape
    // codes, while the select title in the test above has them spelled out as visible text.
    EXPECT_THAT(io.frames.front()[0], HasSubstr(styled)) << "the caller's styling is kept";
}

// Without any terminal (no tty on stdin, no controlling terminal) a form
// fails at once with a clear error.
TEST(Terminal, NoTerminalIsAnErrorAtOnce) {
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();  // leaves the controlling terminal behind
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        std::string v;
        auto form = forms::run(forms::input("Name?", &v));
        auto question = forms::askYesNo("Sure?");
        const bool ok = !form && form.error() == "no terminal to read from" && !question &&
                        question.error() == "no terminal to read from";
        // _exit ends the child without running the exit handlers or flushing the stream buffers it
        // copied from the test process. The verdict travels only in the exit status.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// With standard input, output and error redirected, the form still finds
// the controlling terminal, draws there and reads its keys from it.
TEST(Terminal, UsesTheControllingTerminalWhenStdinIsNotOne) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        // Only a session leader without a controlling terminal can take one this way, so setsid()
        // has to come first.
        ioctl(slave, TIOCSCTTY, 0);
        close(master);
        close(slave);
        const int null = open("/dev/null", O_RDWR);
        // From here on no standard descriptor leads to the terminal. It stays attached to the
        // session even though the child has closed both of its own descriptors.
        for (int fd : {0, 1, 2}) dup2(null, fd);
        std::string v;
        auto done = forms::run(forms::input("Name?", &v));
        _exit(done && v == "abc" ? 0 : 1);
    }
    // While the parent held this end open, the child's exit would not show up as a hangup on the
    // master.
    close(slave);
    std::string drawn;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool sent = false;
    bool reaped = false;
    int status = 0;
    // The deadline is tested first, so when time runs out reaped stays false and the child is
    // known to be uncollected. WNOHANG keeps the loop free to go on draining what the form draws.
    while (std::chrono::steady_clock::now() < limit && !(reaped = waitpid(pid, &status, WNOHANG) == pid)) {
        struct pollfd p {.fd = master, .events = POLLIN, .revents = 0};
        // The 50 ms limit brings the loop back to check the child even when nothing is drawn. A
        // hangup also makes poll return a positive count, so the read may yield nothing.
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) drawn.append(buf, static_cast<size_t>(n));
        }
        // The keys go out once, and only after the title has arrived, which shows that the form is
        // up and drawing on this terminal.
        if (!sent && drawn.find("Name?") != std::string::npos) {
            ASSERT_EQ(write(master, "abc\r", 4), 4);
            sent = true;
        }
    }
    close(master);
    // The child is killed and then waited for, so a hung form neither outlives the test nor stays
    // behind as a zombie.
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the form never ended; it drew:\n" << drawn;
    }
    EXPECT_TRUE(sent) << drawn;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
