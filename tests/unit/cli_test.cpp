// The command-line parser, through tesk's own command table (with recording
// actions in place of the real ones) and a small application of its own.
#include "cli/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "scripted_runner.hpp"
#include "commands/tesk.hpp"
#include "golden.hpp"

namespace {

// The expected pages are namespace-scope constants, so golden() is called outside any test. Each
// must hold the whole page down to its last newline, because usageError() appends it unchanged and
// the tests compare complete output.
const std::string appPage = golden("help/app.txt");

const std::string listPage = golden("help/list.txt");

const std::string logsPage = golden("help/logs.txt");

// The subcommands have no summary, yet their names are padded to the column.
const std::string remotePage = golden("help/remote.txt");

// Serves both "remote add" and "remote edit": edit is an alias, and an alias shows the page of the
// command it stands for.
const std::string remoteAddPage = golden("help/remote-add.txt");

// The parser supplies this command itself; it is not in app.commands, which is why the completion
// test expects two candidates (help and h) beyond the size of the table.
const std::string helpCommandPage =
    "NAME:\n"
    "   tesk help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   tesk help [command]\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help\n";

// What one action saw when it ran. The test tables compare it whole, so an unexpected extra option
// or leftover word fails a case just as a missing one does.
struct Ran {
    std::string action;
    // Keyed by the option's long name whichever form was typed: "-r x" is stored as remote = x. An
    // option that was not given has no entry, even one with a documented default such as
    // --parallel, and neither has "-h=false".
    std::map<std::string, std::string, std::less<>> values;
    // The words left once option reading stops, at "--" or at the first word that is no option. In
    // "list -r x foo -r y" the second -r is therefore plain text, and this holds foo, -r, y.
    std::vector<std::string> args;
    // Lets EXPECT_EQ compare two std::optional<Ran> directly, where two empty ones are equal, so
    // "no action ran" needs no separate check.
    bool operator==(const Ran&) const = default;
};

// Everything a command line can be seen to do: the text on each of the two sinks, the exit status,
// and the action that ran, if one did.
struct Outcome {
    std::string out;
    std::string err;
    // Starts at a value that no test case expects, so a status that was not filled in cannot pass
    // for success.
    int status = -1;
    std::optional<Ran> ran;
};

// Runs the parser with both sinks gathered into strings. The words are taken by value because the
// program's own path is put in front of them, as in argv; callers pass only what follows the
// program name.
Outcome runApp(const cli::App& app, std::vector<std::string> words, std::optional<Ran>* ran = nullptr) {
    Outcome o;
    words.insert(words.begin(), "/usr/local/bin/" + app.name);
    cli::Sink out = [&](std::string_view s) { o.out += s; };
    cli::Sink err = [&](std::string_view s) { o.err += s; };
    o.status = cli::run(app, words, out, err);
    // Copied after the run, because the recording action fills *ran while cli::run is working.
    // Without a recorder the outcome's ran stays empty.
    if (ran) o.ran = *ran;
    return o;
}

// Swaps every action for one that records its command path and what it was given.
void recordActions(std::vector<cli::Command>& cmds, const std::string& prefix, std::optional<Ran>& ran) {
    // Works on the caller's table in place, by reference. Every command ends up with an action,
    // including any that had none, so a level without an action has to be tested with the Fixture
    // application further down.
    for (auto& c : cmds) {
        // Built from the table's names, not from the typed words, so "remote edit" is recorded as
        // "remote add".
        std::string path = prefix.empty() ? c.name : prefix + " " + c.name;
        // The path is copied into the action because it dies with this loop step. The recorder is
        // held by reference, so it must stay alive for as long as the table's actions can be
        // called.
        c.action = [path, &ran](const cli::Context& ctx) -> std::expected<void, cli::Error> {
            // One command line may run at most one action. A recorder still full from an earlier
            // run trips this too, so it has to be reset between runs.
            EXPECT_FALSE(ran.has_value()) << "a second action ran: " << path;
            ran = Ran{path, ctx.values, ctx.args};
            return {};
        };
        recordActions(c.subcommands, path, ran);
    }
}

// Gives each test a fresh copy of tesk's own command table whose actions record their input and do
// no real work. GoogleTest builds a new fixture object for each test, so nothing recorded carries
// over from one to the next.
class TeskTable : public ::testing::Test {
protected:
    void SetUp() override {
        app = teskApp(chosen);
        // Has to follow the assignment above, which replaces the whole table and with it any
        // recorder already installed.
        recordActions(app.commands, "", ran);
    }
    // Leaves ran as it finds it. A test that calls this more than once must reset ran first, or
    // the recorder reports a second action and a run without an action shows the earlier one.
    Outcome run(std::vector<std::string> words) { return runApp(app, std::move(words), &ran); }

