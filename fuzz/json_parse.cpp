// The JSON reader on arbitrary bytes: all entry points agree, record field
// lookup holds its rules, and base64 encodes any bytes reversibly.
#include <cstring>
#include "text/base64.hpp"

#include "fuzz_support.hpp"

namespace {

// Every key of `o` that findField may pick for `field` matches it without
// regard to ASCII case; an exact key is only passed over for a later one.
void checkFindField(const json::Object& o, std::string_view field) {
    const json::Value* found = json::findField(o, field);
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    const json::Value* latest = nullptr;
    for (const auto& [key, value] : o)
        if (lower(key) == lower(field) && (!latest || value.order > latest->order)) latest = &value;
    fuzz::check(found == latest, "findField did not pick the last key that matches without case");
}

int decode64(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void checkBase64(std::string_view bytes) {
    const std::string text = base64::encode(bytes);
    fuzz::check(text.size() == (bytes.size() + 2) / 3 * 4, "base64 length");
    std::string back;
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : text) {
        if (c == '=') {
            ++pad;
            continue;
        }
        fuzz::check(pad == 0 && decode64(c) >= 0, "base64 alphabet or padding");
        acc = acc << 6 | static_cast<uint32_t>(decode64(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            back.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    fuzz::check(back == bytes, "base64 does not decode to its input");
}

// The elements of an array split off while it arrives: when the splitter
// says the text was one whole array, the plain reader read an array of the
// same elements.
void checkSplit(std::string_view text, size_t piece, const std::expected<json::Value, std::string>& plain) {
    struct Elements final : json::ElementSink {
        json::Array read;
        int ends = 0;
        bool whole = false;
        bool element(std::string_view element) override {
            fuzz::check(ends == 0, "an element after the end");
            auto value = json::parse(element);
            if (!value) return false;
            read.push_back(std::move(*value));
            return true;
        }
        void end(bool w) override {
            ++ends;
            whole = w;
        }
    };
    auto sink = std::make_shared<Elements>();
    json::Reading reading;
    reading.elements = sink;
    json::IncomingText incoming(reading);
    for (size_t at = 0; at < text.size(); at += piece) incoming.append(std::string(text.substr(at, piece)));
    fuzz::check(std::move(incoming).takeReceived().view() == text, "splitting changed the text");
    fuzz::check(sink->ends == 1, "the end of the text was not told once");
    if (sink->whole) {
        fuzz::check(plain.has_value() && plain->asArray(), "split as an array where the reader reads none");
        fuzz::check(fuzz::sameValue(*plain, json::Value{std::move(sink->read)}), "split elements differ");
    }
}

// Members picked out of the text where it lies are what the reader reads
// there, unless the picker leaves the text to the reader (always when the
// reader fails).
void checkPeek(std::string_view text, const std::expected<json::Value, std::string>& plain) {
    // The first key of an object of the text, so that the fuzzer's own keys
    // are picked too.
    std::string first;
    if (plain && plain->asObject() && !plain->asObject()->empty()) first = plain->asObject()->begin()->first;
    const json::MemberPath paths[] = {{"Name"}, {"Project", "Name"}, {first}, {first, first}};
    json::Scalar got[std::size(paths)];
    const GrowBuffer padded(text);
    const json::Peeked peeked = json::peekMembers(padded.view(), paths, got);
    if (!plain) return fuzz::check(peeked == json::Peeked::Unread, "picked members of a text that does not read");
    if (peeked == json::Peeked::Unread) return;
    fuzz::check(peeked == (plain->isNull()      ? json::Peeked::Null
                           : plain->asObject() ? json::Peeked::Object
                                               : json::Peeked::Other),
                "picked a text of another kind");
    for (size_t i = 0; i < std::size(paths); ++i) {
        const json::Value* m = peeked == json::Peeked::Object ? plain->get(paths[i].key) : nullptr;
        if (m && !paths[i].inner.empty()) m = m->get(paths[i].inner);
        const json::Scalar& s = got[i];
        using K = json::Scalar::Kind;
        if (!m) fuzz::check(s.kind == K::Absent, "picked a member that is not there");
        else if (m->isNull()) fuzz::check(s.kind == K::Null, "a null member picked as another kind");
        else if (const bool* b = m->asBool()) fuzz::check(s.kind == K::Bool && s.boolean == *b, "a boolean differs");
        else if (const double* d = m->asNumber())
            fuzz::check(s.kind == K::Number && std::memcmp(&s.number, d, sizeof *d) == 0, "a number differs");
        else if (const std::string* t = m->asString()) fuzz::check(s.kind == K::String && s.text == *t, "a text differs");
        else fuzz::check(s.kind == K::Container, "a member object or array picked as another kind");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto copied = json::parse(text);
    std::string inPlace(text);
    auto direct = json::parseInPlace(inPlace);
    fuzz::check(inPlace == text, "parseInPlace changed its text");
    fuzz::check(copied.has_value() == direct.has_value(), "parse and parseInPlace disagree");
    if (copied) {
        fuzz::check(fuzz::sameValue(*copied, *direct), "parse and parseInPlace read different values");
        if (const json::Object* o = copied->asObject()) {
            for (std::string_view field : {"Name", "Steps", "KnownHosts", "Success"}) checkFindField(*o, field);
            if (!o->empty()) checkFindField(*o, o->begin()->first);
        }
    } else {
        fuzz::check(!copied.error().empty() && copied.error() == direct.error(), "error texts differ or are empty");
    }
    // The readers of replies: with every long string value taken out of the
    // text while it arrives (in pieces of a size the first byte picks), and
    // an array handed out element by element.
    json::IncomingText incoming(0);
    const size_t piece = size == 0 ? 1 : 1 + data[0] % 48;
    for (size_t at = 0; at < size; at += piece) {
        const std::string alone(text.substr(at, piece));  // a buffer of its own, as a packet
        incoming.append(alone);
    }
    fuzz::check(incoming.received() == text, "what arrived cannot be had back as it came");
    auto taken = json::parseConsuming(std::move(incoming));
    fuzz::check(copied.has_value() == taken.has_value(), "parse and the reader that takes strings out disagree");
    if (copied) fuzz::check(fuzz::sameValue(*copied, *taken), "taking strings out changed the value");
    else fuzz::check(copied.error() == taken.error(), "taking strings out changed the error");
    json::Array elements;
    auto lazily = json::parseArrayLazily(
        GrowBuffer(text), [](size_t, const json::Value&) -> std::expected<void, std::string> { return {}; },
        [&elements](json::Value&& e) { elements.push_back(std::move(e)); });
    fuzz::check(copied.has_value() == lazily.has_value(), "parse and the one-by-one reader disagree");
    if (copied && copied->asArray())
        fuzz::check(fuzz::sameValue(*copied, json::Value{std::move(elements)}), "elements one by one differ");
    else if (copied)
        fuzz::check(elements.empty() && fuzz::sameValue(*copied, *lazily), "a non-array read one by one differs");
    else
        fuzz::check(copied.error() == lazily.error(), "the one-by-one reader's error differs");
    checkSplit(text, piece, copied);
    checkPeek(text, copied);
    checkBase64(text);
    return 0;
}
