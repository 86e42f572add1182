// How the user's OpenSSH configuration reaches a remote: an alias's real
// host name, turning the files off, and a file that cannot be read.
#include <unistd.h>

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

namespace {

// A bastion: a further sshd that forwards, in front of the test sshd.
class Bastion : public Reach {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Reach::SetUp());
        // DEBUG1 logs each forward the bastion makes.
        bastion = std::make_unique<e2e::ExtraSshd>(env, "AllowTcpForwarding yes\nLogLevel DEBUG1\n");
        gate = "gate:" + std::to_string(bastion->port);
    }

    void writeConfig(const std::string& gateHost) {
        sb.writeFile("home/.ssh/config", "Host tesk-alias.*\n  HostName " + env.sshHost + "\n  ProxyJump gate\n" +
                                             "Host gate\n  HostName " + gateHost + "\n  Port " +
                                             std::to_string(bastion->port) + "\n  User " + env.sshUser + "\n");
    }

    // The registry with the bastion's key known too (it serves the test
    // sshd's keys) or not.
    void knowGate(bool known) {
        std::string hosts = sb.readHostsFile();
        if (!known) return;
        std::istringstream key(env.hostKey("ecdsa"));
        std::string type, blob;
        key >> type >> blob;
        const std::string entry = R"({"Host": ")" + gate + R"(", "KeyType": ")" + type + R"(", "Key": ")" + blob +
                                  R"("},)";
        hosts.insert(hosts.find('[') + 1, entry);
        sb.writeHostsFile(hosts);
    }

    std::unique_ptr<e2e::ExtraSshd> bastion;
    std::string gate;
};

