// The command line of the built binary: help, version, mistyped commands and
// the registry that every run needs first.
#include <regex>

#include "support/harness.hpp"
#include "golden.hpp"

namespace {

using e2e::RunOptions;
using e2e::Sandbox;

const std::string appPage = golden("help/app.txt");

const std::string logsPage = golden("help/logs.txt");

// One log line: local date and time, a space, the message.
::testing::AssertionResult isFatalLine(const std::string& err, const std::string& message) {
    static const std::regex stamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    std::smatch m;
    if (!std::regex_search(err, m, stamp)) return ::testing::AssertionFailure() << "no date and time: " << err;
    std::string rest = err.substr(static_cast<size_t>(m.length()));
    if (!rest.ends_with("\n") || rest.find('\n') != rest.size() - 1)
        return ::testing::AssertionFailure() << "not one line: " << err;
    if (!message.empty() && rest != message + "\n")
        return ::testing::AssertionFailure() << "message " << rest << " is not " << message;
    return ::testing::AssertionSuccess();
}

TEST(CliJourney, HelpVersionAndMistypedCommands) {
    Sandbox sb;
    sb.writeHostsFile("{}");
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, appPage, "", 0},
        {{"--help"}, appPage, "", 0},
        {{"h"}, appPage, "", 0},
        {{"-v"}, "tesk version 2.1.0\n", "", 0},
        {{"lsit"}, "", "No help topic for 'lsit'. Did you mean \"list\"?\n", 3},
        {{"xyz"}, "", "No help topic for 'xyz'\n", 3},
        {{"logs", "-r", "prod"}, logsPage, "", 0},
        {{"logs", "-r", "prod", "-v"}, "Incorrect Usage: flag provided but not defined: -v\n\n" + logsPage, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = sb.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    // Nothing the parser did touched the registry.
    EXPECT_EQ(sb.readHostsFile(), "{}");
}

TEST(CliJourney, HelpPageOnATerminalIsPlainText) {
    Sandbox sb;
    sb.writeHostsFile("{}");
    auto p = sb.spawn({"help", "logs"});
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->text(), logsPage);
    EXPECT_EQ(p->raw().find('\x1b'), std::string::npos);
}

TEST(CliJourney, EveryRunNeedsTheRegistryFirst) {
    Sandbox sb;
    ASSERT_FALSE(sb.hostsFileExists());
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-h"}, {}, {"lsit"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = sb.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(isFatalLine(r.err, ""));
    }
}

// The commands reach their actions: each server command first checks the
// remote name, and remote alone ends through the fatal log.
TEST(CliJourney, CommandsReachTheirActions) {
    Sandbox sb;
    sb.writeHostsFile("{}");
    const std::vector<std::vector<std::string>> serverCommands = {
        {"list", "-r", "nosuch"}, {"reload", "--remote=nosuch"}, {"logs", "-r", "", "-p", "web"},
        {"deploy", "-r", "nosuch"}, {"config", "-remote", "nosuch"},
    };
    for (const auto& args : serverCommands) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = sb.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(isFatalLine(r.err, "Invalid remote name"));
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"remote"}, {"remote", "xyz"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = sb.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(isFatalLine(r.err, "Please provide a subcommand to specify an action."));
    }
}

// The shells' completions run tesk on every Tab: it answers from the
// registry's file alone, so a remote whose secrets live in an unreachable
// credential store is still offered, and the word that asks stays out of
// every help page and suggestion.
TEST(CliJourney, CompletionsReadTheFileAloneAndStayHidden) {
    Sandbox sb;
    sb.writeHostsFile(R"({"StoredHosts": {"prod": {"Host": "prod:22", "User": "u", "Password": ""},
                                         "half": {"Host": "half:22", "User": "u", "Password": ""}},
                        "StoredAuth": {"prod": [{"Type": "password", "Value": "", "RequiresPassphrase": false}]}})");
    const RunOptions noStore{.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sb.path("no-bus")}}};
    const std::string nul(1, '\0');

    auto names = sb.run({"__complete", "list", "-r", ""}, noStore);
    EXPECT_EQ(names.out, nul + "prod" + nul + nul);
    EXPECT_EQ(names.err, "");
    EXPECT_EQ(names.status, 0);
    // The same store is what a server command would need first.
    auto needsStore = sb.run({"list", "-r", "prod"}, noStore);
    EXPECT_EQ(needsStore.status, 1);
    EXPECT_EQ(needsStore.out, "");

    // The commands come from the table, whatever the registry holds: a
    // broken file leaves only the remote names out, and says nothing.
    sb.writeHostsFile("{");
    auto top = sb.run({"__complete", ""}, noStore);
    EXPECT_TRUE(top.out.starts_with(nul + "list" + nul + "list the currently running lumo processes"));
    EXPECT_EQ(sb.run({"__complete", "list", "-r", ""}, noStore).out, nul);
    EXPECT_EQ(top.err, "");

    sb.writeHostsFile("{}");
    auto help = sb.run({"--help"});
    EXPECT_EQ(help.out, appPage);
    EXPECT_EQ(help.out.find("__complete"), std::string::npos);
    auto mistyped = sb.run({"__complet"});
    EXPECT_EQ(mistyped.status, 3);
    EXPECT_TRUE(mistyped.err.starts_with("No help topic for '__complet'")) << mistyped.err;
    EXPECT_EQ(mistyped.err.find("__complete"), std::string::npos) << mistyped.err;
    auto topic = sb.run({"help", "__complete"});
    EXPECT_EQ(topic.status, 3);
    EXPECT_TRUE(topic.err.starts_with("No help topic for '__complete'")) << topic.err;
}

}  // namespace
