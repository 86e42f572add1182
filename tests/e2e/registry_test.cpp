// One registry shared by several tesk processes, and several registries on
// one Secret Service: each process keeps its own changes, each copy of tesk
// its own secrets. Against the test sshd, whose password method tells a
// right secret from a wrong one.
#include "support/harness.hpp"

namespace {

using e2e::Key;
using e2e::Sandbox;
using e2e::has;
using e2e::storedSecret;

const char* const kKeyQuestion = "Do you want to continue?";
const char* const kAuthFailed = "Failed to dial: ssh: unable to authenticate";

class Registry : public ::testing::Test {
protected:
    void SetUp() override { TESK_LOAD_TEST_ENV(env); }

    // One remote at the test sshd that logs in with `password` alone, its
    // secrets still in the file (the first write moves them to the store).
    // Without known hosts, the first connection asks about the server's key.
    std::string oneRemote(const std::string& name, const std::string& sudo, const std::string& password,
                          bool known) const {
        return R"({"KnownHosts": [)" + (known ? env.knownHostEntries() : "") + R"(],
 "StoredAuth": {")" + name + R"(": [{"Type": "password", "Value": ")" + password + R"(", "RequiresPassphrase": false}]},
 "StoredHosts": {")" + name + R"(": {"Host": ")" + env.address() + R"(", "User": ")" + env.sshUser +
               R"(", "Password": ")" + sudo + R"("}}})";
    }

    // Connects to `remote` through a server command. Whether the agent is
    // there does not matter: only getting past authentication does.
    std::unique_ptr<e2e::PtySession> connect(const Sandbox& sb, const std::string& remote) const {
        return sb.spawn({"list", "-r", remote});
    }

    // Runs `remote add` for a remote with the public-key method only (no
    // further prompt), up to the confirmation of the method list.
    std::unique_ptr<e2e::PtySession> addUpToConfirm(const Sandbox& sb, const std::string& name,
                                                    const std::string& sudo) const {
        auto p = sb.spawn({"remote", "add"});
        e2e::fillTextFields(*p, name, "example.org", "deploy", sudo);
        p->press(Key::Down);
        p->send("x");
        return p;
    }

    e2e::TestEnv env;
};

// Two copies of tesk, two registries, one remote name: each copy dials
// with its own secret, and removing the remote from one leaves the other's.
TEST_F(Registry, TwoCopiesKeepTheirOwnSecretsForOneRemoteName) {
    Sandbox mine, theirs;
    mine.writeHostsFile(oneRemote("shared", "mine-sudo", env.sshPassword, false));
    theirs.writeHostsFile(oneRemote("shared", "theirs-sudo", "theirs-wrong-pw", false));

    // Each accepts the server's key, which writes its registry.
    for (const Sandbox* sb : {&mine, &theirs}) {
        auto p = connect(*sb, "shared");
        ASSERT_TRUE(p->waitFor(kKeyQuestion));
        p->send("y");
        p->wait();
        EXPECT_EQ(has(p->text(), kAuthFailed), sb == &theirs) << p->text();
    }
    EXPECT_EQ(storedSecret(mine, "shared", "auth:0"), env.sshPassword);
    EXPECT_EQ(storedSecret(mine, "shared", "sudo"), "mine-sudo");
    EXPECT_EQ(storedSecret(theirs, "shared", "auth:0"), "theirs-wrong-pw");

    // From the store now: the other copy's write changed nothing of ours.
    auto again = connect(mine, "shared");
    again->wait();
    EXPECT_FALSE(has(again->text(), kAuthFailed)) << again->text();

    // The other copy removes the remote of the same name.
    auto remove = theirs.spawn({"remote", "remove"});
    ASSERT_TRUE(remove->waitFor("What remote would you like to remove?"));
    remove->press(Key::Enter);
    ASSERT_EQ(remove->wait(), 0) << remove->text();
    EXPECT_EQ(storedSecret(theirs, "shared", "auth:0"), std::nullopt);
    EXPECT_EQ(storedSecret(mine, "shared", "auth:0"), env.sshPassword);
    EXPECT_EQ(storedSecret(mine, "shared", "sudo"), "mine-sudo");
    auto after = connect(mine, "shared");
    after->wait();
    EXPECT_FALSE(has(after->text(), kAuthFailed)) << after->text();
}

