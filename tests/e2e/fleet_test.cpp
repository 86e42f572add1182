// Several remotes in one command, through the built binary against the test
// sshd and a few peers that fail on purpose: the order of the results, the
// failure lines, the summary and status, the JSON lines, the live block and
// the host-key questions on a terminal, one connection per remote for the
// log, and the bound of each remote's whole run (--timeout).
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "support/harness.hpp"
#include "support/scripted_server.hpp"

namespace fs = std::filesystem;
using e2e::has;
using e2e::knownEntry;

namespace {

struct Remote {
    std::string name, host, auth, password;
};

class Fleet : public testing::Test {
protected:
    void SetUp() override {
        TESK_LOAD_TEST_ENV(env);
        ASSERT_NO_FATAL_FAILURE(agent.start(env));
        e2e::installShellKey(env, sb);
        logs = agent.state + "/logs";
        fs::create_directories(logs);
        agent.writeState("processes.json", R"([{"Ghost": false, "Active": true, "State": "running",
  "Env": "prod/web", "Project": {"Name": "shop"}, "Port": 8080, "RLSInfo": {"Type": "rolling"},
  "LogFile": ")" + logs + R"(/web.json", "Hash": "3f2a9c1", "Branch": "main"}]
)");
        e2e::writeFile(logs + "/web.json", R"({"Name": "deploy shop", "Success": true, "Steps": [
  {"Name": "fetch", "Success": true, "Log": "cloned"}]})");
    }

    // A remote on the test sshd that signs in with the shell key.
    Remote good(const std::string& name, std::string host = "") const {
        return {name, host.empty() ? env.address() : host, R"({"Type": "publickey", "Value": "", "RequiresPassphrase": false})",
                env.sshPassword};
    }

    void writeRegistry(const std::vector<Remote>& remotes, const std::string& extraKnown = "") const {
        std::string hosts, auth;
        for (const Remote& r : remotes) {
            if (!hosts.empty()) hosts += ",\n";
            if (!auth.empty()) auth += ",\n";
            hosts += R"(")" + r.name + R"(": {"Host": ")" + r.host + R"(", "User": ")" + env.sshUser +
                     R"(", "Password": ")" + r.password + R"("})";
            auth += R"(")" + r.name + R"(": [)" + r.auth + "]";
        }
        std::string known = env.knownHostEntries();
        if (!extraKnown.empty()) known += "," + extraKnown;
        sb.writeHostsFile(R"({"KnownHosts": [)" + known + R"(], "StoredAuth": {)" + auth + R"(}, "StoredHosts": {)" +
                          hosts + "}}");
    }

    e2e::TestEnv env;
    e2e::FakeAgent agent;
    e2e::Sandbox sb;
    std::string logs;
};

// The agent counts its reloads: the count is left out.
std::string uncounted(std::string text) {
    for (size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at + 1))
        while (at + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 1]))) text.erase(at + 1, 1);
    return text;
}

// The blocks of one remote's list, as `list -r NAME` prints them.
std::string oneList(const e2e::Sandbox& sb, const std::string& name) {
    auto r = sb.run({"list", "-r", name});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

class FleetOfTwenty : public Fleet {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Fleet::SetUp());
        // Password only, "pw"; its agent answers with a process list that
        // breaks off.
        scripted = std::make_unique<e2e::ScriptedServer>(
            std::vector<std::string>{"ed25519"}, std::vector<std::string>{"--script", "out:lumos 1.8\\r\\n[{\\x22Ghost\\x22: tru;status:0"});
        changedHost = "localhost:" + std::to_string(env.sshPort);
        std::vector<Remote> remotes;
        for (int i = 1; i <= 20; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "f%02d", i);
            remotes.push_back(good(name));
        }
        remotes[2].auth = R"({"Type": "password", "Value": "not the password"})";
        remotes[4].host = "127.0.0.1:1";
        remotes[6].host = mute.address();
        remotes[8].host = changedHost;
        remotes[10] = {"f11", scripted->address(), R"({"Type": "password", "Value": "pw"})", "pw"};
        writeRegistry(remotes, knownEntry(changedHost, e2e::scriptedPublicKey("ed25519")) + "," +
                                   knownEntry(scripted->address(), e2e::scriptedPublicKey("ed25519")));
    }

    e2e::MuteServer mute{e2e::MuteServer::Stage::Banner};
    std::unique_ptr<e2e::ScriptedServer> scripted;
    std::string changedHost;
};

