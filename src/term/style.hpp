// Terminal text styles: bold, foreground colour, padding and a rounded border,
// rendered for the colour capability of the terminal, with display widths.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace style {

enum class ColorLevel { None, Ansi16, Ansi256, TrueColor };

struct Style {
    bool bold = false;
    // "#rrggbb" for a 24-bit colour, or a decimal palette index "0".."255";
    // empty for none.
    std::string foreground = {};
    int paddingLeft = 0;
    int paddingRight = 0;
    bool border = false;  // rounded border on all four sides
};

// What the environment says about colour, read once at the edge.
struct Environment {
    bool stdoutIsTerminal = false;
    std::optional<std::string> noColor, cliColor, cliColorForce, ci;
    std::optional<std::string> term, colorTerm;
    // Windows console only: when windowsConsole is set, its own rules replace
    // TERM and COLORTERM. windowsBuild is the build number of Windows 10 and
    // later; anything older is 0.
    bool windowsConsole = false;
    std::optional<std::string> conEmuAnsi, ansicon, ansiconVer;
    unsigned windowsBuild = 0;
};

// Pure decision from the environment (terminal::processEnvironment reads
// the real one).
ColorLevel decideColorLevel(const Environment& env);

// Renders the texts joined by single spaces in `s` for `level`.
std::string render(const Style& s, ColorLevel level, std::initializer_list<std::string_view> texts);
std::string render(const Style& s, ColorLevel level, std::string_view text);
// The same rendering as render(s, level, text) with a line feed after every
// line (the last one too), handed to `piece` as it is made: a line at a time,
// and a line longer than kRenderPieceBytes in pieces of that size. The width
// of every line is known before the first piece goes, so nothing more than
// one piece is held: a block whose lines are a hundred megabytes wide costs
// a megabyte here, not a hundred for each line.
inline constexpr size_t kRenderPieceBytes = 1 << 20;
void renderLines(const Style& s, ColorLevel level, std::string_view text,
                 const std::function<void(std::string_view)>& piece);
// The same bytes for a sink that takes them cut anywhere: a rendering of at
// most kRenderPieceBytes goes in one piece (many small blocks cost a call
// each, not one a line), a larger one as renderLines hands it on.
void renderPieces(const Style& s, ColorLevel level, std::string_view text,
                  const std::function<void(std::string_view)>& piece);
// Renders `text` in `inner`, then the result in `outer`: the same text as
// render(outer, level, render(inner, level, text)), made in one pass where
// the text allows, without the inner result in between.
std::string render(const Style& outer, const Style& inner, ColorLevel level, std::string_view text);
// The same text handed to `piece` as it is made, in pieces of about
// kRenderPieceBytes: a log of a gigabyte is never rendered whole. (A text
// with escape sequences or carriage returns at line ends is rendered in the
// inner style whole first.)
void render(const Style& outer, const Style& inner, ColorLevel level, std::string_view text,
            const std::function<void(std::string_view)>& piece);

// The measured lines of a text: the first of rendering's two passes, made
// apart so that it can run ahead on another thread (the next step of a log
// while this one is written). It belongs to the text it was made of; handed
// another, rendering measures that one itself.
class TextLayout {
public:
    TextLayout();
    ~TextLayout();
    TextLayout(TextLayout&&) noexcept;
    TextLayout& operator=(TextLayout&&) noexcept;
    static TextLayout of(std::string_view text);

private:
    friend void render(const Style&, const Style&, ColorLevel, std::string_view,
                       const std::function<void(std::string_view)>&, TextLayout&&);
    struct Lines;
    std::unique_ptr<Lines> lines_;
};
// render(outer, inner, level, text, piece) with the lines measured ahead.
void render(const Style& outer, const Style& inner, ColorLevel level, std::string_view text,
            const std::function<void(std::string_view)>& piece, TextLayout&& measured);

// Text from a server shown as text: control characters (C0 but tab and line
// feed, DEL, C1) cannot move the cursor, recolour the screen or hide what
// follows. C0 and DEL are written in caret notation (ESC as ^[, DEL as ^?),
// a C1 character as its 8-bit caret form (U+009B as M-^[). Everything else,
// bytes that are not UTF-8 included, is left as it is.
std::string showControls(std::string_view text);
// The same for outside text that must stay on one line (a name in a header
// or a question): tab and line feed are written in caret notation too (^I,
// ^J), so the text cannot start a line of its own.
std::string showControlsInLine(std::string_view text);

// Display width in terminal columns: control sequences count zero, East Asian
// wide characters and emoji two.
size_t displayWidth(std::string_view text);

}  // namespace style
