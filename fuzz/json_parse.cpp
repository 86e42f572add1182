// The JSON reader on arbitrary bytes: both entry points agree, record field
// lookup holds its rules, and base64 encodes any bytes reversibly.
#include <cstring>
#include "platform/base64.hpp"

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
    checkBase64(text);
    return 0;
}
