#include "term/style.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace style {
namespace {

// ---------------------------------------------------------------------------
// Colours

struct Rgb {
    int r, g, b;
};

int distance2(Rgb a, Rgb b) {
    const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

// xterm's default values for the 16 basic colours.
constexpr std::array<Rgb, 16> kBasic = {{
    {0, 0, 0}, {205, 0, 0}, {0, 205, 0}, {205, 205, 0},
    {0, 0, 238}, {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
    {127, 127, 127}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0},
    {92, 92, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};

constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// RGB of a palette index from 16 up: the 6x6x6 cube, then the grey ramp.
Rgb paletteRgb(int index) {
    if (index < 16) return kBasic[static_cast<size_t>(index)];
    if (index < 232) {
        const int i = index - 16;
        return {kCubeLevels[static_cast<size_t>(i / 36)], kCubeLevels[static_cast<size_t>(i / 6 % 6)],
                kCubeLevels[static_cast<size_t>(i % 6)]};
    }
    const int grey = 8 + 10 * (index - 232);
    return {grey, grey, grey};
}

int nearestBasic(Rgb c) {
    int best = 0;
    for (int i = 1; i < 16; ++i)
        if (distance2(c, kBasic[static_cast<size_t>(i)]) < distance2(c, kBasic[static_cast<size_t>(best)])) best = i;
    return best;
}

// Nearest colour among the cube (16-231) and the grey ramp (232-255). The
// distance is separable per channel, so the cube's best is the nearest level
// of each channel.
int nearest256(Rgb c) {
    auto level = [](int v) {
        size_t best = 0;
        for (size_t i = 1; i < kCubeLevels.size(); ++i)
            if (std::abs(v - kCubeLevels[i]) < std::abs(v - kCubeLevels[best])) best = i;
        return static_cast<int>(best);
    };
    const int cube = 16 + 36 * level(c.r) + 6 * level(c.g) + level(c.b);
    int grey = 232;
    for (int i = 233; i < 256; ++i)
        if (distance2(c, paletteRgb(i)) < distance2(c, paletteRgb(grey))) grey = i;
    return distance2(c, paletteRgb(grey)) < distance2(c, paletteRgb(cube)) ? grey : cube;
}

std::string basicCode(int index) { return std::to_string(index < 8 ? 30 + index : 90 + index - 8); }

int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// The foreground part of the attribute codes; empty when the colour is unset
// or not one we understand.
std::string foregroundCode(std::string_view fg, ColorLevel level) {
    if (fg.size() == 7 && fg[0] == '#') {
        int v[6];
        for (size_t i = 0; i < 6; ++i)
            if ((v[i] = hexDigit(fg[i + 1])) < 0) return {};
        const Rgb c{v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
        switch (level) {
            case ColorLevel::TrueColor:
                return "38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b);
            case ColorLevel::Ansi256: return "38;5;" + std::to_string(nearest256(c));
            case ColorLevel::Ansi16: return basicCode(nearestBasic(c));
            case ColorLevel::None: return {};
        }
        return {};
    }
    if (fg.empty() || fg.size() > 3 || !std::all_of(fg.begin(), fg.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return {};
    const int index = std::atoi(std::string(fg).c_str());
    if (index > 255 || level == ColorLevel::None) return {};
    if (index < 16) return basicCode(index);
    if (level == ColorLevel::Ansi16) return basicCode(nearestBasic(paletteRgb(index)));
    return "38;5;" + std::to_string(index);
}

// "ESC[codes m", or empty when the line stays plain.
std::string openSequence(const Style& s, ColorLevel level) {
    if (level == ColorLevel::None) return {};
    std::string codes = s.bold ? "1" : "";
    const std::string fg = foregroundCode(s.foreground, level);
    if (!fg.empty()) {
        if (!codes.empty()) codes += ';';
        codes += fg;
    }
    if (codes.empty()) return {};
    return "\x1b[" + codes + "m";
}

constexpr std::string_view kReset = "\x1b[0m";

// ---------------------------------------------------------------------------
// Widths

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

struct LineMeasure {
    const char* stop;  // the line feed ending the line, or end
    size_t width;      // tabs counted as the four columns they become
    size_t tabs;
    bool escapes;      // the line holds an escape sequence
};

// Measures the line starting at p, up to the next line feed or end. Nothing
// here steps over a line feed: escape sequences end at one, and UTF-8
// continuation bytes never are one.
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

// Where a line's rendered text ends: a CR right before its line feed goes.
inline const char* contentEnd(const char* p, const char* stop, bool lineFeed) {
    return lineFeed && stop > p && stop[-1] == '\r' ? stop - 1 : stop;
}

// Border glyphs, three bytes each in UTF-8.
constexpr std::string_view kTopLeft = "╭", kTopRight = "╮", kBottomLeft = "╰", kBottomRight = "╯";
constexpr std::string_view kHorizontal = "─", kVertical = "│";

char* put(char* out, std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
}

char* spaces(char* out, size_t n) {
    std::memset(out, ' ', n);
    return out + n;
}

char* borderLine(char* out, std::string_view left, std::string_view right, size_t width) {
    out = put(out, left);
    for (size_t i = 0; i < width; ++i) out = put(out, kHorizontal);
    return put(out, right);
}

// Copies a line's text, each tab becoming four spaces.
char* copyExpandingTabs(char* out, const char* p, const char* e, bool hasTabs) {
    if (!hasTabs) {
        std::memcpy(out, p, static_cast<size_t>(e - p));
        return out + (e - p);
    }
    while (p < e) {
        const char* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(e - p)));
        const char* stop = tab ? tab : e;
        std::memcpy(out, p, static_cast<size_t>(stop - p));
        out += stop - p;
        if (!tab) break;
        out = spaces(out, 4);
        p = tab + 1;
    }
    return out;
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
std::pair<const char*, size_t> lineAt(const Layout& t, size_t i, const char* p, const char* end) {
    if (t.remeasure) {
        const LineMeasure m = measureLine(p, end);
        return {m.stop, m.width};
    }
    return {p + t.table[i].length, t.table[i].width};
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

// What a style puts around each line of text, and the bytes it adds to one.
struct Frame {
    std::string open;  // empty when the line stays plain
    size_t padLeft, padRight;
    bool border;

    Frame(const Style& s, ColorLevel level)
        : open(openSequence(s, level)),
          padLeft(static_cast<size_t>(std::max(0, s.paddingLeft))),
          padRight(static_cast<size_t>(std::max(0, s.paddingRight))),
          border(s.border) {}

    size_t lineBytes() const {
        return padLeft + padRight + (open.empty() ? 0 : open.size() + kReset.size()) +
               (border ? 2 * kVertical.size() : 0);
    }
    char* begin(char* o) const {
        if (border) o = put(o, kVertical);
        o = spaces(o, padLeft);
        return open.empty() ? o : put(o, open);
    }
    // `fill` columns of spaces go after the right padding.
    char* end(char* o, size_t fill) const {
        if (!open.empty()) o = put(o, kReset);
        o = spaces(o, padRight + fill);
        return border ? put(o, kVertical) : o;
    }
    // A border line around lines `inner` columns wide, padding included.
    static size_t borderBytes(size_t inner) { return 2 * kTopLeft.size() + inner * kHorizontal.size(); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Rendering

// Two passes over the text: the first measures the lines (lengths, widths,
// total size), the second copies them straight into an output of the exact
// size without looking at their bytes again.
std::string render(const Style& s, ColorLevel level, std::string_view text) {
    const Frame frame(s, level);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const Layout t = measureText(begin, end);

    const size_t inner = t.widest + frame.padLeft + frame.padRight;
    const size_t fill = t.lines * t.widest - t.widthSum;
    size_t size = t.contentBytes + fill + (t.lines - 1) + t.lines * frame.lineBytes();
    if (s.border) size += 2 * (Frame::borderBytes(inner) + 1);

    std::string out;
    out.resize_and_overwrite(size, [&](char* buf, size_t) {
        char* o = buf;
        if (s.border) {
            o = borderLine(o, kTopLeft, kTopRight, inner);
            *o++ = '\n';
        }
        const char* p = begin;
        for (size_t i = 0; i < t.lines; ++i) {
            const auto [stop, width] = lineAt(t, i, p, end);
            const bool lineFeed = i + 1 < t.lines;
            o = frame.begin(o);
            o = copyExpandingTabs(o, p, contentEnd(p, stop, lineFeed), t.tabs != 0);
            o = frame.end(o, t.widest - width);
            if (lineFeed) *o++ = '\n';
            p = stop + 1;
        }
        if (s.border) {
            *o++ = '\n';
            o = borderLine(o, kBottomLeft, kBottomRight, inner);
        }
        return static_cast<size_t>(o - buf);
    });
    return out;
}

namespace {

// Collects the bytes of one line and hands them on at its end, or earlier in
// pieces of pieceBytes when the line is longer than that.
class PieceWriter {
public:
    // The buffer grows to the longest line it holds (a piece at most) and is
    // reused for the next: a block of short lines costs no megabyte.
    // With `lineByLine` false, lines are gathered until a piece is full and
    // the caller calls flush() at the end.
    explicit PieceWriter(const std::function<void(std::string_view)>& sink, bool lineByLine = true)
        : sink_(sink), lineByLine_(lineByLine) {
        if (!lineByLine) buffer_.reserve(kRenderPieceBytes);
    }

    // Lets `write` put at most `bound` bytes straight into the piece (it
    // returns where it stopped), when a piece can hold that many; false,
    // with nothing written, when it cannot.
    template <class Write>
    bool direct(size_t bound, const Write& write) {
        if (bound > kRenderPieceBytes) return false;
        if (room() < bound) flush();
        const size_t old = buffer_.size();
        buffer_.resize_and_overwrite(old + bound,
                                     [&](char* b, size_t) { return static_cast<size_t>(write(b + old) - b); });
        return true;
    }

    void put(std::string_view s) {
        while (s.size() > room()) {
            const size_t n = room();
            buffer_.append(s.substr(0, n));
            s.remove_prefix(n);
            flush();
        }
        buffer_.append(s);
    }
    void spaces(size_t n) {
        while (n > room()) {
            n -= room();
            buffer_.append(room(), ' ');
            flush();
        }
        buffer_.append(n, ' ');
    }
    void repeat(std::string_view glyph, size_t n) {
        std::string run;
        for (size_t i = 0; i < std::min<size_t>(n, 4096); ++i) run += glyph;
        for (const size_t per = run.size() / std::max<size_t>(glyph.size(), 1); per > 0 && n >= per; n -= per)
            put(run);
        for (; n > 0; --n) put(glyph);
    }
    void endLine() {
        put("\n");
        if (lineByLine_) flush();
    }
    // A line's text, each tab becoming four spaces.
    void text(const char* p, const char* e, bool hasTabs) {
        while (p < e) {
            const char* tab =
                hasTabs ? static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(e - p))) : nullptr;
            const char* cut = tab ? tab : e;
            put(std::string_view(p, static_cast<size_t>(cut - p)));
            if (!tab) break;
            spaces(4);
            p = tab + 1;
        }
    }
    void flush() {
        if (!buffer_.empty()) sink_(buffer_);
        buffer_.clear();
    }

private:
    size_t room() const { return kRenderPieceBytes > buffer_.size() ? kRenderPieceBytes - buffer_.size() : 0; }

    const std::function<void(std::string_view)>& sink_;
    const bool lineByLine_;
    std::string buffer_;
};

}  // namespace

void renderLines(const Style& s, ColorLevel level, std::string_view text,
                 const std::function<void(std::string_view)>& piece) {
    const Frame frame(s, level);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const Layout t = measureText(begin, end);
    const size_t inner = t.widest + frame.padLeft + frame.padRight;

    PieceWriter out(piece);
    auto border = [&](std::string_view left, std::string_view right) {
        out.put(left);
        out.repeat(kHorizontal, inner);
        out.put(right);
        out.endLine();
    };

    if (s.border) border(kTopLeft, kTopRight);
    const char* p = begin;
    for (size_t i = 0; i < t.lines; ++i) {
        const auto [stop, width] = lineAt(t, i, p, end);
        const char* const kept = contentEnd(p, stop, i + 1 < t.lines);

        if (frame.border) out.put(kVertical);
        out.spaces(frame.padLeft);
        out.put(frame.open);
        out.text(p, kept, t.tabs != 0);
        if (!frame.open.empty()) out.put(kReset);
        out.spaces(frame.padRight + t.widest - width);
        if (frame.border) out.put(kVertical);
        out.endLine();
        p = stop + 1;
    }
    if (s.border) border(kBottomLeft, kBottomRight);
}

// The inner rendering makes every line equally wide, so the outer one adds
// its frame to each line without filling. Measuring the text once gives both.
// Where a line's own bytes could read differently once the inner style has
// added to them (an escape sequence that runs on into them, a carriage
// return that comes to stand before a line feed), the two renderings are
// made one after the other instead.
std::string render(const Style& outer, const Style& inner, ColorLevel level, std::string_view text) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const Layout t = measureText(begin, end);
    if (t.escapes || t.trailingCr || t.remeasure) return render(outer, level, render(inner, level, text));

    const Frame in(inner, level), out(outer, level);
    const size_t innerColumns = t.widest + in.padLeft + in.padRight;
    const size_t innerWidth = innerColumns + (inner.border ? 2 : 0);
    const size_t outerColumns = innerWidth + out.padLeft + out.padRight;
    const size_t rows = t.lines + (inner.border ? 2 : 0);

    size_t size = t.contentBytes + (t.lines * t.widest - t.widthSum) + t.lines * in.lineBytes();
    if (inner.border) size += 2 * Frame::borderBytes(innerColumns);
    size += rows * out.lineBytes() + (rows - 1);
    if (outer.border) size += 2 * (Frame::borderBytes(outerColumns) + 1);

    std::string result;
    result.resize_and_overwrite(size, [&](char* buf, size_t) {
        char* o = buf;
        if (outer.border) {
            o = borderLine(o, kTopLeft, kTopRight, outerColumns);
            *o++ = '\n';
        }
        if (inner.border) {
            o = out.begin(o);
            o = borderLine(o, kTopLeft, kTopRight, innerColumns);
            o = out.end(o, 0);
            *o++ = '\n';
        }
        const char* p = begin;
        for (size_t i = 0; i < t.lines; ++i) {
            const char* stop = p + t.table[i].length;
            const bool lineFeed = i + 1 < t.lines;
            o = out.begin(o);
            o = in.begin(o);
            o = copyExpandingTabs(o, p, contentEnd(p, stop, lineFeed), t.tabs != 0);
            o = in.end(o, t.widest - t.table[i].width);
            o = out.end(o, 0);
            if (lineFeed) *o++ = '\n';
            p = stop + 1;
        }
        if (inner.border) {
            *o++ = '\n';
            o = out.begin(o);
            o = borderLine(o, kBottomLeft, kBottomRight, innerColumns);
            o = out.end(o, 0);
        }
        if (outer.border) {
            *o++ = '\n';
            o = borderLine(o, kBottomLeft, kBottomRight, outerColumns);
        }
        return static_cast<size_t>(o - buf);
    });
    return result;
}

struct TextLayout::Lines {
    const char* text;  // what was measured
    size_t size;
    Layout layout;
};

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

void render(const Style& outer, const Style& inner, ColorLevel level, std::string_view text,
            const std::function<void(std::string_view)>& piece) {
    render(outer, inner, level, text, piece, TextLayout());
}

void render(const Style& outer, const Style& inner, ColorLevel level, std::string_view text,
            const std::function<void(std::string_view)>& piece, TextLayout&& measured) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    TextLayout layout = std::move(measured);
    const bool ours = layout.lines_ && layout.lines_->text == begin && layout.lines_->size == text.size();
    const Layout t = ours ? std::move(layout.lines_->layout) : measureText(begin, end);
    if (t.escapes || t.trailingCr) {
        // The two renderings one after the other; the outer one streams, its
        // last line feed (which the one-string rendering has not) held back.
        std::string held;
        renderLines(outer, level, render(inner, level, text), [&](std::string_view next) {
            if (!held.empty()) piece(held);
            held.assign(next);
        });
        if (!held.empty()) held.pop_back();
        if (!held.empty()) piece(held);
        return;
    }

    const Frame in(inner, level), out(outer, level);
    const size_t innerColumns = t.widest + in.padLeft + in.padRight;
    const size_t outerColumns = innerColumns + (inner.border ? 2 : 0) + out.padLeft + out.padRight;
    PieceWriter w(piece, false);
    auto lineStart = [&w](const Frame& f) {
        if (f.border) w.put(kVertical);
        w.spaces(f.padLeft);
        w.put(f.open);
    };
    auto lineEnd = [&w](const Frame& f, size_t fill) {
        if (!f.open.empty()) w.put(kReset);
        w.spaces(f.padRight + fill);
        if (f.border) w.put(kVertical);
    };
    auto border = [&w](std::string_view left, std::string_view right, size_t columns) {
        w.put(left);
        w.repeat(kHorizontal, columns);
        w.put(right);
    };

    if (outer.border) {
        border(kTopLeft, kTopRight, outerColumns);
        w.endLine();
    }
    if (inner.border) {
        lineStart(out);
        border(kTopLeft, kTopRight, innerColumns);
        lineEnd(out, 0);
        w.endLine();
    }
    const char* p = begin;
    for (size_t i = 0; i < t.lines; ++i) {
        const auto [stop, width] = lineAt(t, i, p, end);
        const bool lineFeed = i + 1 < t.lines;
        const char* const kept = contentEnd(p, stop, lineFeed);
        const size_t fill = t.widest - width;
        // A line that fits a piece is written in one go, as the one-string
        // rendering writes it (a tab takes four bytes at most).
        const size_t bound = out.lineBytes() + in.lineBytes() + 4 * static_cast<size_t>(kept - p) + fill + 1;
        const bool written = w.direct(bound, [&](char* o) {
            o = in.begin(out.begin(o));
            o = copyExpandingTabs(o, p, kept, t.tabs != 0);
            o = out.end(in.end(o, fill), 0);
            if (lineFeed) *o++ = '\n';
            return o;
        });
        if (!written) {
            lineStart(out);
            lineStart(in);
            w.text(p, kept, t.tabs != 0);
            lineEnd(in, fill);
            lineEnd(out, 0);
            if (lineFeed) w.endLine();
        }
        p = stop + 1;
    }
    if (inner.border) {
        w.endLine();
        lineStart(out);
        border(kBottomLeft, kBottomRight, innerColumns);
        lineEnd(out, 0);
    }
    if (outer.border) {
        w.endLine();
        border(kBottomLeft, kBottomRight, outerColumns);
    }
    w.flush();
}

std::string render(const Style& s, ColorLevel level, std::initializer_list<std::string_view> texts) {
    if (texts.size() == 1) return render(s, level, *texts.begin());
    std::string joined;
    size_t size = texts.size() == 0 ? 0 : texts.size() - 1;
    for (std::string_view t : texts) size += t.size();
    joined.reserve(size);
    bool first = true;
    for (std::string_view t : texts) {
        if (!first) joined += ' ';
        joined += t;
        first = false;
    }
    return render(s, level, joined);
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

// ---------------------------------------------------------------------------
// Colour capability

ColorLevel decideColorLevel(const Environment& env) {
    auto nonEmpty = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    if (nonEmpty(env.noColor)) return ColorLevel::None;
    const bool forced = nonEmpty(env.cliColorForce) && *env.cliColorForce != "0";
    if (env.cliColor && *env.cliColor == "0" && !forced) return ColorLevel::None;

    ColorLevel terminal = ColorLevel::None;
    if (env.stdoutIsTerminal && !nonEmpty(env.ci)) {
        if (env.windowsConsole) {
            if (env.conEmuAnsi && *env.conEmuAnsi == "ON") {
                terminal = ColorLevel::TrueColor;
            } else if (env.windowsBuild > 14930) {
                terminal = ColorLevel::TrueColor;
            } else if (env.windowsBuild > 10585) {
                terminal = ColorLevel::Ansi256;
            } else if (env.ansicon) {
                const std::string& v = env.ansiconVer.value_or("");
                const bool number = !v.empty() && v.size() < 10 &&
                                    std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
                terminal = number && std::stol(v) >= 181 ? ColorLevel::Ansi256 : ColorLevel::Ansi16;
            }
        } else {
            const std::string colorTerm = env.colorTerm.value_or("");
            const std::string term = env.term.value_or("");
            if (colorTerm == "truecolor" || colorTerm == "24bit")
                terminal = ColorLevel::TrueColor;
            else if (term.find("256color") != std::string::npos)
                terminal = ColorLevel::Ansi256;
            else if (term.empty() || term == "dumb")
                terminal = ColorLevel::None;
            else
                terminal = ColorLevel::Ansi16;
        }
    }
    if (terminal == ColorLevel::None && forced) return ColorLevel::Ansi16;
    return terminal;
}

std::string showControls(std::string_view text) {
    auto isPlain = [&](size_t i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n') return true;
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

}  // namespace style
