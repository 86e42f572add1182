// Rendering, display widths, colour codes and the colour-capability decision
// of the styling facility, at explicit colour levels.
#include "term/style.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using style::ColorLevel;
using style::Style;

namespace {

const Style kBlock{.foreground = {}, .paddingLeft = 1, .paddingRight = 1, .border = true};
const Style kBoldRed{.bold = true, .foreground = "#ff0033"};
const Style kGrey{.foreground = "#808080"};
const Style kPlain{};

const std::string kRed = "\x1b[1;38;2;255;0;51m";
const std::string kReset = "\x1b[0m";

struct RenderCase {
    const char* name;
    Style style;
    ColorLevel level;
    std::vector<std::string_view> texts;
    std::string expected;
};

std::string renderTexts(const RenderCase& c) {
    // initializer_list cannot be built from a vector; the join is the same.
    switch (c.texts.size()) {
        case 1: return style::render(c.style, c.level, c.texts[0]);
        case 2: return style::render(c.style, c.level, {c.texts[0], c.texts[1]});
        case 3: return style::render(c.style, c.level, {c.texts[0], c.texts[1], c.texts[2]});
    }
    ADD_FAILURE() << "unsupported number of texts";
    return {};
}

// What renderLines hands on, joined. These texts have short lines, so each
// piece must be one whole line; one that is not shows as "<not one line>".
std::string renderedLines(const Style& s, ColorLevel level, std::string_view text) {
    std::string out;
    style::renderLines(s, level, text, [&out](std::string_view line) {
        if (line.empty() || line.find('\n') != line.size() - 1) out += "<not one line>";
        out += line;
    });
    return out;
}

TEST(Render, Cases) {
    const std::vector<RenderCase> cases = {
        {"joined pieces make a two-column first line", kBlock, ColorLevel::TrueColor, {"a", "\nb"},
         "╭────╮\n│ a  │\n│ b  │\n╰────╯"},
        {"empty text is one empty line", kBlock, ColorLevel::TrueColor, {""}, "╭──╮\n│  │\n╰──╯"},
        {"emoji counts two columns", kBlock, ColorLevel::TrueColor, {"✅"}, "╭────╮\n│ ✅ │\n╰────╯"},
        {"wide and plain lines are filled to the widest", kBlock, ColorLevel::TrueColor, {"中文\nab"},
         "╭──────╮\n│ 中文 │\n│ ab   │\n╰──────╯"},
        {"tab becomes four spaces inside a block", kBlock, ColorLevel::TrueColor, {"a\tb"},
         "╭────────╮\n│ a    b │\n╰────────╯"},
        {"no colour leaves bold red plain", kBoldRed, ColorLevel::None, {"x"}, "x"},
        {"no colour still draws the block", kBlock, ColorLevel::None, {"x"}, "╭───╮\n│ x │\n╰───╯"},
        {"each line has its own sequence, plain fill after it", kBoldRed, ColorLevel::TrueColor,
         {"long\nab"}, kRed + "long" + kReset + "\n" + kRed + "ab" + kReset + "  "},
        {"empty lines are wrapped too", kBoldRed, ColorLevel::TrueColor, {"a\n\nb"},
         kRed + "a" + kReset + "\n" + kRed + kReset + " \n" + kRed + "b" + kReset},
        {"trailing line feed gives a last empty line", kBoldRed, ColorLevel::TrueColor, {"ab\n"},
         kRed + "ab" + kReset + "\n" + kRed + kReset + "  "},
        {"CRLF becomes LF", kPlain, ColorLevel::TrueColor, {"a\r\nb"}, "a\nb"},
        {"CRLF inside colour keeps the CR out", kBoldRed, ColorLevel::TrueColor, {"ab\r\nc"},
         kRed + "ab" + kReset + "\n" + kRed + "c" + kReset + " "},
        {"only the CR before the LF goes", kPlain, ColorLevel::TrueColor, {"a\r\r\nb"}, "a\r\nb"},
        {"lone CR stays and takes no column", kBlock, ColorLevel::TrueColor, {"a\rb\nc"},
         "╭────╮\n│ a\rb │\n│ c  │\n╰────╯"},
        {"trailing CR without LF stays", kPlain, ColorLevel::TrueColor, {"a\r"}, "a\r"},
        {"texts are joined by one space", kPlain, ColorLevel::TrueColor, {"a", "", "b"}, "a  b"},
        {"padding without border, fill after the right padding",
         Style{.foreground = {}, .paddingLeft = 2, .paddingRight = 1}, ColorLevel::TrueColor, {"a\nbcd"},
         "  a   \n  bcd "},
        {"a style without bold or colour adds no sequence", kPlain, ColorLevel::TrueColor, {"x"}, "x"},
    };
    for (const RenderCase& c : cases) {
        EXPECT_EQ(renderTexts(c), c.expected) << c.name;
        // Line by line: the same bytes, a line feed after the last line too,
        // and each piece handed on is exactly one line.
        std::string joined;
        for (size_t i = 0; i < c.texts.size(); ++i) joined += (i ? " " : "") + std::string(c.texts[i]);
        EXPECT_EQ(renderedLines(c.style, c.level, joined), c.expected + "\n") << c.name;
        // For a sink that takes any cut: the same bytes, and a rendering this
        // small goes in one piece.
        std::vector<std::string> pieces;
        style::renderPieces(c.style, c.level, joined, [&pieces](std::string_view p) { pieces.emplace_back(p); });
        EXPECT_EQ(pieces, std::vector<std::string>{c.expected + "\n"}) << c.name;
    }
}

TEST(Render, RenderedTextCountsItsSequencesAsZeroColumns) {
    const std::string inner = style::render(kGrey, ColorLevel::TrueColor, "ab\nc");
    const std::string grey = "\x1b[38;2;128;128;128m";
    EXPECT_EQ(style::render(kBlock, ColorLevel::TrueColor, inner),
              "╭────╮\n│ " + grey + "ab" + kReset + " │\n│ " + grey + "c" + kReset + "  │\n╰────╯");
}

// A large log of lines of varying width, rendered grey and then in a block:
// every output line must come out equally wide. A renderer that rescans or
// reallocates per line would not finish this in a test's time.
TEST(Render, LargeTextKeepsEveryLineFilled) {
    std::string log;
    size_t lines = 0, widest = 0;
    while (log.size() < (4u << 20)) {
        const size_t n = lines * 7 % 61;
        log.append(n, 'x');
        if (lines % 5 == 0) log += "\t✅";
        log += '\n';
        widest = std::max(widest, n + (lines % 5 == 0 ? 6 : 0));
        ++lines;
    }
    const std::string out =
        style::render(kBlock, ColorLevel::TrueColor, style::render(kGrey, ColorLevel::TrueColor, log));

    // The log's final line feed leaves one more empty line; two border lines.
    size_t count = 0, start = 0;
    bool allEqual = true;
    for (;;) {
        const size_t nl = out.find('\n', start);
        const std::string_view line(out.data() + start, (nl == std::string::npos ? out.size() : nl) - start);
        allEqual = allEqual && style::displayWidth(line) == widest + 4;
        ++count;
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    EXPECT_TRUE(allEqual);
    EXPECT_EQ(count, lines + 1 + 2);
}

// A line longer than a piece goes in several, none with a line feed but at
// its end (a rendering larger than a piece goes so in both ways of handing it
// on); the lines of the block are all as wide as the longest one, so
// every line but the last comes in pieces.
TEST(Render, LongLinesAreHandedOnInPieces) {
    const std::string text = "short\n" + std::string(style::kRenderPieceBytes * 2 + 7, 'x') + "\t✅\r\nend";
    for (auto renderInPieces : {style::renderLines, style::renderPieces})
    for (const Style& s : {kBlock, kBoldRed}) {
        std::string joined;
        size_t pieces = 0;
        bool bounded = true, feedsAtEnds = true;
        renderInPieces(s, ColorLevel::TrueColor, text, [&](std::string_view piece) {
            ++pieces;
            bounded = bounded && !piece.empty() && piece.size() <= style::kRenderPieceBytes + 1;
            const size_t feed = piece.find('\n');
            feedsAtEnds = feedsAtEnds && (feed == std::string_view::npos || feed == piece.size() - 1);
            joined += piece;
        });
        EXPECT_TRUE(joined == style::render(s, ColorLevel::TrueColor, text) + "\n");
        EXPECT_TRUE(bounded);
        EXPECT_TRUE(feedsAtEnds);
        EXPECT_GE(pieces, s.border ? 5u * 3 : 3u * 3);
    }
}

// Random texts built from the pieces that need care: whatever the mix, every
// line keeps its own text (tabs expanded, CRLF gone) between its padding and
// sequences, and all lines come out equally wide.
TEST(Render, RandomTextsKeepTheirLinesAndWidths) {
    const Style boxed{.bold = true, .foreground = "#ff0033", .paddingLeft = 1, .paddingRight = 2, .border = true};
    const std::vector<std::string> pieces = {"a", " ", "中", "✅", "e\u0301", "\t", "\r", "\n", "\r\n",
                                             "\x1b[1m", "\x1b]0;x\ty\x07", "\x1b]0;open", "\x1b", "\xff",
                                             "\xe2\x9c", "\x1b[", "\x07"};
    uint32_t seed = 12345;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (uint32_t n = next() % 12; n > 0; --n) text += pieces[next() % pieces.size()];

        // The expected lines, the slow and obvious way.
        std::string normal;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            if (text[i] == '\t') normal += "    ";
            else normal += text[i];
        }
        std::vector<std::string> expected;
        for (size_t start = 0;;) {
            const size_t nl = normal.find('\n', start);
            expected.push_back(normal.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }

        const std::string out = style::render(boxed, ColorLevel::TrueColor, text);
        ASSERT_EQ(renderedLines(boxed, ColorLevel::TrueColor, text), out + "\n") << text;
        std::vector<std::string> lines;
        for (size_t start = 0;;) {
            const size_t nl = out.find('\n', start);
            lines.push_back(out.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        ASSERT_EQ(lines.size(), expected.size() + 2) << text;
        const size_t width = style::displayWidth(lines[0]);
        for (size_t i = 0; i < expected.size(); ++i) {
            const std::string& line = lines[i + 1];
            const std::string head = "│ " + kRed + expected[i] + kReset + "  ";
            ASSERT_TRUE(line.starts_with(head) && line.ends_with("│")) << text;
            const std::string rest = line.substr(head.size(), line.size() - head.size() - std::string("│").size());
            EXPECT_EQ(rest.find_first_not_of(' '), std::string::npos) << text;
            // An unterminated string sequence swallows the rest of its line,
            // reset and border included, so only its text can be checked.
            if (text.find("open") == std::string::npos) {
                EXPECT_EQ(style::displayWidth(line), width) << text;
            }
        }
    }
}

// The nested rendering as it streams, joined; no piece is bigger than a
// piece may be.
std::string streamed(const Style& outer, const Style& inner, ColorLevel level, const std::string& text) {
    std::string out;
    style::render(outer, inner, level, text, [&out](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        EXPECT_LE(piece.size(), style::kRenderPieceBytes);
        out += piece;
    });
    return out;
}

// One style inside another in one pass must give exactly what rendering
// twice gives, for every pair of styles, every colour level and texts made of
// the pieces that need care (escape sequences, carriage returns, tabs, wide
// and broken characters), which may make it take the two-pass way.
TEST(RenderNested, SameAsRenderingTwice) {
    const std::vector<Style> styles = {
        kPlain, kGrey, kBoldRed, kBlock,
        Style{.bold = true, .foreground = "42", .paddingLeft = 2, .paddingRight = 1, .border = true},
        Style{.foreground = {}, .paddingLeft = 0, .paddingRight = 3},
    };
    const ColorLevel levels[] = {ColorLevel::None, ColorLevel::Ansi16, ColorLevel::Ansi256, ColorLevel::TrueColor};
    const std::vector<std::string> pieces = {"a", "bc ", " ", "中", "✅", "\t", "\r", "\n", "\n", "\r\n",
                                             "\x1b[1m", "\x1b[", "\x1b", "\xff", "\xe2\x9c", "\x07", "e\u0301"};
    // First the texts that differ from a plain one-pass layout: a carriage
    // return left before a line feed, sequences that run into padding.
    std::vector<std::string> texts = {"ab\r\r\nc", "a\r\r\nbc", "ab\r", "ab\x1b[\nc", "a\x1b]0;x\nbc", "a\x1b"};
    uint32_t seed = 4242;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 400; ++round) {
        std::string text;
        for (uint32_t n = next() % 14; n > 0; --n) text += pieces[next() % pieces.size()];
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        for (const Style& outer : styles)
            for (const Style& inner : styles)
                for (ColorLevel level : levels) {
                    const std::string twice = style::render(outer, level, style::render(inner, level, text));
                    ASSERT_EQ(style::render(outer, inner, level, text), twice)
                        << "text: " << testing::PrintToString(text) << " level " << static_cast<int>(level);
                    ASSERT_EQ(streamed(outer, inner, level, text), twice)
                        << "streamed text: " << testing::PrintToString(text) << " level " << static_cast<int>(level);
                }
    }
}

// The way the log view shows a step: long plain output, grey in a block.
TEST(RenderNested, LongLogInGreyInABlock) {
    std::string log;
    for (int i = 0; i < 20000; ++i) log += std::string(static_cast<size_t>(i % 97), 'x') + (i % 3 ? "\t✅\n" : "\r\n");
    // A line longer than a piece, too (every line is padded to it); with and
    // without a carriage return that takes the two-pass way.
    const std::string longLines = "a\n" + std::string(3 * style::kRenderPieceBytes, 'y') + "\nz\t\n";
    for (const std::string& text : {log, longLines, longLines + "\r\n"})
        for (ColorLevel level : {ColorLevel::None, ColorLevel::TrueColor}) {
            const std::string twice = style::render(kBlock, level, style::render(kGrey, level, text));
            EXPECT_TRUE(style::render(kBlock, kGrey, level, text) == twice);
            EXPECT_TRUE(streamed(kBlock, kGrey, level, text) == twice);
            // Measured ahead, or handed the lines of another text (which
            // it then does not use).
            for (const std::string* measured : std::initializer_list<const std::string*>{&text, &log}) {
                std::string out;
                style::render(kBlock, kGrey, level, text, [&out](std::string_view piece) { out += piece; },
                              style::TextLayout::of(*measured));
                EXPECT_TRUE(out == twice) << (measured == &text ? "own lines" : "other lines");
            }
        }
}

TEST(DisplayWidth, Cases) {
    const struct {
        std::string_view text;
        size_t width;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"✅", 2},
        {"❌", 2},
        {"👻", 2},
        {"中文", 4},
        {"e\u0301", 1},                             // combining mark
        {"abcdefghijklmnop✅q", 19},                 // wide character after the fast path
        {"abcdefg\x7fhijklmnop", 16},               // DEL inside an eight-byte run
        {"\x1b[1;38;2;255;0;51mab\x1b[0m", 2},       // CSI
        {"\x1b]0;title\x07x", 1},                   // OSC ended by BEL
        {"\x1b]8;;http://a\x1b\\link\x1b]8;;\x1b\\", 4},  // hyperlink, ended by ST
        {"\x1b(Bx", 1},                             // charset designation
        {"x\x1b", 1},                               // lone ESC at the end
        {"\x1b[12", 0},                             // unfinished CSI
        {"\xff\xfe", 2},                            // invalid bytes count one each
        {"\xe2\x9c", 2},                            // truncated sequence
        {"\xed\xa0\x80", 3},                        // encoded surrogate is invalid
    };
    for (const auto& c : cases) EXPECT_EQ(style::displayWidth(c.text), c.width) << c.text;
}

TEST(ShowControls, Cases) {
    const struct {
        std::string_view text, shown;
    } cases[] = {
        {"plain ✅ text", "plain ✅ text"},
        {"tab\tand\nline feed stay", "tab\tand\nline feed stay"},
        {"\x1b[2J\x1b]0;pwned\x07", "^[[2J^[]0;pwned^G"},
        {std::string_view("nul\0cr\r", 7), "nul^@cr^M"},
        {"del\x7f", "del^?"},
        {"\xc2\x9b" "31m", "M-^[31m"},     // C1 CSI
        {"\xc2\x80\xc2\x9f", "M-^@M-^_"},  // both ends of C1
        {"\xc2\xa0", "\xc2\xa0"},        // no-break space is text
        {"\xc2", "\xc2"},                // a cut sequence is left as it is
        {"\x9b", "\x9b"},                // a lone byte is not a character
    };
    for (const auto& c : cases) EXPECT_EQ(style::showControls(c.text), c.shown) << c.text;
    // On one line, tab and line feed are shown too; the rest as above.
    for (const auto& c : cases) {
        if (c.text.find_first_of("\t\n") == std::string_view::npos) {
            EXPECT_EQ(style::showControlsInLine(c.text), c.shown) << c.text;
        }
    }
    EXPECT_EQ(style::showControlsInLine("tab\tand\nline feed\r\n"), "tab^Iand^Jline feed^M^J");
}

// Foreground codes of one colour at each level, bold off.
struct ColourCase {
    const char* foreground;
    const char* trueColor;
    const char* palette256;
    const char* basic16;
};

std::string codesOf(const char* foreground, ColorLevel level) {
    const std::string out = style::render(Style{.foreground = foreground}, level, "x");
    if (out == "x") return "";
    const std::string prefix = "\x1b[", suffix = "mx" + kReset;
    if (!out.starts_with(prefix) || !out.ends_with(suffix)) return "malformed: " + out;
    return out.substr(prefix.size(), out.size() - prefix.size() - suffix.size());
}

TEST(Colour, NearestAndPaletteCodes) {
    const ColourCase cases[] = {
        {"#ff0033", "38;2;255;0;51", "38;5;197", "91"},
        {"#808080", "38;2;128;128;128", "38;5;244", "90"},
        {"#FF5733", "38;2;255;87;51", "38;5;203", "91"},
        {"#F780E2", "38;2;247;128;226", "38;5;212", "37"},
        {"#000000", "38;2;0;0;0", "38;5;16", "30"},
        {"#ffffff", "38;2;255;255;255", "38;5;231", "97"},
        // Basic palette indices are basic colours at every level.
        {"1", "31", "31", "31"},
        {"7", "37", "37", "37"},
        {"9", "91", "91", "91"},
        {"15", "97", "97", "97"},
        // Higher indices map to the nearest basic colour only with 16 colours.
        {"32", "38;5;32", "38;5;32", "36"},
        {"200", "38;5;200", "38;5;200", "95"},
        {"244", "38;5;244", "38;5;244", "90"},
        {"232", "38;5;232", "38;5;232", "30"},
        // Anything else is no colour.
        {"#12345", "", "", ""},
        {"#gg0000", "", "", ""},
        {"256", "", "", ""},
        {"red", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codesOf(c.foreground, ColorLevel::TrueColor), c.trueColor) << c.foreground;
        EXPECT_EQ(codesOf(c.foreground, ColorLevel::Ansi256), c.palette256) << c.foreground;
        EXPECT_EQ(codesOf(c.foreground, ColorLevel::Ansi16), c.basic16) << c.foreground;
        EXPECT_EQ(codesOf(c.foreground, ColorLevel::None), "") << c.foreground;
    }
}

TEST(Colour, BoldComesFirstAndAloneWithoutColour) {
    EXPECT_EQ(style::render(Style{.bold = true, .foreground = "42"}, ColorLevel::Ansi256, "x"),
              "\x1b[1;38;5;42mx" + kReset);
    EXPECT_EQ(style::render(Style{.bold = true}, ColorLevel::Ansi16, "x"), "\x1b[1mx" + kReset);
    EXPECT_EQ(style::render(Style{.bold = true}, ColorLevel::None, "x"), "x");
}

// Environment with a colour terminal on standard output; cases change it.
style::Environment terminal() {
    style::Environment env;
    env.stdoutIsTerminal = true;
    env.term = "xterm";
    return env;
}

TEST(DecideColorLevel, Cases) {
    using E = style::Environment;
    const struct {
        const char* name;
        std::function<void(E&)> change;
        ColorLevel expected;
    } cases[] = {
        {"plain terminal", [](E&) {}, ColorLevel::Ansi16},
        {"TERM with 256color", [](E& e) { e.term = "xterm-256color"; }, ColorLevel::Ansi256},
        {"COLORTERM truecolor", [](E& e) { e.colorTerm = "truecolor"; }, ColorLevel::TrueColor},
        {"COLORTERM 24bit", [](E& e) { e.colorTerm = "24bit"; }, ColorLevel::TrueColor},
        {"COLORTERM other", [](E& e) { e.colorTerm = "yes"; }, ColorLevel::Ansi16},
        {"TERM dumb", [](E& e) { e.term = "dumb"; }, ColorLevel::None},
        {"TERM empty", [](E& e) { e.term = ""; }, ColorLevel::None},
        {"TERM unset", [](E& e) { e.term.reset(); }, ColorLevel::None},
        {"NO_COLOR", [](E& e) { e.noColor = "1"; }, ColorLevel::None},
        {"NO_COLOR empty is ignored", [](E& e) { e.noColor = ""; }, ColorLevel::Ansi16},
        {"NO_COLOR beats CLICOLOR_FORCE",
         [](E& e) {
             e.noColor = "1";
             e.cliColorForce = "1";
         },
         ColorLevel::None},
        {"CLICOLOR=0", [](E& e) { e.cliColor = "0"; }, ColorLevel::None},
        {"CLICOLOR=0 with CLICOLOR_FORCE=0",
         [](E& e) {
             e.cliColor = "0";
             e.cliColorForce = "0";
         },
         ColorLevel::None},
        {"CLICOLOR=0 with CLICOLOR_FORCE empty",
         [](E& e) {
             e.cliColor = "0";
             e.cliColorForce = "";
         },
         ColorLevel::None},
        {"CLICOLOR=0 with CLICOLOR_FORCE=1 keeps the terminal's level",
         [](E& e) {
             e.cliColor = "0";
             e.cliColorForce = "1";
             e.term = "xterm-256color";
         },
         ColorLevel::Ansi256},
        {"CLICOLOR=1", [](E& e) { e.cliColor = "1"; }, ColorLevel::Ansi16},
        {"not a terminal", [](E& e) { e.stdoutIsTerminal = false; e.colorTerm = "truecolor"; }, ColorLevel::None},
        {"CI set", [](E& e) { e.ci = "true"; e.colorTerm = "truecolor"; }, ColorLevel::None},
        {"CI empty is ignored", [](E& e) { e.ci = ""; }, ColorLevel::Ansi16},
        {"CLICOLOR_FORCE with no terminal gives 16",
         [](E& e) {
             e.stdoutIsTerminal = false;
             e.cliColorForce = "1";
         },
         ColorLevel::Ansi16},
        {"CLICOLOR_FORCE under CI gives 16",
         [](E& e) {
             e.ci = "1";
             e.cliColorForce = "yes";
         },
         ColorLevel::Ansi16},
        {"CLICOLOR_FORCE=0 does not force",
         [](E& e) {
             e.stdoutIsTerminal = false;
             e.cliColorForce = "0";
         },
         ColorLevel::None},
        {"CLICOLOR_FORCE does not lower true colour",
         [](E& e) {
             e.cliColorForce = "1";
             e.colorTerm = "truecolor";
         },
         ColorLevel::TrueColor},
        // The Windows console's own rules replace TERM and COLORTERM.
        {"Windows ConEmuANSI",
         [](E& e) {
             e.windowsConsole = true;
             e.conEmuAnsi = "ON";
         },
         ColorLevel::TrueColor},
        {"Windows 10 build 14931", [](E& e) { e.windowsConsole = true; e.windowsBuild = 14931; },
         ColorLevel::TrueColor},
        {"Windows 10 build 14930", [](E& e) { e.windowsConsole = true; e.windowsBuild = 14930; },
         ColorLevel::Ansi256},
        {"Windows 10 build 10586", [](E& e) { e.windowsConsole = true; e.windowsBuild = 10586; },
         ColorLevel::Ansi256},
        {"Windows 10 build 10585", [](E& e) { e.windowsConsole = true; e.windowsBuild = 10585; },
         ColorLevel::None},
        {"old Windows ignores TERM",
         [](E& e) {
             e.windowsConsole = true;
             e.term = "xterm-256color";
             e.colorTerm = "truecolor";
         },
         ColorLevel::None},
        {"ANSICON version 181",
         [](E& e) {
             e.windowsConsole = true;
             e.ansicon = "1";
             e.ansiconVer = "181";
         },
         ColorLevel::Ansi256},
        {"ANSICON version 180",
         [](E& e) {
             e.windowsConsole = true;
             e.ansicon = "1";
             e.ansiconVer = "180";
         },
         ColorLevel::Ansi16},
        {"ANSICON version not a number",
         [](E& e) {
             e.windowsConsole = true;
             e.ansicon = "1";
             e.ansiconVer = "1.81";
         },
         ColorLevel::Ansi16},
        {"ANSICON without version", [](E& e) { e.windowsConsole = true; e.ansicon = ""; }, ColorLevel::Ansi16},
        {"Windows console redirected",
         [](E& e) {
             e.windowsConsole = true;
             e.stdoutIsTerminal = false;
             e.conEmuAnsi = "ON";
         },
         ColorLevel::None},
    };
    for (const auto& c : cases) {
        E env = terminal();
        c.change(env);
        EXPECT_EQ(style::decideColorLevel(env), c.expected) << c.name;
    }
}

}  // namespace
