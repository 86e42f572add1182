// The command line handed to a Windows program must split back into exactly
// the arguments given. The splitter below follows the rules the C runtime
// and CommandLineToArgvW document, written apart from the quoting so that a
// fault in one is not mirrored by the other.
#include "sys/winargs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Walks the line once with `i`. The program name has simpler rules and is taken first; the loop
// after it collects one argument per round, with backslashes and quotes resolved.
std::vector<std::string> splitLikeWindows(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    // The program name: up to the closing quote, or the first blank.
    std::string first;
    // Backslashes have no special meaning in the name, so a quote always ends it when it began
    // with one.
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') first += line[i++];
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') first += line[i++];
    }
    args.push_back(first);
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Blanks at the end of the line start no further argument.
        if (i >= line.size()) break;
        // Added even when it stays empty, which is how "" on the line becomes an empty argument.
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // The meaning of a run of backslashes depends on what follows it, so the whole run is
            // counted before anything is added.
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                // Before a quote each pair is one backslash, and an odd one left over makes the
                // quote literal. Three backslashes and a quote give one backslash and a quote
                // character.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes
                    ++i;
                } else {
                    // A plain quote only switches quoting and adds nothing, so blanks up to the
                    // next one belong to the argument.
                    quoted = !quoted;
                }
                ++i;
            } else {
                // Away from a quote backslashes stand for themselves, so C:\dir\file comes through
                // unchanged.
                arg.append(backslashes, '\\');
                // The run may have ended at the end of the line or at a blank outside quotes.
                // Without the second test that blank would be added to the argument and join it to
                // the next.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

TEST(WinArgs, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string arg, quoted;
    };
    const Case cases[] = {
        {"remote", "remote"},
        {"-v", "-v"},
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"tab\there", "\"tab\there\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(C:\dir\file)", R"(C:\dir\file)"},
        {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
        {R"(back\"quote)", R"("back\\\"quote")"},
        {R"(two\\"quote)", R"("two\\\\\"quote")"},
        {R"(\\server\share\)", R"(\\server\share\)"},
    };
    for (const auto& c : cases) EXPECT_EQ(os::winargs::quote(c.arg), c.quoted) << c.arg;
}

TEST(WinArgs, CommandLineSplitsBackIntoTheArguments) {
    // Empty arguments test the count as well as the text: three of them must come back as three.
    const std::vector<std::vector<std::string>> lists = {
        {"remote", "-v"},
        {""},
        {"", "", ""},
        {"a b", "c\td", "e\nf"},
        {R"(\)", R"(\\)", R"(\")", R"("\)", R"(\"\)", R"(x\\\")", "\"\"", "\""},
        {R"(C:\Program Files\)", R"(C:\Program Files\Git\bin\git.exe)"},
        {"ünïcödé ✅", "semi;colon", "per%cent%", "caret^ &amp|pipe<>"},
    };
    for (const auto& args : lists) {
        // The program name contains a blank, so each list also checks that the name is quoted and
        // splits off as one piece.
        std::vector<std::string> expected{"C:/Program Files/Git/cmd/git.exe"};
        expected.insert(expected.end(), args.begin(), args.end());
        EXPECT_EQ(splitLikeWindows(os::winargs::commandLine(expected[0], args)), expected)
            << os::winargs::commandLine(expected[0], args);
    }
}

}  // namespace
