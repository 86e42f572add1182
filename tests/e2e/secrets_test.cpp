// Secrets never leak: the sudo password, a method password and a key
// passphrase, each a marker string, may show in no output of any command, in
// no file tesk or the agent writes, in no log line and in the argument list
// of no process, on the paths that succeed and on those that fail. The
// stored ones land in the real Secret Service; the passphrase lands nowhere.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "locked_keyring.hpp"
#include "support/harness.hpp"

namespace fs = std::filesystem;
using e2e::Key;
using e2e::Sandbox;
using e2e::has;

namespace {

// The method password: tried first and refused by sshd, so that the key
// after it logs in.
const std::string kMethodMarker = "method-pw-marker-Q7v2Kx";
// The passphrase of the encrypted copy of the key.
const std::string kPassphraseMarker = "passphrase-marker-J4n8Wd";

// A whole file, or nothing when it cannot be read: a process may be gone by
// the time its /proc entry is opened.
std::optional<std::string> readQuietly(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every /proc/<pid>/cmdline that holds `marker` and whose process `keep`
// accepts, as "pid: args".
std::string argumentListsHolding(const std::string& marker,
                                 const std::function<bool(pid_t)>& keep = [](pid_t) { return true; }) {
    std::string found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return "cannot read /proc";
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::optional<std::string> args = readQuietly("/proc/" + pid + "/cmdline");
        if (!args || args->find(marker) == std::string::npos || !keep(std::stoi(pid))) continue;
        for (char& c : *args)
            if (c == '\0') c = ' ';
        found += pid + ": " + *args + "\n";
    }
    closedir(proc);
    return found;
}

// The parent of a process, or 0 when it is gone.
pid_t parentOf(pid_t pid) {
    std::optional<std::string> stat = readQuietly("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return 0;
    // "pid (name) state ppid ...", where the name may hold spaces and ")".
    size_t end = stat->rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream rest(stat->substr(end + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// Looks at the argument list of every process of this test while it runs:
// what tesk starts (git, a credential helper) and what runs on the server
// side (the agent, sudo and what sudo runs, all below the test sshd). Other
// processes on the machine are not ours to judge. A background scan every few
// milliseconds catches short-lived processes; scanNow() looks at a moment
// the test chooses. What it saw fails the test when it goes out of scope, so
// a test that stopped early still reports it.
class ArgumentWatch {
public:
    ArgumentWatch(std::vector<std::string> markers, pid_t sshd) : markers_(std::move(markers)), sshd_(sshd) {
        thread_ = std::thread([this] {
            while (!stop_) {
                scanNow();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~ArgumentWatch() {
        stop_ = true;
        thread_.join();
        std::string found;
        for (const std::string& line : found_) found += line;
        EXPECT_EQ(found, "") << "argument lists that held a secret";
    }

    void scanNow() {
        const pid_t self = getpid();
        auto ours = [&](pid_t pid) {
            if (pid == self) return false;
            for (pid_t p = pid; p > 1; p = parentOf(p))
                if (p == self || p == sshd_) return true;
            return false;
        };
        for (const std::string& marker : markers_) {
            std::istringstream hits(argumentListsHolding(marker, ours));
            std::lock_guard lock(mutex_);
            for (std::string line; std::getline(hits, line);) found_.insert(line + "\n");
        }
    }

private:
    const std::vector<std::string> markers_;
    const pid_t sshd_;
    std::mutex mutex_;
    std::set<std::string> found_;  // each process once, however often seen
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Every file under `root` (or `root` itself) that holds one of `markers`,
// as "path holds marker" lines; `skip` is left out.
std::string filesHolding(const std::string& root, const std::vector<std::string>& markers,
                         const std::string& skip = {}) {
    std::string found;
    auto look = [&](const fs::path& path) {
        if (path == skip) return;
        std::optional<std::string> text = readQuietly(path);
        if (!text) return;
        for (const std::string& marker : markers)
            if (text->find(marker) != std::string::npos) found += path.string() + " holds " + marker + "\n";
    };
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) look(root);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) look(it->path());
    return found;
}

// Waits until the terminal echoes what is typed (`echo`), or no longer does,
// within the safety bound. A form turns echo off while it holds the terminal.
::testing::AssertionResult echoBecomes(const e2e::PtySession& p, bool echo) {
    const auto until = std::chrono::steady_clock::now() + e2e::kBound;
    while (((p.modes().c_lflag & ECHO) != 0) != echo) {
        if (std::chrono::steady_clock::now() > until)
            return ::testing::AssertionFailure() << "the terminal's echo stayed " << (echo ? "off" : "on") << ":\n"
                                                 << p.text();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
}

const char* const kAskedPassphrase = "Please enter your SSH passphrase: ";
const char* const kKeyQuestion = "Do you want to continue?";
const char* const kSaveOrDiscard = "s - save changes • d - discard changes";
const char* const kAgentFailed = "Command finished with error: Process exited with status 1";

// The agent set-up of the agent tests, reduced to one process whose log
// does not exist, so that the "sudo cat" of `logs` fails after sudo took the
// password, and a configuration with no projects yet.
class Secrets : public testing::Test {
protected:
    void SetUp() override {
        TESK_LOAD_TEST_ENV(env);
        ASSERT_NO_FATAL_FAILURE(agent.start(env));
        // The agent tests' key, whose forced command runs the line with sh.
        e2e::installShellKey(env, sb);
        state = agent.state;
        agent.writeState("processes.json", R"([
  {"Ghost": false, "Active": true, "State": "running", "Env": "prod/web",
   "Project": {"Name": "web"}, "Port": 8080, "RLSInfo": {"Type": "rolling"},
   "LogFile": ")" + state + R"(/no-such-log.json", "Hash": "3f2a9c1", "Branch": "main"}
]
)");
        agent.writeState("config.json", "{\"Listen\": \":443\", \"Projects\": []}\n");
    }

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

    std::vector<std::string> markers() const { return {sudoMarker(), kMethodMarker, kPassphraseMarker}; }

    ::testing::AssertionResult clean(const std::string& what, const std::string& text) const {
        for (const std::string& marker : markers())
            if (text.find(marker) != std::string::npos)
                return ::testing::AssertionFailure() << what << " holds \"" << marker << "\":\n" << text;
        return ::testing::AssertionSuccess();
    }

    // One finished run on a terminal: the bytes the terminal got, the text
    // it shows (a secret drawn a character at a time between escapes shows
    // there only) and standard output. Standard error is the terminal.
    void expectClean(const e2e::PtySession& p) const {
        EXPECT_TRUE(clean("the terminal", p.text()));
        EXPECT_TRUE(clean("the terminal's bytes", p.raw()));
        EXPECT_TRUE(clean("standard output", p.stdoutData()));
    }

    // The files on both sides: the sandbox (hosts.json, temporary files; the
    // binary aside), the agent's directory (its call log included) and the
    // test sshd's log.
    std::string filesHoldingAMarker() const {
        return filesHolding(sb.dir(), markers(), sb.binary()) + filesHolding(agent.dir, markers()) +
               filesHolding(env.sshLog, markers());
    }

    // The test sshd, whose descendants are the server side of every run.
    pid_t sshdPid() const {
        auto dir = e2e::testEnvVar("TESK_TEST_ENV_DIR");
        auto text = dir ? readQuietly(*dir + "/sshd.pid") : std::nullopt;
        return text ? static_cast<pid_t>(std::atoi(text->c_str())) : 0;
    }

    // The server's keys, known already, so that no run asks about them.
    std::string knownHosts() const { return "[" + env.knownHostEntries() + "]"; }

    // Every secret of this registry in the store, with its attributes.
    std::string storeContents() const { return e2e::storeContents(sb); }
    std::optional<std::string> storedSecret(const std::string& remote, const std::string& place) const {
        return e2e::storedSecret(sb, remote, place);
    }

    // A git repository with one remote, for `deploy`.
    std::string makeRepository() const {
        const std::string repo = sb.path("shop");
        fs::create_directories(repo);
        const std::string command = "git -C '" + repo + "' init -q && git -C '" + repo +
                                    "' remote add origin git@example.com:team/shop.git";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return repo;
    }

    e2e::TestEnv env;
    e2e::FakeAgent agent;
    Sandbox sb;
    std::string state;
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

TEST_F(Secrets, TypedIntoTheFormThenUsedByTheServerCommands) {
    sb.writeHostsFile(R"({"KnownHosts": )" + knownHosts() + "}");
    const std::string repo = makeRepository();
    ArgumentWatch watch(markers(), sshdPid());

    // Both secrets typed on the terminal, through both names of the command:
    // the password first, so that sshd refuses it before the key logs in.
    for (const char* verb : {"add", "edit"}) {
        SCOPED_TRACE(verb);
        auto p = sb.spawn({"remote", verb}, {.stdoutPipe = true});
        // Typing only once the form holds the terminal, which echoes nothing.
        ASSERT_TRUE(p->waitFor("What name would like to give this remote?"));
        for (const std::string& text : {std::string("sec"), env.address(), env.sshUser, sudoMarker()}) {
            p->send(text);
            p->press(Key::Enter);
        }
        ASSERT_TRUE(p->waitFor("What authentication methods would you like to use for this remote?"));
        p->send("x");
        p->press(Key::Down);
        p->send("x");
        p->press(Key::Enter);
        ASSERT_TRUE(p->waitFor("What password do you want to authenticate with?"));
        p->send(kMethodMarker);
        watch.scanNow();  // the prompt still open
        p->press(Key::Enter);
        ASSERT_EQ(p->wait(), 0) << p->text();
        expectClean(*p);
        EXPECT_EQ(p->stdoutData(), "");
        EXPECT_EQ(storedSecret("sec", "sudo"), sudoMarker());
        EXPECT_EQ(storedSecret("sec", "auth:0"), kMethodMarker);
    }
    EXPECT_TRUE(has(sb.readHostsFile(), "\"Type\": \"password\",\n\t\t\t\t\"Value\": \"\","));

    // Each command against a working agent, then against one that fails at
    // once (its call log cannot be opened), so that the run ends with the
    // agent's whole output as a log line and "Command finished with error".
    // config prints its prompt as a result: its standard output stays on the
    // terminal.
    struct Command {
        std::vector<std::string> args;
        std::string cwd;
        bool stdoutPipe;
        std::function<void(e2e::PtySession&, bool failing)> answer;
        std::string shows;
    };
    const std::vector<Command> commands{
        {{"reload", "-r", "sec"}, "", true, nullptr, "Reloaded 1 of 1 processes"},
        {{"config", "-r", "sec"}, "", false,
         [](e2e::PtySession& p, bool failing) {
             if (failing) return;
             ASSERT_TRUE(p.waitFor(kSaveOrDiscard));
             p.send("s\r");
         },
         "Config saved."},
        {{"deploy", "-r", "sec"}, repo, true,
         [](e2e::PtySession& p, bool) {
             ASSERT_TRUE(p.waitFor("Pick the remote you would like to deploy from:"));
             ASSERT_TRUE(p.waitFor("origin"));
             p.press(Key::Enter);
             ASSERT_TRUE(p.waitFor("Choose a name for your project:"));
             p.send("shop");
             p.press(Key::Enter);
             ASSERT_TRUE(p.waitFor("Choose the domain/host to accept traffic for your project:"));
             p.send("shop.example.com");
             p.press(Key::Enter);
             ASSERT_TRUE(p.waitFor("Would you like to add the above configuration entry to the remote's lumo config?"));
             p.send("y");
         },
         "Config saved."},
    };
    for (bool failing : {false, true}) {
        if (failing) {
            fs::remove(state + "/calls.log");
            fs::create_directory(state + "/calls.log");
        }
        for (const Command& c : commands) {
            SCOPED_TRACE(c.args[0] + (failing ? " against a failing agent" : ""));
            auto p = sb.spawn(c.args, {.cwd = c.cwd, .stdoutPipe = c.stdoutPipe});
            if (c.answer) c.answer(*p, failing);
            EXPECT_EQ(p->wait(), failing ? 1 : 0) << p->text();
            const std::string shown = p->text() + p->stdoutData();
            EXPECT_TRUE(has(shown, failing ? kAgentFailed : c.shows));
            // The log line before it: what the agent wrote, its traceback.
            if (failing) {
                EXPECT_TRUE(has(shown, "IsADirectoryError"));
            }
            expectClean(*p);
        }
    }
    EXPECT_TRUE(has(e2e::readFile(state + "/config.json"), "shop.example.com")) << "deploy reached the agent";

    EXPECT_EQ(filesHoldingAMarker(), "");
}

TEST_F(Secrets, PassphraseIsAskedEachTimeAndKeptNowhere) {
    // The agent tests' key, encrypted under the passphrase: sshd already
    // accepts it. ssh-keygen takes the passphrase as an argument, so this
    // runs before anything watches.
    const std::string keygen = "ssh-keygen -q -p -P '' -N '" + kPassphraseMarker + "' -f '" +
                               sb.path("home/.ssh/id_rsa") + "' >/dev/null";
    ASSERT_EQ(std::system(keygen.c_str()), 0);
    // The sudo password in the clear, as a hand-written file holds it; the
    // host-key question of the first run writes the file.
    sb.writeHostsFile(R"({"KnownHosts": [],
 "StoredAuth": {"key": [{"Type": "publickey", "Value": "", "RequiresPassphrase": true}]},
 "StoredHosts": {"key": {"Host": ")" + env.address() + R"(", "User": ")" + env.sshUser + R"(", "Password": ")" +
                      sudoMarker() + R"("}}})");
    ArgumentWatch watch(markers(), sshdPid());

    // logs asks twice: once for the process list, once for reading the log.
    struct Run {
        std::vector<std::string> args;
        std::string typed;
        Key finish;
        int asked;
        std::function<void(e2e::PtySession&)> then;
        int status;
        std::string shows;
    };
    const std::vector<Run> runs{
        {{"reload", "-r", "key"}, kPassphraseMarker, Key::Enter, 1,
         [](e2e::PtySession& p) {
             ASSERT_TRUE(p.waitFor(kKeyQuestion));
             p.send("y");
         },
         0, "Reloaded 1 of 1 processes"},
        {{"config", "-r", "key"}, kPassphraseMarker, Key::Enter, 1,
         [](e2e::PtySession& p) {
             ASSERT_TRUE(p.waitFor(kSaveOrDiscard));
             p.send("d\r");
         },
         0, "Discarded changes."},
        // The list and the log share one connection: one passphrase.
        {{"logs", "-r", "key", "-p", "web"}, kPassphraseMarker, Key::Enter, 1, nullptr, 1, kAgentFailed},
        {{"list", "-r", "key"}, "wrong-" + kPassphraseMarker, Key::Enter, 1, nullptr, 1,
         "Failed parsing private key using passphrase, is it the correct passphrase?"},
        {{"list", "-r", "key"}, kPassphraseMarker, Key::CtrlC, 1, nullptr, 1, "Failed asking for passphrase"},
    };
    // Everything on the terminal, standard output too.
    for (const Run& r : runs) {
        SCOPED_TRACE(r.args[0] + " typing " + r.typed);
        auto p = sb.spawn(r.args);
        // Asked again each time: nothing kept it. Typed only while the
        // prompt holds the terminal; between two prompts the terminal echoes
        // type-ahead as any terminal does, which is not tesk showing it.
        for (int i = 0; i < r.asked; ++i) {
            ASSERT_TRUE(p->waitFor(kAskedPassphrase));
            ASSERT_TRUE(echoBecomes(*p, false));
            p->send(r.typed);
            watch.scanNow();
            p->press(r.finish);
            if (i + 1 < r.asked) {
                ASSERT_TRUE(echoBecomes(*p, true));
            }
        }
        if (r.then) r.then(*p);
        EXPECT_EQ(p->wait(), r.status) << p->text();
        EXPECT_TRUE(has(p->text() + p->stdoutData(), r.shows));
        expectClean(*p);
    }

    // The first run's write moved the sudo password to the store, beside
    // which the passphrase is not.
    EXPECT_TRUE(has(sb.readHostsFile(), "\"Password\": \"\""));
    const std::string store = storeContents();
    EXPECT_TRUE(has(store, "secret = " + sudoMarker()));
    EXPECT_EQ(store.find(kPassphraseMarker), std::string::npos) << store;
    EXPECT_EQ(filesHoldingAMarker(), "");
}

TEST_F(Secrets, ALockedStoreEndsTheRunBeforeTheServerHearsAnything) {
    if (!LockedKeyring::available()) GTEST_SKIP() << "needs dbus-daemon, gnome-keyring and secret-tool";
    // A store of its own: the shared one must stay open for the other tests.
    LockedKeyring keyring;
    ASSERT_EQ(keyring.error(), "");
    // Both secrets only in the store: "pw" logs in with a password, "key"
    // with the key and then needs the sudo password.
    sb.writeHostsFile(R"({"KnownHosts": )" + knownHosts() + R"(,
 "StoredAuth": {"pw": [{"Type": "password", "Value": "", "RequiresPassphrase": false}],
                "key": [{"Type": "publickey", "Value": "", "RequiresPassphrase": false}]},
 "StoredHosts": {"pw": {"Host": ")" + env.address() + R"(", "User": ")" + env.sshUser + R"(", "Password": ""},
                 "key": {"Host": ")" + env.address() + R"(", "User": ")" + env.sshUser + R"(", "Password": ""}}})");
    const std::string registry = e2e::registryOf(sb);
    for (const auto& [remote, place] : {std::pair{"pw", "auth:0"}, {"pw", "sudo"}, {"key", "sudo"}})
        ASSERT_TRUE(keyring.store({"registry", registry, "remote", remote, "place", place}, sudoMarker()));
    keyring.relaunchLocked();
    ASSERT_EQ(keyring.error(), "");

    for (const char* remote : {"pw", "key"}) {
        SCOPED_TRACE(remote);
        const size_t sshdSaw = e2e::readFile(env.sshLog).size();
        auto r = sb.run({"list", "-r", remote}, {.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        auto lines = e2e::logMessages(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_TRUE(has(lines[0], "the credential store is locked"));
        EXPECT_TRUE(has(lines[0], "--unlock"));
        // The server was never dialled, so it got no password, empty or not.
        EXPECT_EQ(e2e::readFile(env.sshLog).substr(sshdSaw).find("Connection from"), std::string::npos)
            << e2e::readFile(env.sshLog).substr(sshdSaw);
        EXPECT_FALSE(fs::exists(state + "/calls.log")) << e2e::readFile(state + "/calls.log");
    }
}
