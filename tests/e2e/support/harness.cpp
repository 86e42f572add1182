// End-to-end test support: sandbox, pipe runner, pseudo-terminal driver.
#include "support/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/file.h>

#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace e2e {

namespace {

// Writes to a child that already went away must fail with EPIPE, not end
// the test process.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Reads errno itself, so call it right after the failing call, before anything else can overwrite
// the value.
std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Undoes the quoting of bash's printf %q for the values tests/env/start writes.
std::string unquoteShell(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (c == '\'') {
      size_t end = v.find('\'', i + 1);
      if (end == std::string_view::npos) end = v.size();
      out.append(v.substr(i + 1, end - i - 1));
      // Leaves i on the closing quote, which the loop's ++i then steps over.
      i = end;
    } else {
      out += c;
    }
  }
  return out;
}

// Parsed once, on the first call, and kept for the life of the process, so later changes to the
// file go unnoticed. A file that cannot be opened gives an empty map.
const std::map<std::string, std::string>& currentEnvFile() {
  static const std::map<std::string, std::string> vars = [] {
    std::map<std::string, std::string> m;
    std::ifstream in(sourceDir() + "/tests/env/current.env");
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view prefix = "export ";
      if (!line.starts_with(prefix)) continue;
      std::string_view rest = std::string_view(line).substr(prefix.size());
      size_t eq = rest.find('=');
      if (eq == std::string_view::npos) continue;
      // emplace keeps the first value when a name is exported twice.
      m.emplace(std::string(rest.substr(0, eq)), unquoteShell(rest.substr(eq + 1)));
    }
    return m;
  }();
  return vars;
}

// The pointers lead into the buffers of the given strings, so the vector must outlive the result
// and stay unchanged while it is in use. The null at the end is what execve takes as the end of
// the list.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void execChild(const char* cwd, char* const* argv, char* const* envp) {
  // Ignored signals and the signal mask both survive execve. Without this reset the program under
  // test would start with SIGPIPE ignored, as it is in the test process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Closes every descriptor from 3 up, with or without close-on-exec, so 0, 1 and 2 must be in
  // place before execChild() is called.
  close_range(3, ~0U, 0);
  if (chdir(cwd) != 0) {
    static const char msg[] = "e2e harness: cannot enter the working directory\n";
    (void)!write(2, msg, sizeof msg - 1);
    // _exit rather than exit: the child must not run the test process's exit handlers or flush its
    // copied stdio buffers.
    _exit(127);
  }
  // Returns only on failure. There is no PATH search, and a relative argv[0] would be resolved
  // against the directory just entered.
  execve(argv[0], argv, envp);
  static const char msg[] = "e2e harness: exec failed\n";
  (void)!write(2, msg, sizeof msg - 1);
  _exit(127);
}

// Status -1 stands for death by a signal: a child that exits with 3 gives 3 and 0, one ended by
// SIGKILL gives -1 and 9.
void decodeStatus(int wstatus, int& status, int& sig) {
  if (WIFEXITED(wstatus)) {
    status = WEXITSTATUS(wstatus);
    sig = 0;
  } else if (WIFSIGNALED(wstatus)) {
    status = -1;
    sig = WTERMSIG(wstatus);
  }
}

// waitpid with a deadline; false when the child is still running at the end.
bool waitUntil(pid_t pid, Clock::time_point deadline, int& wstatus, long* peakKb = nullptr) {
  // wait4 has no timeout, hence the polling every 5 ms. The child is looked at before the clock,
  // so a deadline that has already passed still allows one check.
  for (;;) {
    rusage usage{};
    pid_t r = wait4(pid, &wstatus, WNOHANG, &usage);
    // Linux reports ru_maxrss in kilobytes.
    if (r == pid && peakKb != nullptr) *peakKb = usage.ru_maxrss;
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not ours to wait for any more
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A write may take fewer bytes than offered, so the loop drops what was taken and goes on with the
// rest. An error other than EINTR is recorded as a test failure and the remaining bytes are given
// up.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << errnoText("writing to the child");
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string teskBinary() { return TESK_BINARY; }
std::string sourceDir() { return TESK_SOURCE_DIR; }
std::string fixture(std::string_view relative) {
  return sourceDir() + "/tests/fixtures/" + std::string(relative);
}

bool inCi() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr || *ci == '\0') return false;
  std::string_view v = ci;
  return v != "false" && v != "0";
}

// --- test peers ------------------------------------------------------------

