// Shell-style patterns for names: `*` any run of characters, `?` one
// character, `[...]` one character of a set (ranges `a-z`, `!` or `^` first
// for the complement, `]` first for itself). Characters are UTF-8 sequences;
// every other byte matches itself. An unclosed `[` is an ordinary character.
#pragma once

#include <string_view>

namespace glob {

// True when `pattern` holds `*`, `?` or `[`, so that it is a pattern at all.
bool isPattern(std::string_view pattern);

// True when the whole of `name` matches `pattern`. Without `sets`, '[' is
// an ordinary character (as in ssh's host patterns).
bool matches(std::string_view pattern, std::string_view name, bool sets = true);

}  // namespace glob
