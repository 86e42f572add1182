#include "json/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

namespace {

// The value as written with an empty indent, line feeds turned to spaces, so
// expectations fit on one line: [ 1, { "a": null } ].
std::string oneLine(const json::Value& v) {
    std::string s = json::write(v, "");
    for (char& c : s)
        if (c == '\n') c = ' ';
    return s;
}

std::string number(double d) {
    std::string s;
    json::appendNumber(s, d);
    return s;
}

std::string escaped(std::string_view text) {
    std::string s;
    json::appendString(s, text);
    return s;
}

struct ReadCase {
    std::string text;
    std::string expected;  // oneLine() of the value read
};

// What the one-by-one reader makes of `text`: the elements it handed out, and
// its result.
struct LazyRead {
    json::Array elements;
    std::expected<json::Value, std::string> result;
};
LazyRead readLazily(std::string_view text) {
    LazyRead read;
    read.result = json::parseArrayLazily(
        GrowBuffer(text), [](size_t, const json::Value&) -> std::expected<void, std::string> { return {}; },
        [&read](json::Value&& e) { read.elements.push_back(std::move(e)); });
    return read;
}

// How deep `v` nests: 1 for a value without members.
size_t nesting(const json::Value& v) {
    size_t deepest = 0;
    if (const json::Array* a = v.asArray())
        for (const json::Value& e : *a) deepest = std::max(deepest, nesting(e));
    if (const json::Object* o = v.asObject())
        for (const auto& [k, e] : *o) deepest = std::max(deepest, nesting(e));
    return (v.asArray() || v.asObject() ? 1 : 0) + deepest;
}

// Takes what a splitter hands out, each element read by the plain reader; an
// element that does not read stops it.
struct SplitElements final : json::ElementSink {
    json::Array elements;
    std::optional<bool> whole;
    size_t ends = 0;
    bool element(std::string_view text) override {
        EXPECT_FALSE(whole.has_value()) << "an element after the end";
        auto value = json::parse(text);
        if (!value) return false;
        elements.push_back(std::move(*value));
        return true;
    }
    void end(bool w) override {
        ++ends;
        whole = w;
    }
};

// An array split into its elements while it arrives, cut in pieces of every
// size, gives what the plain reader gives: the same elements when the text is
// an array that reads (unless an element nests deeper than the splitter
// goes), and never a whole array otherwise. What arrived stays as it came.
void expectSplitAsRead(const std::string& text) {
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
    const auto plain = json::parse(text);
    const bool array = plain && plain->asArray();
    const bool splittable = array && nesting(*plain) - 1 <= json::ElementSink::kDeepestElement;
    for (size_t piece : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(5), size_t(7), size_t(13), size_t(64)}) {
        SCOPED_TRACE(piece);
        auto sink = std::make_shared<SplitElements>();
        json::Reading reading;
        reading.elements = sink;
        json::IncomingText incoming(reading);
        const size_t step = piece == 0 ? text.size() + 1 : piece;
        for (size_t at = 0; at < text.size(); at += step) incoming.append(std::string(text.substr(at, step)));
        ASSERT_TRUE(incoming.received() == text);
        const GrowBuffer all = std::move(incoming).takeReceived();
        EXPECT_TRUE(all.view() == text);
        ASSERT_EQ(sink->ends, 1u);
        EXPECT_EQ(*sink->whole, splittable);
        if (*sink->whole) {
            ASSERT_TRUE(array);
            EXPECT_TRUE(oneLine(json::Value{std::move(sink->elements)}) == oneLine(*plain));
        }
    }
}

// The members peekMembers is asked for in every text of the tables.
const json::MemberPath kPeeked[] = {{"a"}, {"b"}, {"a", "x"}, {"Name"}};

// What parse gives for `path` of an object, as peekMembers tells it.
json::Scalar readMember(const json::Value& object, const json::MemberPath& path) {
    const json::Value* m = object.get(path.key);
    if (m && !path.inner.empty()) m = m->get(path.inner);
    json::Scalar s;
    if (!m) return s;
    if (m->isNull()) s.kind = json::Scalar::Kind::Null;
    else if (const bool* b = m->asBool()) s = {.kind = json::Scalar::Kind::Bool, .boolean = *b};
    else if (const double* d = m->asNumber()) s = {.kind = json::Scalar::Kind::Number, .number = *d};
    else if (const std::string* t = m->asString()) s = {.kind = json::Scalar::Kind::String, .text = *t};
    else s.kind = json::Scalar::Kind::Container;
    return s;
}

