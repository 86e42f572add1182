// Jump hosts that misbehave, and routes as ssh makes them: a bastion that
// never answers is bounded and holds up nobody behind another, a hop's own
// ProxyJump is followed (loops and endless routes refused), a declined
// bastion key is asked about once, and a bastion's refusal is shown, never
// obeyed.
#include <sstream>

#include "support/harness.hpp"
#include "support/scripted_server.hpp"

using e2e::has;
using e2e::knownEntry;

namespace {

class JumpHosts : public testing::Test {
protected:
    void SetUp() override {
        TESK_LOAD_TEST_ENV(env);
        ASSERT_NO_FATAL_FAILURE(agent.start(env));
        e2e::installShellKey(env, sb);
        agent.writeState("processes.json", R"([{"Env": "prod/web", "Project": {"Name": "shop"}, "Active": true}])");
    }

    // The remotes (name, host as the registry has it, signing in with the
    // shell key), each host's key known as the test sshd's, and the keys of
    // `bastions` (host:port, "type blob").
    void writeRegistry(const std::vector<std::pair<std::string, std::string>>& remotes,
                       const std::vector<std::pair<std::string, std::string>>& bastions) {
        std::string known, auth, stored;
        for (const auto& [name, host] : remotes) {
            known += (known.empty() ? "" : ", ") + knownEntry(host, env.hostKey("ecdsa"));
            auth += (auth.empty() ? "\"" : ", \"") + name +
                    R"(": [{"Type": "publickey", "Value": "", "RequiresPassphrase": false}])";
            stored += (stored.empty() ? "\"" : ", \"") + name + R"(": {"Host": ")" + host + R"(", "User": ")" +
                      env.sshUser + R"(", "Password": ")" + env.sshPassword + R"("})";
        }
        for (const auto& [host, key] : bastions) known += ", " + knownEntry(host, key);
        sb.writeHostsFile("{\"KnownHosts\": [" + known + "],\n \"StoredAuth\": {" + auth + "},\n \"StoredHosts\": {" +
                          stored + "}}");
    }

    // A remote behind the jump host `hop`, by an alias of the test sshd.
    std::string behind(const std::string& alias) const { return alias + ".invalid:" + std::to_string(env.sshPort); }
    std::string aliasTo(const std::string& alias, const std::string& proxyJump) const {
        return "Host " + alias + ".*\n  HostName " + env.sshHost + "\n  ProxyJump " + proxyJump + "\n";
    }
    static std::string hop(const std::string& name, const std::string& port, const std::string& more = "") {
        return "Host " + name + "\n  HostName 127.0.0.1\n  Port " + port + "\n" + more;
    }

    e2e::TestEnv env;
    e2e::FakeAgent agent;
    e2e::Sandbox sb;
};

