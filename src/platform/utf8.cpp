/*
 * Converts UTF-8 bytes to code points and back. Decoding takes one sequence at a time from the
 * front of the input and drops malformed bytes without reporting them; encoding appends one code
 * point to the caller's string.
 */
#include "platform/utf8.hpp"

namespace utf8 {

size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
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
    char32_t cp = u(0) & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < len; ++i) {
        if ((u(i) & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (u(i) & 0x3F);
    }
    // Valid continuation bytes are not enough: E0 80 80 passes the loop but gives 0, which is
    // below 0x800 and therefore overlong.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return {};
    return {cp, len};
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const Decoded d = decodeFront(s);
        if (d.length == 0) {
            // One byte, not a whole sequence: in E2 41 only E2 is dropped and the "A" after it
            // survives.
            s.remove_prefix(1);
            continue;
        }
        out.push_back(d.cp);
        s.remove_prefix(d.length);
    }
    return out;
}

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

}  // namespace utf8