// peekMembers picks what parse reads, or says the text is for parse
// (always when parse fails); the result's kind is the text's. Returns what
// it said.
json::Peeked expectPeekedAsRead(std::string_view text) {
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
    const GrowBuffer padded(text);
    json::Scalar got[std::size(kPeeked)];
    const json::Peeked peeked = json::peekMembers(padded.view(), kPeeked, got);
    const auto value = json::parse(text);
    if (!value) {
        EXPECT_EQ(peeked, json::Peeked::Unread);
        return peeked;
    }
    if (peeked == json::Peeked::Unread) return peeked;
    EXPECT_EQ(peeked, value->isNull()      ? json::Peeked::Null
                      : value->asObject() ? json::Peeked::Object
                                          : json::Peeked::Other);
    for (size_t i = 0; i < std::size(kPeeked); ++i) {
        const json::Scalar want = peeked == json::Peeked::Object ? readMember(*value, kPeeked[i]) : json::Scalar{};
        SCOPED_TRACE(kPeeked[i].key);
        EXPECT_EQ(got[i].kind, want.kind);
        EXPECT_EQ(got[i].boolean, want.boolean);
        EXPECT_EQ(std::bit_cast<uint64_t>(got[i].number), std::bit_cast<uint64_t>(want.number));
        EXPECT_EQ(got[i].text, want.text);
    }
    return peeked;
}

TEST(JsonRead, ValidTexts) {
    const ReadCase cases[] = {
        {"null", "null"},
        {"true", "true"},
        {"\"x\"", "\"x\""},
        {" \r\n\t{\"a\":1}\r\n ", "{ \"a\": 1 }"},
        {"[1,\r\n2]", "[ 1, 2 ]"},
        {"{\"a\":1,\"b\":2,\"a\":3}", "{ \"a\": 3, \"b\": 2 }"},
        {"{\"a\":{\"x\":1},\"a\":[]}", "{ \"a\": [] }"},
        {"1.0", "1"},
        {"-0", "-0"},
        {"[-0, 0, -0.0, -0e0]", "[ -0, 0, -0, -0 ]"},
        {"1e-400", "0"},
        {"9007199254740993", "9007199254740992"},
        {"18446744073709551615", "18446744073709552000"},
        {"18446744073709551616", "18446744073709552000"},
        {"-9223372036854775809", "-9223372036854776000"},
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
        {"-123456789012345678901234567890", "-1.2345678901234568e+29"},
        // Nearest double, not a truncation of the digits.
        {"17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276"
         "68781715404589535143824642343213268894641827684675467035375169860499105765512820762454900903893"
         "28944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299"
         "881250404026184124870713",
         "1.7976931348623157e+308"},
        // Digits inside strings are left alone, escaped quotes included.
        {"[\"a\\\"123456789012345678901234567890\", 123456789012345678901234567890, -0]",
         "[ \"a\\\"123456789012345678901234567890\", 1.2345678901234568e+29, -0 ]"},
        {"\"\\u00e9\\ud83d\\ude00 \\u0000\"", "\"\xC3\xA9\xF0\x9F\x98\x80 \\u0000\""},
        {std::string(1024, '[') + std::string(1024, ']'), ""},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto value = json::parse(c.text);
        ASSERT_TRUE(value) << value.error();
        std::string copy = c.text;
        auto inPlace = json::parseInPlace(copy);
        ASSERT_TRUE(inPlace) << inPlace.error();
        EXPECT_EQ(copy, c.text);
        EXPECT_EQ(oneLine(*inPlace), oneLine(*value));
        auto consumed = json::parseConsuming(std::string(c.text));
        ASSERT_TRUE(consumed) << consumed.error();
        EXPECT_EQ(oneLine(*consumed), oneLine(*value));
        auto grown = json::parseConsuming(GrowBuffer(c.text));
        ASSERT_TRUE(grown) << grown.error();
        EXPECT_EQ(oneLine(*grown), oneLine(*value));
        // An array comes element by element, anything else whole.
        LazyRead lazy = readLazily(c.text);
        ASSERT_TRUE(lazy.result) << lazy.result.error();
        if (value->asArray()) {
            EXPECT_TRUE(lazy.result->isNull());
            EXPECT_EQ(oneLine(json::Value{std::move(lazy.elements)}), oneLine(*value));
        } else {
            EXPECT_TRUE(lazy.elements.empty());
            EXPECT_EQ(oneLine(*lazy.result), oneLine(*value));
        }
        if (!c.expected.empty()) {
            EXPECT_EQ(oneLine(*value), c.expected);
        }
        expectSplitAsRead(c.text);
        expectPeekedAsRead(c.text);
    }
}

