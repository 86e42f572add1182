// On POSIX systems libssh reaches the agent on its Unix socket itself.
#include "sshclient/sshclient-platform.hpp"

namespace sshclient::platform {

std::unique_ptr<AgentRelay> relayAgent(const std::string&) { return nullptr; }

}  // namespace sshclient::platform
