// JSON reading on simdjson's DOM into our own value tree.
#include "json/json.hpp"

#include "json/json-internal.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <functional>

namespace json {

static_assert(parsePadding == simdjson::SIMDJSON_PADDING);
static_assert(maxDepth == simdjson::DEFAULT_MAX_DEPTH);

const Value* Value::get(std::string_view key) const {
    const Object* o = asObject();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

namespace {

namespace dom = simdjson::dom;

// One parser per thread: its buffers are kept and reused between documents,
// up to a size. A parser keeps what its largest document needed (several
// times that document's size), so after a big one they are given back.
constexpr size_t kKeptParserCapacity = 1 << 20;

dom::parser& sharedParser() {
    thread_local dom::parser parser;
    return parser;
}

void releaseLargeParser() {
    dom::parser& parser = sharedParser();
    if (parser.capacity() > kKeptParserCapacity) parser = dom::parser{};
}

std::string describe(simdjson::error_code code) {
    using namespace simdjson;
    switch (code) {
    case EMPTY: return "unexpected end of JSON input";
    case UNCLOSED_STRING: return "unexpected end of JSON input: unterminated string";
    case TAPE_ERROR:
        return "invalid JSON structure: a missing or extra comma, colon, bracket or brace, "
               "or text after the value";
    case DEPTH_ERROR: return "JSON nesting deeper than " + std::to_string(maxDepth) + " levels";
    case STRING_ERROR: return "invalid escape sequence in JSON string";
    case UNESCAPED_CHARS: return "invalid control character in JSON string";
    case T_ATOM_ERROR: return "invalid literal in JSON text (expected true)";
    case F_ATOM_ERROR: return "invalid literal in JSON text (expected false)";
    case N_ATOM_ERROR: return "invalid literal in JSON text (expected null)";
    case NUMBER_ERROR: return "invalid JSON number or number out of range";
    case UTF8_ERROR: return "invalid UTF-8 in JSON text";
    case CAPACITY: return "JSON document too large";
    case MEMALLOC: return "out of memory reading JSON";
    default: return error_message(code);
    }
}

struct Converter {
    // Set when an integer 0 was read: simdjson reads "-0" as the integer 0,
    // losing the sign that a double keeps.
    bool sawIntegerZero = false;
    // Strings taken out of the text while it arrived (see IncomingText);
    // each is moved into the value at its stand-in.
    std::vector<std::string>* lifted = nullptr;

    std::string string(std::string_view s) {
        if (lifted == nullptr || s.empty() || s[0] != '\0') return std::string(s);
        size_t index = 0;
        std::from_chars(s.data() + 1, s.data() + s.size(), index);
        return std::move((*lifted)[index]);
    }

    void convert(dom::element e, Value& out) {
        switch (e.type()) {
        case dom::element_type::NULL_VALUE: out.data = nullptr; break;
        case dom::element_type::BOOL: out.data = bool(e.get_bool().value_unsafe()); break;
        case dom::element_type::INT64: {
            int64_t i = e.get_int64().value_unsafe();
            if (i == 0) sawIntegerZero = true;
            out.data = double(i);  // the conversion rounds to nearest
            break;
        }
        case dom::element_type::UINT64: out.data = double(e.get_uint64().value_unsafe()); break;
        case dom::element_type::DOUBLE: out.data = e.get_double().value_unsafe(); break;
        case dom::element_type::STRING: out.data = string(e.get_string().value_unsafe()); break;
        case dom::element_type::ARRAY: {
            dom::array a = e.get_array().value_unsafe();
            Array list;
            // size() saturates at 0xFFFFFF; it is only a hint here.
            list.reserve(a.size());
            for (dom::element item : a) convert(item, list.emplace_back());
            out.data = std::move(list);
            break;
        }
        case dom::element_type::OBJECT: {
            Object members;
            uint32_t position = 0;
            dom::object object = e.get_object().value_unsafe();
            for (dom::key_value_pair kv : object) {
                // A repeated key replaces the earlier member, order included.
                Value& member = members[std::string(kv.key)];
                convert(kv.value, member);
                member.order = position++;
            }
            out.data = std::move(members);
            break;
        }
        }
    }
};

// simdjson rejects integers beyond 64 bits and reads "-0" as the integer 0.
// Both read correctly once written as floating-point numbers, so this copy
// gives every such integer token (outside strings) an "e0" exponent.
std::string widenIntegers(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + parsePadding);
    size_t i = 0, n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '"') {
            size_t start = i++;
            while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            i = std::min(i + 1, n);
            out.append(text.substr(start, i - start));
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            size_t start = i;
            bool integer = true;
            while (i < n) {
                char d = text[i];
                if (d >= '0' && d <= '9') {
                } else if (d == '.' || d == 'e' || d == 'E' || d == '+' || (d == '-' && i > start)) {
                    integer = false;
                } else if (!(d == '-' && i == start)) {
                    break;
                }
                ++i;
            }
            std::string_view token = text.substr(start, i - start);
            out.append(token);
            size_t digits = token.size() - (token[0] == '-' ? 1 : 0);
            if (integer && digits > 0 && (digits >= 19 || token == "-0")) out.append("e0");
            continue;
        }
        out.push_back(c);
        ++i;
    }
    if (out.capacity() - out.size() < parsePadding) out.reserve(out.size() + parsePadding);
    return out;
}

