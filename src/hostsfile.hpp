// Loading and saving the registry of remotes: hosts.json beside the
// executable, with its secrets in the credential store.
#pragma once

#include "types.hpp"

void readHostsFile();
void writeHostsFile();
