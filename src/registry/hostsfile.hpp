// Loading and saving the registry of remotes: hosts.json beside the
// executable, with its secrets in the credential store.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "registry/records.hpp"

// Fills hostsFile from the file, secrets as the file holds them (normally
// none); ends the process on any failure. The credential store is not asked.
void readHostsFile();
// Fills the secrets that the file left empty from the credential store, the
// first time only; ends the process with the store's own error when it does
// not answer. For what needs a secret, before it changes hostsFile.
void loadSecrets();
// The registry as its file alone holds it, never reaching the credential
// store (secrets are as the file has them, usually empty); a missing file is
// an empty registry. For what must not prompt or wait on the store.
std::expected<HostsFile, std::string> readHostsFileAlone();
// Writes hostsFile's changes since it was read (or last written) onto the
// registry as it is now, which other processes may have changed: secrets to
// the store, the rest to the file, then drops this registry's store entries
// that no longer belong to a secret. hostsFile itself is left as it is.
void writeHostsFile();
// Ends the process with the store's own error when the credential store does
// not answer, as a later write would; for asking before a form is filled.
void checkCredentialStore();

// Applies this process's changes, from `before` (as it loaded the registry)
// to `after` (as it holds it now), onto `now` (the registry as it is now).
// A remote is one unit: a name whose address, methods or secrets changed is
// set or removed in both maps together. The known keys of one address are
// one unit too: an address whose entries changed gets exactly the entries of
// `after`, at the end. Everything else in `now` stays as it is.
void mergeChanges(HostsFile& now, const HostsFile& before, const HostsFile& after);

// The file's text read into a registry, secrets as the file holds them. The
// error is the JSON reader's description.
std::expected<HostsFile, std::string> parseHostsFile(std::string_view text);
// The file's text for `hosts`, with every secret written as the empty text.
std::string hostsFileText(const HostsFile& hosts);

// Test seam: read and write this path instead of hosts.json beside the
// executable (the empty text restores the default).
void setHostsFilePathForTests(std::string path);
