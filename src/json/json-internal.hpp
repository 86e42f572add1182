// Pieces of the JSON reader that the reader of arriving text shares.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace json::detail {

// Reads four hex digits at `p` (not past `e`) into `value`.
bool hex4(const char* p, const char* e, uint32_t& value);
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the text that `owned` holds and gives its memory back once the
// parser holds the document. String values that are stand-ins ("\u0000" and
// a number) are moved in from `lifted` when it is set.
std::expected<Value, std::string> readOwned(GrowBuffer& owned, std::vector<std::string>* lifted);

}  // namespace json::detail
