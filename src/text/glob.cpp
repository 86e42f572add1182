#include "text/glob.hpp"

#include <cstdint>

namespace glob {

namespace {

// The length of the UTF-8 sequence that starts at `s[0]` (1 for a byte that
// starts none, so that every byte is consumed).
size_t charLength(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (n > s.size()) return 1;
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
    return n;
}

// The code point of the character at `s[0]` of length `n` (a lone byte is
// its own value, so sets compare bytes that start no character as they are).
uint32_t codePoint(std::string_view s, size_t n) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (n == 1) return c;
    uint32_t cp = c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) cp = cp << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

// Where the set that opens at `pattern[0]` ('[') closes: the offset of its
// ']', or npos when it never closes.
size_t setEnd(std::string_view pattern) {
    size_t i = 1;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) ++i;
    if (i < pattern.size() && pattern[i] == ']') ++i;  // the first ']' is itself
    const size_t close = pattern.find(']', i);
    return close;
}

// Whether the character `cp` is in the set `body` (between the brackets).
bool inSet(std::string_view body, uint32_t cp) {
    bool negated = false;
    if (!body.empty() && (body[0] == '!' || body[0] == '^')) {
        negated = true;
        body.remove_prefix(1);
    }
    bool found = false;
    while (!body.empty()) {
        const size_t n = charLength(body);
        const uint32_t low = codePoint(body, n);
        body.remove_prefix(n);
        if (body.size() >= 2 && body[0] == '-') {
            const size_t m = charLength(body.substr(1));
            const uint32_t high = codePoint(body.substr(1), m);
            body.remove_prefix(1 + m);
            found = found || (low <= cp && cp <= high);
        } else {
            found = found || low == cp;
        }
    }
    return found != negated;
}

}  // namespace

bool isPattern(std::string_view pattern) { return pattern.find_first_of("*?[") != std::string_view::npos; }

bool matches(std::string_view pattern, std::string_view name, bool sets) {
    // Backtracking over the last `*` only: a later star makes the earlier
    // one's choice irrelevant, so this stays linear in practice.
    size_t p = 0, n = 0;
    size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        bool advanced = false;
        if (p < pattern.size()) {
            const char c = pattern[p];
            const size_t len = charLength(name.substr(n));
            if (c == '*') {
                starP = ++p;
                starN = n;
                continue;
            }
            if (c == '?') {
                ++p;
                n += len;
                advanced = true;
            } else if (c == '[' && sets && setEnd(pattern.substr(p)) != std::string_view::npos) {
                const size_t close = p + setEnd(pattern.substr(p));
                if (inSet(pattern.substr(p + 1, close - p - 1), codePoint(name.substr(n), len))) {
                    p = close + 1;
                    n += len;
                    advanced = true;
                }
            } else if (c == name[n]) {
                ++p;
                ++n;
                advanced = true;
            }
        }
        if (advanced) continue;
        if (starP == std::string_view::npos) return false;
        // The star takes one more character and the rest is tried again.
        starN += charLength(name.substr(starN));
        n = starN;
        p = starP;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace glob
