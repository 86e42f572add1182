// What style's colour, measuring and box rendering share: the opening
// sequence of a style and the measured lines of a text.
#pragma once

#include "term/style.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace style {
namespace detail {

// "ESC[codes m", or empty when the line stays plain.
std::string openSequence(const Style& s, ColorLevel level);

inline constexpr std::string_view kReset = "\x1b[0m";

struct LineMeasure {
    const char* stop;  // the line feed ending the line, or end
    size_t width;      // tabs counted as the four columns they become
    size_t tabs;
    bool escapes;      // the line holds an escape sequence
};

// Measures the line starting at p, up to the next line feed or end. Nothing
// here steps over a line feed: escape sequences end at one, and UTF-8
// continuation bytes never are one.
LineMeasure measureLine(const char* p, const char* end);

// Where a line's rendered text ends: a CR right before its line feed goes.
inline const char* contentEnd(const char* p, const char* stop, bool lineFeed) {
    return lineFeed && stop > p && stop[-1] == '\r' ? stop - 1 : stop;
}

// The lines of a text as the first pass of rendering measures them.
struct Layout {
    struct LineInfo {
        uint32_t length;  // up to the line feed
        uint32_t width;
    };
    // Empty when a line is too long for it (over 4 GB): the second pass then
    // measures every line again instead.
    std::vector<LineInfo> table;
    bool remeasure = false;
    size_t lines = 0, widest = 0, widthSum = 0, contentBytes = 0, tabs = 0;
    bool escapes = false;     // some line holds an escape sequence
    bool trailingCr = false;  // some line's text ends in a carriage return
};

// Where line `i`, which starts at `p`, ends and how wide it is: from the
// table the first pass made, or measured again when the table could not be
// made.
inline std::pair<const char*, size_t> lineAt(const Layout& t, size_t i, const char* p, const char* end) {
    if (t.remeasure) {
        const LineMeasure m = measureLine(p, end);
        return {m.stop, m.width};
    }
    return {p + t.table[i].length, t.table[i].width};
}

Layout measureText(const char* begin, const char* end);

}  // namespace detail

struct TextLayout::Lines {
    const char* text;  // what was measured
    size_t size;
    detail::Layout layout;
};

}  // namespace style
