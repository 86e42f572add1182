// Shared pieces of the fuzz targets: catching the program's fatal exits,
// comparing JSON values, splitting an input into fields.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "term/console.hpp"
#include "json/json.hpp"

namespace fuzz {

// The program's units end the process through the fatal log on bad input.
// The console runs its restore hook right before _exit, so a hook that throws
// turns that exit into an exception the target catches and checks.
struct FatalExit {};

inline void throwFatal() { throw FatalExit{}; }

inline void catchFatalExits() { console::setRestore(throwFatal); }

// Calls `f` and reports whether it ended through a fatal exit.
template <class F>
bool endsFatally(F&& f) {
    try {
        f();
    } catch (const FatalExit&) {
        return true;
    }
    return false;
}

// Stops the run with a message; libFuzzer saves the input that got here.
[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline void check(bool ok, std::string_view what) {
    if (!ok) fail(what);
}

// Deep equality of the data (not the key positions, which writing reorders).
// Numbers compare by bits, so 0 and -0 differ.
inline bool sameValue(const json::Value& a, const json::Value& b) {
    if (a.data.index() != b.data.index()) return false;
    if (const double* x = a.asNumber()) return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*b.asNumber());
    if (const bool* x = a.asBool()) return *x == *b.asBool();
    if (const std::string* x = a.asString()) return *x == *b.asString();
    if (const json::Array* x = a.asArray()) {
        const json::Array& y = *b.asArray();
        if (x->size() != y.size()) return false;
        for (size_t i = 0; i < x->size(); ++i)
            if (!sameValue((*x)[i], y[i])) return false;
        return true;
    }
    if (const json::Object* x = a.asObject()) {
        const json::Object& y = *b.asObject();
        if (x->size() != y.size()) return false;
        for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
            if (i->first != j->first || !sameValue(i->second, j->second)) return false;
        return true;
    }
    return true;  // both null
}

// The input cut at NUL bytes; `limit` pieces at most, the last one keeping
// the rest.
inline std::vector<std::string> splitAtNul(const uint8_t* data, size_t size, size_t limit = SIZE_MAX) {
    std::vector<std::string> out;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (out.size() + 1 < limit) {
        size_t nul = rest.find('\0');
        if (nul == std::string_view::npos) break;
        out.emplace_back(rest.substr(0, nul));
        rest.remove_prefix(nul + 1);
    }
    out.emplace_back(rest);
    return out;
}

}  // namespace fuzz
