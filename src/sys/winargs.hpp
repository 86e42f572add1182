// The command line of a Windows program: one text that the child's C runtime
// (or CommandLineToArgvW) splits into arguments again. Kept free of the
// Windows API so that every build tests it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace os::winargs {

// `arg` as one argument of a command line. A backslash is ordinary except in
// a run that ends at a double quote (doubled there, the quote escaped) or at
// the closing quote (doubled, so it does not escape that quote). The empty
// argument needs its quotes, or it would vanish.
inline std::string quote(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

// The whole line: the program's name first, then the arguments. The first
// word is split by simpler rules (no backslash escapes, quotes only group),
// and a file name cannot hold a double quote, so it is quoted whole.
inline std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line = "\"";
    line += program;
    line += '"';
    for (const std::string& a : args) {
        line += ' ';
        line += quote(a);
    }
    return line;
}

}  // namespace os::winargs
