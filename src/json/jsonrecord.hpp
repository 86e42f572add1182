// Reading JSON into records, the one way for every document the program
// reads: a field is the member json::findField picks (exact key, else the key
// without regard to letter case), a missing or null member leaves the field as
// it was, and a member of another type is an error. Each reader words its
// errors its own way, so the helpers take a Describe that turns the wrong
// value, the field's place and the type the field wants into the message.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace jsonrec {

using Result = std::expected<void, std::string>;

// The kinds a record field can want.
enum class Want { Text, Bool, List };

// The JSON type of `v`: "null", "boolean", "number", "string", "array" or
// "object".
inline std::string_view kindName(const json::Value& v) {
    if (v.isNull()) return "null";
    if (v.asBool()) return "boolean";
    if (v.asNumber()) return "number";
    if (v.asString()) return "string";
    if (v.asArray()) return "array";
    return "object";
}

// The same with its article, as a sentence names it: "a boolean", "an
// array"; null stands alone.
inline std::string kindPhrase(const json::Value& v) {
    std::string_view name = kindName(v);
    if (v.isNull()) return std::string(name);
    return (name.front() == 'a' || name.front() == 'o' ? "an " : "a ") + std::string(name);
}

// `describe(value, place, want)` gives the message for `value` found at
// `place` where `want` was wanted.
template <typename D>
concept Describe = requires(const D& d, const json::Value& v, std::string_view place, Want want) {
    { d(v, place, want) } -> std::convertible_to<std::string>;
};

// The member that fills `field`, or nullptr when it is missing or null.
inline const json::Value* fieldOf(const json::Object& o, std::string_view field) {
    const json::Value* v = json::findField(o, field);
    return v && !v->isNull() ? v : nullptr;
}

// The same in a document the reader owns, so values can be moved out.
inline json::Value* fieldOf(json::Object& o, std::string_view field) {
    return const_cast<json::Value*>(fieldOf(std::as_const(o), field));
}

// Reads a text field; from an object the reader owns the text is moved out,
// so a large document is not held twice.
template <typename O, Describe D>
    requires std::same_as<std::remove_const_t<O>, json::Object>
Result readText(O& o, std::string_view field, std::string& out, const D& describe) {
    auto* v = fieldOf(o, field);
    if (!v) return {};
    auto* s = std::get_if<std::string>(&v->data);
    if (!s) return std::unexpected(describe(*v, field, Want::Text));
    if constexpr (std::is_const_v<O>) out = *s;
    else out = std::move(*s);
    return {};
}

template <Describe D>
Result readBool(const json::Object& o, std::string_view field, bool& out, const D& describe) {
    const json::Value* v = fieldOf(o, field);
    if (!v) return {};
    const bool* b = v->asBool();
    if (!b) return std::unexpected(describe(*v, field, Want::Bool));
    out = *b;
    return {};
}

// Reads a list from the value `v` itself (null leaves `out` empty), each
// element by readOne(element, index, record) -> Result. V is json::Value or
// const json::Value, so a reader that owns the document may move elements
// out.
template <typename V, typename T, typename ReadOne, Describe D>
    requires std::same_as<std::remove_const_t<V>, json::Value>
Result readList(V& v, std::string_view place, std::optional<std::vector<T>>& out, ReadOne readOne,
                const D& describe) {
    if (v.isNull()) return {};
    auto* a = std::get_if<json::Array>(&v.data);
    if (!a) return std::unexpected(describe(v, place, Want::List));
    std::vector<T> list(a->size());
    for (size_t i = 0; i < a->size(); ++i)
        if (Result r = readOne((*a)[i], i, list[i]); !r) return r;
    out = std::move(list);
    return {};
}

}  // namespace jsonrec
