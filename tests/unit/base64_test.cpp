// Standard base64 both ways: the configuration payload sent to the agent and
// the private-key blobs read to tell whether a key is encrypted.
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Base64, EncodeVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\x00", 3), "+/8A"},
        {std::string("\x00\x00", 2), "AAA="},
        // Long enough for the output to outgrow the string's first buffer.
        {"0123456789", "MDEyMzQ1Njc4OQ=="},
        {"0123456789abcdefghijk", "MDEyMzQ1Njc4OWFiY2RlZmdoaWpr"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(base64::encode(input), expected);

    // Every byte value, and no line breaks however long the input.
    std::string all;
    for (int i = 0; i < 256 * 64; ++i) all.push_back(char(i));
    std::string encoded = base64::encode(all);
    EXPECT_EQ(encoded.size(), (all.size() + 2) / 3 * 4);
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(encoded.substr(0, 8), "AAECAwQF");
}


TEST(Base64, DecodeReadsTheFrontUpToItsLimit) {
    const struct {
        std::string text;
        size_t limit;
        std::string bytes;
    } cases[] = {
        {"Zm9vYmFy", 100, "foobar"},
        {"Zm9v\nYmE=", 100, "fooba"},       // line breaks are skipped, padding ends it
        {"Zm 9v\tYg==trailing", 100, "foob"},
        {"+/8A", 100, std::string("\xFB\xFF\x00", 3)},
        {"Zm9vYmFy", 4, "foob"},             // stops at the limit
        {"Zm9v*YmFy", 100, "foo"},           // and at the first other character
        {"Zm9vY", 100, "foo"},               // a cut group keeps only whole bytes
        {"", 100, ""},
        {"Zm9v", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base64::decode(c.text, c.limit), c.bytes) << c.text;

    std::string all;
    for (int i = 0; i < 256 * 4; ++i) all.push_back(char(i));
    EXPECT_EQ(base64::decode(base64::encode(all)), all);
}

}  // namespace
