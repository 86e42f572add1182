// Standard base64 (the alphabet with "+" and "/", "=" padding), both ways.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace base64 {

// The encoding of `bytes`, padded, without line breaks.
std::string encode(std::string_view bytes);

// Decodes from the start of `text`, skipping white space, until padding, the
// first character outside the alphabet, or `limit` bytes of output. A text
// cut in the middle of a group yields the whole bytes it holds.
std::string decode(std::string_view text, size_t limit = std::numeric_limits<size_t>::max());

}  // namespace base64