// Members picked out of a text without reading it into values, as parse
// reads them; what only parse reads the way it must is left to it.
TEST(JsonRead, MembersPeekedAsParseReadsThem) {
    const std::pair<std::string, json::Peeked> cases[] = {
        {R"({"a": 1, "b": "t", "a": true, "Name": "\u00e9\n"})", json::Peeked::Object},
        {R"({"a": {"x": 1, "x": "two"}, "b": [1, {"a": 2}]})", json::Peeked::Object},
        {R"({"a": {"x": 1}, "a": {"y": 2}, "Name": null})", json::Peeked::Object},
        {R"({"a": {"x": 1}, "a": 3, "b": -2.5e3, "Name": 18446744073709551615})", json::Peeked::Object},
        {R"({"A": 1, "name": "x", "b": {}})", json::Peeked::Object},
        {"null", json::Peeked::Null},
        {"[{\"a\": 1}]", json::Peeked::Other},
        {"\"a\"", json::Peeked::Other},
        // Only parse reads a "-0" or an integer beyond 64 bits right.
        {R"({"a": -0})", json::Peeked::Unread},
        {R"({"a": {"x": -0}})", json::Peeked::Unread},
        {R"({"b": 123456789012345678901234567890})", json::Peeked::Unread},
        {"\xEF\xBB\xBF{}", json::Peeked::Unread},
        {R"({"a": 1} {})", json::Peeked::Unread},
        {R"({"a": "\xFF"})", json::Peeked::Unread},
    };
    for (const auto& [text, peeked] : cases) EXPECT_EQ(expectPeekedAsRead(text), peeked) << text;
}

TEST(JsonRead, NegativeZeroKeepsItsSign) {
    auto value = json::parse("{\"a\": -0, \"b\": 0}");
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::signbit(*value->get("a")->asNumber()));
    EXPECT_FALSE(std::signbit(*value->get("b")->asNumber()));
}

TEST(JsonRead, InvalidTexts) {
    const std::string cases[] = {
        "",
        "  \r\n",
        "\xEF\xBB\xBF{}",
        "\xEF\xBB\xBFnull",
        "[1] x",
        "1 2",
        "{} {}",
        "[1]]",
        std::string("[1]\0", 4),
        "[1,]",
        "[1",
        "{\"a\":1",
        "{\"a\" 1}",
        "{a:1}",
        "\"abc",
        "01",
        "1.",
        "-",
        "+1",
        "nul",
        "True",
        "\"\\x\"",
        "\"a\x01\"",
        "\"\xFF\"",
        "\"\xC3\"",
        "[\"ok\"]\xFF",
        "1\x0C",
        "1e400",
        "-1e400",
        "17976931348623159" + std::string(292, '0'),
        "'a'",
        std::string(1025, '[') + std::string(1025, ']'),
        std::string(100000, '['),
        std::string(100000, '{'),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        auto value = json::parse(text);
        ASSERT_FALSE(value);
        EXPECT_FALSE(value.error().empty());
        std::string copy = text;
        EXPECT_FALSE(json::parseInPlace(copy));
        EXPECT_FALSE(json::parseConsuming(std::string(text)));
        EXPECT_FALSE(json::parseConsuming(GrowBuffer(text)));
        expectSplitAsRead(text);
        expectPeekedAsRead(text);
        // Nothing of a broken document is handed out, however far it got.
        LazyRead lazy = readLazily(text);
        EXPECT_FALSE(lazy.result);
        EXPECT_TRUE(lazy.elements.empty());
    }
}

// `text` as it arrives in pieces of `piece` bytes, every string value of 32
// bytes or more taken on the way. Each piece lies in a buffer of its own, as
// the network's pieces do, so reading outside one is seen.
json::IncomingText arriving(std::string_view text, size_t piece, size_t from = 0) {
    json::IncomingText incoming(from);
    for (size_t at = 0; at < text.size(); at += piece) {
        const std::string alone(text.substr(at, piece));
        incoming.append(alone);
    }
    return incoming;
}

// Reading a document whose long strings were taken out while it arrived gives
// what the plain reader gives: the same value, or the same error; and what
// arrived can be had back byte for byte, however it was cut.
void expectSameWithLongStringsTaken(const std::string& text,
                                    std::initializer_list<size_t> pieces = {0, 1, 2, 3, 5, 7, 13, 64}) {
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 120)));
    auto plain = json::parse(text);
    for (size_t piece : pieces) {
        SCOPED_TRACE(piece);
        json::IncomingText incoming = arriving(text, piece == 0 ? text.size() + 1 : piece);
        ASSERT_TRUE(incoming.received() == text);
        auto taken = json::parseConsuming(std::move(incoming));
        ASSERT_EQ(plain.has_value(), taken.has_value()) << (plain ? taken.error() : plain.error());
        if (plain) {
            EXPECT_TRUE(oneLine(*plain) == oneLine(*taken));
        } else {
            EXPECT_EQ(taken.error(), plain.error());
        }
    }
}