std::optional<std::string> testEnvVar(const std::string& name) {
  // The process environment wins over the file. An empty value counts as absent in both, so an
  // empty variable falls through to the file.
  if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') return std::string(v);
  const auto& file = currentEnvFile();
  if (auto it = file.find(name); it != file.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

std::optional<TestEnv> loadTestEnv(std::string* error) {
  TestEnv env;
  std::string missing;
  // Notes a missing name instead of returning, so that one error message can list all of them.
  auto take = [&](const char* name, std::string& into) {
    if (auto v = testEnvVar(name)) {
      into = *v;
    } else {
      missing += missing.empty() ? "" : ", ";
      missing += name;
    }
  };
  std::string port;
  take("TESK_TEST_SSH_HOST", env.sshHost);
  take("TESK_TEST_SSH_PORT", port);
  take("TESK_TEST_SSH_USER", env.sshUser);
  take("TESK_TEST_SSH_PASSWORD", env.sshPassword);
  take("TESK_TEST_SSH_HOSTKEY_DIR", env.hostKeyDir);
  take("TESK_TEST_SSH_KNOWN_HOSTS", env.knownHosts);
  take("TESK_TEST_SSH_AUTHORIZED_KEYS", env.authorizedKeys);
  take("TESK_TEST_SSH_CLIENT_KEY", env.clientKey);
  take("TESK_TEST_SSH_LOG", env.sshLog);
  take("TESK_TEST_USER_HOME", env.userHome);
  take("DBUS_SESSION_BUS_ADDRESS", env.dbusAddress);
  if (!missing.empty()) {
    if (error) *error = "test peers not set up: missing " + missing;
    return std::nullopt;
  }
  try {
    env.sshPort = std::stoi(port);
  } catch (const std::exception&) {
    if (error) *error = "TESK_TEST_SSH_PORT is not a number: " + port;
    return std::nullopt;
  }
  return env;
}

std::string TestEnv::address() const { return sshHost + ":" + std::to_string(sshPort); }

// The first two words of the .pub file are the algorithm and the key. Reading just those drops the
// trailing comment.
std::string TestEnv::hostKey(std::string_view type) const {
  std::istringstream in(readFile(hostKeyDir + "/ssh_host_" + std::string(type) + "_key.pub"));
  std::string algorithm, blob;
  in >> algorithm >> blob;
  return algorithm + " " + blob;
}

// The result is a run of JSON objects joined by commas, without enclosing brackets, so it has to
// be placed inside a list.
std::string TestEnv::knownHostEntries() const {
  std::string entries;
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    std::istringstream in(hostKey(type));
    std::string algorithm, blob;
    in >> algorithm >> blob;
    if (!entries.empty()) entries += ",";
    entries += R"({"Host": ")" + address() + R"(", "KeyType": ")" + algorithm + R"(", "Key": ")" + blob + R"("})";
  }
  return entries;
}

// --- escape stripping ------------------------------------------------------

void EscapeStripper::feed(std::string_view bytes, std::string& out) {
  // state_ outlives the call, so a sequence split between two reads is still removed: "a\x1b[3"
  // followed by "1mb" adds "ab" to the text in all. The unsigned type keeps bytes above 0x7f from
  // comparing as negative numbers.
  for (unsigned char c : bytes) {
    switch (state_) {
      case State::Text:
        // Carriage returns are dropped, so the terminal's CR LF line ends come out as plain
        // newlines.
        if (c == 0x1b) state_ = State::Esc;
        else if (c != '\r') out += static_cast<char>(c);
        break;
      case State::Esc:
        if (c == '[') state_ = State::Csi;
        else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') state_ = State::String;
        else if (c >= 0x20 && c <= 0x2f) state_ = State::Esc;  // intermediates, e.g. ESC ( B
        else state_ = State::Text;
        break;
      case State::Csi:
        // Only a final byte ends the sequence. In ESC [ 3 1 m the digits lie below 0x40 and are
        // swallowed, and m (0x6d) leads back to text.
        if (c >= 0x40 && c <= 0x7e) state_ = State::Text;
        break;
      case State::String:  // OSC, DCS, SOS, PM, APC: up to BEL or ESC backslash
        if (c == 0x07) state_ = State::Text;
        else if (c == 0x1b) state_ = State::StringEsc;
        break;
      case State::StringEsc:
        // An ESC inside the string ends it only together with a backslash; after any other byte
        // the string goes on.
        state_ = c == '\\' ? State::Text : State::String;
        break;
    }
  }
}

// Starts from a fresh state each time, so the input should hold whole sequences; one cut off at
// the end is dropped.
std::string stripEscapes(std::string_view bytes) {
  std::string out;
  EscapeStripper().feed(bytes, out);
  return out;
}

// The bytes an xterm-like terminal sends. A control key is its letter with only the low five bits
// kept: U is 0x55, so CtrlU is 0x15.
std::string_view keyBytes(Key key) {
  switch (key) {
    case Key::Enter: return "\r";
    case Key::Tab: return "\t";
    case Key::ShiftTab: return "\x1b[Z";
    case Key::Up: return "\x1b[A";
    case Key::Down: return "\x1b[B";
    case Key::Right: return "\x1b[C";
    case Key::Left: return "\x1b[D";
    case Key::Home: return "\x1b[H";
    case Key::End: return "\x1b[F";
    case Key::Delete: return "\x1b[3~";
    case Key::Backspace: return "\x7f";
    case Key::Escape: return "\x1b";
    case Key::Space: return " ";
    case Key::CtrlC: return "\x03";
    case Key::CtrlD: return "\x04";
    case Key::CtrlU: return "\x15";
    case Key::CtrlW: return "\x17";
  }
  return "";
}

// --- pseudo-terminal session ----------------------------------------------

PtySession::PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                       const PtyOptions& options) {
  // All that the child needs is built before the fork. Other threads may hold the allocator's lock
  // at that moment, so the child must not allocate memory.
  std::vector<std::string> args = argv, env = envp;
  std::vector<char*> cargs = cStrings(args), cenv = cStrings(env);
  std::string cwd = options.cwd;

  int outPipe[2] = {-1, -1};
  if (options.stdoutPipe && pipe2(outPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << errnoText("pipe");
    return;
  }
  // The reader polls without a timeout; a byte in this pipe is how the destructor gets it to stop.
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << errnoText("pipe");
    return;
  }
  winsize ws{};
  ws.ws_col = options.cols;
  ws.ws_row = options.rows;
  // The child gets the new terminal as its controlling terminal and as descriptors 0, 1 and 2,
  // with the window size already set when the program first asks for it.
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) {
    ADD_FAILURE() << errnoText("forkpty");
    return;
  }
  if (pid_ == 0) {
    // Only stdout moves to the pipe; stdin and stderr stay on the terminal. The copy made by dup2
    // does not carry close-on-exec, so it survives the exec.
    if (outPipe[1] >= 0) dup2(outPipe[1], 1);
    execChild(cwd.c_str(), cargs.data(), cenv.data());
  }
  // forkpty sets no close-on-exec flag. Without it, commands started through popen or system would
  // inherit the master.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  // The done flags must be cleared before the reader starts, because readLoop() ends at once when
  // both are set.
  masterDone_ = false;
  if (outPipe[1] >= 0) {
    // While this process held a write end, the pipe would never report end of file.
    close(outPipe[1]);
    outPipe_ = outPipe[0];
    pipeDone_ = false;
  }
  reader_ = std::thread([this] { readLoop(); });
}

