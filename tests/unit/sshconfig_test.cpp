// Reading how to reach a host from ssh's configuration files: patterns and
// negations, the first value winning, Include, Match, the %-tokens, and what
// is left alone (ProxyCommand, Match exec).
#include <gtest/gtest.h>

#include <map>

#include "sshconfig/sshconfig.hpp"

using sshconfig::HostConfig;
using sshconfig::Jump;

namespace {

// Files from a table; Include patterns name files of the table by prefix.
struct Table {
    // Path to contents. The map's sorted order is also the order in which an Include pattern hands
    // out its matches.
    std::map<std::string, std::string> files;
    // Path to the reason reading fails. Looked up before `files`, so an entry here wins over
    // contents for the same path.
    std::map<std::string, std::string> unreadable;
    std::string home = "/home/u";
    sshconfig::Local local = {.user = "u", .uid = "1000", .hostName = "desk.example.net"};

    // The callbacks hold `this`, so the table must outlive the result, and they see the maps as
    // they are when called.
    sshconfig::Files io() const {
        return {
            .read = [this](const std::string& path) -> std::expected<std::optional<std::string>, std::string> {
                if (auto bad = unreadable.find(path); bad != unreadable.end()) return std::unexpected(bad->second);
                auto it = files.find(path);
                // A missing file is a success without text, not an error; the "no files" case
                // relies on this to get an empty HostConfig.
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
            .home = home,
            .local = local,
        };
    }

    std::expected<HostConfig, std::string> resolve(const std::string& host, const sshconfig::Given& given = {}) const {
        return sshconfig::resolve(host, {{"/home/u/.ssh/config", "/home/u/.ssh"}, {"/etc/ssh/ssh_config", "/etc/ssh"}},
                                  io(), given);
    }
};

TEST(SshConfig, HowToReachAHost) {
    struct Case {
        const char* name;
        std::string user, system, host;
        HostConfig expected;
    };
    // In the "first value wins" row, Host web sets HostName first, so "second" and "third" come
    // too late; ConnectTimeout is 5 from the user's Host *, not the system's 9; ProxyJump is set
    // only in the system file and still gets through. IdentityFile differs: its values add up, as
    // the %h row shows with two keys.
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
        {"%h is the host HostName made, %n the one named, %d and %%",
         "Host *\n HostName %h.example.org\n IdentityFile ~/.ssh/id_%h\n IdentityFile %d/k%%1_%n\n",
         "",
         "web",
         {.hostName = "web.example.org", .identityFiles = {"/home/u/.ssh/id_web.example.org", "/home/u/k%1_web"}}},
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
        // An empty string in a row means the file does not exist, not that it is empty.
        if (!c.user.empty()) t.files["/home/u/.ssh/config"] = c.user;
        if (!c.system.empty()) t.files["/etc/ssh/ssh_config"] = c.system;
        auto got = t.resolve(c.host);
        // Stops the whole test at the first row that fails, because `*got` below must not be read
        // without a value.
        ASSERT_TRUE(got) << got.error();
        // Compares the whole HostConfig, so a field the row leaves out must also have stayed
        // unset.
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(SshConfig, IncludeReadsOtherFilesWhereItStands) {
    Table t;
    // For "web", conf.d/a gives HostName from-a, then conf.d/b gives User from-b while its
    // HostName is too late. Host other does not match, so the Include below it adds nothing, and
    // User late loses because the first Include stands above it.
    t.files["/home/u/.ssh/config"] = "Include conf.d/*\nHost other\n Include /etc/never\nHost *\n User late\n";
    t.files["/home/u/.ssh/conf.d/a"] = "Host web\n HostName from-a\n";
    t.files["/home/u/.ssh/conf.d/b"] = "User from-b\nHost web\n HostName from-b\n";
    t.files["/etc/never"] = "User never\n";
    auto got = t.resolve("web");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (HostConfig{.hostName = "from-a", .user = "from-b"}));

    // An Include of itself ends, with a line, instead of running for ever.
    t.files["/home/u/.ssh/config"] = "Include config\n";
    // "config" is taken relative to /home/u/.ssh and so names the file itself.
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
        {"HostName %r\n", "/home/u/.ssh/config line 1: %r is not known here"},
        {"User a\nIdentityFile ~/.ssh/%T\n", "/home/u/.ssh/config line 2: %T is not known here"},
        {"IdentityAgent /run/%\n", "/home/u/.ssh/config line 1: a lone % in \"/run/%\""},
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
    // The user's file is absent here and is passed over, so the system file's error is the one
    // returned. It has no line number, as no line was read.
    t.unreadable["/etc/ssh/ssh_config"] = "Permission denied";
    auto got = t.resolve("web");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "/etc/ssh/ssh_config: Permission denied");
}

// The tokens of IdentityFile and IdentityAgent, as ssh 9.2 expands them. The
// first two rows are what `ssh -G` printed for the same file on a machine
// named "vm", as root (uid 0, home /root).
TEST(SshConfig, TokensAsSshExpandsThem) {
    const std::string all = "%h_%r_%p_%n_%u_%l_%L_%i_%k_%d_%%_%C";
    // Ends inside the Host web block, so an indented line appended by a row belongs to that host.
    const std::string web = "Host web\n HostName Web.Example.ORG\n Port 2200\n User alice\n HostKeyAlias webkey\n";
    // A name without a dot, so %l and %L both give "vm"; the desk.example.net rows tell them
    // apart.
    const sshconfig::Local root = {.user = "root", .uid = "0", .hostName = "vm"};
    struct Case {
        const char* name;
        std::string file, host;
        sshconfig::Given given;
        sshconfig::Local local;
        std::string home;
        std::vector<std::string> identityFiles;
        std::optional<std::string> identityAgent;
    };
    // %h is lower-cased while %n and %k keep the spelling given: Db.Lan becomes db.lan only in %h.
    // %C hashes local name, host, port and user joined without separators: "desk.example.net",
    // "db.lan", "22", "u". In the last row /%T would be an error if expanded, but the first
    // IdentityAgent has already won.
    const Case cases[] = {
        {"every token",
         web + " IdentityAgent ~/" + all + "\n",
         "web",
         {},
         root,
         "/root",
         {},
         "/root/web.example.org_alice_2200_web_root_vm_vm_0_webkey_/root_%_757577af5c02f43a4f64da83cfbba2b16e23f292"},
        {"a user and port given win over the file's",
         web + " IdentityAgent ~/" + all + "\n",
         "web",
         {.user = "bob", .port = 22},
         root,
         "/root",
         {},
         "/root/web.example.org_bob_22_web_root_vm_vm_0_webkey_/root_%_7df658287506c29147410406abac73deb9023fc2"},
        {"without User, Port, HostName or HostKeyAlias",
         "Host *\n IdentityFile ~/.ssh/%r@%h:%p_%n_%k\n IdentityAgent /run/%C\n",
         "Db.Lan",
         {},
         {.user = "u", .uid = "1000", .hostName = "desk.example.net"},
         "/home/u",
         {"/home/u/.ssh/u@db.lan:22_Db.Lan_Db.Lan"},
         "/run/" + sshconfig::sha1Hex("desk.example.netdb.lan22u")},
        {"the local host's name, whole and short; the last jump host",
         "Host *\n ProxyJump ops@gate:2222,inner\n IdentityFile %l/%L/%u/%i/%j\n",
         "web",
         {},
         {.user = "u", .uid = "1000", .hostName = "desk.example.net"},
         "/home/u",
         {"desk.example.net/desk/u/1000/inner"},
         std::nullopt},
        {"%j without jump hosts; only the agent that wins is expanded",
         "Host *\n ProxyJump none\n IdentityFile /k/%j.\n IdentityAgent SSH_AUTH_SOCK\n IdentityAgent /%T\n",
         "web",
         {},
         {},
         "/home/u",
         {"/k/."},
         "SSH_AUTH_SOCK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        // Stays under /home/u even when `home` is /root, since resolve looks there; `home` only
        // feeds ~ and %d.
        t.files["/home/u/.ssh/config"] = c.file;
        t.local = c.local;
        t.home = c.home;
        auto got = t.resolve(c.host, c.given);
        ASSERT_TRUE(got) << got.error();
        // Only these two fields are compared; a row does not state the HostName, User or ProxyJump
        // that its file also sets.
        EXPECT_EQ(got->identityFiles, c.identityFiles);
        EXPECT_EQ(got->identityAgent, c.identityAgent);
    }
    // The hash itself, on the standard's own example.
    EXPECT_EQ(sshconfig::sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Longer than one 64-byte block: 15 full blocks and 40 bytes left over.
    EXPECT_EQ(sshconfig::sha1Hex(std::string(1000, 'a')), "291e9a6c66994949b57ba5e650361e98fc36b1ba");
    // 56 bytes, where the padding byte and the 8-byte length no longer fit (56 + 1 + 8 = 65), so a
    // second block is needed.
    EXPECT_EQ(sshconfig::sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(SshConfig, JumpLists) {
    using Jumps = std::vector<Jump>;
    // "none" succeeds with an empty list, unlike the malformed lists below, which give no value.
    EXPECT_EQ(sshconfig::parseJumps("none"), Jumps{});
    // A user not given is an empty string and a port not given is nullopt, not 22.
    EXPECT_EQ(sshconfig::parseJumps("gate"), (Jumps{{"", "gate", std::nullopt}}));
    EXPECT_EQ(sshconfig::parseJumps("ops@gate:2222,inner"), (Jumps{{"ops", "gate", 2222}, {"", "inner", std::nullopt}}));
    // The brackets keep the colons of ::1 apart from the one before the port, and are not part of
    // the host.
    EXPECT_EQ(sshconfig::parseJumps("ssh://a@[::1]:22"), (Jumps{{"a", "::1", 22}}));
    EXPECT_FALSE(sshconfig::parseJumps("gate:0"));
    // The trailing comma leaves an empty last entry, which fails the whole list, "gate" included.
    EXPECT_FALSE(sshconfig::parseJumps("gate,"));
    EXPECT_FALSE(sshconfig::parseJumps("[::1"));
}

}  // namespace
