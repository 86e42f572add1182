/*
 * Converts between bytes and base64 text by regrouping bits: encode splits three bytes into four
 * 6-bit indexes into kAlphabet, and decode gathers the 6-bit values from valueOf until a whole
 * byte can be taken off.
 */
#include "text/base64.hpp"

#include <cstdint>

namespace base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    // The length is kept here: libstdc++ 12 may hand the callback the grown
    // capacity instead of the size asked for.
    const size_t length = (bytes.size() + 2) / 3 * 4;
    out.resize_and_overwrite(length, [&](char* p, size_t) {
        const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
        size_t n = bytes.size(), i = 0;
        for (; i + 3 <= n; i += 3) {
            uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
            *p++ = kAlphabet[v >> 18];
            *p++ = kAlphabet[(v >> 12) & 63];
            *p++ = kAlphabet[(v >> 6) & 63];
            *p++ = kAlphabet[v & 63];
        }
        // One or two bytes are left over. Missing ones count as zero bits, and '=' fills the
        // places that would hold nothing else: "M" (77) gives the indexes 19 and 16, so "TQ==".
        if (i < n) {
            uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < n ? uint32_t(in[i + 1]) << 8 : 0);
            *p++ = kAlphabet[v >> 18];
            *p++ = kAlphabet[(v >> 12) & 63];
            *p++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
            *p++ = '=';
        }
        return length;
    });
    return out;
}

std::string decode(std::string_view text, size_t limit) {
    std::string out;
    if (limit == 0) return out;
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        const int v = valueOf(c);
        if (v < 0) break;
        // Old bits may run off the top of acc, as at most 6 at the bottom are still unread. For
        // "TQ==" the values 19 and 16 make 1232 with 12 bits; 1232 >> 4 is 77, "M", and the 4
        // spare bits are dropped.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
            if (out.size() >= limit) break;
        }
    }
    return out;
}

}  // namespace base64
