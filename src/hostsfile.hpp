// Loading and saving the registry of remotes: hosts.json beside the
// executable, with its secrets in the credential store.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "types.hpp"

// Fills hostsFile from the file and the credential store; ends the process
// on any failure.
void readHostsFile();
// Writes all of hostsFile: secrets to the store, the rest to the file, then
// drops the store's entries that no longer belong to a secret.
void writeHostsFile();

// The file's text read into a registry, secrets as the file holds them. The
// error is the JSON reader's description.
std::expected<HostsFile, std::string> parseHostsFile(std::string_view text);
// The file's text for `hosts`, with every secret written as the empty text.
std::string hostsFileText(const HostsFile& hosts);

// Test seam: read and write this path instead of hosts.json beside the
// executable (the empty text restores the default).
void setHostsFilePathForTests(std::string path);
