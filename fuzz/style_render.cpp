// Rendering arbitrary bytes in every style at every colour level, checked
// against a plain line-by-line rendering of the same rules and, for one
// style inside another, against rendering twice; line by line against
// rendering whole; and the display width of arbitrary bytes.
#include "fuzz_support.hpp"
#include "styling/styling.hpp"

namespace {

using style::ColorLevel;

constexpr ColorLevel kLevels[] = {ColorLevel::None, ColorLevel::Ansi16, ColorLevel::Ansi256, ColorLevel::TrueColor};

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    for (;;) {
        size_t lf = text.find('\n');
        out.emplace_back(text.substr(0, lf));
        if (lf == std::string_view::npos) return out;
        text.remove_prefix(lf + 1);
    }
}

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The attribute sequence of `s` at `level`, read off a one-letter rendering.
std::string openSequence(const style::Style& s, ColorLevel level) {
    style::Style plain = s;
    plain.paddingLeft = plain.paddingRight = 0;
    plain.border = false;
    std::string x = style::render(plain, level, "x");
    return x.substr(0, x.find('x'));
}

// The rendering rules one line at a time: tabs become four spaces, a carriage
// return before a line feed goes, every line gets its own sequence, padding
// and fill to the widest line, then the border.
std::string reference(const style::Style& s, ColorLevel level, std::string_view text) {
    const std::string open = openSequence(s, level);
    std::vector<std::string> ls = lines(text);
    for (size_t i = 0; i < ls.size(); ++i) {
        std::string& l = ls[i];
        if (i + 1 < ls.size() && !l.empty() && l.back() == '\r') l.pop_back();
        std::string expanded;
        for (char c : l) expanded += c == '\t' ? std::string("    ") : std::string(1, c);
        l = expanded;
    }
    size_t widest = 0;
    for (const std::string& l : ls) widest = std::max(widest, style::displayWidth(l));
    const size_t left = static_cast<size_t>(s.paddingLeft), right = static_cast<size_t>(s.paddingRight);
    const size_t inner = widest + left + right;
    std::string out;
    if (s.border) out += "╭" + repeat("─", inner) + "╮\n";
    for (size_t i = 0; i < ls.size(); ++i) {
        if (s.border) out += "│";
        out += std::string(left, ' ');
        out += open.empty() ? ls[i] : open + ls[i] + "\x1b[0m";
        out += std::string(right + widest - style::displayWidth(ls[i]), ' ');
        if (s.border) out += "│";
        if (i + 1 < ls.size()) out += '\n';
    }
    if (s.border) out += "\n╰" + repeat("─", inner) + "╯";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)style::displayWidth(text);

    // A bordered style with uneven padding besides the program's own six.
    static const style::Style framed{.bold = true, .foreground = "#0a0B0c", .paddingLeft = 3, .paddingRight = 0,
                                     .border = true};
    const style::Style* styles[] = {&serror, &warning, &listProp, &linkStyle, &greyedOut, &listStyle, &framed};
    for (const style::Style* s : styles)
        for (ColorLevel level : kLevels) {
            const std::string got = style::render(*s, level, text);
            if (got != reference(*s, level, text)) fuzz::fail("rendering differs from the line-by-line rules");
            // Handed on piece by piece, the same bytes with a line feed after
            // each line; no piece goes past the end of a line.
            std::string lines;
            style::renderLines(*s, level, text, [&lines](std::string_view piece) {
                const size_t feed = piece.find('\n');
                fuzz::check(!piece.empty() && (feed == std::string_view::npos || feed == piece.size() - 1),
                            "a piece goes past the end of a line");
                lines += piece;
            });
            if (lines != got + "\n") fuzz::fail("rendering line by line differs from rendering whole");
            std::string pieces;
            style::renderPieces(*s, level, text, [&pieces](std::string_view piece) { pieces += piece; });
            if (pieces != lines) fuzz::fail("rendering in pieces differs from rendering line by line");
        }

    // One style inside another, made in one pass, reads as rendering twice.
    const std::pair<const style::Style*, const style::Style*> nested[] = {
        {&listStyle, &greyedOut}, {&listStyle, &serror}, {&framed, &linkStyle}, {&serror, &listStyle}};
    for (auto [outer, inner] : nested)
        for (ColorLevel level : kLevels)
            if (style::render(*outer, *inner, level, text) !=
                style::render(*outer, level, style::render(*inner, level, text)))
                fuzz::fail("one-pass nested rendering differs from rendering twice");

    // Several texts are joined by single spaces before rendering.
    const size_t cut = text.find('\0');
    if (cut != std::string_view::npos) {
        const std::string_view a = text.substr(0, cut), b = text.substr(cut + 1);
        const std::string joined = std::string(a) + " " + std::string(b);
        fuzz::check(style::render(listStyle, ColorLevel::TrueColor, {a, b}) ==
                        style::render(listStyle, ColorLevel::TrueColor, joined),
                    "two texts are not rendered as one joined by a space");
    }
    return 0;
}
