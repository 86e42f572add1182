// The one UTF-8 reader: what counts as a character, and what does not.
#include <gtest/gtest.h>

#include "platform/utf8.hpp"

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

}  // namespace
