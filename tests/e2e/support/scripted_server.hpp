// The scripted SSH server of tests/server and the run_command driver, for the
// end-to-end tests that need a peer misbehaving on demand or that call the
// SSH runner directly.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace e2e {

// Host keys for the scripted server, made once per test run:
// ed25519, ecdsa256, ecdsa384, ecdsa521, rsa. The private key's path, and
// the public key as "type blob".
std::string scriptedKey(const std::string& name);
std::string scriptedPublicKey(const std::string& name);

// The command line of tests/server/echo_sshd.py, the paramiko server that
// applies no terminal modes, to hand to ScriptedServer as its program.
std::vector<std::string> echoServerProgram();
// The command line of tests/server/bastion_sshd.py, the paramiko jump host
// that stalls or refuses tunnels (ed25519 host key only).
std::vector<std::string> bastionServerProgram();

// scripted_sshd on a free loopback port (or the one "--port" names) with
// the given host keys, killed at the end. Another `program` that takes
// "--hostkey" and prints "port N" the same way runs instead when given.
class ScriptedServer {
 public:
  explicit ScriptedServer(const std::vector<std::string>& keyNames, std::vector<std::string> extra = {},
                          std::vector<std::string> program = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

// A sandbox that also holds the run_command driver, which runs one command
// line on a remote of the sandbox's hosts.json.
class RunnerSandbox : public Sandbox {
 public:
  explicit RunnerSandbox(std::string remoteName);

  std::string remote;

  RunResult command(const std::string& line, RunOptions options = {}) const;
  // The driver with these arguments on a terminal; standard output goes to a
  // pipe unless `stdoutOnTerminal`.
  std::unique_ptr<PtySession> commandOnPty(const std::vector<std::string>& args,
                                           bool stdoutOnTerminal = false) const;
};

}  // namespace e2e
