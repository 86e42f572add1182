// Reading how to reach a host from ssh's configuration files: patterns and
// negations, the first value winning, Include, Match, %h, and what is left
// alone (ProxyCommand, Match exec).
#include <gtest/gtest.h>

#include <map>

#include "sshconfig/sshconfig.hpp"

using sshconfig::HostConfig;
using sshconfig::Jump;

namespace {

// Files from a table; Include patterns name files of the table by prefix.
struct Table {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> unreadable;

    sshconfig::Files io() const {
        return {
            .read = [this](const std::string& path) -> std::expected<std::optional<std::string>, std::string> {
                if (auto bad = unreadable.find(path); bad != unreadable.end()) return std::unexpected(bad->second);
                auto it = files.find(path);
                if (it == files.end()) return std::nullopt;
                return it->second;
            },
            .expand =
                [this](const std::string& pattern) {
                    std::vector<std::string> out;
                    const std::string prefix = pattern.substr(0, pattern.find('*'));
                    for (const auto& [path, text] : files)
                        if (pattern.find('*') == std::string::npos ? path == pattern : path.starts_with(prefix))
                            out.push_back(path);
                    return out;
                },
            .home = "/home/u",
        };
    }

    std::expected<HostConfig, std::string> resolve(const std::string& host) const {
        return sshconfig::resolve(host, {{"/home/u/.ssh/config", "/home/u/.ssh"}, {"/etc/ssh/ssh_config", "/etc/ssh"}},
                                  io());
    }
};

TEST(SshConfig, HowToReachAHost) {
    struct Case {
        const char* name;
        std::string user, system, host;
        HostConfig expected;
    };
    const Case cases[] = {
        {"no files", "", "", "web", {}},
        {"an alias",
         "Host web\n  HostName web.example.org\n  Port 2200\n",
         "",
         "web",
         {.hostName = "web.example.org", .port = 2200}},
        {"the first value wins, the user's file first",
         "Host web\n HostName first\nHost *\n HostName second\n ConnectTimeout 5\n",
         "Host *\n HostName third\n ConnectTimeout 9\n ProxyJump bastion\n",
         "web",
         {.hostName = "first", .proxyJump = "bastion", .connectTimeout = 5}},
        {"patterns, negation and case",
         "Host *.internal !db.internal\n ProxyJump gate\nHost W?B\n User deploy\n",
         "",
         "web.internal",
         {.proxyJump = "gate"}},
        {"a negated pattern excludes",
         "Host *.internal !db.internal\n ProxyJump gate\n",
         "",
         "db.internal",
         {}},
        {"ProxyJump none before a wildcard",
         "Host db\n ProxyJump none\nHost *\n ProxyJump gate\n",
         "",
         "db",
         {.proxyJump = "none"}},
        {"%h and %%",
         "Host *\n HostName %h.example.org\n IdentityFile ~/.ssh/id_%h\n IdentityFile %d/k%%1\n",
         "",
         "web",
         {.hostName = "web.example.org", .identityFiles = {"/home/u/.ssh/id_web", "/home/u/k%1"}}},
        {"key=value, quotes and comments",
         "# a comment\nHost=web\n  IdentityFile=\"/keys/my key\" # trailing\n  ConnectTimeout = 7\n",
         "",
         "web",
         {.identityFiles = {"/keys/my key"}, .connectTimeout = 7}},
        {"Match host sees the new HostName; exec never matches",
         "Host web\n HostName real.example.org\nMatch host real.*\n User alice\nMatch exec \"touch /tmp/x\"\n Port 1\n"
         "Match originalhost web !host other\n IdentityAgent ~/agent.sock\n",
         "",
         "web",
         {.hostName = "real.example.org", .user = "alice", .identityAgent = "/home/u/agent.sock"}},
        {"ProxyCommand and other keywords are ignored",
         "Host *\n ProxyCommand nc %h %p\n ForwardAgent yes\n User bob\n",
         "",
         "web",
         {.user = "bob"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        if (!c.user.empty()) t.files["/home/u/.ssh/config"] = c.user;
        if (!c.system.empty()) t.files["/etc/ssh/ssh_config"] = c.system;
        auto got = t.resolve(c.host);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(SshConfig, IncludeReadsOtherFilesWhereItStands) {
    Table t;
    t.files["/home/u/.ssh/config"] = "Include conf.d/*\nHost other\n Include /etc/never\nHost *\n User late\n";
    t.files["/home/u/.ssh/conf.d/a"] = "Host web\n HostName from-a\n";
    t.files["/home/u/.ssh/conf.d/b"] = "User from-b\nHost web\n HostName from-b\n";
    t.files["/etc/never"] = "User never\n";
    auto got = t.resolve("web");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (HostConfig{.hostName = "from-a", .user = "from-b"}));

    // An Include of itself ends, with a line, instead of running for ever.
    t.files["/home/u/.ssh/config"] = "Include config\n";
    got = t.resolve("web");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "/home/u/.ssh/config line 1: too many nested Include");
}

TEST(SshConfig, AFileThatCannotBeReadOrParsedIsOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"Host web\n Port 99999\n", "/home/u/.ssh/config line 2: Port must be a number from 1 to 65535, not \"99999\""},
        {"Host\n", "/home/u/.ssh/config line 1: Host needs a pattern"},
        {"IdentityFile \"/open\n", "/home/u/.ssh/config line 1: unterminated quote"},
        {"Match exec\n", "/home/u/.ssh/config line 1: Match exec needs a value"},
        {"HostName %z\n", "/home/u/.ssh/config line 1: %z is not known here"},
        {"ConnectTimeout soon\n", "/home/u/.ssh/config line 1: ConnectTimeout must be whole seconds, not \"soon\""},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        Table t;
        t.files["/home/u/.ssh/config"] = text;
        auto got = t.resolve("web");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), error);
    }
    Table t;
    t.unreadable["/etc/ssh/ssh_config"] = "Permission denied";
    auto got = t.resolve("web");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "/etc/ssh/ssh_config: Permission denied");
}

TEST(SshConfig, JumpLists) {
    using Jumps = std::vector<Jump>;
    EXPECT_EQ(sshconfig::parseJumps("none"), Jumps{});
    EXPECT_EQ(sshconfig::parseJumps("gate"), (Jumps{{"", "gate", std::nullopt}}));
    EXPECT_EQ(sshconfig::parseJumps("ops@gate:2222,inner"), (Jumps{{"ops", "gate", 2222}, {"", "inner", std::nullopt}}));
    EXPECT_EQ(sshconfig::parseJumps("ssh://a@[::1]:22"), (Jumps{{"a", "::1", 22}}));
    EXPECT_FALSE(sshconfig::parseJumps("gate:0"));
    EXPECT_FALSE(sshconfig::parseJumps("gate,"));
    EXPECT_FALSE(sshconfig::parseJumps("[::1"));
}

}  // namespace
