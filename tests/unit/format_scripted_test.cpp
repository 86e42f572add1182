// The process blocks, the log view and the readers of the agent's documents,
// against a scripted runner that answers from a table.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/agentdocs.hpp"
#include "agent/deploy.hpp"
#include "agent/format.hpp"
#include "agent/logs.hpp"
#include "term/style.hpp"
#include "scripted_runner.hpp"
#include "styling/styling.hpp"
#include "term/terminal.hpp"

namespace {

ScriptedRunner runner;

// This process renders without colour; the true-colour cases run in a fresh
// copy of the program (below) whose standard output is a terminal when the
// level is decided.
struct NoColor : testing::Environment {
    void SetUp() override { setenv("NO_COLOR", "1", 1); }
};
const auto* noColor = testing::AddGlobalTestEnvironment(new NoColor);

class Scripted : public testing::Test {
protected:
    void SetUp() override {
        runner = ScriptedRunner{};
        runner.onUnexpected = [](const std::string& command) { ADD_FAILURE() << "unexpected command: " << command; };
    }
};

std::string printed(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// What the commands do with a reader's error: one fatal line.
template <typename T>
T orEnd(std::expected<T, std::string> read) {
    if (!read) fatalLog(read.error());
    return std::move(*read);
}
// The same for a failure handed up, ended as the entry ends.
template <typename T>
T orEnd(Result<T> result) {
    if (!result) endWith(result.error());
    return std::move(*result);
}

// The list as the list command prints it, from a reply it is done with or
// one it keeps.
void printList(std::string&& reply) { renderList(orEnd(readProcessList(std::move(reply))), resultText); }
void printList(std::string_view reply) { renderList(orEnd(readProcessList(reply)), resultText); }

// A list laid out while its reply arrives in pieces of `piece` bytes; the
// reply as it came.
GrowBuffer laidOut(const ListLayout& layout, const std::string& document, size_t piece = 7) {
    json::IncomingText incoming(layout.reading());
    for (size_t at = 0; at < document.size(); at += piece) incoming.append(document.substr(at, piece));
    return std::move(incoming).takeReceived();
}

// Every list is also printed the way the list command prints a reply it
// reads one process at a time, and one it laid out while it arrived; they
// must not differ by a byte.
std::string listOutput(const std::string& document) {
    std::string whole = printed([&] { printList(std::string_view(document)); });
    EXPECT_EQ(printed([&] { formatList(GrowBuffer(document)); }), whole) << document;
    const ListLayout layout;
    GrowBuffer reply = laidOut(layout, document);
    EXPECT_EQ(printed([&] { formatList(std::move(reply), &layout); }), whole) << document;
    // A list that reads was laid out on the way: the reply is not read again.
    if (document.find('[') != std::string::npos) {
        const ListLayout early;
        laidOut(early, document, 1);
        EXPECT_EQ(printed([&] { formatList(GrowBuffer(), &early); }), whole) << document;
    }
    return whole;
}

std::string esc(std::string_view codes, std::string_view text) {
    return "\x1b[" + std::string(codes) + "m" + std::string(text) + "\x1b[0m";
}
std::string prop(std::string_view t) { return esc("1;38;5;32", t); }
std::string link(std::string_view t) { return esc("1;38;5;42", t); }
std::string fail(std::string_view t) { return esc("1;38;2;255;0;51", t); }
std::string grey(std::string_view t) { return esc("38;2;128;128;128", t); }

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A rounded block around `lines`, each filled with plain spaces to the widest
// and padded by one column on both sides; no line feed at its end.
std::string box(const std::vector<std::string>& lines) {
    size_t width = 0;
    for (const auto& l : lines) width = std::max(width, style::displayWidth(l));
    std::string out = "╭" + repeat("─", width + 2) + "╮\n";
    for (const auto& l : lines)
        out += "│ " + l + std::string(width - style::displayWidth(l), ' ') + " │\n";
    return out + "╰" + repeat("─", width + 2) + "╯";
}

std::string visible(std::string s) {
    for (size_t at = 0; (at = s.find('\x1b', at)) != std::string::npos;) s.replace(at, 1, "\\e");
    return s;
}

// Runs `check` in a fresh copy of this program whose colour level has been
// decided as true colour; `check` returns what it found wrong, or nothing.
void inTrueColor(const std::function<std::string()>& check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [&] {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::_Exit(2);
        int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        int saved = dup(STDOUT_FILENO);
        dup2(terminal, STDOUT_FILENO);
        unsetenv("NO_COLOR");
        unsetenv("CI");
        unsetenv("CLICOLOR");
        setenv("COLORTERM", "truecolor", 1);
        bool trueColor = terminal::stdoutColorLevel() == style::ColorLevel::TrueColor;
        dup2(saved, STDOUT_FILENO);
        if (!trueColor) {
            fputs("the colour level is not true colour", stderr);
            std::_Exit(1);
        }
        std::string failure = check();
        fputs(visible(failure).c_str(), stderr);
        std::_Exit(failure.empty() ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

std::string mismatch(const std::string& expected, const std::string& actual) {
    if (expected == actual) return {};
    return "expected:\n" + expected + "\nactual:\n" + actual + "\n";
}

const char* kShop = R"([
  {"Ghost": false, "Active": true, "State": "running", "Env": "prod/eu/web",
   "Project": {"Name": "shop"}, "Port": 8080.9, "RLSInfo": {"Type": "blue-green"},
   "LogFile": "/var/log/lumo/web.json", "Hash": "3f2a9c1", "Branch": "main"},
  {"Ghost": true, "Active": true, "State": "running", "Env": "cron",
   "Project": {"Name": "reports"}, "Port": -1.5, "RLSInfo": {"Type": "rolling"},
   "LogFile": "/l/c", "Hash": "h", "Branch": "dev"}
])";

TEST_F(Scripted, ListBlocksWithoutColour) {
    // Every labelled line but the last ends in the joining space and the
    // blank first line of the next label, as wide as that label.
    std::string shop = box({
        "shop ✅ (running)",
        std::string(17 + 1 + 15, ' '),
        "Internal Port: 8080" + std::string(1 + 10, ' '),
        "RLS Type: blue-green" + std::string(1 + 10, ' '),
        "Log file: /var/log/lumo/web.json" + std::string(1 + 13, ' '),
        "Enviroument: prod/eu/web" + std::string(1 + 6, ' '),
        "Hash: 3f2a9c1" + std::string(1 + 12, ' '),
        "Deployment: main",
    });
    std::string reports = box({
        "reports 👻",
        std::string(10 + 1 + 15, ' '),
        "Internal Port: -1" + std::string(1 + 10, ' '),
        "RLS Type: rolling" + std::string(1 + 10, ' '),
        "Log file: /l/c" + std::string(1 + 13, ' '),
        "Enviroument: cron" + std::string(1 + 6, ' '),
        "Hash: h" + std::string(1 + 12, ' '),
        "Deployment: dev",
    });
    std::string out = listOutput(kShop);
    EXPECT_EQ(out, shop + "\n" + reports + "\n");
    // A reply handed over to be used up prints the same.
    EXPECT_EQ(printed([] { printList(std::string(kShop)); }), out);
    // The widest line sets the border: 46 columns inside the padding.
    EXPECT_THAT(out, testing::StartsWith("╭" + repeat("─", 48) + "╮\n"));
    EXPECT_TRUE(runner.calls.empty());
}

TEST_F(Scripted, ListBlocksInTrueColour) {
    inTrueColor([] {
        std::string gap = " " + prop("");
        std::string shop = box({
            prop("shop ✅ (running)"),
            prop("") + std::string(17, ' ') + gap + std::string(15, ' '),
            prop("Internal Port: ") + "8080" + gap + std::string(10, ' '),
            prop("RLS Type: ") + "blue-green" + gap + std::string(10, ' '),
            prop("Log file: ") + "/var/log/lumo/web.json" + gap + std::string(13, ' '),
            prop("Enviroument: ") + "prod/eu/" + link("web") + gap + std::string(6, ' '),
            prop("Hash: ") + "3f2a9c1" + gap + std::string(12, ' '),
            prop("Deployment: ") + "main",
        });
        std::string reports = box({
            prop("reports 👻"),
            prop("") + std::string(10, ' ') + gap + std::string(15, ' '),
            prop("Internal Port: ") + "-1" + gap + std::string(10, ' '),
            prop("RLS Type: ") + "rolling" + gap + std::string(10, ' '),
            prop("Log file: ") + "/l/c" + gap + std::string(13, ' '),
            prop("Enviroument: ") + link("cron") + gap + std::string(6, ' '),
            prop("Hash: ") + "h" + gap + std::string(12, ' '),
            prop("Deployment: ") + "dev",
        });
        return mismatch(shop + "\n" + reports + "\n", listOutput(kShop));
    });
}

// The text of the line that holds `label` in a printed block, up to the
// padding before the right edge.
std::string shown(const std::string& output, const std::string& label) {
    size_t at = output.find("│ " + label);
    if (at == std::string::npos) return "<no " + label + ">";
    at += std::string("│ ").size() + label.size();
    std::string rest = output.substr(at, output.find('\n', at) - at);
    return rest.substr(0, rest.find("  "));
}

TEST_F(Scripted, ListStateAndPort) {
    struct Case {
        std::string members;
        std::string header;
        std::string port;
    };
    const Case cases[] = {
        {R"("Ghost": true, "Active": false, "State": "x", "Port": 8080)", "web 👻", "8080"},
        {R"("Ghost": false, "Active": true, "State": "up 2h", "Port": 0.9)", "web ✅ (up 2h)", "0"},
        {R"("Ghost": false, "Active": false, "State": "running", "Port": 65535)", "web ❌ (error)", "65535"},
        // A ghost key in another letter case is no ghost key.
        {R"("ghost": true, "Active": false, "Port": -2147483648)", "web ❌ (error)", "-2147483648"},
        // Missing or mistyped members show as empty values.
        {R"("Active": true, "Port": "8080")", "web ✅ ()", ""},
        {R"("Ghost": "yes", "Active": 1)", "web ❌ (error)", ""},
        // Beyond 32 bits the number is shown cut toward zero, not wrapped.
        {R"("Active": false, "Port": 3000000000.7)", "web ❌ (error)", "3000000000"},
        {R"("Active": false, "Port": -1e300)", "web ❌ (error)", "-1e+300"},
        // A key given twice counts with its last value, a member object's
        // keys too; an integer beyond 64 bits or a "-0" reads as a number.
        {R"("Active": true, "State": "a", "State": "b", "Port": "x", "Port": 81)", "web ✅ (b)", "81"},
        {R"("Active": true, "Active": false, "Port": -0)", "web ❌ (error)", "0"},
        {R"("Project": {"Name": "db", "Name": "api"}, "Port": 123456789012345678901)", "api ❌ (error)",
         "123456789012345680000"},
        {R"("Project": {"Name": "db"}, "Project": [], "Port": -0.0)", " ❌ (error)", "0"},
    };
    for (const Case& c : cases) {
        std::string out = listOutput(R"([{"Project": {"Name": "web"}, )" + c.members + "}]");
        EXPECT_EQ(shown(out, ""), c.header) << c.members;
        EXPECT_EQ(shown(out, "Internal Port: "), c.port) << c.members;
    }
}

TEST_F(Scripted, ListFieldsShowControlCharactersInCaretNotation) {
    // ESC, C0, DEL and C1 in every text field; tab and line feed are text.
    std::string out = listOutput(R"([{"Ghost": false, "Active": true, "State": "up\r",
        "Project": {"Name": "\u001b[2Jshop"}, "Port": 1, "RLSInfo": {"Type": "a\u0007b"},
        "LogFile": "/l/\u009b31m", "Env": "p\u001b]0;t\u0007/we\u007fb", "Hash": "\u0000h",
        "Branch": "\u001b[31mmain\u001b[0m"}])");
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x7f'), std::string::npos) << out;
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
    const std::pair<std::string, std::string> fields[] = {
        {"", "^[[2Jshop ✅ (up^M)"},
        {"RLS Type: ", "a^Gb"},
        {"Log file: ", "/l/M-^[31m"},
        {"Enviroument: ", "p^[]0;t^G/we^?b"},
        {"Hash: ", "^@h"},
        {"Deployment: ", "^[[31mmain^[[0m"},
    };
    for (const auto& [label, text] : fields) EXPECT_EQ(shown(out, label), text) << label;
}

TEST_F(Scripted, ListMalformedElementsShowEmptyValues) {
    // A null element, and one whose every member has another type.
    std::string out = listOutput(R"([null, {"Project": "p", "RLSInfo": ["t"], "Env": 7, "LogFile": null,
        "Hash": 1, "Branch": false, "State": {}}])");
    // Each empty value still leaves its label and the joining space.
    std::string expected = box({" ❌ (error)", std::string(11 + 1 + 15, ' '), "Internal Port: ", "RLS Type: ",
                                "Log file: ", "Enviroument: ", "Hash: ", "Deployment: "});
    EXPECT_EQ(out, expected + "\n" + expected + "\n");
}

