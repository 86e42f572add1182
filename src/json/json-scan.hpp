// Finding the next byte of interest in a JSON text, sixteen bytes at a time
// where the processor allows: for reading strings while they arrive, and
// the ends of an arriving array's elements.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#define TESK_JSON_SSE2 1
#endif

namespace json::detail {

// The next quote or backslash at or after `p`; `e` when there is none.
inline const char* nextQuoteOrBackslash(const char* p, const char* e) {
#ifdef TESK_JSON_SSE2
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (e - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < e && *p != '"' && *p != '\\') ++p;
    return p;
}

// The next quote, bracket or brace at or after `p`; `e` when there is none.
inline const char* nextStructural(const char* p, const char* e) {
    auto stops = [](char c) { return c == '"' || c == '[' || c == ']' || c == '{' || c == '}'; };
#ifdef TESK_JSON_SSE2
    const __m128i quote = _mm_set1_epi8('"'), open = _mm_set1_epi8('['), close = _mm_set1_epi8(']'),
                  openBrace = _mm_set1_epi8('{'), closeBrace = _mm_set1_epi8('}');
    while (e - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, open));
        hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, close), _mm_cmpeq_epi8(v, openBrace)));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, closeBrace));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < e && !stops(*p)) ++p;
    return p;
}

// The next byte of a string's content at or after `p` that is not copied as
// it stands: a quote, a backslash, a control character, < > & and the first
// byte of a character from U+2000 to U+2FFF (U+2028 and U+2029 among them).
inline const char* nextStop(const char* p, const char* e) {
    auto stops = [](unsigned char c) {
        return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0xE2;
    };
#ifdef TESK_JSON_SSE2
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'),
                  gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'), e2 = _mm_set1_epi8(static_cast<char>(0xE2)),
                  control = _mm_set1_epi8(0x1F);
    while (e - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);  // v <= 0x1F
        hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
        hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < e && !stops(static_cast<unsigned char>(*p))) ++p;
    return p;
}

}  // namespace json::detail
