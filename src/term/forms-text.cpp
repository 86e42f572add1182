// The text helpers of the forms: text from elsewhere made safe to show,
// wrapped and cut to the width of the screen, and the common pieces of a
// field's lines.
#include "term/forms-internal.hpp"

#include "text/utf8.hpp"

namespace forms::detail {

std::u32string decode(std::string_view s) { return utf8::decode(s); }

std::string encode(char32_t cp) {
    std::string out;
    utf8::append(out, cp);
    return out;
}

std::string encode(std::u32string_view s) {
    std::string out;
    for (char32_t cp : s) out += encode(cp);
    return out;
}

bool isControl(char32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0); }

// Text from elsewhere (a server's prompt, a name from a file) is shown as
// text: control characters would move the cursor and break the redraw, so
// they are shown as style::showControls shows them (C0 and DEL in caret
// notation, C1 in its 8-bit caret form). Line feeds split lines; tabs are
// spaces.
std::vector<std::string> displayLines(std::string_view text) {
    std::vector<std::string> lines(1);
    for (char32_t cp : decode(text)) {
        if (cp == '\n') {
            lines.emplace_back();
        } else if (cp == '\t') {
            lines.back() += "    ";
        } else if (cp == '\r') {
            // dropped: a CR LF is one line end
        } else if (isControl(cp)) {
            lines.back() += style::showControls(encode(cp));
        } else {
            lines.back() += encode(cp);
        }
    }
    return lines;
}

std::string oneLine(std::string_view text) {
    std::string out;
    for (const std::string& line : displayLines(text)) {
        if (!out.empty() && !line.empty()) out += ' ';
        out += line;
    }
    return out;
}

size_t width(std::string_view s) { return style::displayWidth(s); }

// Breaks a plain line into lines of at most `cols` columns, at spaces where it
// can.
std::vector<std::string> wrap(const std::string& line, size_t cols) {
    if (width(line) <= cols) return {line};
    std::vector<std::string> out;
    std::string current;
    size_t currentWidth = 0;
    std::string word;
    size_t wordWidth = 0;
    auto flushWord = [&] {
        if (word.empty()) return;
        if (currentWidth > 0 && currentWidth + 1 + wordWidth > cols) {
            out.push_back(current);
            current.clear();
            currentWidth = 0;
        }
        if (currentWidth > 0) {
            current += ' ';
            ++currentWidth;
        }
        current += word;
        currentWidth += wordWidth;
        word.clear();
        wordWidth = 0;
    };
    for (char32_t cp : decode(line)) {
        if (cp == ' ') {
            flushWord();
            continue;
        }
        const std::string glyph = encode(cp);
        const size_t w = width(glyph);
        if (wordWidth + w > cols) {
            // A word longer than the line is cut where it must be.
            flushWord();
            out.push_back(current);
            current.clear();
            currentWidth = 0;
        }
        word += glyph;
        wordWidth += w;
    }
    flushWord();
    if (!current.empty() || out.empty()) out.push_back(current);
    return out;
}

// A plain text cut to `cols` columns, with an ellipsis when cut.
std::string fit(std::string_view text, size_t cols) {
    if (width(text) <= cols) return std::string(text);
    if (cols == 0) return {};
    std::string out;
    size_t used = 0;
    for (char32_t cp : decode(text)) {
        const std::string glyph = encode(cp);
        const size_t w = width(glyph);
        if (used + w > cols - 1) break;
        out += glyph;
        used += w;
    }
    return out + "…";
}

std::string reversed(std::string_view text) { return "\x1b[7m" + std::string(text) + "\x1b[27m"; }

std::string button(const View& v, std::string_view label, bool current) {
    if (current) return v.strong("[ " + std::string(label) + " ]");
    return v.dim("  " + std::string(label) + "  ");
}

// Title lines, wrapped, behind the bar.
void addTitle(std::vector<std::string>& out, const View& v, std::string_view title) {
    for (const std::string& line : displayLines(title))
        for (const std::string& part : wrap(line, v.room())) out.push_back(v.bar() + v.title(part));
}

void addError(std::vector<std::string>& out, const View& v, std::string_view message) {
    if (message.empty()) return;
    bool first = true;
    for (const std::string& line : displayLines(message)) {
        for (const std::string& part : wrap(line, v.room() > 4 ? v.room() - 2 : 2)) {
            out.push_back(v.bar() + v.error((first ? "✗ " : "  ") + part));
            first = false;
        }
    }
}

// One line for a field that does not have the focus: its title, and its answer
// once it has one.
std::string compactLine(const View& v, std::string_view title, std::string_view answer) {
    const size_t room = v.room();
    std::string t = fit(oneLine(title), room);
    std::string line = "  " + v.dim(t);
    const size_t used = width(t);
    if (!answer.empty() && used + 2 < room) {
        line += ' ';
        line += fit(oneLine(answer), room - used - 1);
    }
    return line;
}

}  // namespace forms::detail
