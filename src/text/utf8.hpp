// UTF-8 decoding and encoding, the one reader of byte sequences for every
// facility that has to look at characters (keys, form text, quoted names).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// Bytes of the sequence a byte starts: 1 for ASCII, 2 to 4 for a lead byte
// that can begin a valid sequence, 0 for any other byte (a continuation byte,
// C0, C1, F5 and above).
size_t sequenceLength(unsigned char lead);

// The character at the front of `s`. `length` is 0 when the front is not a
// whole, valid sequence: a stray byte, a cut sequence, an overlong form, a
// surrogate or a value past U+10FFFF.
struct Decoded {
    char32_t cp = 0;
    size_t length = 0;
};
Decoded decodeFront(std::string_view s);

// Every valid character of `s`, bytes that are not valid UTF-8 skipped.
std::u32string decode(std::string_view s);

// Appends the encoding of `cp` to `out`.
void append(std::string& out, char32_t cp);

// How many bytes at the end of `s` begin a character that is not complete
// yet but may still become valid when more bytes follow (0 to 3).
size_t unfinishedTail(std::string_view s);

// UTF-16 for the Windows console and the wide system calls. Converts whole
// characters from the front of `s` into `out`, which has room for `capacity`
// units (at least 2), without allocating: a byte that does not begin a valid
// character becomes U+FFFD, a character cut off at the end of `s` is left
// unconverted. Returns the units written; `used` is set to the bytes taken.
size_t toUtf16(std::string_view s, char16_t* out, size_t capacity, size_t& used);

// Appends `units` as UTF-8; a surrogate without its partner becomes U+FFFD.
void appendUtf16(std::string& out, std::u16string_view units);

}  // namespace utf8
