/*
 * Converts between UTF-8 bytes, code points and UTF-16 units, holding no state between calls.
 * Decoding rests on decodeFront, which takes the expected length from sequenceLength and reports
 * failure as length 0; decode then skips one byte, while toUtf16 writes U+FFFD for it. For input
 * that arrives in pieces, toUtf16 leaves out what unfinishedTail counts, so the caller must pass
 * the bytes beyond `used` again, ahead of the next piece. In the other direction, appendUtf16
 * joins surrogate pairs and encodes through append.
 */
#include "text/utf8.hpp"

namespace utf8 {

size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

Decoded decodeFront(std::string_view s) {
    if (s.empty()) return {};
    auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const size_t len = sequenceLength(u(0));
    if (len == 0 || s.size() < len) return {};
    if (len == 1) return {u(0), 1};
    // Keeps the lead's payload bits; each later byte adds six. E2 82 AC gives 2, then 0x82, then
    // 0x20AC.
    char32_t cp = u(0) & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < len; ++i) {
        if ((u(i) & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (u(i) & 0x3F);
    }
    // Two-byte forms need no check, since sequenceLength refuses C0 and C1. E0 80 AF passes the
    // loop but yields 0x2F, an overlong form, and is refused here.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return {};
    return {cp, len};
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    // A character takes at least one byte, so this is enough for any input.
    out.reserve(s.size());
    while (!s.empty()) {
        const Decoded d = decodeFront(s);
        if (d.length == 0) {
            s.remove_prefix(1);
            continue;
        }
        out.push_back(d.cp);
        s.remove_prefix(d.length);
    }
    return out;
}

// Encodes `cp` unchecked: surrogates have to be replaced before the call, as appendUtf16 does.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

size_t unfinishedTail(std::string_view s) {
    // A character takes at most four bytes, so only the last three can be
    // the start of one still waiting for the rest.
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const auto lead = static_cast<unsigned char>(s[s.size() - back]);
        if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t len = sequenceLength(lead);
        if (len <= back) return 0;  // complete, or not a lead at all
        // The second byte narrows the range for some leads (overlong forms,
        // surrogates, values past U+10FFFF are never valid).
        if (back >= 2) {
            const auto second = static_cast<unsigned char>(s[s.size() - back + 1]);
            unsigned char lo = 0x80, hi = 0xBF;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
            if (second < lo || second > hi) return 0;
        }
        // For E2 82 the lead is found at back 2 and needs three bytes, so 2 is returned.
        return back;
    }
    return 0;
}

size_t toUtf16(std::string_view s, char16_t* out, size_t capacity, size_t& used) {
    const size_t keep = unfinishedTail(s);
    const std::string_view whole = s.substr(0, s.size() - keep);
    size_t at = 0, n = 0;
    while (at < whole.size()) {
        const Decoded d = decodeFront(whole.substr(at));
        const char32_t cp = d.length == 0 ? char32_t{0xFFFD} : d.cp;
        const size_t units = cp >= 0x10000 ? 2 : 1;
        // Stops before a pair that would not fit, so no half is written and `used` stays on a
        // character boundary.
        if (n + units > capacity) break;
        if (units == 2) {
            // U+1F600 leaves 0xF600 after the subtraction: D83D from the upper ten bits, DE00 from
            // the lower.
            out[n++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[n++] = static_cast<char16_t>(cp);
        }
        at += d.length == 0 ? 1 : d.length;
    }
    used = at;
    return n;
}

// A pair must lie within one call; split over two, each half becomes U+FFFD.
void appendUtf16(std::string& out, std::u16string_view units) {
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            // The low half is already consumed; without this step it would also be taken as
            // unpaired.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append(out, 0xFFFD);
        } else {
            append(out, u);
        }
    }
}

}  // namespace utf8
