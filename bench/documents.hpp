// The agent documents that the benchmarks feed to tesk: process lists of any
// length and a log document of any size, the same bytes on every run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace benchdocs {

// The process whose log the benchmarks read: always the last of a list.
inline constexpr std::string_view kBigProcess = "big";

// A process list of `count` processes as the agent prints it (two-space
// indent, a line per member, about 500 bytes per process). Ghost, active
// and failed processes alternate; the keys tesk ignores are there too. Every
// log file lies in `logDir`; the last process is kBigProcess, whose log is
// `logDir`/big.json.
std::string processList(size_t count, std::string_view logDir);

// A list of three processes whose last one, kBigProcess, has a "Hash" of
// `hashBytes` hexadecimal digits: one field as wide as the whole reply, so
// every line of that process's block is as wide too.
std::string processListWithHugeHash(size_t hashBytes, std::string_view logDir);

// A log document of about `bytes` bytes (at most 20 kB fewer): 64 steps of
// build and test output, lines of up to 200 characters with tabs,
// quotes, backslashes, "<>&" and some non-ASCII text in them.
std::string logDocument(size_t bytes);

}  // namespace benchdocs