TEST(JsonRead, LongStringsTakenWhileArrivingReadAsBefore) {
    const std::string pad(40, 'p');
    const std::string q = "\"";
    const std::vector<std::string> texts = {
        R"({"Name": "n", "Steps": [{"Log": ")" + pad + R"(\n\t\"q\" \\ \/ \b\f\r", "Success": true}, null]})",
        q + pad + q,  // the whole document
        q + pad + q + " \r\n",
        "[" + q + pad + R"(\u00e9\uD83D\uDE00\u20AC", -0, 123456789012345678901234567890])",
        "{" + q + pad + q + ": " + q + pad + q + ", " + q + pad + q + " : 1}",  // long keys stay
        "{" + q + pad + q + "\n\t :" + q + pad + q + "}",
        "[" + q + pad + q + ", 1e400]",
        "[" + q + pad + R"(", "a\u0000"])",  // a NUL elsewhere: read as it came
        "[" + q + pad + R"(\u0000"])",
        "[" + q + pad + R"(", "\\u0000"])",
        // Text that forges a stand-in, before or after the string it names.
        "[" + q + pad + q + R"(, "\u00000"])",
        R"(["\u00000", )" + q + pad + q + "]",
        std::string("{") + R"("\u00000": )" + q + pad + q + "}",
        "[" + q + pad + q + "] x",
        "[" + q + pad + q + ", ]",
        "[" + q + pad,  // unterminated
        "[" + q + pad + "\\",
        "[" + q + pad + "\\u12",
        R"([\")" + pad + R"("])",  // a backslash outside a string
        "[" + q + pad + R"(", \")" + pad + R"("])",
        // Strings the reader refuses are left as they came.
        "[" + q + pad + R"(\x"])",
        "[" + q + pad + R"(\uD83D"])",
        "[" + q + pad + R"(\uDE00\uD83D"])",
        "[" + q + pad + R"(\uD83D\u0041"])",
        "[" + q + pad + R"(\u12G4"])",
        "[" + q + pad + R"(\u12"])",
        "[" + q + pad + "\x01\"]",
        "[" + q + pad + "\xC3\"]",
        "[" + q + pad + "\xC3" + pad + "\"]",
        "[" + q + pad + "\xE2\x80\"]",
        "[" + q + pad + "\xED\xA0\x80\"]",
        "[" + q + pad + R"(\\"])",
        "[" + q + pad + R"(\\\""])",
        "[\xC3" + q + pad + q + "]",
    };
    for (const std::string& text : texts) {
        expectSameWithLongStringsTaken(text);
        expectSplitAsRead(text);
    }

    // Strings made of the pieces that need care, long enough to be taken:
    // escapes as the usual writers write them and as others do.
    const std::vector<std::string> pieces = {
        "a", R"(\n)", R"(\")", R"(\\)", R"(\/)", R"(\u00e9)", R"(\uD83D\uDE00)", R"(\uDBFF\uDFFF)", R"(\uD800)",
        R"(\uDFFF)", R"(\u)", R"(\q)", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xC3", "\x1F", "\x7F", " ", R"(\t)",
        R"(\r\n)", "<", ">", "&", R"(\u003c)", R"(\u003C)", R"(\u0026)", R"(\u003e)", "\xE2\x80\xA8",
        R"(\u2028)", R"(\u2029)", "\xE2\x9C\x93", "\xE2", "\xE2\x80", R"(\u000a)", R"(\u0041)", R"(\u001f)",
        R"(\u001F)", R"(\b)", R"(\u0008)"};
    uint32_t seed = 99;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 2000; ++round) {
        std::string text = "[" + q;
        for (uint32_t n = 16 + next() % 24; n > 0; --n) text += pieces[next() % pieces.size()];
        text += q + R"(, "short"])";
        expectSameWithLongStringsTaken(text);
    }
}

