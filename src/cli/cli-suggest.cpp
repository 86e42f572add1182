// Suggestions for mistyped commands and options, and the quoting that shows
// them.
#include "cli/cli-internal.hpp"

#include "text/utf8.hpp"

#include <algorithm>
#include <cstdio>

namespace cli {

// A tie keeps the earlier candidate, so the order of the list matters. There is no lower limit
// besides zero: a weak likeness is still returned when nothing scores higher, and nullopt means
// that no candidate shares a matching byte.
std::optional<std::string> detail::suggest(const std::vector<std::string>& candidates, std::string_view typed) {
    double best = 0;
    std::optional<std::string> winner;
    for (const auto& c : candidates) {
        double score = jaroWinkler(c, typed);
        if (score > best) {
            best = score;
            winner = c;
        }
    }
    return winner;
}

double jaroWinkler(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1;
    if (a.empty() || b.empty()) return 0;
    size_t window = std::max(a.size(), b.size()) / 2;
    // Equal bytes match when their positions differ by at most the window: for lengths 6 and 5 it
    // is 6 / 2 - 1 = 2. For length 1 the half is 0, and subtracting from it would wrap around.
    window = window > 0 ? window - 1 : 0;
    std::vector<bool> matchedA(a.size(), false), matchedB(b.size(), false);
    size_t matches = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        size_t lo = i > window ? i - window : 0;
        size_t hi = std::min(b.size(), i + window + 1);
        for (size_t j = lo; j < hi; ++j) {
            // A byte of `b` can be matched once, so a letter repeated in `a` does not count twice
            // against a single one in `b`.
            if (!matchedB[j] && a[i] == b[j]) {
                matchedA[i] = matchedB[j] = true;
                ++matches;
                break;
            }
        }
    }
    // The formula below divides by the number of matches.
    if (matches == 0) return 0;
    size_t halfTranspositions = 0;
    // Walks the matched bytes of both strings in order and counts the places where they differ.
    // Both sides have equally many marks, so the inner search for the next one in `b` cannot run
    // past the end.
    for (size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!matchedA[i]) continue;
        while (!matchedB[j]) ++j;
        if (a[i] != b[j]) ++halfTranspositions;
        ++j;
    }
    double m = static_cast<double>(matches);
    double t = static_cast<double>(halfTranspositions / 2);
    // "martha" and "marhta" have 6 matches and 2 differing places, so t is 1 and the result is (1
    // + 1 + 5/6) / 3, about 0.944. The common prefix of 3 then lifts it to about 0.961.
    double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3;
    if (jaro <= 0.7) return jaro;
    size_t prefix = 0;
    while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    // The prefix closes at most four tenths of the distance to 1, so the score cannot exceed 1.
    return jaro + 0.1 * static_cast<double>(prefix) * (1 - jaro);
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    char buf[12];
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const auto [cp, len] = utf8::decodeFront(s.substr(i));
            if (len == 0) {
                // Escapes this single byte and tries again at the next, so valid text after a
                // broken sequence is kept.
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
                ++i;
            } else if (cp < 0xA0) {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
                out += buf;
                i += len;
            } else {
                out.append(s.substr(i, len));
                i += len;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // The control characters without a short escape, such as 0x1B, which becomes
                // "\x1b".
                if (c < 0x20 || c == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace cli