PtySession::~PtySession() {
  // The child goes first, then the reader, and the descriptors last. Closing them before the join
  // would pull them away from under the reader's poll, and their numbers could be reused.
  if (pid_ > 0 && !reap(false)) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  // Needed even after the child's death, since a process it started may still hold the terminal
  // open and keep the reader waiting.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (reader_.joinable()) reader_.join();
  for (int fd : {master_, outPipe_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void PtySession::readLoop() {
  char buf[8192];
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int masterAt = -1, pipeAt = -1;
    {
      // The lock covers the flags and the buffers but not poll or read, so waitFor() and the
      // getters are not held up while the terminal is silent.
      std::lock_guard lock(mutex_);
      if (masterDone_ && pipeDone_) break;
      if (!masterDone_) { masterAt = n; fds[n++] = {master_, POLLIN, 0}; }
      if (!pipeDone_) { pipeAt = n; fds[n++] = {outPipe_, POLLIN, 0}; }
    }
    // The wake pipe always comes last, so fds[n - 1] finds it whichever of the other two are still
    // open.
    fds[n++] = {wake_[0], POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[n - 1].revents) break;
    for (int which : {masterAt, pipeAt}) {
      if (which < 0 || fds[which].revents == 0) continue;
      // Any event leads to a read, a hangup included: what is still buffered is delivered first,
      // and only then does read report the end.
      ssize_t got = read(fds[which].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard lock(mutex_);
      if (got <= 0) {  // EIO on the master once no process holds the terminal
        (which == masterAt ? masterDone_ : pipeDone_) = true;
      } else if (which == masterAt) {
        raw_.append(buf, static_cast<size_t>(got));
        stripper_.feed(std::string_view(buf, static_cast<size_t>(got)), text_);
      } else {
        stdout_.append(buf, static_cast<size_t>(got));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // However the loop ended, both streams count as finished from here on, so that nobody in
  // waitFor() or wait() sleeps on until the bound.
  masterDone_ = pipeDone_ = true;
  changed_.notify_all();
}

bool PtySession::reap(bool block) {
  // Once a child has been reaped the kernel may give its pid to another process, so exited_ keeps
  // it from being waited for again. True means that nothing is left to wait for, also when no
  // child was started.
  if (exited_ || pid_ <= 0) return true;
  int wstatus = 0;
  pid_t r;
  do r = waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  exited_ = true;
  if (r == pid_) decodeStatus(wstatus, status_, signal_);
  return true;
}

void PtySession::send(std::string_view bytes) {
  if (master_ >= 0) writeAll(master_, bytes);
}

void PtySession::sendSignal(int sig) {
  // Reaping first keeps the signal from a pid that is no longer ours. It also covers a failed
  // forkpty, where pid_ is -1 and kill would address every process it may signal.
  if (!reap(false)) kill(pid_, sig);
}

void PtySession::resize(unsigned short cols, unsigned short rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  // When the size really changes, the kernel sends SIGWINCH to the terminal's foreground process
  // group.
  ioctl(master_, TIOCSWINSZ, &ws);
}

::testing::AssertionResult PtySession::waitFor(std::string_view text, std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  auto deadline = Clock::now() + bound;
  for (;;) {
    // The search starts behind the previous match, so successive calls match in order of output.
    // With "ab ab" on the terminal, two waits for "ab" move cursor_ to 2 and then to 5, and a
    // third finds nothing yet.
    size_t at = text_.find(text, cursor_);
    if (at != std::string::npos) {
      cursor_ = at + text.size();
      return ::testing::AssertionSuccess();
    }
    // Tested after the search, so text that arrived just before the terminal closed is still
    // found.
    if (masterDone_) {
      return ::testing::AssertionFailure()
             << "the terminal closed without showing \"" << text << "\"; it showed:\n"
             << text_;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return ::testing::AssertionFailure()
             << "still no \"" << text << "\" after " << bound.count()
             << " s (safety bound); the terminal showed:\n" << text_;
    }
  }
}

// A child found dead here is reaped and its status kept, so a later wait() still returns it.
bool PtySession::running() { return !reap(false); }

int PtySession::wait(std::chrono::seconds bound) {
  if (pid_ <= 0) return -1;
  auto deadline = Clock::now() + bound;
  int wstatus = 0;
  if (!exited_) {
    if (waitUntil(pid_, deadline, wstatus)) {
      exited_ = true;
      decodeStatus(wstatus, status_, signal_);
    } else {
      kill(pid_, SIGKILL);
      reap(true);
      ADD_FAILURE() << "the process was still running after " << bound.count()
                    << " s (safety bound) and was killed; the terminal showed:\n" << text();
      return -1;
    }
  }
  // The exit alone is not enough: output may still be on its way through the terminal or the pipe.
  // The same deadline covers the reader seeing the end of both. The lock is taken only here
  // because text(), used above, takes it too.
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [&] { return masterDone_ && pipeDone_; })) {
    ADD_FAILURE() << "the process ended but something still holds its terminal or stdout";
  }
  return status_;
}

// This getter and the next two return copies made under the lock, since the reader may be
// appending at the same time.
std::string PtySession::raw() const {
  std::lock_guard lock(mutex_);
  return raw_;
}

std::string PtySession::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::string PtySession::stdoutData() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

// On Linux, asking the master gives the settings of the terminal side, so a test sees whether the
// program has turned off echo or line mode.
termios PtySession::modes() const {
  termios t{};
  if (master_ < 0 || tcgetattr(master_, &t) != 0) ADD_FAILURE() << errnoText("tcgetattr");
  return t;
}

// --- sandbox ---------------------------------------------------------------

Sandbox::Sandbox() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tesk-e2e-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the name of the new directory.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << errnoText("mkdtemp");
    return;
  }
  // Set only on success; an empty dir_ tells the destructor that there is nothing to remove.
  dir_ = tmpl;
  std::error_code ec;
  fs::copy_file(teskBinary(), binary(), ec);
  if (ec) ADD_FAILURE() << "cannot copy " << teskBinary() << ": " << ec.message();
  chmod(binary().c_str(), 0755);
  mkdir(home().c_str(), 0755);
  mkdir(tmp().c_str(), 0700);
}

Sandbox::~Sandbox() {
  if (dir_.empty()) return;
  // Being set is enough: any value, even an empty one, keeps the directory.
  if (std::getenv("TESK_E2E_KEEP")) {
    std::fprintf(stderr, "e2e: sandbox kept at %s\n", dir_.c_str());
    return;
  }
  // The overload with an error code does not throw on file system errors, which matters in a
  // destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Sandbox::path(std::string_view relative) const {
  return dir_ + "/" + std::string(relative);
}

void Sandbox::writeHostsFile(std::string_view text) const { writeFile(hostsPath(), text, 0600); }
std::string Sandbox::readHostsFile() const { return readFile(hostsPath()); }
bool Sandbox::hostsFileExists() const { return fs::exists(hostsPath()); }

void Sandbox::writeFile(std::string_view relative, std::string_view content, mode_t mode) const {
  // An absolute path is used as it stands; any other is taken relative to the sandbox directory.
  // readFile() below follows the same rule.
  std::string p = relative.starts_with('/') ? std::string(relative) : path(relative);
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  // The qualifier is needed: a plain writeFile would find the member function and not the free
  // one.
  e2e::writeFile(p, content, mode);
}

std::string Sandbox::readFile(std::string_view relative) const {
  return e2e::readFile(relative.starts_with('/') ? std::string(relative) : path(relative));
}

// Built from scratch rather than inherited, so the settings of the tester's shell do not reach the
// program. Only PATH and the session bus address are passed on.
std::map<std::string, std::string> Sandbox::baseEnv() const {
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env{
      {"PATH", path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", home()},
      {"TMPDIR", tmp()},
      {"TERM", "xterm-256color"},
  };
  if (auto bus = testEnvVar("DBUS_SESSION_BUS_ADDRESS")) env["DBUS_SESSION_BUS_ADDRESS"] = *bus;
  return env;
}

std::vector<std::string> Sandbox::environment(const std::map<std::string, std::string>& extra,
                                              const std::vector<std::string>& unset) const {
  // The order decides conflicts: extra replaces the base values, and unset is applied last, so a
  // name given in both ends up absent.
  auto env = baseEnv();
  for (const auto& [k, v] : extra) env[k] = v;
  for (const auto& k : unset) env.erase(k);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const RunOptions& options) const {
  RunResult result;
  std::vector<std::string> argv{options.program.empty() ? binary() : options.program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = environment(options.env, options.unsetEnv);
  std::vector<char*> cargs = cStrings(argv), cenv = cStrings(env);
  std::string cwd = options.cwd.empty() ? home() : options.cwd;

  // The -1 stays in place when closeStdin is set, and the code below reads it as "no stdin pipe".
  int in[2] = {-1, -1}, out[2], err[2];
  if ((!options.closeStdin && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << errnoText("pipe");
    return result;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << errnoText("fork");
    return result;
  }
  if (pid == 0) {
    // No controlling terminal either, as under cron or CI: /dev/tty leads
    // nowhere.
    setsid();
    // The child then has no descriptor 0 at all, which differs from having an empty input.
    if (options.closeStdin) close(0);
    else dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execChild(cwd.c_str(), cargs.data(), cenv.data());
  }
  // The child's ends must be closed here. Otherwise out and err would never reach end of file, and
  // writing to a child that closed its stdin would not fail with EPIPE.
  if (in[0] >= 0) close(in[0]);
  close(out[1]);
  close(err[1]);

  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  int inFd = in[1];
  if (inFd >= 0) {
    // POLLOUT promises only some room. A blocking write of a long input could stall here while the
    // child itself waits for its output to be read.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
    // Without input the pipe is closed at once, so the child reads end of file instead of waiting.
    if (pending.empty()) {
      close(inFd);
      inFd = -1;
    }
  }
  auto deadline = Clock::now() + options.bound;
  bool timedOut = false;
  int outFd = out[0], errFd = err[0];
  char buf[8192];
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    int io = -1, oo = -1, eo = -1;
    if (inFd >= 0) { io = n; fds[n++] = {inFd, POLLOUT, 0}; }
    if (outFd >= 0) { oo = n; fds[n++] = {outFd, POLLIN, 0}; }
    if (errFd >= 0) { eo = n; fds[n++] = {errFd, POLLIN, 0}; }
    // Recomputed on each round, so a child that keeps printing cannot stretch the bound.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) { timedOut = true; break; }
    int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A child that closed its stdin shows up here as an error event; the write then fails and this
    // end is closed. After a partial write the rest stays pending: 65536 of 100000 bytes taken
    // leaves 34464.
    if (io >= 0 && fds[io].revents) {
      ssize_t w = write(inFd, pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) {
        close(inFd);  // all written, or the child stopped reading
        inFd = -1;
      }
    }
    // Both outputs are drained in one loop, so the child cannot block on a full stderr pipe while
    // only stdout is being read.
    for (auto [at, fd, into] : {std::tuple{oo, &outFd, &result.out}, std::tuple{eo, &errFd, &result.err}}) {
      if (at < 0 || fds[at].revents == 0) continue;
      ssize_t got = read(*fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        close(*fd);
        *fd = -1;
      } else if (into == &result.out && options.onOut) {
        // The data goes to the callback instead of result.out. The view points into buf, which the
        // next read overwrites, so it is valid only during the call.
        options.onOut(std::string_view(buf, static_cast<size_t>(got)));
      } else {
        into->append(buf, static_cast<size_t>(got));
      }
    }
  }
  // Something is still open here only after a timeout; otherwise the loop ran until all three were
  // closed.
  for (int fd : {inFd, outFd, errFd})
    if (fd >= 0) close(fd);

  int wstatus = 0;
  // Closed outputs do not mean that the process has ended, so it gets the rest of the same bound.
  // peakKb is filled in only here, not for a child that had to be killed.
  if (timedOut || !waitUntil(pid, deadline, wstatus, &result.peakKb)) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    ADD_FAILURE() << argv[0] << " was still running after " << options.bound.count()
                  << " s (safety bound) and was killed.\nstdout:\n" << result.out
                  << "\nstderr:\n" << result.err;
  }
  decodeStatus(wstatus, result.status, result.signal);
  return result;
}

std::unique_ptr<PtySession> Sandbox::spawn(const std::vector<std::string>& args,
                                           const PtyOptions& options) const {
  std::vector<std::string> argv{options.program.empty() ? binary() : options.program};
  argv.insert(argv.end(), args.begin(), args.end());
  // Copied because options is const and an empty cwd must become the sandbox's home.
  PtyOptions opts = options;
  if (opts.cwd.empty()) opts.cwd = home();
  return std::make_unique<PtySession>(argv, environment(options.env, options.unsetEnv), opts);
}

// --- files -----------------------------------------------------------------

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Recorded as a failure, but the caller runs on with an empty string.
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << errnoText(("cannot write " + path).c_str());
    return;
  }
  // The mode given to open is cut down by the umask and has no effect on a file that already
  // exists. Setting it before writing means the new content is never stored under an older, wider
  // mode.
  fchmod(fd, mode);
  writeAll(fd, content);
  close(fd);
}

void installShellKey(const TestEnv& env, const Sandbox& sb) {
    const std::string dir = "/tmp/tesk-e2e-agent-key";
    // The key lives outside the sandbox, so it is generated once and then shared by later tests
    // and runs.
    if (!fs::exists(dir + "/id_rsa")) {
        fs::create_directories(dir);
        chmod(dir.c_str(), 0700);
        std::string keygen = "ssh-keygen -q -t rsa -b 3072 -N '' -C tesk-agent-e2e -f " + dir + "/id_rsa";
        // ASSERT leaves only this function; the calling test goes on unless it checks for a fatal
        // failure itself.
        ASSERT_EQ(std::system(keygen.c_str()), 0);
    }
    std::string pub = readFile(dir + "/id_rsa.pub");
    pub = pub.substr(0, pub.find('\n'));
    if (readFile(env.authorizedKeys).find(pub) == std::string::npos) {
        // sshd runs this command in place of the one requested and passes the request in
        // SSH_ORIGINAL_COMMAND. The request is thus interpreted by /bin/sh, whatever login shell
        // the user has.
        std::string line = "command=\"exec /bin/sh -c \\\"$SSH_ORIGINAL_COMMAND\\\"\" " + pub + "\n";
        // There is no O_CREAT, so the file must already exist. O_APPEND leaves the keys of other
        // tests in place.
        int fd = open(env.authorizedKeys.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(fd);
    }
    // ssh refuses a private key that others can read, hence 0600.
    sb.writeFile("home/.ssh/id_rsa", readFile(dir + "/id_rsa"), 0600);
}

std::string clientKey(const TestEnv& env, const std::string& name, const std::string& keygenArgs,
                      const std::string& passphrase) {
    const std::string dir = "/tmp/tesk-e2e-ssh-client-keys";
    const std::string file = dir + "/" + name;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    // Tests may run side by side: one of them makes a key, the others wait.
    int lock = open((dir + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
    EXPECT_GE(lock, 0);
    // Blocks until the lock is free. It covers the generation as well as the check and append on
    // authorized_keys, so two processes cannot both find the key missing. Closing the descriptor
    // releases it.
    flock(lock, LOCK_EX);
    if (!fs::exists(file)) {
        std::string cmd = "ssh-keygen -q " + keygenArgs + " -N '" + passphrase + "' -C tesk-ssh-e2e-" + name +
                          " -f " + file + " </dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::string pub = readFile(file + ".pub");
    pub = pub.substr(0, pub.find('\n')) + "\n";
    if (readFile(env.authorizedKeys).find(pub) == std::string::npos) {
        int fd = open(env.authorizedKeys.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, pub.data(), pub.size()), ssize_t(pub.size()));
        close(fd);
    }
    close(lock);
    return readFile(file);
}

// Builds the same kind of object as knownHostEntries(), but for any host and any public key line;
// a comment after the key is ignored.
std::string knownEntry(const std::string& host, const std::string& publicKey) {
  std::istringstream in(publicKey);
  std::string type, blob;
  in >> type >> blob;
  return R"({"Host": ")" + host + R"(", "KeyType": ")" + type + R"(", "Key": ")" + blob + R"("})";
}

// A message may span several lines: it ends at a newline followed by another stamp or by the end
// of the text. With S for a stamp, "S a\nb\nS c\n" gives "a\nb" and "c".
std::vector<std::string> logMessages(const std::string& err) {
  static const std::regex stamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> out;
  std::string rest = err;
  std::smatch m;
  while (!rest.empty()) {
    if (!std::regex_search(rest, m, stamp)) {
      ADD_FAILURE() << "not a log line: " << rest;
      break;
    }
    rest = rest.substr(size_t(m.length()));
    size_t next = std::string::npos;
    for (size_t at = rest.find('\n'); at != std::string::npos; at = rest.find('\n', at + 1)) {
      std::string tail = rest.substr(at + 1);
      if (tail.empty() || std::regex_search(tail, m, stamp)) {
        next = at + 1;
        break;
      }
    }
    // next - 1 is the newline that ends the message, which is left out. Without such a newline the
    // whole remainder is the last message.
    out.push_back(rest.substr(0, next == std::string::npos ? rest.size() : next - 1));
    rest = next == std::string::npos ? "" : rest.substr(next);
  }
  return out;
}

// --- the fake agent ----------------------------------------------------------

FakeAgent::~FakeAgent() {
  // Closing the descriptor releases the lock, which lets the next test waiting in start() go on.
  if (lock_ >= 0) close(lock_);
}

void FakeAgent::start(const TestEnv& env) {
  // The directory set up below sits in the test user's home, which all test processes share, so
  // the lock is held from here until the destructor and only one fake agent exists at a time.
  lock_ = open("/tmp/tesk-e2e-agent.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(lock_, 0);
  ASSERT_EQ(flock(lock_, LOCK_EX), 0);
  const passwd* user = getpwnam(env.sshUser.c_str());
  ASSERT_NE(user, nullptr);
  uid = user->pw_uid;
  gid = user->pw_gid;
  dir = env.userHome + "/%%USERPROFILE%%";
  state = dir + "/lumos-state";
  // Whatever an earlier test left behind is removed; this must come after the lock, or it could
  // delete the files of a test still running.
  fs::remove_all(dir);
  fs::create_directories(state);
  fs::copy_file(fixture("agent/lumos"), dir + "/lumos.exe");
  chmod((dir + "/lumos.exe").c_str(), 0755);
  // The files belong to the user running the tests until they are handed to the SSH user. Giving
  // them to a different user needs the privilege to do so.
  for (const std::string& p : {dir, dir + "/lumos.exe", state}) ASSERT_EQ(chown(p.c_str(), uid, gid), 0);
}

// Needs start() to have run, as state, uid and gid are set there.
void FakeAgent::writeState(const std::string& name, const std::string& content) const {
  writeFile(state + "/" + name, content);
  ASSERT_EQ(chown((state + "/" + name).c_str(), uid, gid), 0);
}

void fillTextFields(PtySession& p, const std::string& name, const std::string& address, const std::string& user,
                    const std::string& sudo) {
  // Typing only once the form holds the terminal: before that, the line
  // discipline would echo what is typed.
  ASSERT_TRUE(p.waitFor("What name would like to give this remote?"));
  // The order must match that of the form's fields. An empty string sends just Enter.
  for (const std::string& text : {name, address, user, sudo}) {
    p.send(text);
    p.press(Key::Enter);
  }
  ASSERT_TRUE(p.waitFor("What authentication methods would you like to use for this remote?"));
}

// Resolves symbolic links, for instance in TMPDIR, since the path serves as a lookup attribute and
// has to match exactly. While the file does not exist yet, the plain path is returned.
std::string registryOf(const Sandbox& sb) {
  std::error_code ec;
  fs::path resolved = fs::canonical(sb.hostsPath(), ec);
  return ec ? sb.hostsPath() : resolved.string();
}

// All the attributes must match for secret-tool to find an entry. Any status other than 0 gives
// nullopt, which includes -1 for a death by signal.
std::optional<std::string> storedSecret(const Sandbox& sb, const std::string& remote, const std::string& place) {
  auto r = sb.run({"lookup", "application", "tesk", "registry", registryOf(sb), "remote", remote, "place", place},
                  {.program = "/usr/bin/secret-tool"});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

// Joins both streams, so a check sees every attribute whichever of them secret-tool prints it on.
std::string storeContents(const Sandbox& sb) {
  auto r = sb.run({"search", "--all", "application", "tesk", "registry", registryOf(sb)},
                  {.program = "/usr/bin/secret-tool"});
  return r.out + r.err;
}

// ---------------------------------------------------------------------------
MuteServer::MuteServer(Stage stage) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Linux queues one connection more than the backlog; past that it drops
  // the SYN of the next, which then waits for ever.
  const int backlog = stage == Stage::Connect ? 0 : 16;
  // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname then
  // reads back which it was.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, backlog) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  if (stage == Stage::Connect) {
    // One connection that is never accepted fills the queue.
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler < 0 || connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      ADD_FAILURE() << "cannot fill the listen queue: " << std::strerror(errno);
    // Kept open until the destructor, so the queue stays full for the life of the server.
    held_.push_back(filler);
    return;
  }
  // Clients are accepted and then left without an answer. In the KeyExchange stage they first get
  // an identification line, so they move on to the key exchange and wait there.
  acceptor_ = std::thread([this, stage] {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // the listener was shut down
      if (stage == Stage::KeyExchange) {
        static constexpr std::string_view banner = "SSH-2.0-mute\r\n";
        (void)!write(fd, banner.data(), banner.size());
      }
      std::lock_guard lock(mutex_);
      held_.push_back(fd);
    }
  });
}

// Looks every 20 ms until the bound has passed; held_ is shared with the acceptor thread, hence
// the lock.
bool MuteServer::waitForClient(std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mutex_);
      if (!held_.empty()) return true;
    }
    usleep(20000);
  }
  return false;
}