TEST_F(Bastion, TheRemoteIsReachedThroughTheBastion) {
    writeConfig(env.sshHost);
    knowGate(true);
    auto r = sb.run({"list", "-r", "r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "│ shop ✅")) << r.out;
    // The bastion made the connection to the test sshd (its session's log
    // may come a moment after tesk ended).
    const std::string forward = "target " + env.sshHost + " port " + std::to_string(env.sshPort);
    EXPECT_EQ(bastion->awaitInLog(forward, 1), 1u) << bastion->log();

    // Several remotes behind it, side by side.
    r = sb.run({"reload", "-r", "r,r"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Bastion, AFailingHopIsNamed) {
    writeConfig(env.sshHost);
    // Its key unknown, nobody to ask.
    auto r = sb.run({"list", "-r", "r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(e2e::logMessages(r.err),
              std::vector<std::string>{"Failed to dial: The host key of " + gate +
                                       " is unknown and could not be confirmed: no terminal to read from via bastion " +
                                       gate});
    // Not listening at all.
    knowGate(true);
    bastion.reset();
    r = sb.run({"list", "-r", "r"});
    EXPECT_EQ(r.status, 1);
    auto logged = e2e::logMessages(r.err);
    ASSERT_EQ(logged.size(), 1u) << r.err;
    EXPECT_TRUE(logged[0].starts_with("Failed to dial: ")) << logged[0];
    EXPECT_TRUE(logged[0].ends_with(" via bastion " + gate)) << logged[0];
}

}  // namespace

namespace {

TEST_F(Bastion, AChainOfTwoAndNoneBeforeAWildcard) {
    e2e::ExtraSshd second(env, "AllowTcpForwarding yes\nLogLevel DEBUG1\n");
    const std::string inner = "inner:" + std::to_string(second.port);
    sb.writeFile("home/.ssh/config", "Host tesk-alias.*\n  HostName " + env.sshHost + "\n  ProxyJump gate,inner\n" +
                                         "Host gate\n  HostName " + env.sshHost + "\n  Port " +
                                         std::to_string(bastion->port) + "\nHost inner\n  HostName " + env.sshHost +
                                         "\n  Port " + std::to_string(second.port) + "\nHost *\n  User " +
                                         env.sshUser + "\n");
    knowGate(true);
    std::string hosts = sb.readHostsFile();
    std::istringstream key(env.hostKey("ecdsa"));
    std::string type, blob;
    key >> type >> blob;
    hosts.insert(hosts.find('[') + 1,
                 R"({"Host": ")" + inner + R"(", "KeyType": ")" + type + R"(", "Key": ")" + blob + R"("},)");
    sb.writeHostsFile(hosts);
    auto r = sb.run({"list", "-r", "r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "│ shop ✅")) << r.out;
    // The first hop forwarded to the second, the second to the remote.
    const std::string toInner = "target " + env.sshHost + " port " + std::to_string(second.port);
    const std::string toRemote = "target " + env.sshHost + " port " + std::to_string(env.sshPort);
    EXPECT_EQ(bastion->awaitInLog(toInner, 1), 1u) << bastion->log();
    EXPECT_EQ(second.awaitInLog(toRemote, 1), 1u) << second.log();

    // "ProxyJump none" for the host, before the wildcard's jump: dialled
    // directly, the bastions not asked.
    bastion.reset();
    sb.writeFile("home/.ssh/config", "Host tesk-alias.*\n  HostName " + env.sshHost +
                                         "\n  ProxyJump none\nHost *\n  ProxyJump gate\n");
    r = sb.run({"list", "-r", "r"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Bastion, AnUnknownBastionKeyIsAskedByNameAndRecorded) {
    writeConfig(env.sshHost);
    auto p = sb.spawn({"list", "-r", "r"});
    ASSERT_TRUE(p->waitFor("bastion (" + gate + "): The public key provided by the server is not in your list"));
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    p->send("y");
    EXPECT_EQ(p->wait(), 0) << p->text();
    EXPECT_TRUE(has(sb.readHostsFile(), "\"Host\": \"" + gate + "\""));
    // Known now: no question.
    auto r = sb.run({"list", "-r", "r"});
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

namespace {

// A bastion that takes no key: its password is asked on the terminal.
TEST_F(Reach, ABastionWithoutKeysAsksForItsPassword) {
    e2e::ExtraSshd bastion(env, "AllowTcpForwarding yes\nPubkeyAuthentication no\nKbdInteractiveAuthentication no\n");
    const std::string gate = "gate:" + std::to_string(bastion.port);
    sb.writeFile("home/.ssh/config", "Host tesk-alias.*\n  HostName " + env.sshHost + "\n  ProxyJump " +
                                         env.sshUser + "@gate\nHost gate\n  HostName " + env.sshHost + "\n  Port " +
                                         std::to_string(bastion.port) + "\n");
    auto p = sb.spawn({"list", "-r", "r"});
    ASSERT_TRUE(p->waitFor("bastion (" + gate + "): The public key"));
    p->send("y");
    ASSERT_TRUE(p->waitFor("Password for " + gate + ":"));
    p->send(env.sshPassword);
    p->press(e2e::Key::Enter);
    EXPECT_EQ(p->wait(), 0) << p->text();
    EXPECT_TRUE(has(p->text(), "│ shop ✅")) << p->text();
}

}  // namespace

namespace {

// Several remotes behind one bastion, side by side: one bastion connection.
TEST_F(Bastion, RemotesBehindOneBastionShareItsConnection) {
    writeConfig(env.sshHost);
    knowGate(true);
    std::string hosts = sb.readHostsFile();
    // Two more remotes like "r".
    for (const char* name : {"r2", "r3"}) {
        const size_t auth = hosts.find("\"StoredAuth\": {") + std::string("\"StoredAuth\": {").size();
        hosts.insert(auth, std::string("\"") + name + R"(": [{"Type": "publickey", "Value": "", "RequiresPassphrase": false}], )");
        const size_t stored = hosts.find("\"StoredHosts\": {") + std::string("\"StoredHosts\": {").size();
        const size_t rStart = hosts.find("\"r\": {", stored);
        const size_t rEnd = hosts.find('}', rStart);
        hosts.insert(stored, std::string("\"") + name + "\": " + hosts.substr(rStart + 5, rEnd - rStart - 4) + ", ");
    }
    sb.writeHostsFile(hosts);
    auto r = sb.run({"list", "-r", "r*"});
    EXPECT_EQ(r.status, 0) << r.err << hosts;
    EXPECT_TRUE(has(r.out, "3 remotes: 3 ok, 0 failed")) << r.out;
    const std::string forward = "target " + env.sshHost + " port " + std::to_string(env.sshPort);
    EXPECT_EQ(bastion->awaitInLog(forward, 3), 3u) << bastion->log();
    EXPECT_EQ(e2e::occurrences(bastion->log(), "Accepted publickey"), 1u) << bastion->log();
}

}  // namespace

namespace {

// A hop's IdentityAgent names the agent that signs the bastion's login: a
// socket, "$NAME" for the one in that variable, "none" for no agent even when
// SSH_AUTH_SOCK names one. The remote signs in with its password, and the
// only key is in the agent: list, logs (the list and the log over one
// connection through the tunnel) and reload.
TEST_F(Bastion, AHopsIdentityAgentIsTheAgentItSignsWith) {
    const std::string logs = agent.state + "/logs";
    fs::create_directories(logs);
    agent.writeState("processes.json", R"([{"Env": "prod/web", "Project": {"Name": "shop"}, "Active": true,
  "LogFile": ")" + logs + R"(/web.json"}])");
    e2e::writeFile(logs + "/web.json", R"({"Name": "deploy shop", "Success": true, "Steps": [
  {"Name": "fetch", "Success": true, "Log": "cloned 3f2a9c1"}]})", 0600);
    knowGate(true);
    std::string hosts = sb.readHostsFile();
    const std::string byKey = R"({"Type": "publickey", "Value": "")";
    hosts.replace(hosts.find(byKey), byKey.size(), R"({"Type": "password", "Value": ")" + env.sshPassword + "\"");
    sb.writeHostsFile(hosts);
    e2e::SshAgent keys(sb.path("home/hop.sock"));
    keys.add(sb.path("home/.ssh/id_rsa"));
    fs::remove(sb.path("home/.ssh/id_rsa"));
    const std::string refused = "Failed to dial: ssh: unable to authenticate via bastion " + gate;
    struct Case {
        std::string identityAgent;
        std::map<std::string, std::string> env;
        std::string failure;
    };
    // Named by the hop's own user, host and port, as ssh expands them.
    fs::create_symlink(keys.socket(), sb.path("home/" + env.sshUser + "@" + env.sshHost + "-" +
                                                 std::to_string(bastion->port) + ".sock"));
    const Case cases[] = {
        {"~/hop.sock", {}, ""},
        {"~/%r@%h-%p.sock", {}, ""},
        {"$TESK_HOP_AGENT", {{"TESK_HOP_AGENT", keys.socket()}}, ""},
        {"SSH_AUTH_SOCK", {{"SSH_AUTH_SOCK", keys.socket()}}, ""},
        {"none", {{"SSH_AUTH_SOCK", keys.socket()}}, refused},
        {"", {}, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identityAgent);
        writeConfig(env.sshHost);
        if (!c.identityAgent.empty())
            sb.writeFile("home/.ssh/config", sb.readFile("home/.ssh/config") + "  IdentityAgent " + c.identityAgent + "\n");
        auto r = sb.run({"list", "-r", "r"}, {.env = c.env});
        if (c.failure.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(has(r.out, "│ shop ✅")) << r.out;
            if (c.identityAgent != "~/hop.sock") continue;
            r = sb.run({"logs", "-r", "r", "-p", "web"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "deploy shop\n\nfetch\n╭────────────────╮\n│ cloned 3f2a9c1 │\n╰────────────────╯\n");
            r = sb.run({"reload", "-r", "r"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(has(r.out, "Reloaded")) << r.out;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(e2e::logMessages(r.err), std::vector<std::string>{c.failure});
        }
    }
}

}  // namespace
