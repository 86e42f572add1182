// The SSH set-up users already have: keys held by a running ssh-agent, a key
// file of their choosing, and the host key's fingerprint to compare with
// what the server's administrator published. Against the test sshd, a real
// ssh-agent started here, and tesk's form on a terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support/harness.hpp"
#include "support/scripted_server.hpp"

namespace fs = std::filesystem;
using e2e::Key;
using e2e::has;
using e2e::logMessages;

namespace {

const std::string kRemote = "sshsetup-e2e";

struct Auth {
    std::string type, value;
};

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A registry with the one remote kRemote; `known` is "" or "type blob".
std::string hostsJson(const std::string& address, const std::string& user, const std::string& password,
                      const std::string& known, const std::vector<Auth>& auth) {
    std::string k, a;
    if (!known.empty()) {
        std::istringstream in(known);
        std::string type, blob;
        in >> type >> blob;
        k = "{\"Host\":" + jsonText(address) + ",\"KeyType\":" + jsonText(type) + ",\"Key\":" + jsonText(blob) + "}";
    }
    for (const auto& e : auth)
        a += (a.empty() ? "" : ",") + std::string("{\"Type\":") + jsonText(e.type) + ",\"Value\":" +
             jsonText(e.value) + ",\"RequiresPassphrase\":false}";
    return "{\"KnownHosts\":[" + k + "],\"StoredAuth\":{" + jsonText(kRemote) + ":[" + a + "]},\"StoredHosts\":{" +
           jsonText(kRemote) + ":{\"Host\":" + jsonText(address) + ",\"User\":" + jsonText(user) +
           ",\"Password\":" + jsonText(password) + "}}}";
}

// The line OpenSSH's ssh shows for the key in `pubFile`, built from what
// ssh-keygen -l says of it ("256 SHA256:... comment (ED25519)").
std::string fingerprintLine(const std::string& pubFile) {
    std::istringstream in(e2e::capture("ssh-keygen -lf '" + pubFile + "'"));
    std::string bits, hash, word, last;
    in >> bits >> hash;
    while (in >> word) last = word;
    EXPECT_TRUE(hash.starts_with("SHA256:")) << hash;
    EXPECT_TRUE(last.size() > 2 && last.front() == '(' && last.back() == ')') << last;
    return last.substr(1, last.size() - 2) + " key fingerprint is " + hash + ".";
}

// True when `text` is shown right after an SGR sequence that sets a
// foreground colour.
bool colouredAt(const std::string& raw, const std::string& text) {
    size_t at = raw.find(text);
    if (at == std::string::npos || at == 0 || raw[at - 1] != 'm') return false;
    size_t esc = raw.rfind("\x1b[", at);
    return esc != std::string::npos && raw.substr(esc, at - esc).find("38;") != std::string::npos;
}

class SshSetup : public testing::Test {
protected:
    void SetUp() override { TESK_LOAD_TEST_ENV(env); }

    // The key the client negotiates with the test sshd: ECDSA P-256 comes
    // first in its order.
    std::string serverKey() const { return env.hostKey("ecdsa"); }

    void writeHosts(const std::vector<Auth>& auth, bool known = true) {
        sb.writeHostsFile(hostsJson(env.address(), env.sshUser, env.sshPassword, known ? serverKey() : "", auth));
    }
    e2e::RunOptions withAgent(const std::string& socket) const {
        e2e::RunOptions options;
        options.env["SSH_AUTH_SOCK"] = socket;
        return options;
    }