// A log of many long steps, some of them several megabytes, arriving in
// pieces of the size SSH sends them: the steps' logs are taken whether they
// were written with the usual escapes or not, and only the stand-ins are
// left in the text.
TEST(JsonRead, LongStringsTakenOutOfABigLog) {
    for (bool usual : {true, false}) {
        SCOPED_TRACE(usual);
        std::string text = R"({"Steps": [)";
        std::vector<std::string> logs;
        for (int step = 0; step < 12; ++step) {
            std::string log;
            const size_t lines = step % 4 == 0 ? 300000 : 300;  // some over 8 MiB
            for (size_t i = 0; i < lines; ++i)
                log += "line " + std::to_string(i) + " of <step> \"" + std::to_string(step) + "\"\t✅ → ok/" +
                       (i % 64 == 0 ? "\u00a7" : "") + "\n";
            if (step > 0) text += ", ";
            text += R"({"Log": )";
            std::string written;
            json::appendString(written, log);
            if (!usual) {
                // Another writer's ways: < and > as they are, now and then
                // a letter escaped that needs no escape.
                std::string other;
                for (size_t at = 0; at < written.size(); ++at) {
                    if (written.compare(at, 6, "\\u003c") == 0 || written.compare(at, 6, "\\u003e") == 0) {
                        other += written[at + 5] == 'c' ? '<' : '>';
                        at += 5;
                    } else if (written.compare(at, 2, "\xC2\xA7") == 0) {
                        other += "\\u00A7";
                        ++at;
                    } else {
                        other += written[at];
                    }
                }
                written = std::move(other);
            }
            text += written;
            text += R"(, "n": -0})";
            logs.push_back(std::move(log));
        }
        text += "]}";
        json::IncomingText incoming = arriving(text, 32768, 1024);
        EXPECT_LT(incoming.size(), 600u);
        EXPECT_TRUE(incoming.received() == text);
        auto read = json::parseConsuming(std::move(incoming));
        ASSERT_TRUE(read) << read.error();
        const json::Array& steps = *read->get("Steps")->asArray();
        ASSERT_EQ(steps.size(), logs.size());
        for (size_t i = 0; i < logs.size(); ++i) {
            EXPECT_TRUE(*steps[i].get("Log")->asString() == logs[i]) << i;
            EXPECT_TRUE(std::signbit(*steps[i].get("n")->asNumber()));
        }
    }

    // A very long string that the reader refuses only at its end.
    const std::string longLine = "[\"" + std::string(9 << 20, 'x');
    for (const char* end : {R"(\q"])", "\x01\"]", R"(\uD800"])", R"(\n"])", "\xC3\"]"})
        expectSameWithLongStringsTaken(longLine + end, {0, 32768, 4093});
}

// A string that is not worth taking (most of its characters escaped without
// need) goes back into the text, and the text stays in step with it when a
// piece ended inside an escape: the quote that follows is part of it.
TEST(JsonRead, StringPutBackWhileAnEscapeIsCut) {
    std::string slashes;
    for (int i = 0; i < 2000; ++i) slashes += "\\/";
    const std::vector<std::string> pieces = {R"([")" + std::string(40, 'a'), slashes + "\\",
                                             R"("", )" + std::string(40, ' ') + R"("b"])"};
    json::IncomingText incoming(32);
    std::string text;
    for (const std::string& piece : pieces) {
        incoming.append(piece);
        text += piece;
    }
    EXPECT_EQ(incoming.view(), text);
    auto read = json::parseConsuming(std::move(incoming));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(oneLine(*read), oneLine(*json::parse(text)));
}

