#include "support/scripted_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace e2e {
namespace {

// The process id in the name keeps concurrent test processes apart. The exit handler is registered
// after dir is constructed, so it runs before dir is destroyed.
const std::string& keyDir() {
  static std::string dir;
  static std::once_flag once;
  std::call_once(once, [] {
    dir = fs::temp_directory_path() / ("tesk-scripted-keys." + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"ed25519", "-t ed25519"},
             {"ecdsa256", "-t ecdsa -b 256"},
             {"ecdsa384", "-t ecdsa -b 384"},
             {"ecdsa521", "-t ecdsa -b 521"},
             {"rsa", "-t rsa -b 2048"}}) {
      std::string cmd = "ssh-keygen -q " + args + " -N '' -C '' -f " + dir + "/" + name + " </dev/null";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    std::atexit([] { fs::remove_all(dir); });
  });
  return dir;
}

}  // namespace

std::string scriptedKey(const std::string& name) { return keyDir() + "/" + name; }

std::string scriptedPublicKey(const std::string& name) {
  // Trailing blanks must go: callers split at the first space and take all the rest as the key.
  std::string text = readFile(scriptedKey(name) + ".pub");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::string> echoServerProgram() { return {"/usr/bin/python3", ECHO_SSHD_SCRIPT}; }

std::vector<std::string> bastionServerProgram() { return {"/usr/bin/python3", BASTION_SSHD_SCRIPT}; }

ScriptedServer::ScriptedServer(const std::vector<std::string>& keyNames, std::vector<std::string> extra,
                               std::vector<std::string> program) {
  std::vector<std::string> args = program.empty() ? std::vector<std::string>{SCRIPTED_SSHD_BINARY} : program;
  for (const auto& name : keyNames) {
    args.push_back("--hostkey");
    args.push_back(scriptedKey(name));
  }
  args.insert(args.end(), extra.begin(), extra.end());
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the inherited exit handlers; plain exit would delete the parent's key directory.
    _exit(127);
  }
  // While the parent holds a write end, the read below never sees end of file, so a child that
  // dies early would hang the test.
  close(out[1]);
  // It prints "port N" once it listens.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (!line.starts_with("port ")) ADD_FAILURE() << args.front() << " did not start: " << line;
  else port_ = line.substr(5);
}

ScriptedServer::~ScriptedServer() {
  if (pid_ > 0) {
    // The negative id reaches the whole group if the child leads one; otherwise the next call
    // still ends the child. The guard matters because kill(-1) signals every process it may.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

RunnerSandbox::RunnerSandbox(std::string remoteName) : remote(std::move(remoteName)) {
  writeFile("run_command", readFile(RUN_COMMAND_BINARY), 0755);
}

RunResult RunnerSandbox::command(const std::string& line, RunOptions options) const {
  // Replaces whatever program the caller set.
  options.program = path("run_command");
  return run({remote, line}, options);
}

std::unique_ptr<PtySession> RunnerSandbox::commandOnPty(const std::vector<std::string>& args,
                                                        bool stdoutOnTerminal) const {
  PtyOptions options;
  options.program = path("run_command");
  options.stdoutPipe = !stdoutOnTerminal;
  return spawn(args, options);
}

}  // namespace e2e
