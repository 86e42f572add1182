// Remote management: remote add/edit, list, remove, and validateRemote.
#include "hostsfile.hpp"
#include "styling.hpp"
#include "tesk.hpp"

// The name must be in both the hosts and the auth records; a host without an auth entry is
// refused. Each record is checked for presence before it is searched, so an absent one counts as
// not holding the name.
void validateRemote(const std::string& remote) {
    bool inHosts = hostsFile.StoredHosts && hostsFile.StoredHosts->contains(remote);
    bool inAuth = hostsFile.StoredAuth && hostsFile.StoredAuth->contains(remote);
    if (!inHosts || !inAuth) fatalLog("Invalid remote name");
}

ActionResult remoteAddAction(const cli::Context&) { fatalLog("remote add is not yet available"); }
ActionResult remoteListAction(const cli::Context&) { fatalLog("remote list is not yet available"); }
ActionResult remoteRemoveAction(const cli::Context&) { fatalLog("remote remove is not yet available"); }
