// Measuring text: display widths of lines, control characters made visible.
#include "term/style-internal.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace style {
namespace detail {
namespace {

// Length of the escape sequence at p (p[0] is ESC), never past end or a line
// feed. CSI runs to its final byte; OSC and the other string sequences to BEL
// or ST; anything else is ESC, intermediates and one final byte. Every tab in
// the text becomes four spaces, inside a sequence or not, so a tab is taken as
// the spaces it becomes and added to `tabs`: the text measures the same before
// and after the replacement.
size_t escapeLength(const char* p, const char* end, size_t& tabs) {
    auto byte = [](const char* q) { return static_cast<unsigned char>(*q == '\t' ? ' ' : *q); };
    auto countTab = [&tabs](const char* q) {
        if (*q == '\t') ++tabs;
    };
    const char* q = p + 1;
    if (q == end) return 1;
    const unsigned char kind = static_cast<unsigned char>(*q);
    if (kind == '[') {
        // Parameters and intermediates (0x20-0x3f) up to a final byte; any
        // other byte ends a malformed sequence without being swallowed.
        for (++q; q < end && byte(q) >= 0x20 && byte(q) <= 0x3f; ++q) countTab(q);
        if (q < end && byte(q) >= 0x40 && byte(q) <= 0x7e) ++q;
        return static_cast<size_t>(q - p);
    }
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        for (++q; q < end && *q != '\n'; ++q) {
            countTab(q);
            if (*q == '\a') return static_cast<size_t>(q + 1 - p);
            if (*q == '\x1b' && q + 1 < end && q[1] == '\\') return static_cast<size_t>(q + 2 - p);
        }
        return static_cast<size_t>(q - p);
    }
    for (; q < end && byte(q) >= 0x20 && byte(q) <= 0x2f; ++q) countTab(q);
    if (q < end && byte(q) >= 0x30 && byte(q) <= 0x7e) ++q;
    return static_cast<size_t>(q - p);
}

inline bool isPlain(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// The first byte from p on that is not printable ASCII (control characters,
// ESC, line feeds and UTF-8 all stop it), or end. Logs are mostly plain ASCII,
// so this is where rendering spends its time.
inline const char* skipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(0x20), above = _mm_set1_epi8(0x7e);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compares: bytes from 0x80 up are negative and fail the first.
        const __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpgt_epi8(v, above));
        if (const int mask = _mm_movemask_epi8(special)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#else
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        const uint64_t lower = (x - ones * 0x20) & ~x & highs;
        const uint64_t upper = ((x + ones * (127 - 0x7e)) | x) & highs;
        if ((lower | upper) != 0) break;
        p += 8;
    }
#endif
    while (p < end && isPlain(static_cast<unsigned char>(*p))) ++p;
    return p;
}

}  // namespace

LineMeasure measureLine(const char* p, const char* end) {
    size_t width = 0, tabs = 0;
    bool escapes = false;
    while (p < end) {
        const char* q = skipPlain(p, end);
        width += static_cast<size_t>(q - p);
        p = q;
        if (p == end) break;
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n') break;
        if (c == '\t') {
            width += 4;
            ++tabs;
            ++p;
        } else if (c == 0x1b) {
            escapes = true;
            p += escapeLength(p, end, tabs);
        } else if (c < 0x80) {
            ++p;  // other control characters take no column
        } else {
            utf8proc_int32_t cp = 0;
            const utf8proc_ssize_t n =
                utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(p), end - p, &cp);
            if (n <= 0) {
                ++width;  // a stray byte shows as one replacement glyph
                ++p;
            } else {
                width += static_cast<size_t>(std::max(0, utf8proc_charwidth(cp)));
                p += n;
            }
        }
    }
    return {p, width, tabs, escapes};
}

Layout measureText(const char* const begin, const char* const end) {
    Layout t;
    for (const char* p = begin;;) {
        const LineMeasure m = measureLine(p, end);
        const bool lineFeed = m.stop != end;
        const char* const kept = contentEnd(p, m.stop, lineFeed);
        ++t.lines;
        t.widest = std::max(t.widest, m.width);
        t.widthSum += m.width;
        t.tabs += m.tabs;
        t.escapes = t.escapes || m.escapes;
        t.trailingCr = t.trailingCr || (kept > p && kept[-1] == '\r');
        t.contentBytes += static_cast<size_t>(kept - p) + 3 * m.tabs;
        const size_t length = static_cast<size_t>(m.stop - p);
        if (length > UINT32_MAX || m.width > UINT32_MAX) t.remeasure = true;
        if (!t.remeasure) t.table.push_back({static_cast<uint32_t>(length), static_cast<uint32_t>(m.width)});
        if (!lineFeed) break;
        p = m.stop + 1;
    }
    return t;
}

}  // namespace detail

using detail::LineMeasure;
using detail::measureLine;
using detail::measureText;

TextLayout::TextLayout() = default;
TextLayout::~TextLayout() = default;
TextLayout::TextLayout(TextLayout&&) noexcept = default;
TextLayout& TextLayout::operator=(TextLayout&&) noexcept = default;

TextLayout TextLayout::of(std::string_view text) {
    TextLayout measured;
    measured.lines_ = std::make_unique<Lines>(
        Lines{text.data(), text.size(), measureText(text.data(), text.data() + text.size())});
    return measured;
}

size_t displayWidth(std::string_view text) {
    // Line feeds take no column; each line is measured in turn.
    const char* const end = text.data() + text.size();
    size_t width = 0;
    for (const char* p = text.data();;) {
        const LineMeasure m = measureLine(p, end);
        width += m.width;
        if (m.stop == end) break;
        p = m.stop + 1;
    }
    return width;
}

namespace {

std::string shownWithCarets(std::string_view text, bool keepLineBreaks) {
    auto isPlain = [&](size_t i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (keepLineBreaks && (c == '\t' || c == '\n')) return true;
        if (c < 0x20 || c == 0x7f) return false;
        // C1 controls are U+0080..U+009F, in UTF-8 the lead byte C2.
        return !(c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f);
    };
    size_t i = 0;
    while (i < text.size() && isPlain(i)) ++i;
    if (i == text.size()) return std::string(text);  // the usual case: no copy beyond the result

    std::string out(text.substr(0, i));
    out.reserve(text.size() + 16);
    for (; i < text.size(); ++i) {
        if (isPlain(i)) {
            out += text[i];
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xc2) {
            out += "M-^";
            out += static_cast<char>((static_cast<unsigned char>(text[++i]) - 0x80) + 0x40);
        } else {
            out += '^';
            out += c == 0x7f ? '?' : static_cast<char>(c + 0x40);
        }
    }
    return out;
}

}  // namespace

std::string showControls(std::string_view text) { return shownWithCarets(text, true); }

std::string showControlsInLine(std::string_view text) { return shownWithCarets(text, false); }

}  // namespace style