    // Declared before app, so it is destroyed after it.
    Chosen chosen;
    cli::App app;
    std::optional<Ran> ran;
};

// The score is the mean of matched/length for both strings and the share of matches in order,
// raised by 0.1 per common leading byte times the distance from 1. For list and lsit all four
// bytes match with one transposition: (1 + 1 + 3/4) / 3 = 0.9167, plus 0.1 * 0.0833 = 0.925.
TEST(JaroWinkler, ScoresBytesWithPrefixBoostAboveSevenTenths) {
    struct Case {
        const char* candidate;
        const char* typed;
        double score;
    };
    // Bytes match only within half the longer length minus one: for logs and lsit that is 1, so
    // the s at 3 and at 1 do not pair. The cap on the prefix shows in abcdefgh and abcdefgx:
    // 0.9167 + 4 * 0.1 * 0.0833 = 0.95, where counting all seven bytes would give 0.975. An empty
    // string scores 0, with no division by its length.
    const Case cases[] = {
        {"list", "lsit", 0.925},         // two transposed bytes, one byte of prefix
        {"logs", "lsit", 0.5},           // no boost at or below 0.7
        {"reload", "lsit", 0.4722222},
        {"remote", "lsit", 0.4722222},
        {"config", "lsit", 0.4722222},
        {"list", "xyz", 0},
        {"remote", "remote", 1},
        {"remote", "-remot", 0.8888889},  // no common prefix: no boost
        {"version", "-r", 0.5476190},     // a match inside the window counts
        {"martha", "marhta", 0.9611111},
        {"dixon", "dicksonx", 0.8133333},  // prefix capped at four bytes
        {"abcdefgh", "abcdefgx", 0.95},   // window reaches, prefix of four
        {"", "x", 0},
        {"h", "", 0},
    };
    // The expected scores are rounded to seven decimals, so they are compared with a tolerance
    // that is wider than the rounding.
    for (const auto& c : cases)
        EXPECT_NEAR(cli::jaroWinkler(c.candidate, c.typed), c.score, 1e-6) << c.candidate << " vs " << c.typed;
}

TEST(Quote, EscapesLikeAProgrammersStringLiteral) {
    EXPECT_EQ(cli::quote("list"), "\"list\"");
    EXPECT_EQ(cli::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // Newline and tab have short escapes; other control bytes, DEL included, become \x and two hex
    // digits.
    EXPECT_EQ(cli::quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
    EXPECT_EQ(cli::quote("h\xc3\xa9 \xe2\x9c\x85"), "\"h\xc3\xa9 \xe2\x9c\x85\"");  // printable UTF-8 kept
    // C3 opens a two-byte sequence, but 28 cannot continue one. Only the C3 is escaped, and
    // reading resumes at the next byte, which is an ordinary parenthesis.
    EXPECT_EQ(cli::quote("\xc3\x28\xff"), "\"\\xc3(\\xff\"");                      // invalid bytes escaped
    // C2 85 is valid UTF-8 for a character that cannot be printed, so it is written as one code
    // point and not as two escaped bytes.
    EXPECT_EQ(cli::quote("\xc2\x85"), "\"\\u0085\"");                               // C1 control
}

TEST_F(TeskTable, HelpPagesAreByteExact) {
    EXPECT_EQ(cli::appHelp(app), appPage);
    EXPECT_EQ(cli::commandHelp(app, {"list"}), listPage);
    EXPECT_EQ(cli::commandHelp(app, {"logs"}), logsPage);
    EXPECT_EQ(cli::commandHelp(app, {"remote"}), remotePage);
    EXPECT_EQ(cli::commandHelp(app, {"remote", "add"}), remoteAddPage);
    // An alias is accepted in the path, and the page still names the command add.
    EXPECT_EQ(cli::commandHelp(app, {"remote", "edit"}), remoteAddPage);
    EXPECT_EQ(cli::commandHelp(app, {"help"}), helpCommandPage);
    EXPECT_EQ(cli::commandHelp(app, {"lsit"}), std::nullopt);
    // The whole path must resolve: list has no subcommands, so there is no falling back to its
    // page. The help command typed by a user is more lenient, and "help remote edit more" still
    // shows the page of remote add.
    EXPECT_EQ(cli::commandHelp(app, {"list", "add"}), std::nullopt);
}

TEST_F(TeskTable, OtherServerCommandPages) {
    auto reload = cli::commandHelp(app, {"reload"});
    // An assertion that stops the test, because the lines below dereference the optional.
    ASSERT_TRUE(reload);
    // Compares only the NAME section. Were the USAGE heading missing, find would return npos,
    // substr would give the entire page and the comparison would fail.
    EXPECT_EQ(reload->substr(0, reload->find("\n\nUSAGE")),
              "NAME:\n   tesk reload - provide the -r flag to specify the remote server");
    auto deploy = cli::commandHelp(app, {"deploy"});
    ASSERT_TRUE(deploy);
    // The searched text runs from one heading into the next, so it also proves that nothing stands
    // between the description and the options.
    EXPECT_NE(deploy->find("DESCRIPTION:\n   deploy gets the remote associated with the git repository in the "
                           "current directory, and deploys that to a remote lumo server.\n\nOPTIONS:\n"),
              std::string::npos);
    auto config = cli::commandHelp(app, {"config"});
    ASSERT_TRUE(config);
    EXPECT_NE(config->find("   config allows you to edit the remote lumo config\n"), std::string::npos);
    // Only the commands that run on several remotes take their options.
    EXPECT_TRUE(reload->ends_with("OPTIONS:\n   --remote value, -r value  specifies the remote server to connect to\n"
                                  "   --parallel value          how many remotes to connect to at once (default: 8)\n"
                                  "   --timeout value           how many seconds each remote may take in all "
                                  "(default: no limit)\n"
                                  "   --json                    print one JSON object per remote and line\n"
                                  "   --help, -h                show help\n"))
        << *reload;
    for (const auto& page : {*deploy, *config})
        for (const char* option : {"--parallel", "--timeout"}) EXPECT_EQ(page.find(option), std::string::npos) << page;
}

// One row of a command-line table: the words after the program name and the full result expected.
// An empty ran demands that no action was called.
struct ArgvCase {
    std::vector<std::string> words;
    std::string out;
    std::string err;
    int status;
    std::optional<Ran> ran;
};

// Usage errors are part of the normal output: the cases expect this text on the output sink with
// status 0, while an unknown command goes to the error sink with status 3.
std::string usageError(const std::string& description, const std::string& page) {
    return "Incorrect Usage: " + description + "\n\n" + page;
}

// The suggestion is passed with its dashes, as the user would type it, and stands between the
// error and the page.
std::string usageError(const std::string& description, const std::string& suggestion, const std::string& page) {
    return "Incorrect Usage: " + description + "\n\nDid you mean \"" + suggestion + "\"?\n\n" + page;
}

TEST_F(TeskTable, CommandLines) {
    using V = std::map<std::string, std::string, std::less<>>;
    // Undefined options are reported with one dash, however many were typed, and that dash takes
    // part in the scoring. For "-rr" the short name r finds no match, because its window is 0,
    // while remote pairs its r and scores (1/6 + 1/3 + 1) / 3 = 0.5, hence "--remote". Where every
    // option scores 0, as for "-x", there is no suggestion line.
    const std::vector<ArgvCase> cases = {
        // The application page, however it is asked for.
        {{}, appPage, "", 0, {}},
        {{"help"}, appPage, "", 0, {}},
        {{"h"}, appPage, "", 0, {}},
        {{"--help"}, appPage, "", 0, {}},
        {{"-h"}, appPage, "", 0, {}},
        {{"-help"}, appPage, "", 0, {}},
        {{"--"}, appPage, "", 0, {}},
        {{"-h", "list", "-r", "x"}, appPage, "", 0, {}},
        // The version, top level only; help wins over it.
        {{"-v"}, "tesk version 2.1.0\n", "", 0, {}},
        {{"--version", "list"}, "tesk version 2.1.0\n", "", 0, {}},
        {{"-v=true"}, "tesk version 2.1.0\n", "", 0, {}},
        {{"-v=false"}, appPage, "", 0, {}},
        {{"-v", "-h"}, appPage, "", 0, {}},
        {{"-h", "-v"}, appPage, "", 0, {}},
        {{"list", "-v"}, usageError("flag provided but not defined: -v", listPage), "", 0, {}},
        // Scored against "-version": the dash costs "remote" more than "r".
        {{"list", "-r", "x", "--version"}, usageError("flag provided but not defined: -version", "-r", listPage), "",
         0, {}},
        // Mistyped commands.
        {{"lsit"}, "", "No help topic for 'lsit'. Did you mean \"list\"?\n", 3, {}},
        {{"xyz"}, "", "No help topic for 'xyz'\n", 3, {}},
        {{"LIST"}, "", "No help topic for 'LIST'\n", 3, {}},
        {{"help", "lsit"}, "", "No help topic for 'lsit'. Did you mean \"list\"?\n", 3, {}},
        {{"h", "xyz", "list"}, "", "No help topic for 'xyz'\n", 3, {}},
        {{"relaod", "-r", "x"}, "", "No help topic for 'relaod'. Did you mean \"reload\"?\n", 3, {}},
        {{"hlep"}, "", "No help topic for 'hlep'. Did you mean \"help\"?\n", 3, {}},
        // Command pages by every road.
        {{"help", "list"}, listPage, "", 0, {}},
        {{"h", "logs"}, logsPage, "", 0, {}},
        {{"logs", "-h"}, logsPage, "", 0, {}},
        {{"logs", "--help=1"}, logsPage, "", 0, {}},
        {{"list", "help"}, listPage, "", 0, {}},
        {{"list", "-r", "x", "h"}, listPage, "", 0, {}},
        {{"help", "remote"}, remotePage, "", 0, {}},
        {{"remote", "-h"}, remotePage, "", 0, {}},
        {{"remote", "help"}, remotePage, "", 0, {}},
        {{"remote", "h"}, remotePage, "", 0, {}},
        {{"help", "remote", "add"}, remoteAddPage, "", 0, {}},
        {{"help", "remote", "edit", "more"}, remoteAddPage, "", 0, {}},
        {{"remote", "help", "add"}, remoteAddPage, "", 0, {}},
        {{"remote", "add", "-h"}, remoteAddPage, "", 0, {}},
        {{"remote", "edit", "help"}, remoteAddPage, "", 0, {}},
        {{"help", "help"}, helpCommandPage, "", 0, {}},
        {{"help", "-h"}, helpCommandPage, "", 0, {}},
        {{"remote", "help", "xyz"}, "", "No help topic for 'xyz'\n", 3, {}},
        {{"remote", "help", "remvoe"}, "", "No help topic for 'remvoe'. Did you mean \"remove\"?\n", 3, {}},
        // Required options: the page, no error line, no action.
        {{"list"}, listPage, "", 0, {}},
        {{"logs", "-r", "x"}, logsPage, "", 0, {}},
        {{"logs", "-p", "web"}, logsPage, "", 0, {}},
        {{"list", "foo", "-r", "x"}, listPage, "", 0, {}},
        {{"list", "--", "-r", "x"}, listPage, "", 0, {}},
        // Reading values.
        {{"list", "-r", ""}, "", "", 0, Ran{"list", V{{"remote", ""}}, {}}},
        {{"list", "-r="}, "", "", 0, Ran{"list", V{{"remote", ""}}, {}}},
        {{"list", "--remote=x"}, "", "", 0, Ran{"list", V{{"remote", "x"}}, {}}},
        {{"list", "-r=x"}, "", "", 0, Ran{"list", V{{"remote", "x"}}, {}}},
        // The switches of the commands that run on several remotes: on, off,
        // and no value taken from the next word.
        {{"list", "-r", "x", "--json"}, "", "", 0, Ran{"list", V{{"json", "true"}, {"remote", "x"}}, {}}},
        {{"logs", "--json=false", "-r", "x", "-p", "y", "--parallel", "3"}, "", "", 0,
         Ran{"logs", V{{"json", "false"}, {"parallel", "3"}, {"process", "y"}, {"remote", "x"}}, {}}},
        {{"reload", "--json", "-r", "x"}, "", "", 0, Ran{"reload", V{{"json", "true"}, {"remote", "x"}}, {}}},
        {{"list", "-r", "x", "--json=maybe"},
         usageError("invalid boolean value \"maybe\" for -json: use true or false", listPage), "", 0, {}},
        {{"list", "-remote", "x"}, "", "", 0, Ran{"list", V{{"remote", "x"}}, {}}},
        {{"list", "--r", "x"}, "", "", 0, Ran{"list", V{{"remote", "x"}}, {}}},
        {{"list", "-r", "a=b"}, "", "", 0, Ran{"list", V{{"remote", "a=b"}}, {}}},
        {{"list", "-r=a=b"}, "", "", 0, Ran{"list", V{{"remote", "a=b"}}, {}}},
        {{"list", "-r", "-p"}, "", "", 0, Ran{"list", V{{"remote", "-p"}}, {}}},
        {{"list", "-r", "a", "-r", "b"}, "", "", 0, Ran{"list", V{{"remote", "b"}}, {}}},
        {{"list", "--remote", "a", "--remote=b"}, "", "", 0, Ran{"list", V{{"remote", "b"}}, {}}},
        {{"list", "-r", "x", "foo", "-r", "y"}, "", "", 0, Ran{"list", V{{"remote", "x"}}, {"foo", "-r", "y"}}},
        {{"list", "-r", "x", "--", "-p"}, "", "", 0, Ran{"list", V{{"remote", "x"}}, {"-p"}}},
        {{"list", "-h=false", "-r", "x"}, "", "", 0, Ran{"list", V{{"remote", "x"}}, {}}},
        {{"reload", "-r", "x"}, "", "", 0, Ran{"reload", V{{"remote", "x"}}, {}}},
        {{"deploy", "--remote", "x"}, "", "", 0, Ran{"deploy", V{{"remote", "x"}}, {}}},
        {{"config", "-r", "x"}, "", "", 0, Ran{"config", V{{"remote", "x"}}, {}}},
        {{"logs", "-p", "web", "-r", "x"}, "", "", 0, Ran{"logs", V{{"process", "web"}, {"remote", "x"}}, {}}},
        // Usage errors stop the level, with its page.
        {{"list", "-r", "a", "--remote", "b"},
         usageError("Cannot use two forms of the same flag: r remote", listPage), "", 0, {}},
        {{"logs", "-p", "a", "-r", "x", "-process=b"},
         usageError("Cannot use two forms of the same flag: p process", logsPage), "", 0, {}},
        {{"list", "-r"}, usageError("flag needs an argument: -r", listPage), "", 0, {}},
        {{"logs", "-r", "x", "--process"}, usageError("flag needs an argument: -process", logsPage), "", 0, {}},
        {{"list", "--remot", "x"}, usageError("flag provided but not defined: -remot", "--remote", listPage), "", 0, {}},
        {{"list", "-rr", "x"}, usageError("flag provided but not defined: -rr", "--remote", listPage), "", 0, {}},
        {{"list", "-hlp"}, usageError("flag provided but not defined: -hlp", "--help", listPage), "", 0, {}},
        // -p is the log's process: list has none, but --parallel is close.
        {{"list", "-p", "x"}, usageError("flag provided but not defined: -p", "--parallel", listPage), "", 0, {}},
        {{"-r", "x", "list"}, usageError("flag provided but not defined: -r", "--version", appPage), "", 0, {}},
        {{"-x"}, usageError("flag provided but not defined: -x", appPage), "", 0, {}},
        {{"-h", "-x"}, usageError("flag provided but not defined: -x", appPage), "", 0, {}},
        {{"remote", "-r", "x"}, usageError("flag provided but not defined: -r", remotePage), "", 0, {}},
        {{"--help", "-h"}, usageError("Cannot use two forms of the same flag: h help", appPage), "", 0, {}},
        {{"-h=maybe"}, usageError("invalid boolean value \"maybe\" for -h: use true or false", appPage), "", 0, {}},
        {{"list", "--help="}, usageError("invalid boolean value \"\" for -help: use true or false", listPage), "", 0,
         {}},
        {{"---x"}, usageError("bad flag syntax: ---x", appPage), "", 0, {}},
        {{"list", "-=x"}, usageError("bad flag syntax: -=x", listPage), "", 0, {}},
        // remote: its own action for no word and for an unknown word.
        {{"remote"}, "", "", 0, Ran{"remote", {}, {}}},
        {{"remote", "xyz"}, "", "", 0, Ran{"remote", {}, {"xyz"}}},
        {{"remote", "--", "add"}, "", "", 0, Ran{"remote add", {}, {}}},
        {{"remote", "add"}, "", "", 0, Ran{"remote add", {}, {}}},
        {{"remote", "edit", "extra"}, "", "", 0, Ran{"remote add", {}, {"extra"}}},
        {{"remote", "list"}, "", "", 0, Ran{"remote list", {}, {}}},
        {{"remote", "remove"}, "", "", 0, Ran{"remote remove", {}, {}}},
        {{"remote", "Add"}, "", "", 0, Ran{"remote", {}, {"Add"}}},
        {{"remote", "add", "-r", "x"}, usageError("flag provided but not defined: -r", remoteAddPage), "", 0, {}},
    };
    for (const auto& c : cases) {
        std::string line;
        // The brackets keep empty words and words with spaces visible in the failure trace.
        for (const auto& w : c.words) line += " [" + w + "]";
        SCOPED_TRACE("tesk" + line);
        // All rows share one fixture, so the action recorded for the previous row has to go before
        // the next one runs.
        ran.reset();
        Outcome o = run(c.words);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.ran, c.ran);
    }
}

// Help pages and faults come out in one piece, so they never interleave with
// other writers.
TEST_F(TeskTable, EachMessageIsOneWrite) {
    std::vector<std::string> writes;
    // The same sink serves as output and error, so the count below covers both streams together.
    cli::Sink sink = [&](std::string_view s) { writes.emplace_back(s); };
    // One line for each kind of message: a help page, a usage error followed by its page, and an
    // unknown command. None of them reaches an action. The first word here is the program name,
    // since cli::run is called directly.
    for (const auto& words : std::vector<std::vector<std::string>>{{"tesk"}, {"tesk", "list", "--remot"}, {"tesk", "lsit"}}) {
        writes.clear();
        cli::run(app, words, sink, sink);
        EXPECT_EQ(writes.size(), 1u);
    }
}

// A shell's candidates come from the table and the parser's own reading of
// the words before the cursor: options where it reads options, the commands a
// level selects, and an option's values only where it takes the next word or
// "=" as that option's value.
TEST_F(TeskTable, CompletionCandidates) {
    // Records which options the completer asks values for, so that a needless query is noticed
    // even when it adds no candidates.
    std::vector<std::string> asked;
    // Has values for remote alone, so a query for another option, such as process, is recorded but
    // offers nothing. The value with a space checks that a candidate is passed on as one piece.
    const cli::ValueSource values = [&](std::string_view option) {
        asked.emplace_back(option);
        return option == "remote" ? std::vector<std::string>{"prod", "x y"} : std::vector<std::string>{};
    };
    const std::string commands = "list|reload|logs|deploy|config|remote|help|h";
    const std::string remotes = "prod|x y";
    // The words start after the program name and end with the one under the cursor, which may be
    // empty. The prefix is the part of that word that stands before the value: "--remote=" when
    // option and value share a word, empty when the value is a word of its own.
    struct Case {
        std::vector<std::string> words;
        std::string prefix, values, asked;
    };
    // Completion is more lenient than a run: after "-r prod" it still offers values for --remote,
    // although the parser refuses two forms of one option. An unknown command, or a word after the
    // options have ended, yields no candidates. Topics for help leave out aliases and help itself.
    const std::vector<Case> cases = {
        {{""}, "", commands, ""},
        {{"re"}, "", commands, ""},  // the shell matches, not tesk
        {{"-h", ""}, "", commands, ""},
        {{"-"}, "", "--help|-h|--version|-v", ""},
        {{"list", "-r", ""}, "", remotes, "remote"},
        {{"list", "--remote", "p"}, "", remotes, "remote"},
        {{"list", "-r", "prod", "--remote", ""}, "", remotes, "remote"},
        {{"list", "--remote=p"}, "--remote=", remotes, "remote"},
        {{"list", "-r="}, "-r=", remotes, "remote"},
        {{"list", "--help="}, "", "", ""},
        {{"logs", "-p", ""}, "", "", "process"},
        {{"logs", "-r", "prod", "-"}, "", "--remote|-r|--process|-p|--parallel|--timeout|--json|--help|-h", ""},
        {{"--", "list", "-"}, "", "--remote|-r|--parallel|--timeout|--json|--help|-h", ""},
        {{"list", "--", "-"}, "", "", ""},
        {{"list", "extra", "-"}, "", "", ""},
        {{"lsit", ""}, "", "", ""},
        {{"remote", ""}, "", "add|edit|list|remove|help|h", ""},
        {{"remote", "edit", "-"}, "", "--help|-h", ""},
        {{"help", ""}, "", "list|reload|logs|deploy|config|remote", ""},
        {{"h", "list", ""}, "", "", ""},
        {{"remote", "help", ""}, "", "add|list|remove", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        asked.clear();
        const cli::Completion got = cli::complete(app, c.words, values);
        std::string joined;
        // Joined in the order returned, so the comparison checks the order of the candidates as
        // well as their text.
        for (const auto& candidate : got.candidates) joined += (joined.empty() ? "" : "|") + candidate.value;
        EXPECT_EQ(got.prefix, c.prefix);
        EXPECT_EQ(joined, c.values);
        // An empty asked stands for no query at all, not for a query with an empty name. Comparing
        // the whole list also fails when the same option is asked for twice.
        EXPECT_EQ(::testing::PrintToString(asked),
                  ::testing::PrintToString(c.asked.empty() ? std::vector<std::string>{}
                                                          : std::vector<std::string>{c.asked}));
    }

    // Each command is described by the table's own text, on one line.
    const cli::Completion top = cli::complete(app, {""}, values);
    // Table commands come first, in table order, followed by help and h. The size must be right
    // before the loop below indexes both lists in step.
    ASSERT_EQ(top.candidates.size(), app.commands.size() + 2);
    for (size_t i = 0; i < app.commands.size(); ++i) {
        EXPECT_EQ(top.candidates[i].description, app.commands[i].description);
        EXPECT_EQ(top.candidates[i].description.find('\n'), std::string::npos);
    }
    EXPECT_EQ(top.candidates.back().description, "Shows a list of commands or help for one command");
    EXPECT_EQ(cli::complete(app, {"logs", "-"}, values).candidates.front().description,
              "specifies the remote server to connect to");
}

// The real table hands the agent's path to the server actions; the recorder
// above replaces the actions, so check the wiring through the remote command,
// whose action needs no server: it ends the process.
TEST(TeskTableActions, RemoteWithoutSubcommandEndsThroughTheFatalLog) {
    Registry registry;
    ScriptedRunner runner;
    // std::regex, not GoogleTest's own: on Windows that knows no braces.
    static const std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "Please provide a subcommand to specify an action.\n");
    // The statement runs in a child process, so its exit leaves the other tests alone. Falling
    // through to std::exit(0) gives the wrong code and fails the test, should the command return
    // without an error. regex_match must cover all of the error output, so any extra text fails as
    // well; the pattern is static, which lets the lambda use it without a capture.
    EXPECT_EXIT(
        {
            const cli::Sink ignore = [](std::string_view) {};
            auto ran = runCommandLine({"tesk", "remote", "nothing"}, registry, runner, ignore, ignore);
            if (!ran) endWith(ran.error());
            std::exit(0);
        },
        ::testing::ExitedWithCode(1),
                ::testing::Truly([](const std::string& err) { return std::regex_match(err, line); }));
}

// A small application for what tesk's table does not show.
struct Fixture {
    // The actions write here through a captured this pointer. A copied or moved Fixture would hold
    // actions that still write to the original object, so each test builds its own in place.
    std::optional<Ran> ran;
    cli::App app;

    Fixture() {
        // Makes an action for a given name; the name is copied into the inner lambda, which
        // outlives this call.
        auto record = [this](std::string name) {
            return [this, name](const cli::Context& ctx) -> std::expected<void, cli::Error> {
                // Recorded before any error is returned, so a failing action still counts as
                // having run. The value of the fail option then picks the result: an error with an
                // exit code, an error without one, or success.
                ran = Ran{name, ctx.values, ctx.args};
                if (ctx.string("fail") == "code") return std::unexpected(cli::Error{"git: exit status 128", 128});
                if (ctx.string("fail") == "quiet") return std::unexpected(cli::Error{"not shown", std::nullopt});
                return {};
            };
        };
        // Holds the gaps that tesk's table lacks: no version, an author without an address, an
        // option without a short form or text, a group without an action, and a command with
        // nothing but a name. The true in the config option makes it required.
        app = cli::App{
            .name = "tool",
            .usage = "",
            .description = "first line\nsecond line",
            .version = "",
            .authors = {{"Ann", "ann@example.org"}, {"Bob", ""}},
            .commands =
                {
                    {.name = "run",
                     .aliases = {"r", "go"},
                     .usage = "runs it",
                     .flags = {{"fail", "f", "how to fail", false}, {"target", "", "", false}},
                     .action = record("run")},
                    {.name = "group",
                     .usage = "holds others",
                     .subcommands = {{.name = "leaf", .usage = "a leaf", .action = record("leaf")}}},
                    {.name = "bare"},
                },
            .flags = {{"config", "c", "the configuration file", true}},
            .suggest = true,
        };
    }
    // Does not clear ran; a test that reads it after several runs resets it itself.
    Outcome run(std::vector<std::string> words) { return runApp(app, std::move(words), &ran); }
};

TEST(CliFacility, PagesLeaveOutEmptySectionsAndListEveryAuthor) {
    Fixture f;
    // The second column starts two spaces after the longest entry: "run, r, go" has ten
    // characters, so summaries begin at the twelfth after the indent. The padding stays even when
    // the summary is empty, which is why the line for bare ends in spaces.
    EXPECT_EQ(cli::appHelp(f.app),
              "NAME:\n"
              "   tool\n"
              "\n"
              "USAGE:\n"
              "   tool [global options] command [command options]\n"
              "\n"
              "DESCRIPTION:\n"
              "   first line\n"
              "   second line\n"
              "\n"
              "AUTHORS:\n"
              "   Ann <ann@example.org>\n"
              "   Bob\n"
              "\n"
              "COMMANDS:\n"
              "   run, r, go  runs it\n"
              "   group       holds others\n"
              "   bare        \n"
              "   help, h     Shows a list of commands or help for one command\n"
              "\n"
              "GLOBAL OPTIONS:\n"
              "   --config value, -c value  the configuration file\n"
              "   --help, -h                show help\n");
    // Found through an alias, yet the page carries the command's own name and does not list its
    // aliases.
    EXPECT_EQ(cli::commandHelp(f.app, {"go"}),
              "NAME:\n"
              "   tool run - runs it\n"
              "\n"
              "USAGE:\n"
              "   tool run [command options]\n"
              "\n"
              "OPTIONS:\n"
              "   --fail value, -f value  how to fail\n"
              "   --target value          \n"
              "   --help, -h              show help\n");
}

TEST(CliFacility, ActionsErrorsAndLevelsWithoutActions) {
    using V = std::map<std::string, std::string, std::less<>>;
    Fixture f;
    // Taken from the same application under test, so the rows below check which page is shown; the
    // wording of pages is checked by the test above.
    const std::string groupPage = *cli::commandHelp(f.app, {"group"});
    const std::string barePage = *cli::commandHelp(f.app, {"bare"});
    // Most rows begin with "-c x" because a missing config option stops everything below the top
    // level, the help command included: "help go" alone shows the application page. Options of all
    // levels arrive in one map, so "-c top go --target t" gives the action both config and target.
    const std::vector<ArgvCase> cases = {
        // A required top-level option is checked before the command is chosen.
        {{"run"}, cli::appHelp(f.app), "", 0, {}},
        // Without a version there is no version option.
        {{"-c", "x", "-v"}, usageError("flag provided but not defined: -v", cli::appHelp(f.app)), "", 0, {}},
        // Options of upper levels reach the action, but are read at their own
        // level only.
        {{"-c", "top", "go", "--target", "t"}, "", "", 0, Ran{"run", V{{"config", "top"}, {"target", "t"}}, {}}},
        {{"-c", "top", "r", "-config=x"},
         usageError("flag provided but not defined: -config", *cli::commandHelp(f.app, {"run"})), "", 0, {}},
        // An error with an exit code is printed and becomes the status; any
        // other error is silent.
        {{"-c", "x", "run", "-f", "code"}, "", "git: exit status 128\n", 128, Ran{"run", V{{"config", "x"}, {"fail", "code"}}, {}}},
        {{"-c", "x", "run", "-f", "quiet"}, "", "", 0, Ran{"run", V{{"config", "x"}, {"fail", "quiet"}}, {}}},
        // A level without an action shows its page, and takes an unknown word
        // as a help topic of that level.
        {{"-c", "x", "group"}, groupPage, "", 0, {}},
        {{"-c", "x", "group", "laef"}, "", "No help topic for 'laef'. Did you mean \"leaf\"?\n", 3, {}},
        {{"-c", "x", "group", "leaf", "a"}, "", "", 0, Ran{"leaf", V{{"config", "x"}}, {"a"}}},
        {{"-c", "x", "bare"}, barePage, "", 0, {}},
        {{"-c", "x", "bare", "extra"}, barePage, "", 0, {}},
        {{"help", "go"}, cli::appHelp(f.app), "", 0, {}},
        {{"-c", "x", "help", "go"}, *cli::commandHelp(f.app, {"run"}), "", 0, {}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& w : c.words) line += " [" + w + "]";
        SCOPED_TRACE("tool" + line);
        // The fixture is shared by all rows, and a leftover record would make a row that expects
        // no action fail.
        f.ran.reset();
        Outcome o = f.run(c.words);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.ran, c.ran);
    }
}

TEST(CliFacility, SuggestionsCanBeTurnedOff) {
    Fixture f;
    // Changes only this test's own application; the table and its actions stay as built.
    f.app.suggest = false;
    // The unknown command is reported on the error sink and the undefined option on the output
    // sink, so each check reads a different stream. Both compare the complete text, so a leftover
    // "Did you mean" would fail them.
    EXPECT_EQ(f.run({"-c", "x", "rnu"}).err, "No help topic for 'rnu'\n");
    EXPECT_EQ(f.run({"-c", "x", "run", "--tagret", "y"}).out,
              usageError("flag provided but not defined: -tagret", *cli::commandHelp(f.app, {"run"})));
}

}  // namespace