// Every element's kind is seen, in order, before the first element is handed
// out; a refusal is the result and nothing is handed out.
TEST(JsonRead, ArrayElementsOneByOneAfterTheirKindsAreChecked) {
    const std::string text = R"([{"a": [1, -0]}, null, "s", 2, true, [], {"b": 123456789012345678901234567890}])";
    std::string kinds;
    json::Array handed;
    auto result = json::parseArrayLazily(
        GrowBuffer(text),
        [&](size_t index, const json::Value& kind) -> std::expected<void, std::string> {
            EXPECT_EQ(index, kinds.size());
            EXPECT_TRUE(handed.empty());
            kinds += kind.asObject() ? 'o' : kind.isNull() ? '0' : kind.asString() ? 's' : kind.asNumber() ? 'n'
                     : kind.asBool()  ? 'b'
                                      : 'a';
            return {};
        },
        [&](json::Value&& e) { handed.push_back(std::move(e)); });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(kinds, "o0snbao");
    EXPECT_EQ(oneLine(json::Value{std::move(handed)}), oneLine(*json::parse(text)));

    size_t handedOut = 0;
    auto refused = json::parseArrayLazily(
        GrowBuffer(text),
        [](size_t index, const json::Value&) -> std::expected<void, std::string> {
            if (index == 3) return std::unexpected("element 3 refused");
            return {};
        },
        [&](json::Value&&) { ++handedOut; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "element 3 refused");
    EXPECT_EQ(handedOut, 0u);

    // Elements of megabytes (read all at once before the first is handed
    // out) come the same way, and so do those of an array that needs its
    // integers widened.
    const std::string huge(3 << 20, 'h');
    for (const std::string& zero : {std::string("0"), std::string("-0")}) {
        const std::string doc = R"([{"Hash": ")" + huge + R"("}, null, {"n": )" + zero + "}]";
        json::Array elements;
        auto read = json::parseArrayLazily(
            GrowBuffer(doc), [](size_t, const json::Value&) -> std::expected<void, std::string> { return {}; },
            [&](json::Value&& e) { elements.push_back(std::move(e)); });
        ASSERT_TRUE(read) << read.error();
        EXPECT_TRUE(oneLine(json::Value{std::move(elements)}) == oneLine(*json::parse(doc)));
    }
}

// The structure between elements and the ends of elements, where the
// splitter alone decides; then a sink that stops, and an element too large to
// be held for splitting.
TEST(JsonRead, ArraySplitWhileItArrives) {
    for (const std::string text : {"[]", " \r\n[ ] \n", "[[]]", "[{}]", "[1 2]", "[1,,2]", "[,1]", "[1,]", "[1] x",
                                   "[1]]", "[\"a\\\"]\", 1]", "[{\"a\":\"]}\"}, 2]", "[{]}]", "[1\"x\"]",
                                   "[true,false,null,-1.5e3]", "[\"\\\\\",\"\\\\\"]", "{\"a\":[1]}", "[\"\xFF\"]",
                                   "\xEF\xBB\xBF[1]", "[1] ]"})
        expectSplitAsRead(text);

    struct StopAtSecond final : json::ElementSink {
        std::vector<std::string> seen;
        std::vector<bool> ends;
        bool element(std::string_view text) override {
            seen.emplace_back(text);
            return seen.size() < 2;
        }
        void end(bool whole) override { ends.push_back(whole); }
    };
    auto stopping = std::make_shared<StopAtSecond>();
    json::Reading reading;
    reading.elements = stopping;
    json::IncomingText incoming(reading);
    incoming.append(R"([{"a": 1}, "two", 3])");
    EXPECT_EQ(stopping->seen, (std::vector<std::string>{R"({"a": 1})", R"("two")"}));
    EXPECT_EQ(stopping->ends, std::vector<bool>{false});
    EXPECT_EQ(std::move(incoming).takeReceived().view(), R"([{"a": 1}, "two", 3])");
    EXPECT_EQ(stopping->ends, std::vector<bool>{false});

    auto large = std::make_shared<SplitElements>();
    reading.elements = large;
    json::IncomingText big(reading);
    big.append(R"([{"Hash": ")");
    big.append(std::string(json::ElementSink::kLargestElement, 'h'));
    EXPECT_EQ(large->ends, 1u);  // told at once, before the element ends
    big.append(R"("}, 1])");
    EXPECT_TRUE(large->elements.empty());
    EXPECT_EQ(std::move(big).takeReceived().size(), json::ElementSink::kLargestElement + 17);
    EXPECT_EQ(large->ends, 1u);
    EXPECT_FALSE(*large->whole);

    // Lifting long strings and splitting do not go together: no splitting.
    auto lifted = std::make_shared<SplitElements>();
    json::Reading both(32);
    both.elements = lifted;
    json::IncomingText withLifting(both);
    withLifting.append("[1]");
    EXPECT_EQ(std::move(withLifting).takeReceived().view(), "[1]");
    EXPECT_EQ(lifted->ends, 0u);
}

// The reader gives back what a big document made it hold; the documents
// after it read as before, the signs of zeros included.
TEST(JsonRead, DocumentsAfterABigOne) {
    std::string big = "[";
    for (int i = 0; i < 200000; ++i) big += "{\"Log\": \"line\\nline\", \"n\": -0},";
    big += "0]";
    auto value = json::parseConsuming(std::move(big));
    ASSERT_TRUE(value) << value.error();
    const json::Array& list = *value->asArray();
    ASSERT_EQ(list.size(), 200001u);
    EXPECT_EQ(*list[7].get("Log")->asString(), "line\nline");
    EXPECT_TRUE(std::signbit(*list[7].get("n")->asNumber()));
    EXPECT_FALSE(std::signbit(*list.back().asNumber()));

    auto small = json::parse("{\"a\": [1, -0]}");
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(oneLine(*small), "{ \"a\": [ 1, -0 ] }");
    EXPECT_FALSE(json::parse("[1,]"));
}

TEST(JsonRead, ErrorDescriptions) {
    EXPECT_EQ(json::parse("").error(), "unexpected end of JSON input");
    EXPECT_EQ(json::parse(" \n").error(), "unexpected end of JSON input");
    EXPECT_NE(json::parse("\xEF\xBB\xBF{}").error().find("byte-order mark"), std::string::npos);
    EXPECT_NE(json::parse("\"\xFF\"").error().find("UTF-8"), std::string::npos);
    EXPECT_NE(json::parse(std::string(2000, '[') + std::string(2000, ']')).error().find("nesting"),
              std::string::npos);
}

