#include "json/growbuffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "json/json.hpp"

namespace {

// Grown by appends of uneven sizes, from nothing past the size where blocks
// go on huge pages, it holds exactly what a string grown the same way holds.
TEST(GrowBuffer, AppendsKeepEverythingAcrossGrowth) {
    GrowBuffer buffer;
    std::string expected;
    std::string piece;
    for (size_t i = 0; expected.size() < (24u << 20); ++i) {
        piece.assign(1 + (i * 7919) % 70000, static_cast<char>('a' + i % 26));
        buffer.append(piece);
        expected += piece;
        ASSERT_EQ(buffer.size(), expected.size());
    }
    EXPECT_TRUE(buffer.view() == expected);
    buffer.append("");
    EXPECT_EQ(buffer.size(), expected.size());
}

TEST(GrowBuffer, MovesHandOverTheBlockAndReleaseEmpties) {
    GrowBuffer a(std::string(100000, 'q'));
    const char* block = a.data();
    GrowBuffer b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.data(), block);
    GrowBuffer c("old");
    c = std::move(b);
    EXPECT_EQ(c.data(), block);
    EXPECT_EQ(c.size(), 100000u);
    auto& self = c;
    c = std::move(self);
    EXPECT_EQ(c.data(), block);
    c.release();
    EXPECT_TRUE(c.empty());
    c.append("again");  // a released buffer is an empty one, usable as such
    EXPECT_EQ(c.str(), "again");
}

// What the buffer holds is read by the JSON reader where it lies, padding
// and all, whatever its size.
TEST(GrowBuffer, IsReadAsJsonWhereItLies) {
    for (size_t n : {size_t{0}, size_t{1}, 65536 - json::parsePadding - 2, size_t{5} << 20}) {
        GrowBuffer buffer("\"");
        buffer.append(std::string(n, 'z'));
        buffer.append("\"");
        auto value = json::parseConsuming(std::move(buffer));
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(value->asString()->size(), n);
        EXPECT_TRUE(buffer.empty());
    }
}

}  // namespace
