// End-to-end test support: runs the built tesk binary as a user would, from a
// sandbox directory, through pipes or a pseudo-terminal, against the peers
// that tests/env/start runs (sshd, sudo, the Secret Service).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

// The safety bound of every wait. It only ends a stuck test; nothing here
// measures speed.
inline constexpr std::chrono::seconds kBound{20};

// The tesk binary as built, and the source tree (for tests/fixtures/...).
std::string teskBinary();
std::string sourceDir();
std::string fixture(std::string_view relative);

// True when running under CI (CI set and not "false"/"0").
bool inCi();

// ---------------------------------------------------------------------------
// The test peers. tests/env/start exports these (scripts/test passes them on
// to CTest); a test binary run by hand also finds them in
// tests/env/current.env.
struct TestEnv {
  std::string sshHost;         // TESK_TEST_SSH_HOST, 127.0.0.1
  int sshPort = 0;             // TESK_TEST_SSH_PORT
  std::string sshUser;         // TESK_TEST_SSH_USER
  std::string sshPassword;     // TESK_TEST_SSH_PASSWORD, also answers sudo
  std::string hostKeyDir;      // TESK_TEST_SSH_HOSTKEY_DIR: ssh_host_{ed25519,ecdsa,rsa}_key.pub
  std::string knownHosts;      // TESK_TEST_SSH_KNOWN_HOSTS: OpenSSH known_hosts of the server
  std::string authorizedKeys;  // TESK_TEST_SSH_AUTHORIZED_KEYS: root-writable, read by sshd
  std::string clientKey;       // TESK_TEST_SSH_CLIENT_KEY: a private key sshd already accepts
  std::string sshLog;          // TESK_TEST_SSH_LOG: sshd's log
  std::string userHome;        // TESK_TEST_USER_HOME: the test user's home on the server
  std::string dbusAddress;     // DBUS_SESSION_BUS_ADDRESS of the private bus with the keyring

  // "host:port" as a remote address is written.
  std::string address() const;
  // Public host key text ("ssh-ed25519 AAAA...") of one type: ed25519, ecdsa, rsa.
  std::string hostKey(std::string_view type) const;
  // Every host key of the server as hosts.json "KnownHosts" entries: JSON
  // objects separated by commas, to go between the brackets.
  std::string knownHostEntries() const;
};

// Reads the variables above; the error names every missing one.
std::optional<TestEnv> loadTestEnv(std::string* error = nullptr);

// Value of one variable from the environment or tests/env/current.env.
std::optional<std::string> testEnvVar(const std::string& name);

// In a test body or SetUp: loads the peers into `target` (a TestEnv).
// Without them the test fails under CI and is skipped elsewhere, saying why.
#define TESK_LOAD_TEST_ENV(target)                                              \
  do {                                                                          \
    std::string loadError_;                                                     \
    auto loaded_ = ::e2e::loadTestEnv(&loadError_);                             \
    if (!loaded_) {                                                             \
      if (::e2e::inCi()) FAIL() << loadError_;                                  \
      GTEST_SKIP() << loadError_ << " (run tests/env/start, or scripts/test)";  \
    }                                                                           \
    (target) = *loaded_;                                                        \
  } while (false)

