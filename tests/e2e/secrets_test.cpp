// Secrets never leak: a remote whose sudo password and method password are
// each a marker string goes through the move from hosts.json into the real
// Secret Service, then through `list`, a failing `logs`, `remote list` and a
// failed authentication. Neither marker may show in any output, in hosts.json
// after the write, or in the argument list of any process.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/harness.hpp"

namespace fs = std::filesystem;
using e2e::Sandbox;
using e2e::has;

namespace {

// The method password: tried first and refused by sshd, so that the key
// after it logs in.
const std::string kMethodMarker = "method-pw-marker-Q7v2Kx";

// Every /proc/<pid>/cmdline that holds `marker`, as "pid: args".
std::string argumentListsHolding(const std::string& marker) {
    std::string found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return "cannot read /proc";
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string args;
        try {
            args = e2e::readFile("/proc/" + pid + "/cmdline");
        } catch (...) {
            continue;  // gone meanwhile
        }
        if (args.find(marker) != std::string::npos) {
            for (char& c : args)
                if (c == '\0') c = ' ';
            found += pid + ": " + args + "\n";
        }
    }
    closedir(proc);
    return found;
}

// The agent set-up of the agent tests, reduced to one process whose log
// does not exist, so that the "sudo cat" of `logs` fails after sudo took the
// password.
class Secrets : public testing::Test {
protected:
    void SetUp() override {
        auto loaded = e2e::loadTestEnv(&envError);
        if (!loaded) {
            if (e2e::inCi()) FAIL() << envError;
            GTEST_SKIP() << envError << " (run tests/env/start, or scripts/test)";
        }
        env = *loaded;
        // The agent is shared with the agent tests.
        lock = open("/tmp/tesk-e2e-agent.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        installKey();

        const passwd* user = getpwnam(env.sshUser.c_str());
        ASSERT_NE(user, nullptr);
        const std::string agentDir = env.userHome + "/%%USERPROFILE%%", state = agentDir + "/lumos-state";
        fs::remove_all(agentDir);
        fs::create_directories(state);
        fs::copy_file(e2e::fixture("agent/lumos"), agentDir + "/lumos.exe");
        chmod((agentDir + "/lumos.exe").c_str(), 0755);
        e2e::writeFile(state + "/processes.json", R"([
  {"Ghost": false, "Active": true, "State": "running", "Env": "prod/web",
   "Project": {"Name": "web"}, "Port": 8080, "RLSInfo": {"Type": "rolling"},
   "LogFile": ")" + state + R"(/no-such-log.json", "Hash": "3f2a9c1", "Branch": "main"}
]
)");
        for (const std::string& p : {agentDir, agentDir + "/lumos.exe", state, state + "/processes.json"})
            ASSERT_EQ(chown(p.c_str(), user->pw_uid, user->pw_gid), 0);
    }

    void TearDown() override {
        if (lock >= 0) close(lock);
    }

    // The agent tests' key, whose forced command runs the line with sh.
    void installKey() { e2e::installShellKey(env, sb); }

    // Both markers, in the clear, in both remotes: "sec-ok" logs in with the
    // key after its password fails; "sec-bad" has the password alone.
    // Nothing is known of the server yet, so the first run asks, and its yes
    // writes the file.
    std::string hosts() const {
        const std::string host = R"({"Host": ")" + env.address() + R"(", "User": ")" + env.sshUser +
                                 R"(", "Password": ")" + sudoMarker() + R"("})";
        const std::string password = R"({"Type": "password", "Value": ")" + kMethodMarker +
                                     R"(", "RequiresPassphrase": false})";
        return R"({"KnownHosts": [],
 "StoredAuth": {"sec-ok": [)" + password + R"(, {"Type": "publickey", "Value": "", "RequiresPassphrase": false}],
                "sec-bad": [)" + password + R"(]},
 "StoredHosts": {"sec-ok": )" + host + R"(, "sec-bad": )" + host + "}}";
    }

    // The sudo password must be the account's own for sudo to go on: the
    // test account's password is the marker.
    const std::string& sudoMarker() const { return env.sshPassword; }

    ::testing::AssertionResult clean(const std::string& what, const std::string& text) const {
        for (const std::string& marker : {sudoMarker(), kMethodMarker})
            if (text.find(marker) != std::string::npos)
                return ::testing::AssertionFailure() << what << " holds \"" << marker << "\":\n" << text;
        return ::testing::AssertionSuccess();
    }

    std::string envError;
    e2e::TestEnv env;
    Sandbox sb;
    int lock = -1;
};

}  // namespace

TEST_F(Secrets, NoMarkerInOutputsTheFileOrArgumentLists) {
    sb.writeHostsFile(hosts());

    // While the first run waits at the host-key question, every process's
    // arguments are looked at; then its yes moves the secrets to the store.
    e2e::PtyOptions pty;
    pty.stdoutPipe = true;
    auto p = sb.spawn({"list", "-r", "sec-ok"}, pty);
    ASSERT_TRUE(p->waitFor("Do you want to continue?"));
    EXPECT_EQ(argumentListsHolding(sudoMarker()), "");
    EXPECT_EQ(argumentListsHolding(kMethodMarker), "");
    p->send("y");
    ASSERT_EQ(p->wait(), 0) << p->text();
    EXPECT_TRUE(has(p->stdoutData(), "│ web ✅ (running) "));
    EXPECT_TRUE(clean("the terminal", p->text()));
    EXPECT_TRUE(clean("standard output", p->stdoutData()));
    const std::string written = sb.readHostsFile();
    EXPECT_TRUE(has(written, "\"Password\": \"\""));
    EXPECT_TRUE(clean("hosts.json", written));

    // The secrets now come from the store alone. The store is the user's,
    // shared by every sandbox: a test that writes its own hosts file at the
    // same time drops these entries, and sudo would then wait for a password
    // that never comes. ctest runs the suites one after another.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {{"list", "-r", "sec-ok"}, 0, "│ web ✅ (running) "},
             {{"logs", "-r", "sec-ok", "-p", "web"}, 1, "Command finished with error: "},
             {{"remote", "list"}, 0, "sec-bad"},
             {{"list", "-r", "sec-bad"}, 1, "Failed to dial: ssh: unable to authenticate"},
         }) {
        auto r = sb.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, c.expected)) << c.args[0];
        EXPECT_TRUE(clean(c.args[0] + " " + c.args[1] + ": standard output", r.out));
        EXPECT_TRUE(clean(c.args[0] + " " + c.args[1] + ": standard error", r.err));
    }
    EXPECT_EQ(sb.readHostsFile(), written);
}