const e2e::RunOptions kShortBound{.env = {{"TESK_CONNECT_TIMEOUT", "2"}}};

TEST_F(FleetOfTwenty, ResultsComeInTheRegistrysOrderWithOneLinePerFailure) {
    const std::string blocks = oneList(sb, "f01");
    ASSERT_TRUE(blocks.starts_with("╭")) << blocks;

    auto r = sb.run({"list", "-r", "f*", "--parallel", "4"}, kShortBound);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // no terminal: no colour, no live block

    // Cut into the part under each header.
    std::map<std::string, std::string> under;
    std::vector<std::string> order;
    std::istringstream lines(r.out);
    std::string line, current;
    while (std::getline(lines, line)) {
        if (line.size() == 3 && line[0] == 'f') {
            current = line;
            order.push_back(line);
            continue;
        }
        if (!current.empty()) under[current] += line + "\n";
    }
    ASSERT_EQ(order.size(), 20u) << r.out;
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], (i < 9 ? "f0" : "f") + std::to_string(i + 1));

    const std::string summary = "20 remotes: 15 ok, 5 failed\n";
    ASSERT_TRUE(r.out.ends_with(summary)) << r.out;
    under["f20"].erase(under["f20"].size() - summary.size());
    for (const char* ok : {"f01", "f02", "f04", "f06", "f08", "f10", "f12", "f20"}) EXPECT_EQ(under[ok], blocks) << ok;
    EXPECT_EQ(under["f03"], "Failed to dial: ssh: unable to authenticate, attempted methods [none password], no "
                            "supported methods remain\n");
    // Of twenty remotes, the line names where each failed connection went.
    EXPECT_EQ(under["f05"], "Failed to dial: Connection refused (127.0.0.1:1)\n");
    EXPECT_TRUE(under["f07"].ends_with(" (" + mute.address() + ")\n")) << under["f07"];
    EXPECT_TRUE(under["f07"].starts_with("Failed to dial: ") && has(under["f07"], "timed out")) << under["f07"];
    EXPECT_EQ(under["f09"], "The host key of " + changedHost +
                                " has changed and could not be confirmed: no terminal to read from\n");
    // The reader's refusal, as `list -r f11` alone logs it.
    auto alone = sb.run({"list", "-r", "f11"});
    EXPECT_EQ(alone.status, 1);
    auto logged = e2e::logMessages(alone.err);
    ASSERT_EQ(logged.size(), 1u) << alone.err;
    EXPECT_EQ(under["f11"], logged[0] + "\n");
}

TEST_F(FleetOfTwenty, JsonIsOneObjectPerLineInTheSameOrder) {
    auto r = sb.run({"list", "-r", "f0*,f11,f*", "--json"}, kShortBound);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    sb.writeFile("out.jsonl", r.out);
    // Each line on its own, with Python's reader: the remote, ok, whether
    // there is an error, and the projects of the result.
    const std::string script =
        "import json, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    o = json.loads(line)\n"
        "    assert sorted(o) == ['error', 'ok', 'remote', 'result'], o\n"
        "    assert (o['error'] is None) == o['ok'] == (o['result'] is not None), o\n"
        "    print(o['remote'], o['ok'], ','.join(p['Project']['Name'] for p in o['result'] or []))\n";
    sb.writeFile("check.py", script);
    auto checked = sb.run({sb.path("check.py"), sb.path("out.jsonl")}, {.program = "/usr/bin/python3"});
    ASSERT_EQ(checked.status, 0) << checked.err << r.out;
    std::string expected;
    for (int i = 1; i <= 20; ++i) {
        const bool failed = i == 3 || i == 5 || i == 7 || i == 9 || i == 11;
        char line[32];
        std::snprintf(line, sizeof line, "f%02d %s %s\n", i, failed ? "False" : "True", failed ? "" : "shop");
        expected += line;
    }
    EXPECT_EQ(checked.out, expected);
}