MuteServer::~MuteServer() {
  // On Linux the shutdown makes a blocked accept fail, which close alone would not do. After the
  // join nobody else touches held_, so it needs no lock, and the listener's number stays reserved
  // until the thread is gone.
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (int fd : held_) close(fd);
  if (listener_ >= 0) close(listener_);
}

ExtraSshd::ExtraSshd(const TestEnv& env, const std::string& extraConfig) {
  // Together with the pid this makes the directory name unique, both for several servers in one
  // process and for test processes running side by side.
  static int count = 0;
  auto stateDir = testEnvVar("TESK_TEST_ENV_DIR");
  if (!stateDir) {
    ADD_FAILURE() << "TESK_TEST_ENV_DIR is not set";
    return;
  }
  // A port that was free a moment ago.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    ADD_FAILURE() << "no free port";
  close(probe);
  port = ntohs(addr.sin_port);

  dir = fs::temp_directory_path() / ("tesk-e2e-extra-sshd." + std::to_string(++count) + "." + std::to_string(getpid()));
  fs::create_directories(dir);
  // sshd takes the first value of a keyword: a keyword of `extraConfig`
  // replaces the base's line.
  std::vector<std::string> overridden;
  {
    std::istringstream extra(extraConfig);
    std::string line;
    while (std::getline(extra, line))
      if (!line.empty() && line[0] != '#') overridden.push_back(line.substr(0, line.find(' ')) + " ");
  }
  std::istringstream base(readFile(*stateDir + "/sshd_config"));
  std::string config, line;
  while (std::getline(base, line)) {
    // The address and the pid file must differ from those of the sshd whose configuration is
    // copied, or the two would collide.
    if (line.starts_with("ListenAddress ")) line = "ListenAddress " + env.sshHost + ":" + std::to_string(port);
    if (line.starts_with("PidFile ")) line = "PidFile " + dir + "/sshd.pid";
    // The keys end in a space, so a keyword matches only as a whole word: "Port 22" yields "Port
    // ", which does not match a line starting with "Ports".
    if (std::ranges::any_of(overridden, [&line](const std::string& key) { return line.starts_with(key); })) continue;
    config += line + "\n";
  }
  // extraConfig has to end in a newline unless it is empty, or its last line would run into the
  // first line of the base.
  config = extraConfig + config;
  writeFile(dir + "/sshd_config", config, 0600);
  const std::string configPath = dir + "/sshd_config", logPath = dir + "/sshd.log";
  // The paths are built before the fork. With -D sshd stays in the foreground, so this pid is the
  // server itself, the one the destructor signals.
  pid = fork();
  if (pid == 0) {
    // sshd re-executes itself, so it must be named by its absolute path.
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", configPath.c_str(), "-E", logPath.c_str(),
       static_cast<char*>(nullptr));
    _exit(127);
  }
  // Up once it accepts a connection.
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return;
    usleep(50000);
  }
  ADD_FAILURE() << "the extra sshd did not come up: " << readFile(dir + "/sshd.log");
}