// A bastion that never answers the tunnel, or the sign-in: the remote behind
// it fails within the connect timeout, saying what was awaited; side by side
// with it, remotes behind a healthy bastion and a direct one are done.
TEST_F(JumpHosts, AStalledBastionFailsWithinTheBoundAndHoldsUpNobodyElse) {
    e2e::ExtraSshd gate(env, "AllowTcpForwarding yes\n");
    const std::string gatePort = std::to_string(gate.port);
    const std::string gateName = "gate:" + gatePort;
    const std::string target = env.sshHost + ":" + std::to_string(env.sshPort);
    struct Case {
        std::vector<std::string> flags;
        std::string why;
    };
    const Case cases[] = {
        {{"--tunnel", "stall"}, "Connection timed out opening a tunnel to " + target},
        {{"--stall-auth"}, "Connection timed out during authentication"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        e2e::ScriptedServer stalled({"ed25519"}, c.flags, e2e::bastionServerProgram());
        const std::string stallName = "stall:" + stalled.port();
        writeRegistry({{"r-stalled", behind("tesk-stalled")},
                       {"r-gate1", behind("tesk-gate")},
                       {"r-gate2", behind("tesk-gate")},
                       {"r-direct", env.address()}},
                      {{stallName, e2e::scriptedPublicKey("ed25519")}, {gateName, env.hostKey("ecdsa")}});
        sb.writeFile("home/.ssh/config", aliasTo("tesk-stalled", "stall") + aliasTo("tesk-gate", "gate") +
                                             hop("stall", stalled.port(), "  User tesk\n") +
                                             hop("gate", gatePort, "  User " + env.sshUser + "\n"));
        const std::string failure = "Failed to dial: " + c.why + " via bastion " + stallName;
        const e2e::RunOptions bounded{.env = {{"TESK_CONNECT_TIMEOUT", "2"}}, .bound = std::chrono::seconds(15)};

        auto r = sb.run({"list", "-r", "r-stalled"}, bounded);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(e2e::logMessages(r.err), std::vector<std::string>{failure});

        r = sb.run({"list", "-r", "r-*"}, bounded);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has(r.out, "4 remotes: 3 ok, 1 failed")) << r.out;
        EXPECT_TRUE(has(r.out, failure)) << r.out;
        EXPECT_EQ(e2e::occurrences(r.out, "│ shop ✅"), 3u) << r.out;
    }
}