TEST_F(Scripted, ListEmptyDocuments) {
    EXPECT_EQ(listOutput("[]"), "");
    EXPECT_EQ(listOutput("null"), "");
    EXPECT_EQ(listOutput(" [ ] \r\n"), "");
}

TEST_F(Scripted, ProcessListReaderFailures) {
    struct Case {
        std::string document;
        std::string message;
    };
    const Case cases[] = {
        {"{}", "cannot read process list: it is an object, expected an array"},
        {R"([{}, "web"])", "cannot read process list: element 1 is a string, expected an object"},
        {"[[]]", "cannot read process list: element 0 is an array, expected an object"},
        {"[] x", ""},
        {"", ""},
        {"[{\"Env\": \"a\"}", ""},
    };
    for (const Case& c : cases) {
        // The reader's own texts are its business: only the fixed ones are
        // matched, but every case ends the process with one fatal line.
        EXPECT_EXIT(orEnd(readProcessList(c.document)), testing::ExitedWithCode(1),
                    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} " + c.message)
            << c.document;
        EXPECT_EXIT(orEnd(formatList(GrowBuffer(c.document))), testing::ExitedWithCode(1),
                    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} " + c.message + ".*\n$")
            << c.document;
        const ListLayout layout;
        EXPECT_EXIT(orEnd(formatList(laidOut(layout, c.document), &layout)), testing::ExitedWithCode(1),
                    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} " + c.message + ".*\n$")
            << c.document;
    }
    EXPECT_EQ(orEnd(readProcessList(R"([{"a": 1}, null])")).size(), 2u);
}