// The same, declaring `const e2e::TestEnv& var`.
#define TESK_REQUIRE_TEST_ENV(var)        \
  ::e2e::TestEnv var##Loaded_;            \
  TESK_LOAD_TEST_ENV(var##Loaded_);       \
  const ::e2e::TestEnv& var = var##Loaded_

// ---------------------------------------------------------------------------
// Escape sequences (CSI, OSC, other ESC forms) and carriage returns removed,
// everything else kept. Feeding a stream in pieces gives the same text as
// stripping it whole.
class EscapeStripper {
 public:
  void feed(std::string_view bytes, std::string& out);

 private:
  enum class State { Text, Esc, Csi, String, StringEsc };
  State state_ = State::Text;
};
std::string stripEscapes(std::string_view bytes);

// ---------------------------------------------------------------------------
struct RunOptions {
  std::string program{};                     // default: the sandbox's tesk
  std::map<std::string, std::string> env{};  // added to / replacing the base environment
  std::vector<std::string> unsetEnv{};       // removed from the base environment
  std::optional<std::string> input{};        // stdin bytes, then end of file; none: empty
  bool closeStdin = false;                   // fd 0 not open at all
  std::string cwd{};                         // default: the sandbox home
  std::chrono::seconds bound = std::chrono::seconds{60};
  // When set, standard output goes here piece by piece instead of into
  // RunResult::out (for outputs of gigabytes).
  std::function<void(std::string_view)> onOut{};
};

struct RunResult {
  std::string out{};
  std::string err{};
  int status = -1;  // exit status; -1 when ended by a signal
  int signal = 0;   // the signal that ended it, else 0
  long peakKb = 0;  // the most memory the process held (its peak resident set), in KiB
};

struct PtyOptions {
  std::string program{};                     // default: the sandbox's tesk
  std::map<std::string, std::string> env{};  // added to / replacing the base environment
  std::vector<std::string> unsetEnv{};
  std::string cwd{};                         // default: the sandbox home
  unsigned short cols = 100;
  unsigned short rows = 40;
  // stdin and stderr on the terminal, stdout a pipe: result output can be
  // compared byte for byte while prompts still use the terminal.
  bool stdoutPipe = false;
};

enum class Key {
  Enter, Tab, ShiftTab, Up, Down, Left, Right, Home, End, Delete,
  Backspace, Escape, Space, CtrlC, CtrlD, CtrlU, CtrlW,
};
std::string_view keyBytes(Key key);

// One process on a pseudo-terminal. A reader thread collects its output; the
// destructor kills a process still running.
class PtySession {
 public:
  PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
             const PtyOptions& options);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  void send(std::string_view bytes);
  void press(Key key) { send(keyBytes(key)); }
  void sendSignal(int sig);
  void resize(unsigned short cols, unsigned short rows);

  // Waits until the terminal text (escapes stripped) shows `text` past the
  // end of the previous match, and moves past this one. Fails with the
  // output so far when the process ends or the bound passes first.
  ::testing::AssertionResult waitFor(std::string_view text,
                                     std::chrono::seconds bound = kBound);

  // Waits for the process to end and its output to drain; the exit status,
  // or -1 when a signal ended it (see termSignal). Past the bound the
  // process is killed and the test fails.
  int wait(std::chrono::seconds bound = kBound);
  bool running();
  int termSignal() const { return signal_; }
  pid_t pid() const { return pid_; }

  std::string raw() const;         // every byte the terminal received so far
  std::string text() const;        // the same, escapes and carriage returns stripped
  std::string stdoutData() const;  // with stdoutPipe: what went to stdout
  // The terminal's current modes, e.g. to check that echo was restored.
  termios modes() const;

 private:
  void readLoop();
  bool reap(bool block);

  pid_t pid_ = -1;
  int master_ = -1;
  int outPipe_ = -1;
  int wake_[2] = {-1, -1};
  bool exited_ = false;
  int status_ = -1;
  int signal_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string raw_, text_, stdout_;
  EscapeStripper stripper_;
  size_t cursor_ = 0;
  bool masterDone_ = true, pipeDone_ = true;  // until the process runs
  std::thread reader_;
};

// ---------------------------------------------------------------------------
// A fresh temporary directory with a copy of the tesk binary (tesk finds
// hosts.json beside its own executable, so a symlink would not do), a home/
// to use as HOME and a tmp/ to use as TMPDIR. Removed at the end unless
// TESK_E2E_KEEP is set.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& dir() const { return dir_; }
  std::string binary() const { return dir_ + "/tesk"; }
  std::string home() const { return dir_ + "/home"; }
  std::string tmp() const { return dir_ + "/tmp"; }
  std::string hostsPath() const { return dir_ + "/hosts.json"; }
  std::string path(std::string_view relative) const;

  void writeHostsFile(std::string_view text) const;
  std::string readHostsFile() const;
  bool hostsFileExists() const;
  // Relative paths are taken from the sandbox directory; parents are made.
  void writeFile(std::string_view relative, std::string_view content, mode_t mode = 0644) const;
  std::string readFile(std::string_view relative) const;

  // PATH, HOME (the sandbox home), TMPDIR (the sandbox tmp), TERM
  // (xterm-256color) and DBUS_SESSION_BUS_ADDRESS when the peers are known;
  // nothing else of the test's own environment (no CI, no NO_COLOR).
  std::map<std::string, std::string> baseEnv() const;

  // Without a terminal: stdin, stdout and stderr are pipes, and no
  // controlling terminal.
  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const;
  // On a pseudo-terminal.
  std::unique_ptr<PtySession> spawn(const std::vector<std::string>& args,
                                    const PtyOptions& options = {}) const;

 private:
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra,
                                       const std::vector<std::string>& unset) const;
  std::string dir_;
};

// A KnownHosts entry of the registry for `host` with the key of a public
// key line ("type blob [comment]").
std::string knownEntry(const std::string& host, const std::string& publicKey);

