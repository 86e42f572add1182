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
        {"echo later, alone on its line after sudo's", "banner\n", "\r\nSorry, try again.\n" + kPassword + "\r\n[1]\n",
         false, "banner\n\r\nSorry, try again.\n********\r\n[1]\n", "\r\nSorry, try again.\n********\r\n[1]\n"},
        {"the agent's lines are never the echo", "banner\n", "[1]\n" + kPassword + "\n", false,
         "banner\n[1]\n" + kPassword + "\n", "[1]\n" + kPassword + "\n"},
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
        {"a later password that goes on stays", kPrompt + "\n", "\n" + kPassword + "\r" + kPassword + "x\n", false,
         kPrompt + "\n\n" + kPassword + "\r" + kPassword + "x\n", "\n" + kPassword + "\r" + kPassword + "x\n"},
        {"a later password held to its line end", kPrompt + "\n", "\n" + kPassword + "\r\n[1]\n", false,
         kPrompt + "\n\n********\r\n[1]\n", "\n********\r\n[1]\n"},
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

// The output cut in two at every byte, as packets may cut it, the password
// gone before any of it: the answers are those of the output whole.
struct Cut {
    const char* name;
    std::string password;
    std::string output;
    bool repeated;
    std::string all;
};

TEST(SudoOutput, AtEveryCutOnlySudoIsTakenForTheEchoOrTheRepeatedPrompt) {
    const std::string prompt = "[sudo] password for lumo: ";
    const std::string list = "[\r\n  {\r\n    \"Name\": \"web\",\r\n    \"Port\": 8080\r\n  }\r\n]\r\n";
    const std::string banner = "lumos 1.8.3 (agent ready)";
    const std::string reload = banner + "\r\nreloading web: the log says:\r\n" + banner + "\r\nreloaded web\r\n";
    const Cut cuts[] = {
        // A password that is also a value the agent prints.
        {"after the prompt", "8080", prompt + "\r\n" + list, false, prompt + "\r\n" + list},
        {"after a banner", "8080", banner + "\r\n" + list, false, banner + "\r\n" + list},
        {"in a document opened on the first line", "8080", "{\r\n  \"Port\": 8080\r\n}\r\n", false,
         "{\r\n  \"Port\": 8080\r\n}\r\n"},
        {"in a one-line document after the first", "8080", prompt + "\r\n{\"Port\": 8080\r\n", false,
         prompt + "\r\n{\"Port\": 8080\r\n"},
        // The echo of "[" and the agent's "[" look alike until the line ends.
        {"a password that opens the document", "[", prompt + "\r\n" + list, false, prompt + "\r\n" + list},
        {"after sudo's lines, the echo only", "8080", prompt + "\r\n\r\n8080\r\n" + list, false,
         prompt + "\r\n\r\n********\r\n" + list},
        // The agent repeating its first line after a line of its own.
        {"a reload that shows its banner again", "pw", reload, false, reload},
        {"sudo refusing", "pw", prompt + "\r\nSorry, try again.\r\n" + prompt, true,
         prompt + "\r\nSorry, try again.\r\n" + prompt},
        {"sudo refusing in German", "pw",
         "[sudo] Passwort f\xc3\xbcr lumo: \r\nDas hat nicht funktioniert, bitte nochmal probieren.\r\n"
         "[sudo] Passwort f\xc3\xbcr lumo: ",
         true,
         "[sudo] Passwort f\xc3\xbcr lumo: \r\nDas hat nicht funktioniert, bitte nochmal probieren.\r\n"
         "[sudo] Passwort f\xc3\xbcr lumo: "},
        {"sudo refusing, in its own name", "pw", prompt + "\r\nsudo: account validation failure\r\n" + prompt, true,
         prompt + "\r\nsudo: account validation failure\r\n" + prompt},
    };
    for (const Cut& c : cuts) {
        for (size_t liftFrom : {json::IncomingText::kNoLifting, size_t{16}}) {
            for (size_t at = 0; at <= c.output.size(); ++at) {
                SudoOutput out(c.password, liftFrom);
                out.passwordSent();
                bool repeated = false;
                out.append(std::string_view(c.output).substr(0, at));
                repeated = repeated || out.promptRepeated();
                out.append(std::string_view(c.output).substr(at));
                repeated = repeated || out.promptRepeated();
                out.finish();
                const std::string where = std::string(c.name) + ", cut at " + std::to_string(at);
                ASSERT_EQ(repeated, c.repeated) << where;
                ASSERT_EQ(out.all(), c.all) << where;
            }
        }
    }
}

}  // namespace