// The readers hand their failure back to the command, which ends with it;
// nothing ends the process underneath it, and a caller that goes on has
// nothing half-read.
TEST(AgentDocuments, ReadersHandBackTheirFailure) {
    EXPECT_EQ(readProcessList("[1]").error(), "cannot read process list: element 0 is a number, expected an object");
    EXPECT_EQ(readProcessList(std::string("true")).error(), "cannot read process list: it is a boolean, expected an array");
    EXPECT_EQ(readLogFile(R"({"Steps": [{"Success": "no"}]})").error(),
              R"(cannot read log step: "Success" is a string, expected a boolean)");
    EXPECT_FALSE(readLogFile("{").has_value());
    std::string config = "[]";
    EXPECT_EQ(addProjectEntry(config, json::Value{}).error(), "cannot read remote config: it is an array, expected an object");

    // The log reader takes a field whatever the case of its key, and null
    // or a missing key leaves the field as it was.
    auto log = readLogFile(R"({"name": "n", "NAME": "N", "Success": null, "steps": [null, {"LOG": "x"}]})");
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->Name, "N");
    EXPECT_FALSE(log->Success);
    ASSERT_EQ(log->Steps.size(), 2u);
    EXPECT_EQ(log->Steps[1].Log, "x");

    ScriptedRunner quiet;
    quiet.anyReply = "[]";
    auto shown = handleLogs(R"([{"Env": "web", "LogFile": "/l"}])", "web", quiet, "r");
    EXPECT_EQ(shown.error().text, "cannot read log: it is an array, expected an object");
}