// The log lines of a standard error text, without their date and time; a
// message runs up to the next stamped line. Text before the first stamp is a
// test failure.
std::vector<std::string> logMessages(const std::string& err);

// The fake agent (tests/fixtures/agent/lumos) where tesk's command line names
// it, "%%USERPROFILE%%/lumos.exe" in the test user's home, with its state
// directory beside it. One agent serves every suite, so start() takes the
// suites' turn (an exclusive lock), held until the object goes.
class FakeAgent {
 public:
  FakeAgent() = default;
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Waits for the turn, then puts a fresh agent in place with an empty state
  // directory. Use with ASSERT_NO_FATAL_FAILURE.
  void start(const TestEnv& env);
  // A file in the state directory, owned by the test user.
  void writeState(const std::string& name, const std::string& content) const;

  std::string dir, state;
  uid_t uid = 0;
  gid_t gid = 0;

 private:
  int lock_ = -1;
};

// The name under which the tesk of `sb` files its secrets: the resolved
// path of its hosts.json.
std::string registryOf(const Sandbox& sb);
// The secret that the tesk of `sb` keeps for (remote, place) in the Secret
// Service, or nullopt; entries of other registries do not count.
std::optional<std::string> storedSecret(const Sandbox& sb, const std::string& remote, const std::string& place);
// Every entry of that registry, attributes and secrets, as secret-tool
// prints them.
std::string storeContents(const Sandbox& sb);

// Types the four text fields of the `remote add` form once it holds the
// terminal, and returns at the list of methods, which is left to the caller.
void fillTextFields(PtySession& p, const std::string& name, const std::string& address, const std::string& user,
                    const std::string& sudo);

// Whole-file helpers for tests.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// Authorises the shared test key, whose forced command runs the requested line
// with /bin/sh (bash would read the agent's "%..." path as a job), and puts it
// at the sandbox's ~/.ssh/id_rsa. Made once per machine and reused.
void installShellKey(const TestEnv& env, const Sandbox& sb);

// A loopback TCP port that never speaks SSH, for the connect timeout:
// - Stage::Connect: no connection completes (the listener's queue is kept
//   full, so the kernel drops the client's SYN);
// - Stage::Banner: connections complete and then hear nothing;
// - Stage::KeyExchange: they hear an SSH banner and then nothing.
class MuteServer {
 public:
  enum class Stage { Connect, Banner, KeyExchange };
  explicit MuteServer(Stage stage);
  ~MuteServer();
  MuteServer(const MuteServer&) = delete;
  MuteServer& operator=(const MuteServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until a client has connected (Banner and KeyExchange only); false
  // when none did within `bound`.
  bool waitForClient(std::chrono::seconds bound = std::chrono::seconds{20});

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
  std::vector<int> held_;  // connections kept open until the end
  std::mutex mutex_;
  std::thread acceptor_;
};

// A further sshd from the test server's own configuration with the lines
// of `extraConfig` in place of the base's lines of the same keywords (such
// as "AllowTcpForwarding yes\n"), on a free loopback port, stopped at the
// end. Its log is its own.
class ExtraSshd {
 public:
  ExtraSshd(const TestEnv& env, const std::string& extraConfig);
  ~ExtraSshd();
  ExtraSshd(const ExtraSshd&) = delete;
  ExtraSshd& operator=(const ExtraSshd&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string log() const { return readFile(dir + "/sshd.log"); }
  // How often the log holds `part`, once it holds it `count` times or ten
  // seconds have passed (a session's lines may come after the client ended).
  size_t awaitInLog(const std::string& part, size_t count) const;

  pid_t pid = -1;
  int port = 0;
  std::string dir;
};

// How often `part` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& part);

// What a shell command prints; the test fails when it does not succeed.
std::string capture(const std::string& command);

// An ssh-agent of our own on `socket`, ended with the object.
class SshAgent {
 public:
  explicit SshAgent(const std::string& socket);
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  void add(const std::string& keyFile) const;
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// A client key of the tests: made once per machine by `ssh-keygen -q
// <keygenArgs> -N <passphrase>` as /tmp/tesk-e2e-ssh-client-keys/<name>,
// authorised for the test account; returns its private key text.
std::string clientKey(const TestEnv& env, const std::string& name, const std::string& keygenArgs,
                      const std::string& passphrase);

// Passes when `text` holds `part`; the failure shows the whole text.
inline testing::AssertionResult has(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no \"" << part << "\" in:\n" << text;
}

}  // namespace e2e