// A bastion's refusal carries its own text: shown in caret notation on
// standard error, and in the fleet's results on standard output.
TEST_F(JumpHosts, ARefusalReasonIsShownNotObeyed) {
    e2e::ScriptedServer refusing({"ed25519"}, {"--tunnel", "refuse", "--reason", "\x1b]0;owned\x07\x1b[2Jno route"},
                                 e2e::bastionServerProgram());
    const std::string name = "gate:" + refusing.port();
    writeRegistry({{"r1", behind("tesk-alias")}, {"r2", behind("tesk-alias")}},
                  {{name, e2e::scriptedPublicKey("ed25519")}});
    sb.writeFile("home/.ssh/config", aliasTo("tesk-alias", "gate") + hop("gate", refusing.port(), "  User tesk\n"));
    const std::string shown = "^[]0;owned^G^[[2Jno route";

    auto r = sb.run({"list", "-r", "r1"});
    EXPECT_EQ(r.status, 1);
    auto logged = e2e::logMessages(r.err);
    ASSERT_EQ(logged.size(), 1u) << r.err;
    EXPECT_TRUE(logged[0].starts_with("Failed to dial: ")) << logged[0];
    EXPECT_TRUE(logged[0].ends_with(shown + " via bastion " + name)) << logged[0];
    EXPECT_FALSE(has(r.err, "\x1b")) << r.err;

    r = sb.run({"list", "-r", "r*"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(e2e::occurrences(r.out, shown + " via bastion " + name), 2u) << r.out;
    EXPECT_FALSE(has(r.out, "\x1b")) << r.out;
}

// A server's reason for hanging up is its own text too: shown, never obeyed,
// for a remote dialled directly as for a bastion.
TEST_F(JumpHosts, AServersReasonForHangingUpIsShownNotObeyed) {
    e2e::ScriptedServer hangingUp({"ed25519"}, {"--disconnect", "\x1b[2Jbye\nnow"}, e2e::bastionServerProgram());
    const std::string address = "127.0.0.1:" + hangingUp.port();
    sb.writeHostsFile(R"({"KnownHosts": [)" + knownEntry(address, e2e::scriptedPublicKey("ed25519")) +
                      R"(], "StoredAuth": {"r1": [{"Type": "password", "Value": "pw", "RequiresPassphrase": false}]},
                       "StoredHosts": {"r1": {"Host": ")" + address + R"(", "User": "tesk", "Password": "x"}}})");
    auto r = sb.run({"list", "-r", "r1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(has(r.err, "\x1b")) << r.err;
    EXPECT_TRUE(has(r.err, "Failed to dial: the server disconnected: ^[[2Jbye^Jnow")) << r.err;
}

// A hop's own ProxyJump is followed: `inner` is reached through `outer`.
TEST_F(JumpHosts, AHopIsReachedThroughItsOwnJumpHost) {
    e2e::ExtraSshd outer(env, "AllowTcpForwarding yes\nLogLevel DEBUG1\n");
    e2e::ExtraSshd inner(env, "AllowTcpForwarding yes\nLogLevel DEBUG1\n");
    const std::string outerPort = std::to_string(outer.port), innerPort = std::to_string(inner.port);
    writeRegistry({{"r", behind("tesk-alias")}},
                  {{"outer:" + outerPort, env.hostKey("ecdsa")}, {"inner:" + innerPort, env.hostKey("ecdsa")}});
    sb.writeFile("home/.ssh/config", aliasTo("tesk-alias", "inner") + hop("inner", innerPort, "  ProxyJump outer\n") +
                                         hop("outer", outerPort) + "Host *\n  User " + env.sshUser + "\n");
    auto r = sb.run({"list", "-r", "r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "│ shop ✅")) << r.out;
    EXPECT_EQ(outer.awaitInLog("target 127.0.0.1 port " + innerPort, 1), 1u) << outer.log();
    EXPECT_EQ(inner.awaitInLog("target " + env.sshHost + " port " + std::to_string(env.sshPort), 1), 1u)
        << inner.log();
}

// Routes ssh would follow for ever, or nearly: refused before any dial.
TEST_F(JumpHosts, ALoopOrAnEndlessRouteIsRefused) {
    writeRegistry({{"r", behind("tesk-alias")}}, {});
    struct Case {
        std::string config;
        std::string failure;
    };
    const Case cases[] = {
        {aliasTo("tesk-alias", "inner") + "Host inner\n  ProxyJump outer\nHost outer\n  ProxyJump inner\n",
         "ProxyJump loops: inner via outer via inner"},
        {aliasTo("tesk-alias", "inner") + "Host inner\n  ProxyJump inner\n", "ProxyJump loops: inner via inner"},
        {aliasTo("tesk-alias", "h1,h2,h3,h4,h5,h6,h7,h8,h9"), "ProxyJump makes a route of more than 8 jump hosts"},
        {aliasTo("tesk-alias", "a") + "Host a\n  ProxyJump b,c,d,e\nHost b\n  ProxyJump f,g,h,i,j\n",
         "ProxyJump makes a route of more than 8 jump hosts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        sb.writeFile("home/.ssh/config", c.config);
        auto r = sb.run({"list", "-r", "r"}, {.bound = std::chrono::seconds(15)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(e2e::logMessages(r.err), std::vector<std::string>{"Failed to read the SSH configuration: " + c.failure});
    }
}

// A bastion key declined once is not asked about again in the run: not for
// the other remotes behind it, nor for those reached as another user.
TEST_F(JumpHosts, ADeclinedBastionKeyIsAskedOnce) {
    e2e::ExtraSshd gate(env, "AllowTcpForwarding yes\n");
    const std::string port = std::to_string(gate.port);
    writeRegistry({{"r1", behind("tesk-alias")}, {"r2", behind("tesk-alias")}, {"r3", behind("tesk-other")}}, {});
    sb.writeFile("home/.ssh/config", aliasTo("tesk-alias", "gate") + aliasTo("tesk-other", "nobody@gate") +
                                         hop("gate", port, "  User " + env.sshUser + "\n"));
    auto p = sb.spawn({"list", "-r", "r*"});
    ASSERT_TRUE(p->waitFor("bastion (gate:" + port + "): The public key provided by the server is not in your list"));
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    p->send("n");
    // A second question would wait for an answer that never comes.
    EXPECT_EQ(p->wait(), 1) << p->text();
    EXPECT_TRUE(has(p->text(), "3 remotes: 0 ok, 3 failed")) << p->text();
    EXPECT_FALSE(has(sb.readHostsFile(), "gate:" + port));
}

}  // namespace