TEST(JsonRead, DuplicateKeyTakesPositionOfLastOccurrence) {
    auto value = json::parse("{\"b\":1,\"a\":2,\"c\":3,\"b\":4}");
    ASSERT_TRUE(value);
    const json::Object& o = *value->asObject();
    EXPECT_EQ(o.size(), 3u);
    EXPECT_EQ(*o.at("b").asNumber(), 4);
    EXPECT_EQ(o.at("a").order, 1u);
    EXPECT_EQ(o.at("c").order, 2u);
    EXPECT_EQ(o.at("b").order, 3u);
}

TEST(JsonFindField, ExactOrCaseInsensitiveLaterWins) {
    struct Case {
        const char* text;
        const char* field;
        const char* expected;  // nullptr: no member
    };
    const Case cases[] = {
        {"{\"Host\":\"a\"}", "Host", "a"},
        {"{\"host\":\"a\"}", "Host", "a"},
        {"{\"HOST\":\"a\",\"x\":\"b\"}", "Host", "a"},
        {"{\"Host\":\"a\",\"host\":\"b\"}", "Host", "b"},
        {"{\"host\":\"b\",\"Host\":\"a\"}", "Host", "a"},
        {"{\"HOST\":\"a\",\"hoSt\":\"b\"}", "Host", "b"},
        {"{\"Host\":\"a\",\"host\":\"b\",\"Host\":\"c\"}", "Host", "c"},
        {"{\"Hosts\":\"a\",\"Hos\":\"b\"}", "Host", nullptr},
        {"{}", "Host", nullptr},
        // Only ASCII letters fold.
        {"{\"\xC3\x89T\xC3\x89\":\"a\"}", "\xC3\xA9t\xC3\xA9", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.field);
        auto value = json::parse(c.text);
        ASSERT_TRUE(value);
        const json::Value* found = json::findField(*value->asObject(), c.field);
        if (!c.expected) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found->asString(), c.expected);
        }
    }

    // Members built in code all have order 0: the exact key is kept.
    json::Object built;
    built["host"].data = std::string("lower");
    built["Host"].data = std::string("exact");
    EXPECT_EQ(*json::findField(built, "Host")->asString(), "exact");
    EXPECT_EQ(*json::findField(built, "HOST")->asString(), "exact");
}

TEST(JsonWrite, StringEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "\"plain text\""},
        {"\"\\/", "\"\\\"\\\\/\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1A\x1F\x7F", 5), "\"\\u0000\\u0001\\u001a\\u001f\x7F\""},
        {"<a href=\"x\">&amp;</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\""},
        {"a\xE2\x80\xA8z\xE2\x80\xA9", "\"a\\u2028z\\u2029\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xAA", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xAA\""},
        // Each byte outside valid UTF-8 stands alone.
        {"a\xFFz", "\"a\\ufffdz\""},
        {"\xC3", "\"\\ufffd\""},
        {"\xE2\x82z", "\"\\ufffd\\ufffdz\""},
        {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xF0\x9F\x98", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\x80\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(escaped(input), expected);
    }
}

