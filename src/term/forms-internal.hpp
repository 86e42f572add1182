// What the parts of the forms share: their look, the text helpers that lay
// out a field's lines, and the interface every field implements.
#pragma once

#include "term/forms.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace forms::detail {

using terminal::Key;
using terminal::KeyKind;

// ---------------------------------------------------------------------------
// Look

struct Palette {
    style::Style title{.bold = true};
    style::Style accent;       // the bar, the prompt, ticked options
    style::Style accentBold;   // the option or button under the cursor
    style::Style dim{.foreground = "244"};
    style::Style error{.foreground = "196"};
};

inline const Palette kPalette{.accent = {.foreground = "212"}, .accentBold = {.bold = true, .foreground = "212"}};
// With 16 colours the palette's pink comes out white; magenta keeps it apart
// from the text.
inline const Palette kPalette16{.accent = {.foreground = "13"}, .accentBold = {.bold = true, .foreground = "13"}};

inline constexpr std::string_view kBar = "┃";
inline constexpr std::string_view kBullet = "•";
inline constexpr int kMaxVisibleOptions = 10;

struct View {
    style::ColorLevel level = style::ColorLevel::None;
    int cols = 80;
    int rows = 24;

    const Palette& palette() const { return level == style::ColorLevel::Ansi16 ? kPalette16 : kPalette; }
    std::string paint(const style::Style& s, std::string_view text) const { return style::render(s, level, text); }
    std::string title(std::string_view t) const { return paint(palette().title, t); }
    std::string accent(std::string_view t) const { return paint(palette().accent, t); }
    std::string strong(std::string_view t) const { return paint(palette().accentBold, t); }
    std::string dim(std::string_view t) const { return paint(palette().dim, t); }
    std::string error(std::string_view t) const { return paint(palette().error, t); }
    std::string bar() const { return accent(kBar) + " "; }
    // Columns left for content after the bar.
    size_t room() const { return cols > 4 ? static_cast<size_t>(cols) - 3 : 1; }
};

// ---------------------------------------------------------------------------
// Text helpers (described where they are made)

std::u32string decode(std::string_view s);
std::string encode(char32_t cp);
std::string encode(std::u32string_view s);
bool isControl(char32_t cp);
std::vector<std::string> displayLines(std::string_view text);
std::string oneLine(std::string_view text);
size_t width(std::string_view s);
std::vector<std::string> wrap(const std::string& line, size_t cols);
std::string fit(std::string_view text, size_t cols);
std::string reversed(std::string_view text);
std::string button(const View& v, std::string_view label, bool current);
void addTitle(std::vector<std::string>& out, const View& v, std::string_view title);
void addError(std::vector<std::string>& out, const View& v, std::string_view message);
std::string compactLine(const View& v, std::string_view title, std::string_view answer);

// ---------------------------------------------------------------------------
// Fields

enum class Move { Stay, Next, Back };

class FieldImpl : public Field {
public:
    // The field with the focus, in full.
    virtual std::vector<std::string> lines(const View& v) = 0;
    // The field without the focus, on one line.
    virtual std::string compact(const View& v) const = 0;
    virtual Move handle(const Key& key) = 0;
    // Writes the answer into the target.
    virtual void commit() = 0;
    // Keys of the field itself for the help line ("" when none).
    virtual std::string keys() const { return {}; }

    bool visited = false;
};

}  // namespace forms::detail