    // The key sshd accepts from the start, copied into the sandbox.
    std::string acceptedKey() {
        const std::string file = sb.path("tmp/accepted");
        if (!fs::exists(file)) sb.writeFile("tmp/accepted", e2e::readFile(env.clientKey), 0600);
        return file;
    }
    // A key sshd has never seen.
    std::string strangerKey() {
        const std::string file = sb.path("tmp/stranger");
        if (!fs::exists(file)) e2e::capture("ssh-keygen -q -t ed25519 -N '' -C stranger -f '" + file + "' </dev/null");
        return file;
    }
    // An Ed25519 key with a passphrase that sshd accepts, made and authorised
    // once per machine (authorized_keys should not grow with every run).
    std::string encryptedKey() {
        const std::string dir = "/tmp/tesk-e2e-sshsetup-keys", file = dir + "/ed25519-enc";
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
        int lock = open((dir + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        EXPECT_GE(lock, 0);
        flock(lock, LOCK_EX);
        if (!fs::exists(file))
            e2e::capture("ssh-keygen -q -t ed25519 -N '" + kPassphrase + "' -C tesk-sshsetup-e2e -f " + file +
                    " </dev/null");
        std::string pub = e2e::readFile(file + ".pub");
        pub = pub.substr(0, pub.find('\n')) + "\n";
        if (e2e::readFile(env.authorizedKeys).find(pub) == std::string::npos) {
            int fd = open(env.authorizedKeys.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(write(fd, pub.data(), pub.size()), ssize_t(pub.size()));
            close(fd);
        }
        close(lock);
        return file;
    }

    inline static const std::string kPassphrase = "open sesame";
    e2e::TestEnv env;
    e2e::RunnerSandbox sb{kRemote};
};

const std::string kNoMethodLeft =
    "Failed to dial: ssh: unable to authenticate, attempted methods [none publickey], no supported methods remain";

TEST_F(SshSetup, TheAgentsKeyLogsInWithoutAnyKeyFile) {
    e2e::SshAgent agent(sb.path("tmp/agent.sock"));
    agent.add(strangerKey());  // refused first, then the next identity
    const std::string key = acceptedKey();
    agent.add(key);
    fs::remove(key);  // the agent alone holds it now
    ASSERT_FALSE(fs::exists(sb.home() + "/.ssh"));
    writeHosts({{"agent", ""}});
    auto r = sb.command("echo first; id -un", withAgent(agent.socket()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, env.sshUser + "\r\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(SshSetup, WithoutAnAgentOrAnAcceptedKeyInItTheNextMethodIsTried) {
    e2e::SshAgent strangers(sb.path("tmp/strangers.sock"));
    strangers.add(strangerKey());
    e2e::SshAgent empty(sb.path("tmp/empty.sock"));
    struct Case {
        std::string name;
        e2e::RunOptions options;
    };
    for (const Case& c : std::vector<Case>{{"no key accepted", withAgent(strangers.socket())},
                                           {"no key at all", withAgent(empty.socket())},
                                           {"no agent", {}},
                                           {"a socket nobody listens on", withAgent(sb.path("tmp/none.sock"))}}) {
        SCOPED_TRACE(c.name);
        writeHosts({{"agent", ""}, {"password", env.sshPassword}});
        auto r = sb.command("echo first; id -un", c.options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, env.sshUser + "\r\n");

        writeHosts({{"agent", ""}});
        r = sb.command("echo first; id -un", c.options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        auto logs = logMessages(r.err);
        ASSERT_EQ(logs.size(), 1u) << r.err;
        EXPECT_EQ(logs[0], kNoMethodLeft);
    }
}

TEST_F(SshSetup, AKeyFileIsFoundFromTheHomeOrByItsFullPath) {
    // No id_rsa anywhere: the key file alone is used, and asks nothing.
    sb.writeFile("home/keys/work", e2e::readFile(acceptedKey()), 0600);
    for (const std::string& value : {std::string("~/keys/work"), std::string("keys/work"), sb.home() + "/keys/work"}) {
        SCOPED_TRACE(value);
        writeHosts({{"key-file", value}});
        auto r = sb.command("echo first; id -un");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, env.sshUser + "\r\n");
        EXPECT_EQ(r.err, "");
    }

    // A path that leads nowhere is named as it was looked for, before any
    // connection.
    sb.writeHostsFile(hostsJson("127.0.0.1:1", env.sshUser, "x", "", {{"key-file", "~/keys/../gone"}}));
    auto r = sb.command("true");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Failed reading your ssh private key. If you know you have generated one, make sure it's "
                     "accessible at " + sb.home() + "/gone.\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(SshSetup, AnEncryptedKeyFileAsksForItsPassphrase) {
    sb.writeFile("home/keys/locked", e2e::readFile(encryptedKey()), 0600);
    writeHosts({{"key-file", "~/keys/locked"}});
    auto p = sb.commandOnPty({kRemote, "echo first; id -un"});
    ASSERT_TRUE(p->waitFor("Please enter your SSH passphrase: "));
    p->send(kPassphrase);
    EXPECT_EQ(p->text().find(kPassphrase), std::string::npos) << "passphrase shown";
    p->press(Key::Enter);
    EXPECT_EQ(p->wait(), 0) << p->text();
    EXPECT_EQ(p->stdoutData(), env.sshUser + "\r\n");

    // A wrong one: the styled line (standard output on the terminal, so that
    // styles are used), status 1.
    p = sb.commandOnPty({kRemote, "true"}, true);
    ASSERT_TRUE(p->waitFor("Please enter your SSH passphrase: "));
    p->send("open sesame!");
    p->press(Key::Enter);
    EXPECT_EQ(p->wait(), 1);
    const std::string message = "Failed parsing private key using passphrase, is it the correct passphrase?";
    ASSERT_TRUE(has(p->text(), message));
    EXPECT_TRUE(colouredAt(p->raw(), message)) << p->raw();
}

// ---------------------------------------------------------------------------
// The fingerprint in the host-key question.

TEST_F(SshSetup, BothHostKeyQuestionsShowTheFingerprintSshKeygenPrints) {
    const std::string expected = fingerprintLine(env.hostKeyDir + "/ssh_host_ecdsa_key.pub");
    const std::string firstContact =
        "The public key provided by the server is not in your list of known hosts, and so the authenticity cannot be "
        "verified.";
    const std::string changed =
        "Warning: Remote host identification has changed, and the authenticity of the server cannot be verified.";
    // First contact, then the same address recorded with another key.
    for (const auto& [known, notice] : std::vector<std::pair<std::string, std::string>>{
             {"", firstContact}, {env.hostKey("ed25519"), changed}}) {
        SCOPED_TRACE(notice);
        sb.writeHostsFile(
            hostsJson(env.address(), env.sshUser, env.sshPassword, known, {{"password", env.sshPassword}}));
        auto p = sb.commandOnPty({kRemote, "echo first; echo second"});
        // In this order, the fingerprint on a line of its own.
        ASSERT_TRUE(p->waitFor(notice + "\n"));
        ASSERT_TRUE(p->waitFor(" " + expected + "\n"));
        ASSERT_TRUE(p->waitFor("Do you want to continue?"));
        p->send("y");
        ASSERT_EQ(p->wait(), 0) << p->text();
        EXPECT_EQ(p->stdoutData(), "Alright, added to list of known hosts.\nsecond\r\n");
    }
}

TEST_F(SshSetup, TheFingerprintNamesTheKindAsOpenSshDoes) {
    for (const std::string name : {"ed25519", "ecdsa384", "rsa"}) {
        SCOPED_TRACE(name);
        e2e::ScriptedServer server({name});
        sb.writeHostsFile(hostsJson(server.address(), "u", "sudo-pw", "", {{"password", "pw"}}));
        auto p = sb.commandOnPty({kRemote, "out:x\\ny\\n;status:0"});
        ASSERT_TRUE(p->waitFor(" " + fingerprintLine(e2e::scriptedKey(name) + ".pub") + "\n"));
        ASSERT_TRUE(p->waitFor("Do you want to continue?"));
        p->send("n");
        EXPECT_EQ(p->wait(), 0) << p->text();
    }
}

// ---------------------------------------------------------------------------
// remote add / remote edit.

const std::string kMethods = "What authentication methods would you like to use for this remote?";
const std::string kMethodPassword = "What password do you want to authenticate with?";
const std::string kKeyFile = "Which private key file do you want to use?";

class SshSetupForm : public SshSetup {
protected:
    // Ticks the options at these places of the list (0 is the first) and
    // confirms it.
    void tick(e2e::PtySession& p, std::vector<int> places) {
        int at = 0;
        for (int place : places) {
            for (; at < place; ++at) p.press(Key::Down);
            p.send("x");
        }
        p.press(Key::Enter);
    }
    std::string entry(const std::string& type, const std::string& value) const {
        return "\t\t\t{\n\t\t\t\t\"Type\": \"" + type + "\",\n\t\t\t\t\"Value\": \"" + value +
               "\",\n\t\t\t\t\"RequiresPassphrase\": false\n\t\t\t}";
    }
    e2e::Sandbox sb;
};

TEST_F(SshSetupForm, TheNewOptionsComeLastAndTheKeyPathIsAskedAfterThePassword) {
    sb.writeFile("home/.ssh/id_rsa", "rsa", 0600);
    sb.writeFile("home/.ssh/id_ed25519", "ed25519", 0600);
    sb.writeHostsFile("{}");
    auto p = sb.spawn({"remote", "add"}, {.stdoutPipe = true});
    e2e::fillTextFields(*p, "web", "example.org", "deploy", "sudo-pw");
    ASSERT_TRUE(p->waitFor("Password"));
    ASSERT_TRUE(p->waitFor("Public/private key"));
    ASSERT_TRUE(p->waitFor("Interactive keyboard challenge"));
    ASSERT_TRUE(p->waitFor("SSH agent"));
    ASSERT_TRUE(p->waitFor("Another private key file"));
    tick(*p, {0, 3, 4});
    ASSERT_TRUE(p->waitFor(kMethodPassword));
    p->send("method-pw");
    p->press(Key::Enter);
    ASSERT_TRUE(p->waitFor(kKeyFile + " (enter for ~/.ssh/id_ed25519)"));
    // Typed in clear; a path that cannot be read keeps the prompt.
    p->send("keys/nope");
    ASSERT_TRUE(p->waitFor("keys/nope"));
    p->press(Key::Enter);
    ASSERT_TRUE(p->waitFor("Cannot read that file: open " + sb.home() + "/keys/nope: no such file or directory"));
    ASSERT_TRUE(p->running());
    p->press(Key::CtrlU);
    p->press(Key::Enter);  // the default
    ASSERT_EQ(p->wait(), 0) << p->text();
    EXPECT_EQ(p->stdoutData(), "");

    // The path stays in the file; only the password goes to the store.
    const std::string hosts = sb.readHostsFile();
    EXPECT_TRUE(has(hosts, "\t\t\"web\": [\n" + entry("password", "") + ",\n" + entry("agent", "") + ",\n" +
                               entry("key-file", "~/.ssh/id_ed25519") + "\n\t\t]"));
    EXPECT_EQ(e2e::storedSecret(sb, "web", "auth:0"), "method-pw");
    EXPECT_EQ(e2e::storedSecret(sb, "web", "auth:2"), std::nullopt);
}

TEST_F(SshSetupForm, WithoutADefaultTheTypedPathIsStoredAsTyped) {
    sb.writeFile("home/work/key", "key", 0600);
    sb.writeHostsFile("{}");
    auto p = sb.spawn({"remote", "edit"});
    e2e::fillTextFields(*p, "web", "example.org", "deploy", "sudo-pw");
    tick(*p, {4});
    ASSERT_TRUE(p->waitFor(kKeyFile));
    EXPECT_EQ(p->text().find("enter for"), std::string::npos) << "no key to propose";
    EXPECT_EQ(p->text().find(kMethodPassword), std::string::npos);
    p->press(Key::Enter);
    ASSERT_TRUE(p->waitFor("Type the path of your private key file."));
    p->send("work//key");
    p->press(Key::Enter);
    ASSERT_EQ(p->wait(), 0) << p->text();
    EXPECT_TRUE(has(sb.readHostsFile(), "\t\t\"web\": [\n" + entry("key-file", "work//key") + "\n\t\t]"));
}

TEST_F(SshSetupForm, AbortingTheKeyPathStoresNothing) {
    const std::string before = "{\"StoredAuth\":{\"x\":[]},\"StoredHosts\":{\"x\":{\"Password\":\"in-file\"}}}";
    sb.writeHostsFile(before);
    auto p = sb.spawn({"remote", "add"});
    e2e::fillTextFields(*p, "web", "example.org", "deploy", "sudo-pw");
    tick(*p, {0, 4});
    ASSERT_TRUE(p->waitFor(kMethodPassword));
    p->send("method-pw");
    p->press(Key::Enter);
    ASSERT_TRUE(p->waitFor(kKeyFile));
    p->press(Key::CtrlC);
    ASSERT_EQ(p->wait(), 1) << p->text();
    // A fatal log line of its own.
    EXPECT_TRUE(std::regex_search(p->text(), std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Failed asking for "
                                                        "private key file\n$")))
        << p->text();
    EXPECT_EQ(sb.readHostsFile(), before);
    EXPECT_EQ(e2e::storedSecret(sb, "web", "auth:0"), std::nullopt);
}

}  // namespace