TEST_F(Fleet, ASelectionOfOneIsTheSameAsTheName) {
    writeRegistry({good("web-a"), good("web-b")});
    for (const char* command : {"list", "reload"}) {
        SCOPED_TRACE(command);
        auto byName = sb.run({command, "-r", "web-a"});
        auto bySelection = sb.run({command, "-r", "web-[a]"});
        EXPECT_EQ(byName.status, 0) << byName.err;
        EXPECT_EQ(bySelection.status, byName.status);
        EXPECT_EQ(uncounted(bySelection.out), uncounted(byName.out));
        EXPECT_EQ(bySelection.err, byName.err);
    }
    auto byName = sb.run({"logs", "-r", "web-a", "-p", "web"});
    auto bySelection = sb.run({"logs", "-r", "web-a,nothing*", "-p", "web"});
    EXPECT_EQ(bySelection.status, 1);
    EXPECT_EQ(e2e::logMessages(bySelection.err),
              std::vector<std::string>{"Invalid remote name\nno remote matches \"nothing*\""});
    bySelection = sb.run({"logs", "-r", "web-a,web-a", "-p", "web"});
    EXPECT_EQ(bySelection.out, byName.out);
    EXPECT_EQ(bySelection.status, 0);
}

TEST_F(Fleet, ManyRemotesForReloadAndLogsAndNoneForTheInteractiveCommands) {
    writeRegistry({good("a"), good("b")});
    auto reload = sb.run({"reload", "-r", "a,b"});
    EXPECT_EQ(reload.status, 0) << reload.err;
    EXPECT_EQ(uncounted(reload.out), "a\nReloaded 1 of 1 processes (reload #).\r\n\nb\nReloaded 1 of 1 processes (reload #).\r\n\n"
                                     "2 remotes: 2 ok, 0 failed\n");

    auto logsOne = sb.run({"logs", "-r", "a", "-p", "web"});
    auto logsTwo = sb.run({"logs", "-r", "*", "-p", "web"});
    EXPECT_EQ(logsTwo.status, 0) << logsTwo.err;
    EXPECT_EQ(logsTwo.out, "a\n" + logsOne.out + "b\n" + logsOne.out + "2 remotes: 2 ok, 0 failed\n");
    auto missing = sb.run({"logs", "-r", "*", "-p", "nope", "--json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out,
              "{\"remote\":\"a\",\"ok\":false,\"error\":\"Process with that name not found.\",\"result\":null}\n"
              "{\"remote\":\"b\",\"ok\":false,\"error\":\"Process with that name not found.\",\"result\":null}\n");

    for (const char* command : {"config", "deploy"}) {
        auto r = sb.run({command, "-r", "*"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(e2e::logMessages(r.err), std::vector<std::string>{"This command works on one remote; \"*\" names 2."});
    }
    auto bad = sb.run({"list", "-r", "*", "--parallel", "0"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(e2e::logMessages(bad.err),
              std::vector<std::string>{"--parallel must be a whole number from 1 to 1024, not \"0\""});
}

// The list and the log of `logs` come over one connection: one sign-in in
// the server's log where there were two.
TEST_F(Fleet, TheLogComesOverTheConnectionOfTheList) {
    e2e::ExtraSshd server(env, "");
    const std::string key = knownEntry("127.0.0.1:" + std::to_string(server.port), env.hostKey("ecdsa"));
    writeRegistry({good("solo", server.address()), good("other", server.address())}, key);
    auto r = sb.run({"logs", "-r", "solo", "-p", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "cloned"));
    EXPECT_EQ(server.awaitInLog("Accepted publickey", 1), 1u) << server.log();
    r = sb.run({"logs", "-r", "solo,other", "-p", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.awaitInLog("Accepted publickey", 3), 3u) << server.log();
}

// On a terminal: the live block while the work runs, an unknown key asked
// about by the remote's name while the others go on, and the results in
// place of the block.
TEST_F(Fleet, OnATerminalTheLiveBlockAndTheHostKeyQuestionNameTheRemote) {
    const std::string other = "localhost:" + std::to_string(env.sshPort);
    writeRegistry({good("a"), good("b", other), good("c")});
    auto p = sb.spawn({"list", "-r", "a,b,c"});
    ASSERT_TRUE(p->waitFor("b (" + other + "): The public key provided by the server is not in your list"));
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    // The others finish while the question waits, and the block says so.
    ASSERT_TRUE(p->waitFor("✓ a  done"));
    ASSERT_TRUE(p->waitFor("✓ c  done"));
    p->send("y");
    ASSERT_TRUE(p->waitFor("3 remotes: 3 ok, 0 failed"));
    EXPECT_EQ(p->wait(), 0) << p->text();
    EXPECT_TRUE(has(sb.readHostsFile(), other));
    // The results follow the block, in order.
    const std::string text = p->text();
    const size_t a = text.rfind("a\n╭"), b = text.rfind("\nb\n╭"), c = text.rfind("\nc\n╭");
    ASSERT_NE(a, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);

    // Declined: that remote fails, the others do not, nothing is recorded.
    writeRegistry({good("a"), good("d", other)});
    const std::string before = sb.readHostsFile();
    p = sb.spawn({"list", "-r", "a,d"});
    ASSERT_TRUE(p->waitFor("d (" + other + "): The public key"));
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    p->send("n");
    ASSERT_TRUE(p->waitFor("The host key was not accepted."));
    ASSERT_TRUE(p->waitFor("2 remotes: 1 ok, 1 failed"));
    EXPECT_EQ(p->wait(), 1);
    EXPECT_EQ(sb.readHostsFile(), before);
}

// More remotes than the screen has lines: the block is a tally and the
// remotes at work.
TEST_F(Fleet, OnASmallScreenTheBlockIsATally) {
    std::vector<Remote> remotes;
    for (char c = 'a'; c <= 'l'; ++c) remotes.push_back(good(std::string(1, c)));
    writeRegistry(remotes);
    auto p = sb.spawn({"list", "-r", "*", "--parallel", "2"}, {.rows = 8});
    ASSERT_TRUE(p->waitFor("12 remotes: "));
    ASSERT_TRUE(p->waitFor(" waiting"));
    ASSERT_TRUE(p->waitFor("12 remotes: 12 ok, 0 failed"));
    EXPECT_EQ(p->wait(), 0) << p->text();
    EXPECT_FALSE(has(p->text(), "  l  waiting"));
}

// ctrl+c ends the run: the results that are in, a line for each remote cut
// short, status 1.
TEST_F(Fleet, CtrlCPrintsWhatIsCompleteAndEndsWithOne) {
    e2e::MuteServer mute{e2e::MuteServer::Stage::Banner};
    writeRegistry({good("a"), good("z", mute.address())});
    auto p = sb.spawn({"list", "-r", "a,z"}, {.env = {{"TESK_CONNECT_TIMEOUT", "60"}}});
    ASSERT_TRUE(p->waitFor("done"));
    p->press(e2e::Key::CtrlC);
    EXPECT_EQ(p->wait(), 1) << p->text();
    EXPECT_TRUE(has(p->text(), "Cut short by ctrl+c."));
    EXPECT_TRUE(has(p->text(), "2 remotes: 1 ok, 0 failed, 1 cut short"));
    EXPECT_TRUE(has(p->text(), "│ shop ✅"));

    // With --json the remote cut short is a line of its own too.
    e2e::MuteServer muteAgain{e2e::MuteServer::Stage::Banner};
    writeRegistry({good("a"), good("z", muteAgain.address())});
    p = sb.spawn({"list", "-r", "a,z", "--json"}, {.env = {{"TESK_CONNECT_TIMEOUT", "60"}}, .stdoutPipe = true});
    // Once z is being dialled, tesk is at work and catches ctrl+c.
    ASSERT_TRUE(muteAgain.waitForClient());
    p->press(e2e::Key::CtrlC);
    EXPECT_EQ(p->wait(), 1) << p->text();
    EXPECT_TRUE(p->stdoutData().starts_with(R"({"remote":"a","ok":)")) << p->stdoutData();
    EXPECT_TRUE(p->stdoutData().ends_with(R"({"remote":"z","ok":false,"error":"Cut short by ctrl+c.","result":null})"
                                          "\n"))
        << p->stdoutData();
}

// A fleet at full width on two peers: one answers, the other resets the
// connection in the middle of the reply, so the client's next write fails.
// libssh closes a socket whose write failed; the client must not close that
// number again, for by then another remote's thread may have opened it (its
// key file, its own connection). Every socket and close is traced: each
// socket is closed once, and every healthy remote is ok.
TEST_F(Fleet, ConnectionsResetMidReplyCloseEachSocketOnce) {
    e2e::ScriptedServer healthy({"ed25519"}, {"--password", "pw", "--script", "out:lumos 1.8.3\\r\\n;out:[]\\r\\n;status:0"});
    e2e::ScriptedServer resetting({"ed25519"},
                                  {"--password", "pw", "--script", "out:lumos 1.8.3\\r\\n;out:[{\\x22Ghost\\x22: ;reset"});
    std::vector<Remote> remotes;
    std::string expected;
    for (int i = 1; i <= 120; ++i) {
        char name[8];
        const bool reset = i % 5 == 0;
        std::snprintf(name, sizeof name, "n%03d", i);
        remotes.push_back({name, reset ? resetting.address() : healthy.address(),
                           R"({"Type": "password", "Value": "pw"})", "pw"});
        expected += std::string(name) + (reset ? " False" : " True") + "\n";
    }
    const std::string key = e2e::scriptedPublicKey("ed25519");
    writeRegistry(remotes, knownEntry(healthy.address(), key) + "," + knownEntry(resetting.address(), key));

    const std::string trace = sb.path("close.trace");
    std::vector<std::string> args{"-f", "--seccomp-bpf", "-qq", "-y", "-e", "trace=socket,close",
                                  "-o", trace, sb.binary(), "list", "-r", "*", "--parallel", "64", "--json"};
    auto r = sb.run(args, {.program = "/usr/bin/strace", .bound = std::chrono::seconds{300}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");  // a ThreadSanitizer report would be here

    // The socket behind each descriptor by its inode ("7<socket:[4711]>"):
    // every socket made is closed once, and no close finds its number
    // already closed.
    std::ifstream in(trace);
    ASSERT_TRUE(in) << trace;
    const std::regex made(R"(= \d+<socket:\[(\d+)\]>)"), closed(R"(close\(\d+<socket:\[(\d+)\]>)");
    std::map<std::string, int> closes;
    std::string line, failedCloses;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, made)) closes.try_emplace(m[1], 0);
        if (std::regex_search(line, m, closed)) ++closes[m[1]];
        if (has(line, "EBADF")) failedCloses += line + "\n";
    }
    EXPECT_EQ(failedCloses, "");
    EXPECT_GE(closes.size(), 120u);
    for (const auto& [inode, count] : closes) EXPECT_EQ(count, 1) << "socket:[" << inode << "]";

    // Each line's remote and ok; Python reads the lines.
    sb.writeFile("out.jsonl", r.out);
    sb.writeFile("ok.py",
                 "import json, sys\n"
                 "for line in open(sys.argv[1]):\n"
                 "    o = json.loads(line)\n"
                 "    print(o['remote'], o['ok'])\n");
    auto checked = sb.run({sb.path("ok.py"), sb.path("out.jsonl")}, {.program = "/usr/bin/python3"});
    ASSERT_EQ(checked.status, 0) << checked.err << r.out;
    EXPECT_EQ(checked.out, expected) << r.out;
}

}  // namespace

namespace {

// A running FNV-1a hash of a text that comes in pieces.
struct Digest {
    uint64_t value = 14695981039346656037ull;
    size_t bytes = 0;
    void feed(std::string_view piece) {
        for (unsigned char c : piece) value = (value ^ c) * 1099511628211ull;
        bytes += piece.size();
    }
};

// Five remotes whose agent sends a 20 MB field. Their replies are what the
// run holds, never their renderings (14 times the field as blocks): the run
// stays under a bound far below five renderings kept together, and writes
// the same bytes as the remotes' lists one after the other.
TEST_F(Fleet, FiveHugeRepliesAreHeldAsRepliesNotAsTheirRenderings) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory is more than the bound";
#endif
    const std::string huge(20 << 20, 'f');
    agent.writeState("processes.json", R"([{"Env": "prod/web", "Project": {"Name": "shop"}, "Hash": ")" + huge +
                                           R"(", "Branch": "main"}])");
    std::vector<Remote> remotes;
    for (const char* name : {"g1", "g2", "g3", "g4", "g5"}) remotes.push_back(good(name));
    writeRegistry(remotes);

    auto digestOf = [this](const std::vector<std::string>& args, Digest& digest) {
        return sb.run(args, {.onOut = [&digest](std::string_view piece) { digest.feed(piece); }});
    };
    // What the run over all five writes: each remote's header and its list
    // as `list -r` alone writes it, then the summary; with --json a line each.
    Digest blocks, lines;
    for (const char* name : {"g1", "g2", "g3", "g4", "g5"}) {
        blocks.feed(std::string(name) + "\n");
        const size_t before = blocks.bytes;
        auto alone = digestOf({"list", "-r", name}, blocks);
        ASSERT_EQ(alone.status, 0) << alone.err;
        ASSERT_GT(blocks.bytes - before, size_t{200} << 20);  // the blocks are many times the field
        lines.feed(R"({"remote":")" + std::string(name) + R"(","ok":true,"error":null,"result":[{"Branch":"main",)"
                   R"("Env":"prod/web","Hash":")" + huge + R"(","Project":{"Name":"shop"}}]})" "\n");
    }
    blocks.feed("5 remotes: 5 ok, 0 failed\n");

    struct Case {
        std::vector<std::string> args;
        const Digest& expected;
        long boundMb;  // one remote's run takes about 55 MB, with --json about 75
    };
    for (const Case& c : {Case{{"list", "-r", "g*"}, blocks, 600}, Case{{"list", "-r", "g*", "--json"}, lines, 250}}) {
        SCOPED_TRACE(c.args.back());
        Digest all;
        auto r = digestOf(c.args, all);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(all.bytes, c.expected.bytes);
        EXPECT_EQ(all.value, c.expected.value);
        EXPECT_LT(r.peakKb, c.boundMb * 1024) << "a peak of " << r.peakKb / 1024 << " MB";
    }
}

}  // namespace

