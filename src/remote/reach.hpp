// What the user's OpenSSH configuration says about reaching a remote's host
// (its real name, the connect timeout, the jump hosts): ~/.ssh/config, then
// the system-wide file, as ssh reads them. TESK_SSH_CONFIG=off leaves both
// unread.
#pragma once

#include <string>

#include "sshconfig/sshconfig.hpp"
#include "styling/failure.hpp"

// The configuration for `host` (the host part of a remote's address);
// empty when it is turned off or no file says anything. `given` is the user
// and port the connection has besides the files (a jump host's ProxyJump
// entry, a remote's registry record), which the %-tokens of its identity
// files and agent go by.
Result<sshconfig::HostConfig> sshConfigFor(const std::string& host, const sshconfig::Given& given = {});
