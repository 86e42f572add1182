// How the user's OpenSSH configuration reaches a remote: an alias's real
// host name, turning the files off, and a file that cannot be read.
#include <filesystem>
#include <sstream>

#include "support/harness.hpp"

namespace fs = std::filesystem;
using e2e::has;

namespace {

class Reach : public testing::Test {
protected:
    void SetUp() override {
        TESK_LOAD_TEST_ENV(env);
        ASSERT_NO_FATAL_FAILURE(agent.start(env));
        e2e::installShellKey(env, sb);
        agent.writeState("processes.json", R"([{"Env": "prod/web", "Project": {"Name": "shop"}, "Active": true}])");
        // The remote is known by an alias only ssh's configuration resolves;
        // its key is recorded under the alias, as written in the registry.
        const std::string alias = "tesk-alias.invalid:" + std::to_string(env.sshPort);
        std::string known;
        std::istringstream key(env.hostKey("ecdsa"));
        std::string type, blob;
        key >> type >> blob;
        sb.writeHostsFile(R"({"KnownHosts": [{"Host": ")" + alias + R"(", "KeyType": ")" + type + R"(", "Key": ")" +
                          blob + R"("}],
 "StoredAuth": {"r": [{"Type": "publickey", "Value": "", "RequiresPassphrase": false}]},
 "StoredHosts": {"r": {"Host": ")" + alias + R"(", "User": ")" + env.sshUser + R"(", "Password": ")" +
                          env.sshPassword + R"("}}})");
    }

    e2e::TestEnv env;
    e2e::FakeAgent agent;
    e2e::Sandbox sb;
};

TEST_F(Reach, AnAliasReachesItsHostName) {
    sb.writeFile("home/.ssh/config", "Host nothing-else\n  User nobody\nHost tesk-alias.*\n  HostName " + env.sshHost +
                                         "\n  ProxyCommand false\n");
    auto r = sb.run({"list", "-r", "r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "│ shop ✅")) << r.out;

    // Turned off, the alias is no host.
    r = sb.run({"list", "-r", "r"}, {.env = {{"TESK_SSH_CONFIG", "off"}}});
    EXPECT_EQ(r.status, 1);
    auto logged = e2e::logMessages(r.err);
    ASSERT_EQ(logged.size(), 1u) << r.err;
    EXPECT_TRUE(logged[0].starts_with("Failed to dial: ")) << logged[0];
}

TEST_F(Reach, AFileThatCannotBeParsedIsOneLine) {
    sb.writeFile("home/.ssh/config", "Host *\n  Port 0\n");
    auto r = sb.run({"list", "-r", "r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(e2e::logMessages(r.err),
              std::vector<std::string>{"Failed to read the SSH configuration: " + sb.home() +
                                       "/.ssh/config line 2: Port must be a number from 1 to 65535, not \"0\""});
}

}  // namespace