// Whether "-0" stands somewhere not followed by more of a number (a cheap
// over-approximation: strings are not skipped).
bool mayHoldNegativeZeroInteger(std::string_view text) {
    for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
        char next = at + 2 < text.size() ? text[at + 2] : ' ';
        if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
    }
    return false;
}

// Whether the document holds an integer 0 anywhere (the only reading that
// may need the text again, see mayHoldNegativeZeroInteger).
bool holdsIntegerZero(dom::element e) {
    switch (e.type()) {
    case dom::element_type::INT64: return e.get_int64().value_unsafe() == 0;
    case dom::element_type::ARRAY: {
        dom::array a = e.get_array().value_unsafe();
        for (dom::element item : a)
            if (holdsIntegerZero(item)) return true;
        return false;
    }
    case dom::element_type::OBJECT: {
        dom::object o = e.get_object().value_unsafe();
        for (dom::key_value_pair kv : o)
            if (holdsIntegerZero(kv.value)) return true;
        return false;
    }
    default: return false;
    }
}

bool startsWithByteOrderMark(std::string_view text) {
    return text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0;
}

// `data` must be followed by parsePadding readable bytes. When `release` is
// given it frees `data`, and is called once the text is no longer needed.
std::expected<Value, std::string> parsePadded(const char* data, size_t size,
                                              const std::function<void()>& release = {}) {
    std::string_view text(data, size);
    // simdjson may skip a byte-order mark; JSON texts must not carry one.
    if (startsWithByteOrderMark(text))
        return std::unexpected("invalid character U+FEFF (byte-order mark) at start of JSON text");
    auto result = sharedParser().parse(data, size, false);
    bool widen = false;
    Value value;
    if (result.error() == simdjson::NUMBER_ERROR) {
        widen = true;
    } else if (result.error()) {
        releaseLargeParser();
        return std::unexpected(describe(result.error()));
    } else {
        // The reader holds its own copy of every string now; without an
        // integer 0 the text is not read again.
        if (release && !holdsIntegerZero(result.value_unsafe())) {
            release();
            text = {};
        }
        Converter converter;
        converter.convert(result.value_unsafe(), value);
        widen = converter.sawIntegerZero && mayHoldNegativeZeroInteger(text);
    }
    if (!widen) {
        releaseLargeParser();
        return value;
    }

    std::string widened = widenIntegers(text);
    if (release && !text.empty()) release();
    auto again = sharedParser().parse(widened.data(), widened.size(), false);
    if (again.error()) {
        releaseLargeParser();
        return std::unexpected(describe(again.error()));
    }
    value = Value{};
    Converter().convert(again.value_unsafe(), value);
    releaseLargeParser();
    return value;
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
    if (text.empty()) return std::unexpected(describe(simdjson::EMPTY));
    simdjson::padded_string padded(text);
    return parsePadded(padded.data(), padded.size());
}

std::expected<Value, std::string> parseBorrowed(std::string_view text) {
    if (text.empty()) return std::unexpected(describe(simdjson::EMPTY));
    return parsePadded(text.data(), text.size());
}

