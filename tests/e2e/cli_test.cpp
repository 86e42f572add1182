// The command line of the built binary: help, version, mistyped commands and
// the registry that every run needs first.
#include <regex>

#include "support/harness.hpp"

namespace {

using e2e::Sandbox;

const std::string appPage =
    "NAME:\n"
    "   tesk - connect to remote lumo servers\n"
    "\n"
    "USAGE:\n"
    "   tesk [global options] command [command options]\n"
    "\n"
    "VERSION:\n"
    "   2.1.0\n"
    "\n"
    "DESCRIPTION:\n"
    "   utility for connecting and interacting with remote lumo servers\n"
    "\n"
    "AUTHOR:\n"
    "   tesk developers <tesk@example.org>\n"
    "\n"
    "COMMANDS:\n"
    "   list     provide the -r flag to specify the remote server\n"
    "   reload   provide the -r flag to specify the remote server\n"
    "   logs     provide the -r flag to specify the remote server\n"
    "   deploy   provide the -r flag to specify the remote server\n"
    "   config   provide the -r flag to specify the remote server\n"
    "   remote   provide a subcommand to specify an action\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h     show help\n"
    "   --version, -v  print the version\n";

const std::string logsPage =
    "NAME:\n"
    "   tesk logs - provide the -r flag to specify the remote server\n"
    "\n"
    "USAGE:\n"
    "   tesk logs [command options]\n"
    "\n"
    "DESCRIPTION:\n"
    "   logs returns the log of a process on the remote server\n"
    "\n"
    "OPTIONS:\n"
    "   --remote value, -r value   specifies the remote server to connect to\n"
    "   --process value, -p value  specifies the process to inspect\n"
    "   --help, -h                 show help\n";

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

}  // namespace