const char* kTwoWebs = R"([
  {"Env": "a/web", "LogFile": "/srv/logs/first.json"},
  {"Env": "b/Web", "LogFile": "/srv/logs/upper.json"},
  {"Env": "c/web", "LogFile": "/srv/logs/it's here; rm -rf ~.json"},
  {"Env": "d/", "LogFile": "/srv/logs/empty.json"},
  {"LogFile": "/srv/logs/noenv.json"}
])";

const char* kLog = R"({"Success": false, "Name": "deploy shop", "Steps": [
  {"Name": "fetch", "Success": true, "Log": "cloned\n\tat abc"},
  {"Name": "build", "Success": false, "Log": "error: x\nexit 2"}
]})";

TEST_F(Scripted, LogsTakeTheLastMatchAndQuoteItsPath) {
    runner.replies["sudo cat '/srv/logs/it'\\''s here; rm -rf ~.json'"] = kLog;
    std::string out = orEnd(handleLogs(kTwoWebs, "web", runner, "prod"));
    EXPECT_EQ(out, "deploy shop\n"
                   "\nfetch\n" + box({"cloned", "    at abc"}) +
                   "\nbuild\n" + box({"error: x", "exit 2"}));
    // Fetched from the remote it was given, under the spinner.
    EXPECT_EQ(runner.calls, (std::vector<ScriptedRunner::Call>{
                                {"sudo cat '/srv/logs/it'\\''s here; rm -rf ~.json'", "prod", true}}));
}

