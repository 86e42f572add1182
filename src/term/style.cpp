// Rendering a style: each line padded to the widest, coloured, and framed
// in a rounded box when the style has a border.
#include "term/style-internal.hpp"

#include <algorithm>
#include <cstring>

namespace style {
namespace {

using detail::contentEnd;
using detail::kReset;
using detail::Layout;
using detail::lineAt;
using detail::measureText;
using detail::openSequence;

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

namespace {

// The bytes of `text` rendered in a frame, given its measured layout:
// without the line feed after the last line.
size_t renderedSize(const Frame& frame, const Layout& t, bool border) {
    const size_t inner = t.widest + frame.padLeft + frame.padRight;
    const size_t fill = t.lines * t.widest - t.widthSum;
    size_t size = t.contentBytes + fill + (t.lines - 1) + t.lines * frame.lineBytes();
    if (border) size += 2 * (Frame::borderBytes(inner) + 1);
    return size;
}

// Writes the rendering at `o`, which has room for renderedSize bytes;
// returns where it ended. The second of rendering's two passes: the lines
// are copied without looking at their bytes again.
char* writeRendered(char* o, const Frame& frame, const Layout& t, bool border, const char* begin, const char* end) {
    const size_t inner = t.widest + frame.padLeft + frame.padRight;
    if (border) {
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
    if (border) {
        *o++ = '\n';
        o = borderLine(o, kBottomLeft, kBottomRight, inner);
    }
    return o;
}

}  // namespace

// Two passes over the text: the first measures the lines (lengths, widths,
// total size), the second copies them straight into an output of the exact
// size.
std::string render(const Style& s, ColorLevel level, std::string_view text) {
    const Frame frame(s, level);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const Layout t = measureText(begin, end);
    std::string out;
    out.resize_and_overwrite(renderedSize(frame, t, s.border), [&](char* buf, size_t) {
        return static_cast<size_t>(writeRendered(buf, frame, t, s.border, begin, end) - buf);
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

namespace {

void renderMeasuredLines(const Style& s, const Frame& frame, const Layout& t, std::string_view text,
                         const std::function<void(std::string_view)>& piece) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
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

}  // namespace

void renderLines(const Style& s, ColorLevel level, std::string_view text,
                 const std::function<void(std::string_view)>& piece) {
    const Frame frame(s, level);
    renderMeasuredLines(s, frame, measureText(text.data(), text.data() + text.size()), text, piece);
}

void renderPieces(const Style& s, ColorLevel level, std::string_view text,
                  const std::function<void(std::string_view)>& piece) {
    const Frame frame(s, level);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const Layout t = measureText(begin, end);
    const size_t size = renderedSize(frame, t, s.border) + 1;
    if (size > kRenderPieceBytes) return renderMeasuredLines(s, frame, t, text, piece);
    // Made as the one-string rendering makes it, in a buffer kept for the
    // next block.
    thread_local std::string whole;
    whole.resize_and_overwrite(size, [&](char* buf, size_t) {
        char* o = writeRendered(buf, frame, t, s.border, begin, end);
        *o++ = '\n';
        return static_cast<size_t>(o - buf);
    });
    piece(whole);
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

}  // namespace style