namespace {

// What parse gives the value `e`, for a picked member; false when parse
// reads it differently than simdjson did (an integer 0 that stood as "-0").
bool pick(dom::element e, std::string_view text, Scalar& out) {
    out = Scalar{};
    switch (e.type()) {
    case dom::element_type::NULL_VALUE: out.kind = Scalar::Kind::Null; return true;
    case dom::element_type::BOOL:
        out.kind = Scalar::Kind::Bool;
        out.boolean = e.get_bool().value_unsafe();
        return true;
    case dom::element_type::INT64: {
        const int64_t i = e.get_int64().value_unsafe();
        out.kind = Scalar::Kind::Number;
        out.number = double(i);
        return i != 0 || !mayHoldNegativeZeroInteger(text);
    }
    case dom::element_type::UINT64:
        out.kind = Scalar::Kind::Number;
        out.number = double(e.get_uint64().value_unsafe());
        return true;
    case dom::element_type::DOUBLE:
        out.kind = Scalar::Kind::Number;
        out.number = e.get_double().value_unsafe();
        return true;
    case dom::element_type::STRING:
        out.kind = Scalar::Kind::String;
        out.text = e.get_string().value_unsafe();
        return true;
    case dom::element_type::ARRAY:
    case dom::element_type::OBJECT: out.kind = Scalar::Kind::Container; return true;
    }
    return true;
}

}  // namespace

Peeked peekMembers(std::string_view text, std::span<const MemberPath> paths, std::span<Scalar> out) {
    for (Scalar& s : out) s = Scalar{};
    if (text.empty() || startsWithByteOrderMark(text)) return Peeked::Unread;
    // The strings handed out live in the parser: a large one left by the
    // text before is given back now rather than after this one.
    releaseLargeParser();
    auto result = sharedParser().parse(text.data(), text.size(), false);
    if (result.error()) return Peeked::Unread;
    const dom::element root = result.value_unsafe();
    if (root.type() == dom::element_type::NULL_VALUE) return Peeked::Null;
    if (root.type() != dom::element_type::OBJECT) return Peeked::Other;
    const size_t n = std::min(paths.size(), out.size());
    const dom::object members = root.get_object().value_unsafe();
    for (dom::key_value_pair kv : members) {
        for (size_t i = 0; i < n; ++i) {
            if (kv.key != paths[i].key) continue;
            // A later member of the same key replaces all of an earlier one.
            if (paths[i].inner.empty()) {
                if (!pick(kv.value, text, out[i])) return Peeked::Unread;
                continue;
            }
            out[i] = Scalar{};
            if (kv.value.type() != dom::element_type::OBJECT) continue;
            const dom::object inner = kv.value.get_object().value_unsafe();
            for (dom::key_value_pair member : inner)
                if (member.key == paths[i].inner && !pick(member.value, text, out[i])) return Peeked::Unread;
        }
    }
    return Peeked::Object;
}

std::expected<Value, std::string> parseInPlace(std::string& text) {
    if (text.capacity() - text.size() < parsePadding) text.reserve(text.size() + parsePadding);
    return parsePadded(text.data(), text.size());
}

std::expected<Value, std::string> parseConsuming(std::string&& text) {
    std::string owned = std::move(text);
    if (owned.capacity() - owned.size() < parsePadding) owned.reserve(owned.size() + parsePadding);
    return parsePadded(owned.data(), owned.size(), [&owned] { std::string().swap(owned); });
}