TEST_F(Scripted, LogsMatchByExactName) {
    runner.replies["sudo cat '/srv/logs/upper.json'"] = R"({"Name": "upper", "Success": true})";
    runner.replies["sudo cat '/srv/logs/empty.json'"] = R"({"name": "empty", "SUCCESS": true, "steps": null})";
    EXPECT_EQ(orEnd(handleLogs(kTwoWebs, "Web", runner, "prod")), "upper\n");
    // An empty name finds the process whose "Env" ends in "/"; the element
    // without "Env" has no name at all.
    EXPECT_EQ(orEnd(handleLogs(kTwoWebs, "", runner, "prod")), "empty\n");
    EXPECT_EQ(runner.commands(),
              (std::vector<std::string>{"sudo cat '/srv/logs/upper.json'", "sudo cat '/srv/logs/empty.json'"}));

    runner.calls.clear();
    EXPECT_EQ(orEnd(handleLogs(kTwoWebs, "WEB", runner, "prod")), "Process with that name not found.");
    EXPECT_EQ(orEnd(handleLogs("null", "web", runner, "prod")), "Process with that name not found.");
    EXPECT_TRUE(runner.calls.empty());
}

TEST_F(Scripted, LogsInTrueColour) {
    inTrueColor([] {
        runner.replies["sudo cat '/srv/logs/it'\\''s here; rm -rf ~.json'"] = kLog;
        std::string expected = fail("deploy shop") + "\n" +
                               "\n" + link("fetch") + "\n" + box({grey("cloned"), grey("    at abc")}) +
                               "\n" + fail("build") + "\n" + box({grey("error: x"), grey("exit 2")});
        std::string failure = mismatch(expected, orEnd(handleLogs(kTwoWebs, "web", runner, "prod")));
        // A run that failed as a whole keeps the colours of its own steps.
        runner.replies["sudo cat '/srv/logs/empty.json'"] =
            R"({"Name": "ok", "Success": true, "Steps": [{"Name": "only", "Success": true, "Log": ""}]})";
        failure += mismatch(link("ok") + "\n\n" + link("only") + "\n" + box({grey("")}),
                            orEnd(handleLogs(kTwoWebs, "", runner, "prod")));
        return failure;
    });
}

TEST_F(Scripted, LogDocumentFailures) {
    struct Case {
        std::string document;
        std::string message;
    };
    const Case cases[] = {
        {R"({"Success": "yes"})", R"(cannot read log: "Success" is a string, expected a boolean)"},
        {R"({"Name": 3})", R"(cannot read log: "Name" is a number, expected a string)"},
        {R"({"Steps": {}})", R"(cannot read log: "Steps" is an object, expected an array)"},
        {R"({"Steps": [1]})", "cannot read log step: it is a number, expected an object"},
        {R"({"Steps": [{"log": ["x"]}]})", R"(cannot read log step: "Log" is an array, expected a string)"},
        {R"([])", "cannot read log: it is an array, expected an object"},
        {R"({"Name": "x"} trailing)", ""},
    };
    for (const Case& c : cases) {
        runner.replies["sudo cat '/srv/logs/first.json'"] = c.document;
        EXPECT_EXIT(orEnd(handleLogs(R"([{"Env": "web", "LogFile": "/srv/logs/first.json"}])", "web", runner, "r")),
                    testing::ExitedWithCode(1), "[0-9:]{8} " + c.message)
            << c.document;
    }
    // A matching process without a log path is reported, not sent to cat.
    EXPECT_EXIT(orEnd(handleLogs(R"([{"Env": "web", "LogFile": 5}])", "web", runner, "r")), testing::ExitedWithCode(1),
                "The process web has no log file in the process list.");
}

TEST_F(Scripted, LogsRefuseALogPathWithANulByte) {
    // The command line would end at the NUL and name another file; the one
    // fatal line comes before anything is sent.
    EXPECT_EXIT(
        orEnd(handleLogs(R"([{"Env": "web", "LogFile": "/srv/logs/web.json\u0000/etc/shadow"}])", "web", runner, "r")),
        testing::ExitedWithCode(1),
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} The log file path of the process web holds a NUL byte.\n$");
}