namespace {

// With --json standard output holds the JSON lines alone: what accepting a
// host key prints goes beside the question, on the terminal.
TEST_F(Fleet, AcceptingAKeyUnderJsonLeavesStandardOutputToTheLines) {
    const std::string other = "localhost:" + std::to_string(env.sshPort);
    writeRegistry({good("a"), good("b", other)});
    auto p = sb.spawn({"list", "-r", "a,b", "--json"}, {.stdoutPipe = true});
    ASSERT_TRUE(p->waitFor("b (" + other + "): The public key provided by the server"));
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    p->send("y");
    ASSERT_TRUE(p->waitFor("Alright, added to list of known hosts."));
    EXPECT_EQ(p->wait(), 0) << p->text();
    const std::string out = p->stdoutData();
    EXPECT_FALSE(has(out, "Alright"));
    std::istringstream lines(out);
    std::vector<std::string> remotes;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(line.starts_with(R"({"remote":")")) << out;
        remotes.push_back(line.substr(11, 1));
    }
    EXPECT_EQ(remotes, (std::vector<std::string>{"a", "b"}));
}

// A remote's name is outside text: a line feed in it is shown, not obeyed,
// in the header and the live lines; --json escapes it as JSON does.
TEST_F(Fleet, ALineFeedInANameCannotForgeALine) {
    sb.writeHostsFile(R"({"KnownHosts": [)" + env.knownHostEntries() + R"(], "StoredAuth": {"w\n3 remotes: 3 ok": [)" +
                      good("").auth + R"(], "w2": [)" + good("").auth + R"(]}, "StoredHosts": {"w\n3 remotes: 3 ok": )"
                      R"({"Host": ")" + env.address() + R"(", "User": ")" + env.sshUser + R"(", "Password": ""}, "w2": )"
                      R"({"Host": ")" + env.address() + R"(", "User": ")" + env.sshUser + R"(", "Password": ""}}})");
    auto r = sb.run({"list", "-r", "w*"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("w^J3 remotes: 3 ok\n╭")) << r.out;
    EXPECT_FALSE(has(r.out, "\n3 remotes: 3 ok"));
    auto json = sb.run({"list", "-r", "w*", "--json"});
    EXPECT_TRUE(json.out.starts_with(R"({"remote":"w\n3 remotes: 3 ok","ok":true,)")) << json.out;

    auto p = sb.spawn({"list", "-r", "w*"});
    ASSERT_TRUE(p->waitFor("w^J3 remotes: 3 ok"));
    ASSERT_TRUE(p->waitFor("2 remotes: 2 ok, 0 failed"));
    EXPECT_EQ(p->wait(), 0);
    EXPECT_FALSE(has(p->text(), "\n3 remotes: 3 ok"));
}

// ctrl+c at a question ends the whole run, as it does anywhere else: the
// remote asked about is cut short, not declined, and the status is 1.
TEST_F(Fleet, CtrlCAtAQuestionEndsTheRun) {
    e2e::MuteServer mute{e2e::MuteServer::Stage::Banner};
    const std::string other = "localhost:" + std::to_string(env.sshPort);
    writeRegistry({good("a"), good("b", other), good("z", mute.address())});
    const std::string before = sb.readHostsFile();
    auto p = sb.spawn({"list", "-r", "a,b,z"}, {.env = {{"TESK_CONNECT_TIMEOUT", "60"}}});
    ASSERT_TRUE(p->waitFor("b (" + other + "): The public key"));
    ASSERT_TRUE(p->waitFor("✓ a  done"));
    p->press(e2e::Key::CtrlC);
    EXPECT_EQ(p->wait(), 1) << p->text();
    EXPECT_TRUE(has(p->text(), "3 remotes: 1 ok, 0 failed, 2 cut short"));
    EXPECT_FALSE(has(p->text(), "The host key was not accepted."));
    EXPECT_EQ(sb.readHostsFile(), before);
}

const std::string kPastTheBound = "Failed: no answer within 2 s (--timeout)";

// An agent that never answers: one remote's run ends at the bound, with
// its line and status 1, for each command; for logs the log's read is
// bounded too, after a process list that came.
TEST_F(Fleet, TimeoutEndsTheRunOfARemoteWhoseAgentNeverAnswers) {
    writeRegistry({good("web")});
    agent.writeState("stall", "30");
    for (const char* command : {"list", "reload"}) {
        SCOPED_TRACE(command);
        auto r = sb.run({command, "-r", "web", "--timeout", "2"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(e2e::logMessages(r.err), std::vector<std::string>{kPastTheBound}) << r.err;
    }
    fs::remove(agent.state + "/stall");
    // A log nobody ever writes: reading it waits for ever.
    fs::remove(logs + "/web.json");
    ASSERT_EQ(mkfifo((logs + "/web.json").c_str(), 0644), 0);
    agent.writeState("calls.log", "");
    auto r = sb.run({"logs", "-r", "web", "-p", "web", "--timeout", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(e2e::logMessages(r.err), std::vector<std::string>{kPastTheBound}) << r.err;
    EXPECT_EQ(e2e::readFile(agent.state + "/calls.log"), "list\ttesk\n");  // the list came, then the read hung

    // Well within the bound nothing changes.
    fs::remove(logs + "/web.json");
    e2e::writeFile(logs + "/web.json", R"({"Name": "deploy shop", "Success": true, "Steps": []})");
    r = sb.run({"logs", "-r", "web", "-p", "web", "--timeout", "60"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "deploy shop")) << r.out;
}

// In a fleet the remotes that hang (an agent that never answers, a server
// mute after the TCP connection, with a connection bound far away) fail at
// the bound, under their headers and as their JSON errors, and the others
// go on.
TEST_F(Fleet, TimeoutEndsTheRemotesThatHangWhileTheOthersGoOn) {
    // Reads the sudo password, then waits for more input that never comes.
    e2e::ScriptedServer silent(std::vector<std::string>{"ed25519"}, std::vector<std::string>{"--script", "read;read"});
    e2e::MuteServer mute{e2e::MuteServer::Stage::Banner};
    const Remote hangs{"h", silent.address(), R"({"Type": "password", "Value": "pw"})", "pw"};
    writeRegistry({good("a"), hangs, good("m", mute.address()), good("b")},
                  knownEntry(silent.address(), e2e::scriptedPublicKey("ed25519")));
    const std::string blocks = oneList(sb, "a");
    ASSERT_TRUE(blocks.starts_with("╭")) << blocks;
    const e2e::RunOptions farBound{.env = {{"TESK_CONNECT_TIMEOUT", "60"}}};

    auto r = sb.run({"list", "-r", "a,h,m,b", "--timeout", "2"}, farBound);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // In the registry's order.
    EXPECT_EQ(r.out, "a\n" + blocks + "b\n" + blocks + "h\n" + kPastTheBound + "\nm\n" + kPastTheBound +
                         "\n4 remotes: 2 ok, 2 failed\n");

    r = sb.run({"list", "-r", "a,h,m,b", "--timeout", "2", "--json"}, farBound);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_TRUE(lines[0].starts_with(R"({"remote":"a","ok":true,"error":null,"result":[)")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with(R"({"remote":"b","ok":true,"error":null,"result":[)")) << lines[1];
    EXPECT_EQ(lines[2], R"({"remote":"h","ok":false,"error":")" + kPastTheBound + R"(","result":null})");
    EXPECT_EQ(lines[3], R"({"remote":"m","ok":false,"error":")" + kPastTheBound + R"(","result":null})");
}

// The time the user takes over a question is not counted: a host key
// answered after longer than the bound still lets the run go on.
TEST_F(Fleet, TimeoutLeavesOutTheTimeAQuestionWaitsForItsAnswer) {
    const std::string other = "localhost:" + std::to_string(env.sshPort);
    writeRegistry({good("b", other)});
    auto p = sb.spawn({"list", "-r", "b", "--timeout", "2"});
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the bound
    p->send("y");
    ASSERT_TRUE(p->waitFor("│ shop"));
    EXPECT_EQ(p->wait(), 0) << p->text();
    EXPECT_FALSE(has(p->text(), "--timeout")) << p->text();
}

}  // namespace