ExtraSshd::~ExtraSshd() {
  // The check matters after a failed fork, as kill(-1) would reach every process it may signal.
  // Waiting for the exit ensures that sshd no longer writes to the directory when it is removed.
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  fs::remove_all(dir);
}

// Matches do not overlap: "aa" occurs twice in "aaaa". part must not be empty, or the search would
// never move forward.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Returns the number seen, which can exceed count or, after about 10 s, fall short of it; the
// caller has to compare.
size_t ExtraSshd::awaitInLog(const std::string& part, size_t count) const {
  size_t seen = occurrences(log(), part);
  for (int i = 0; i < 200 && seen < count; ++i) {
    usleep(50000);
    seen = occurrences(log(), part);
  }
  return seen;
}

// Catches only stdout, so a command whose error text matters needs 2>&1. A non-zero exit is a test
// failure, yet the output is still returned.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
  return out;
}

SshAgent::SshAgent(const std::string& socket) : socket_(socket) {
  const std::string out = capture("ssh-agent -s -a '" + socket + "'");
  const size_t at = out.find("SSH_AGENT_PID=");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no agent pid in: " << out;
    return;
  }
  // 14 is the length of "SSH_AGENT_PID=", and stoi stops at the first non-digit:
  // "SSH_AGENT_PID=4321; export" gives 4321.
  pid_ = std::stoi(out.substr(at + 14));
}

SshAgent::~SshAgent() {
  // The agent put itself in the background and is no child of this process, so there is nothing to
  // wait for.
  if (pid_ > 0) kill(pid_, SIGTERM);
}

void SshAgent::add(const std::string& keyFile) const {
  capture("SSH_AUTH_SOCK='" + socket_ + "' ssh-add -q '" + keyFile + "' 2>&1");
}

}  // namespace e2e
