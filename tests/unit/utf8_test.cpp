// The one UTF-8 reader: what counts as a character, and what does not.
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.hpp"

namespace {

TEST(Utf8, DecodeFront) {
    const struct {
        std::string_view bytes;
        char32_t cp;
        size_t length;
    } cases[] = {
        {"a", U'a', 1},
        {"\xc3\xa9x", U'é', 2},
        {"\xe2\x9c\x85", U'✅', 3},
        {"\xf0\x9f\x91\xbb", U'👻', 4},
        {"\xc2\x9b", 0x9b, 2},          // C1 is a character; callers decide what to show
        {"", 0, 0},
        {"\x80", 0, 0},                 // continuation byte
        {"\xc0\xaf", 0, 0},             // overlong
        {"\xe0\x80\xaf", 0, 0},         // overlong
        {"\xed\xa0\x80", 0, 0},         // surrogate
        {"\xf4\x90\x80\x80", 0, 0},     // past U+10FFFF
        {"\xe2\x9c", 0, 0},             // cut short
        {"\xe2\x28\xa1", 0, 0},         // broken continuation
    };
    for (const auto& c : cases) {
        const utf8::Decoded d = utf8::decodeFront(c.bytes);
        EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.bytes);
        if (c.length) {
            EXPECT_EQ(d.cp, c.cp) << testing::PrintToString(c.bytes);
        }
    }
}

TEST(Utf8, DecodeSkipsInvalidBytesAndEncodeRoundTrips) {
    EXPECT_EQ(utf8::decode("a\xff" "b\xe2\x9c" "c✅"), U"abc✅");
    std::string out;
    for (char32_t cp : {U'a', U'é', U'✅', U'👻', char32_t(0x10FFFF)}) utf8::append(out, cp);
    EXPECT_EQ(out, "aé✅👻\xf4\x8f\xbf\xbf");
    EXPECT_EQ(utf8::decode(out), std::u32string(U"aé✅👻") + char32_t(0x10FFFF));
}

// The console gets text in pieces cut anywhere; a character split between two
// pieces must arrive whole, and a broken byte must not swallow its neighbours.
TEST(Utf16, ConversionKeepsCutCharactersForTheNextPiece) {
    const struct {
        std::string_view bytes;
        std::u16string units;
        size_t used;
    } cases[] = {
        {"a\xc3\xa9", u"aé", 3},
        {"\xf0\x9f\x91\xbb!", u"\xd83d\xdc7b!", 5},     // 👻 as a surrogate pair
        {"ab\xe2\x9c", u"ab", 2},                         // ✅ cut after two bytes
        {"ab\xf0\x9f\x91", u"ab", 2},                     // 👻 cut after three bytes
        {"a\xff" "b", u"a\xfffd" "b", 3},                 // never valid
        {"a\xe2\x28", u"a\xfffd(", 3},                    // not a continuation
        {"a\xe0\x80", u"a\xfffd\xfffd", 3},               // would be overlong
        {"a\xed\xa0", u"a\xfffd\xfffd", 3},               // would be a surrogate
        {"a\xf4\x90", u"a\xfffd\xfffd", 3},               // would pass U+10FFFF
        {"\x80\x80", u"\xfffd\xfffd", 2},                 // continuations alone
        {"", u"", 0},
    };
    for (const auto& c : cases) {
        char16_t out[16];
        size_t used = 99;
        const size_t n = utf8::toUtf16(c.bytes, out, 16, used);
        EXPECT_EQ(std::u16string(out, n), c.units) << testing::PrintToString(c.bytes);
        EXPECT_EQ(used, c.used) << testing::PrintToString(c.bytes);
        EXPECT_EQ(c.bytes.size() - used, utf8::unfinishedTail(c.bytes)) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf16, ConversionStopsAtAFullBufferBetweenCharacters) {
    // Two units of room: "a" fits, the pair of 👻 does not fit behind it.
    char16_t out[2];
    size_t used = 0;
    const std::string_view text = "a\xf0\x9f\x91\xbb" "b";
    ASSERT_EQ(utf8::toUtf16(text, out, 2, used), 1u);
    EXPECT_EQ(used, 1u);
    ASSERT_EQ(utf8::toUtf16(text.substr(used), out, 2, used), 2u);
    EXPECT_EQ(std::u16string(out, 2), u"\xd83d\xdc7b");
    EXPECT_EQ(used, 4u);
}

TEST(Utf16, BackToUtf8PairsSurrogatesAndReplacesLoneOnes) {
    std::string out;
    utf8::appendUtf16(out, u"a\u00e9\u2705\xd83d\xdc7b");
    EXPECT_EQ(out, "aé✅👻");
    out.clear();
    utf8::appendUtf16(out, std::u16string(u"\xd83d" "x\xdc7b"));
    EXPECT_EQ(out, "\xef\xbf\xbdx\xef\xbf\xbd");
}

}  // namespace