namespace {

// Reads the text that `owned` holds with the shared parser, whose document
// then holds every string, so the text is given back. Integers that simdjson
// cannot read as they stand (beyond 64 bits, or a "-0") are read from a copy
// that writes them as floating-point numbers, as parsePadded does. The caller
// gives back a large parser once it is done with the document.
std::expected<dom::element, std::string> parseOwned(GrowBuffer& owned) {
    if (owned.empty()) return std::unexpected(describe(simdjson::EMPTY));
    if (startsWithByteOrderMark(owned.view()))
        return std::unexpected("invalid character U+FEFF (byte-order mark) at start of JSON text");
    auto result = sharedParser().parse(owned.data(), owned.size(), false);
    bool widen = result.error() == simdjson::NUMBER_ERROR;
    if (!widen && result.error()) {
        releaseLargeParser();
        return std::unexpected(describe(result.error()));
    }
    if (!widen) widen = holdsIntegerZero(result.value_unsafe()) && mayHoldNegativeZeroInteger(owned.view());
    if (widen) {
        const std::string widened = widenIntegers(owned.view());
        owned.release();
        result = sharedParser().parse(widened.data(), widened.size(), false);
        if (result.error()) {
            releaseLargeParser();
            return std::unexpected(describe(result.error()));
        }
    }
    owned.release();
    return result.value_unsafe();
}

// A value of the kind of `e`, without content.
Value kindOf(dom::element e) {
    switch (e.type()) {
    case dom::element_type::NULL_VALUE: return Value{};
    case dom::element_type::BOOL: return Value{false};
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return Value{0.0};
    case dom::element_type::STRING: return Value{std::string()};
    case dom::element_type::ARRAY: return Value{Array{}};
    case dom::element_type::OBJECT: return Value{Object{}};
    }
    return Value{};
}

// Walks a document of `size` bytes that the shared parser holds: its
// elements one by one when it is an array. The parser is given back before
// the first element is handed out when the elements are huge (a field of a
// hundred megabytes): each would otherwise be held twice while it is used,
// read and in the parser.
std::expected<Value, std::string> visit(
    dom::element root, size_t size,
    const std::function<std::expected<void, std::string>(size_t, const Value&)>& check,
    const std::function<void(Value&&)>& each) {
    if (root.type() != dom::element_type::ARRAY) {
        Value value;
        Converter().convert(root, value);
        releaseLargeParser();
        return value;
    }
    constexpr size_t kHugeElement = 1 << 20;
    dom::array elements = root.get_array().value_unsafe();
    size_t index = 0;
    for (dom::element e : elements)
        if (auto refused = check(index++, kindOf(e)); !refused) {
            releaseLargeParser();
            return std::unexpected(std::move(refused.error()));
        }
    if (index > 0 && size / index >= kHugeElement) {
        Array all;
        all.reserve(index);
        for (dom::element e : elements) Converter().convert(e, all.emplace_back());
        releaseLargeParser();
        for (Value& value : all) {
            each(std::move(value));
            value = Value{};
        }
        return Value{};
    }
    for (dom::element e : elements) {
        Value value;
        Converter().convert(e, value);
        each(std::move(value));
    }
    releaseLargeParser();
    return Value{};
}

}  // namespace

std::expected<Value, std::string> parseArrayLazily(
    GrowBuffer&& text, const std::function<std::expected<void, std::string>(size_t, const Value&)>& check,
    const std::function<void(Value&&)>& each) {
    GrowBuffer owned = std::move(text);
    const size_t size = owned.size();
    auto root = parseOwned(owned);
    if (!root) return std::unexpected(std::move(root.error()));
    return visit(*root, size, check, each);
}

std::expected<Value, std::string> parseConsuming(GrowBuffer&& text) {
    GrowBuffer owned = std::move(text);
    return detail::readOwned(owned, nullptr);
}

namespace detail {

bool hex4(const char* p, const char* e, uint32_t& value) {
    if (e - p < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else return false;
        value = value << 4 | digit;
    }
    return true;
}

std::expected<Value, std::string> readOwned(GrowBuffer& owned, std::vector<std::string>* lifted) {
    // The stand-ins are strings: widening integers leaves them alone.
    auto root = parseOwned(owned);
    if (!root) return std::unexpected(std::move(root.error()));
    Value value;
    Converter converter;
    converter.lifted = lifted;
    converter.convert(*root, value);
    releaseLargeParser();
    return value;
}

}  // namespace detail

const Value* findField(const Object& object, std::string_view field) {
    auto exact = object.find(field);
    const Value* best = exact == object.end() ? nullptr : &exact->second;
    for (const auto& [key, value] : object) {
        if (key.size() != field.size() || &value == best) continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i) {
            unsigned char a = key[i], b = field[i];
            if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
            if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
            same = a == b;
        }
        // Later keys win; on a tie (values not read from a document) the
        // exact key is kept.
        if (same && (!best || value.order > best->order)) best = &value;
    }
    return best;
}

}  // namespace json
