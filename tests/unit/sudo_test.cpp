// sudo's output on a pseudo-terminal as it arrives: the first line kept
// apart, the echo of the password masked where a terminal puts it and
// nowhere else, and sudo asking again noticed only while the agent has not
// spoken. Every case is fed in pieces of every size, with and without the
// JSON reader taking long strings on the way: the answers must not change,
// whatever was held back while it could still be the echo.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "json/json.hpp"
#include "remote/sudo.hpp"

namespace {

const std::string kPassword = "pw-secret";
const std::string kPrompt = "[sudo] password for u: ";

struct Case {
    const char* name;
    std::string before;  // arrives before the password goes
    std::string after;   // arrives after it
    bool repeated;
    std::string all;   // the whole output once masked
    std::string rest;  // what the caller reads: after the first line
};

struct Result {
    bool repeated = false;
    std::string all, rest;
};

Result feed(const Case& c, size_t piece, size_t liftFrom) {
    SudoOutput out(kPassword, liftFrom);
    Result r;
    auto send = [&](const std::string& text) {
        for (size_t at = 0; at < text.size(); at += piece) {
            out.append(std::string_view(text).substr(at, piece));
            r.repeated = r.repeated || out.promptRepeated();
        }
    };
    send(c.before);
    out.passwordSent();
    r.repeated = r.repeated || out.promptRepeated();
    send(c.after);
    out.finish();
    r.all = out.all();
    r.rest = out.takeAfterFirstLine().received();
    return r;
}

TEST(SudoOutput, FirstLineEchoAndRepeatedPrompt) {
    const std::string log(48, 'l');
    const Case cases[] = {
        {"plain", kPrompt + "\n", "[1,2]\n", false, kPrompt + "\n[1,2]\n", "[1,2]\n"},
        {"no prompt at all", "", "[1]\n", false, "[1]\n", ""},
        {"echo behind the prompt", kPrompt, kPassword + "\n[1]\n", false, kPrompt + "********\n[1]\n", "[1]\n"},
        {"echo alone on the next line", kPrompt + "\n", kPassword + "\n[1]\n", false,
         kPrompt + "\n********\n[1]\n", "********\n[1]\n"},
        {"echo before the prompt", "", kPassword + "\n" + kPrompt + "\n[1]\n", false,
         "********\n" + kPrompt + "\n[1]\n", "[1]\n"},
        {"echo redrawn with ESC [ K", kPrompt + "\n", kPassword + "\x1b[K\n[1]\n", false,
         kPrompt + "\n********\x1b[K\n[1]\n", "********\x1b[K\n[1]\n"},
        {"echo later, alone on its line", "banner\n", "[1]\n" + kPassword + "\n", false,
         "banner\n[1]\n********\n", "[1]\n********\n"},
        {"the password inside the document stays", kPrompt + "\n",
         "{\"k\": \"" + kPassword + " is here\"}\n", false, kPrompt + "\n{\"k\": \"" + kPassword + " is here\"}\n",
         "{\"k\": \"" + kPassword + " is here\"}\n"},
        {"only the first echo is masked", kPrompt + "\n", kPassword + "\n" + kPassword + "\n", false,
         kPrompt + "\n********\n" + kPassword + "\n", "********\n" + kPassword + "\n"},
        {"echo before a long string", kPrompt + "\n", kPassword + "\n[\"" + log + "\"]\n", false,
         kPrompt + "\n********\n[\"" + log + "\"]\n", "********\n[\"" + log + "\"]\n"},
        {"echo at the very end, in a string still arriving", kPrompt + "\n", "\"" + log + ": " + kPassword, false,
         kPrompt + "\n\"" + log + ": ********", "\"" + log + ": ********"},
        {"asked again", kPrompt + "\n", "\nSorry, try again.\n" + kPrompt, true,
         kPrompt + "\n\nSorry, try again.\n" + kPrompt, "\nSorry, try again.\n" + kPrompt},
        {"asked again after the echo", kPrompt + "\n", kPassword + "\nSorry, try again.\n" + kPrompt, true,
         kPrompt + "\n********\nSorry, try again.\n" + kPrompt, "********\nSorry, try again.\n" + kPrompt},
        {"the agent spoke first", kPrompt + "\n", "[\n" + kPrompt, false, kPrompt + "\n[\n" + kPrompt,
         "[\n" + kPrompt},
        {"two lines of complaint are the agent", kPrompt + "\n", "one\ntwo\n" + kPrompt, false,
         kPrompt + "\none\ntwo\n" + kPrompt, "one\ntwo\n" + kPrompt},
        // Held back until what follows shows it is not the echo.
        {"a later password without its line end stays", kPrompt + "\n", "[1]\n" + kPassword, false,
         kPrompt + "\n[1]\n" + kPassword, "[1]\n" + kPassword},
        {"a later password that goes on stays", kPrompt + "\n", "[1]\n" + kPassword + "x\n" + kPassword + "\r\n",
         false, kPrompt + "\n[1]\n" + kPassword + "x\n********\r\n", "[1]\n" + kPassword + "x\n********\r\n"},
        {"the prompt not at a line start", kPrompt + "\n", "x" + kPrompt, false, kPrompt + "\nx" + kPrompt,
         "x" + kPrompt},
    };
    for (const Case& c : cases) {
        const size_t longest = std::max(c.before.size(), c.after.size());
        for (size_t liftFrom : {json::IncomingText::kNoLifting, size_t{16}}) {
            for (size_t piece = 1; piece <= longest; ++piece) {
                const Result r = feed(c, piece, liftFrom);
                const std::string where = std::string(c.name) + ", pieces of " + std::to_string(piece) +
                                          (liftFrom == json::IncomingText::kNoLifting ? "" : ", lifting");
                ASSERT_EQ(r.repeated, c.repeated) << where;
                ASSERT_EQ(r.all, c.all) << where;
                ASSERT_EQ(r.rest, c.rest) << where;
            }
        }
    }
}

}  // namespace