// A waits at the host-key question while B adds a remote; A's yes then
// writes the key without undoing B's add.
TEST_F(Registry, AcceptingAKeyKeepsARemoteAddedMeanwhile) {
    Sandbox sb;
    sb.writeHostsFile(oneRemote("first", "first-sudo", env.sshPassword, false));
    auto waiting = connect(sb, "first");
    ASSERT_TRUE(waiting->waitFor(kKeyQuestion));

    auto add = addUpToConfirm(sb, "second", "second-sudo");
    add->press(Key::Enter);
    ASSERT_EQ(add->wait(), 0) << add->text();
    ASSERT_TRUE(has(sb.readHostsFile(), "\"second\""));

    waiting->send("y");
    waiting->wait();
    ASSERT_TRUE(has(waiting->text(), "Alright, added to list of known hosts.")) << waiting->text();

    const std::string hosts = sb.readHostsFile();
    EXPECT_TRUE(has(hosts, "\"second\": {\n\t\t\t\"Host\": \"example.org:22\""));
    EXPECT_TRUE(has(hosts, "\"first\""));
    EXPECT_TRUE(has(hosts, "\"Host\": \"" + env.address() + "\",\n\t\t\t\"KeyType\""));
    EXPECT_EQ(storedSecret(sb, "second", "sudo"), "second-sudo");
    EXPECT_EQ(storedSecret(sb, "first", "sudo"), "first-sudo");
}

// Two adds of different names, both started before either writes, confirmed
// at the same moment: both remotes and both secrets stay.
TEST_F(Registry, TwoAddsOfDifferentNamesBothStay) {
    Sandbox sb;
    sb.writeHostsFile("{}");
    auto a = addUpToConfirm(sb, "alpha", "alpha-sudo");
    auto b = addUpToConfirm(sb, "beta", "beta-sudo");
    a->press(Key::Enter);
    b->press(Key::Enter);
    ASSERT_EQ(a->wait(), 0) << a->text();
    ASSERT_EQ(b->wait(), 0) << b->text();

    const std::string hosts = sb.readHostsFile();
    EXPECT_TRUE(has(hosts, "\"alpha\": {"));
    EXPECT_TRUE(has(hosts, "\"beta\": {"));
    EXPECT_EQ(storedSecret(sb, "alpha", "sudo"), "alpha-sudo");
    EXPECT_EQ(storedSecret(sb, "beta", "sudo"), "beta-sudo");
}

// A has the add form open for "web" while B removes "web"; A's submit then
// brings the whole remote back (for one remote the later write wins, and an
// add replaces a remote whole), never its address without its methods.
TEST_F(Registry, AnAddSubmittedAfterARemoveOfTheSameNameWritesTheWholeRemote) {
    Sandbox sb;
    // The methods that A is about to choose, so that only the address and
    // the sudo password differ from what A loaded.
    sb.writeHostsFile(R"({"StoredAuth":{"web":[{"Type":"publickey","Value":"","RequiresPassphrase":false}]},)"
                      R"("StoredHosts":{"web":{"Host":"old.example.org:22","User":"deploy","Password":"old-sudo"}}})");
    auto a = addUpToConfirm(sb, "web", "new-sudo");

    auto b = sb.spawn({"remote", "remove"});
    ASSERT_TRUE(b->waitFor("What remote would you like to remove?"));
    b->press(Key::Enter);
    ASSERT_EQ(b->wait(), 0) << b->text();
    ASSERT_FALSE(has(sb.readHostsFile(), "\"web\""));

    a->press(Key::Enter);
    ASSERT_EQ(a->wait(), 0) << a->text();
    const std::string hosts = sb.readHostsFile();
    EXPECT_TRUE(has(hosts, "\"StoredAuth\": {\n\t\t\"web\": [\n\t\t\t{\n\t\t\t\t\"Type\": \"publickey\""));
    EXPECT_TRUE(has(hosts, "\"StoredHosts\": {\n\t\t\"web\": {\n\t\t\t\"Host\": \"example.org:22\""));
    EXPECT_EQ(storedSecret(sb, "web", "sudo"), "new-sudo");
}

}  // namespace