TEST_F(Scripted, LogsNullStepsAndEmptyDocument) {
    runner.replies["sudo cat '/l'"] = R"({"Name": "n", "Steps": [null, {"Name": "s", "Success": null}]})";
    EXPECT_EQ(orEnd(handleLogs(R"([{"Env": "web", "LogFile": "/l"}])", "web", runner, "r")),
              "n\n\n\n" + box({""}) + "\ns\n" + box({""}));
    runner.replies["sudo cat '/l'"] = "null";
    EXPECT_EQ(orEnd(handleLogs(R"([{"Env": "web", "LogFile": "/l"}])", "web", runner, "r")), "\n");
}

TEST(RemoteOptions, ParsesTheFetchLinesOfTheListing) {
    struct Case {
        std::string listing;
        std::vector<std::pair<std::string, std::string>> options;
    };
    const Case cases[] = {
        {"origin\tgit@host:shop.git (fetch)\norigin\tgit@host:shop.git (push)\n",
         {{"origin", "git@host:shop.git"}}},
        {"origin\thttps://a/x.git (fetch)\norigin\tssh://b/x.git (push)\nup\t/srv/x (fetch)\nup\t/srv/x (push)\n",
         {{"origin", "https://a/x.git"}, {"up", "/srv/x"}}},
        // "fetch" in a name or URL puts the push line on offer too.
        {"fetcher\thttps://a/x.git (fetch)\nfetcher\thttps://a/x.git (push)\n",
         {{"fetcher", "https://a/x.git"}, {"fetcher", "https://a/x.git"}}},
        // Lines without a tab offer nothing; a second tab ends the URL.
        {"fetch without tab\nweird\tu1\tu2 (fetch)", {{"weird", "u1"}}},
        {"", {}},
        {"\n", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& r : remoteOptions(c.listing)) got.emplace_back(r.name, r.url);
        EXPECT_EQ(got, c.options) << c.listing;
    }
}

json::Value entry() {
    json::Object o;
    o["Name"].data = std::string("shop");
    o["Domain"].data = std::string("shop.example");
    o["Src"].data = std::string("git@host:shop.git");
    return json::Value{std::move(o)};
}

TEST(AddProjectEntry, ReencodesTheWholeConfiguration) {
    std::string config =
        "{\"b\": 1.0, \"a\": [], \"Projects\": [{\"Name\": \"old\", \"x\": 1e21}],\r\n"
        " \"s\": \"<&>\\u00e9\\n\", \"b\": 2.50, \"Z\": {\"k\": null}}\r\n";
    EXPECT_EQ(orEnd(addProjectEntry(config, entry())),
              "{\n"
              "\t\"Projects\": [\n"
              "\t\t{\n"
              "\t\t\t\"Name\": \"old\",\n"
              "\t\t\t\"x\": 1e+21\n"
              "\t\t},\n"
              "\t\t{\n"
              "\t\t\t\"Domain\": \"shop.example\",\n"
              "\t\t\t\"Name\": \"shop\",\n"
              "\t\t\t\"Src\": \"git@host:shop.git\"\n"
              "\t\t}\n"
              "\t],\n"
              "\t\"Z\": {\n"
              "\t\t\"k\": null\n"
              "\t},\n"
              "\t\"a\": [],\n"
              "\t\"b\": 2.5,\n"
              "\t\"s\": \"\\u003c\\u0026\\u003eé\\n\"\n"
              "}");
    std::string empty = R"({"Projects": [], "b": 1.0})";
    EXPECT_EQ(orEnd(addProjectEntry(empty, entry())),
              "{\n\t\"Projects\": [\n\t\t{\n\t\t\t\"Domain\": \"shop.example\",\n\t\t\t\"Name\": \"shop\",\n"
              "\t\t\t\"Src\": \"git@host:shop.git\"\n\t\t}\n\t],\n\t\"b\": 1\n}");
}

TEST(AddProjectEntry, RefusesConfigurationsWithoutProjects) {
    for (std::string config : {"{}", R"({"Projects": null})", R"({"Projects": {}})", R"({"Projects": "a"})",
                               R"({"projects": []})", "null"}) {
        EXPECT_EXIT(orEnd(addProjectEntry(config, entry())), testing::ExitedWithCode(1),
                    "[0-9:]{8} failed asserting projects in remote config\n$")
            << config;
    }
    std::string array = "[]";
    EXPECT_EXIT(orEnd(addProjectEntry(array, entry())), testing::ExitedWithCode(1),
                "cannot read remote config: it is an array, expected an object");
    std::string broken = R"({"Projects": [)";
    EXPECT_EXIT(orEnd(addProjectEntry(broken, entry())), testing::ExitedWithCode(1), "[0-9:]{8} .+");
}

}  // namespace