TEST(JsonWrite, Numbers) {
    const std::pair<double, std::string> cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {8080, "8080"},
        {1.5, "1.5"},
        {0.25, "0.25"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {100, "100"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {1.5e300, "1.5e+300"},
        {1e-6, "0.000001"},
        {1.25e-6, "0.00000125"},
        {1e-7, "1e-7"},
        {-1.5e-7, "-1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {9007199254740993.0, "9007199254740992"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& [d, expected] : cases) {
        EXPECT_EQ(number(d), expected);
        auto back = json::parse(expected);
        ASSERT_TRUE(back) << expected;
        EXPECT_EQ(std::bit_cast<uint64_t>(*back->asNumber()), std::bit_cast<uint64_t>(d)) << expected;
    }
}

TEST(JsonWrite, NumbersReadBackExactly) {
    std::mt19937_64 random(12345);
    for (int i = 0; i < 20000; ++i) {
        double d = std::bit_cast<double>(random());
        if (!std::isfinite(d)) continue;
        std::string text = number(d);
        auto back = json::parse(text);
        ASSERT_TRUE(back) << text;
        ASSERT_EQ(std::bit_cast<uint64_t>(*back->asNumber()), std::bit_cast<uint64_t>(d)) << text;
    }
}

TEST(JsonWrite, Layout) {
    auto config = json::parse("{\"b\":1.0,\"a\":[]}");
    ASSERT_TRUE(config);
    EXPECT_EQ(json::write(*config, "\t"), "{\n\t\"a\": [],\n\t\"b\": 1\n}");

    auto nested = json::parse(
        "{\"z\":{\"y\":[true,null,{}],\"B\":\"x\"},\"\":[[\"s\"]],\"a\":{\"k\":false}}");
    ASSERT_TRUE(nested);
    EXPECT_EQ(json::write(*nested, "    "),
              "{\n"
              "    \"\": [\n"
              "        [\n"
              "            \"s\"\n"
              "        ]\n"
              "    ],\n"
              "    \"a\": {\n"
              "        \"k\": false\n"
              "    },\n"
              "    \"z\": {\n"
              "        \"B\": \"x\",\n"
              "        \"y\": [\n"
              "            true,\n"
              "            null,\n"
              "            {}\n"
              "        ]\n"
              "    }\n"
              "}");

    EXPECT_EQ(json::write(json::Value{}, "\t"), "null");
    EXPECT_EQ(json::write(*json::parse("[]"), "\t"), "[]");
    EXPECT_EQ(json::write(*json::parse("{}"), "\t"), "{}");
    EXPECT_EQ(json::write(*json::parse("\"<\""), "\t"), "\"\\u003c\"");
    // Keys are ordered by bytes and escaped like any text.
    EXPECT_EQ(json::write(*json::parse("{\"b\":1,\"B\":2,\"\xC3\xA9\":3,\"<\":4}"), "\t"),
              "{\n\t\"\\u003c\": 4,\n\t\"B\": 2,\n\t\"b\": 1,\n\t\"\xC3\xA9\": 3\n}");
}

TEST(JsonWrite, WriterMatchesGenericValues) {
    // A record written member by member in its own order, holding every kind
    // of value, at several depths.
    json::Writer w("\t");
    w.beginObject();
    w.key("KnownHosts");
    w.beginArray();
    w.beginObject();
    w.key("Host");
    w.string("h:22");
    w.key("Key");
    w.string("AAAA");
    w.endObject();
    w.endArray();
    w.key("List");
    w.beginArray();
    w.endArray();
    w.key("Map");
    w.beginObject();
    w.endObject();
    w.key("N");
    w.number(2.5);
    w.key("Null");
    w.null();
    w.key("T");
    w.boolean(true);
    w.key("V");
    w.value(*json::parse("{\"y\":[1],\"x\":{}}"));
    w.endObject();
    std::string byWriter = w.take();

    auto generic = json::parse(
        "{\"KnownHosts\":[{\"Host\":\"h:22\",\"Key\":\"AAAA\"}],\"List\":[],\"Map\":{},\"N\":2.5,"
        "\"Null\":null,\"T\":true,\"V\":{\"x\":{},\"y\":[1]}}");
    ASSERT_TRUE(generic);
    EXPECT_EQ(byWriter, json::write(*generic, "\t"));
    EXPECT_EQ(byWriter,
              "{\n\t\"KnownHosts\": [\n\t\t{\n\t\t\t\"Host\": \"h:22\",\n\t\t\t\"Key\": \"AAAA\"\n\t\t}\n\t],\n"
              "\t\"List\": [],\n\t\"Map\": {},\n\t\"N\": 2.5,\n\t\"Null\": null,\n\t\"T\": true,\n"
              "\t\"V\": {\n\t\t\"x\": {},\n\t\t\"y\": [\n\t\t\t1\n\t\t]\n\t}\n}");

    json::Writer empty("\t");
    empty.beginObject();
    for (const char* key : {"KnownHosts", "StoredAuth", "StoredHosts"}) {
        empty.key(key);
        empty.null();
    }
    empty.endObject();
    EXPECT_EQ(empty.take(), "{\n\t\"KnownHosts\": null,\n\t\"StoredAuth\": null,\n\t\"StoredHosts\": null\n}");
}

TEST(JsonWrite, ReadWriteRoundTrip) {
    const std::string text =
        "{\n\t\"Projects\": [\n\t\t{\n\t\t\t\"Domain\": \"a.example\",\n\t\t\t\"Name\": \"\\u003cx\\u003e\",\n"
        "\t\t\t\"Src\": \"git@h:r.git\"\n\t\t}\n\t],\n\t\"port\": 8080,\n\t\"ratio\": 0.25,\n"
        "\t\"text\": \"line\\nnext \\u2028 \\\\ \\\"q\\\" \xC3\xA9\"\n}";
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(json::write(*value, "\t"), text);
}

}  // namespace
