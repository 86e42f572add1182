// Remote management: remote add/edit, list, remove, and validateRemote.
#include <vector>

#include "registry/auth.hpp"
#include "registry/hostsfile.hpp"
#include "term/forms.hpp"
#include "sys/keyring.hpp"
#include "sys/secret.hpp"
#include "styling/styling.hpp"
#include "commands/tesk.hpp"

void validateRemote(const std::string& remote) {
    bool inHosts = hostsFile.StoredHosts && hostsFile.StoredHosts->contains(remote);
    bool inAuth = hostsFile.StoredAuth && hostsFile.StoredAuth->contains(remote);
    if (!inHosts || !inAuth) fatalLog("Invalid remote name");
}

std::vector<std::string> remoteNames(const HostsFile& hosts) {
    std::vector<std::string> names;
    if (!hosts.StoredHosts || !hosts.StoredAuth) return names;
    for (const auto& [name, host] : *hosts.StoredHosts)
        if (!name.empty() && name.find('\0') == std::string::npos && hosts.StoredAuth->contains(name))
            names.push_back(name);
    return names;
}

namespace {

// The kinds of authentication, as the form offers them.
std::vector<forms::Option> methodOptions() {
    std::vector<forms::Option> options;
    for (const AuthMethodType& type : authMethodTypes()) options.push_back({std::string(type.label), std::string(type.type)});
    return options;
}

std::string validateMethods(const std::vector<std::string>& chosen) {
    return chosen.empty() ? "Select at least one authentication method. (use x)" : "";
}

// Clears the in-memory secrets of a remote that is about to be replaced or
// dropped, so they do not linger in freed memory.
void wipeSecrets(const std::string& name) {
    if (hostsFile.StoredHosts)
        if (auto it = hostsFile.StoredHosts->find(name); it != hostsFile.StoredHosts->end())
            secret::wipe(it->second.Password);
    if (hostsFile.StoredAuth)
        if (auto it = hostsFile.StoredAuth->find(name); it != hostsFile.StoredAuth->end() && it->second)
            for (StoredAuth& entry : *it->second) secret::wipe(entry.Value);
}

}  // namespace

// Adding under an existing name replaces that remote whole: editing is adding
// again.
ActionResult remoteAddAction(const cli::Context&) {
    // The write at the end needs the store: nobody should fill in the whole
    // form only to learn that it is not there.
    checkCredentialStore();
    std::string name, address, user, sudoPassword;
    std::vector<std::string> methods;
    auto asked = forms::run(std::vector<forms::Page>{{
        forms::input("What name would like to give this remote?", &name),
        forms::input("What hostname/address and optionally port does the remote have?", &address),
        forms::input("What user on the remote server do you want to use?", &user),
        forms::input("What password does this user have (used for sudo)?", &sudoPassword, true),
        forms::multiSelect("What authentication methods would you like to use for this remote?", methodOptions(),
                           &methods, validateMethods),
    }});
    if (!asked) fatalLog(asked.error());

    if (address.find(':') == std::string::npos) address += ":22";

    std::vector<StoredAuth> auth;
    for (const std::string& method : methods) {
        StoredAuth entry{method, "", false};
        // In option order, so the password comes before the key file's path.
        for (const AuthMethodType& type : authMethodTypes())
            if (type.type == method && type.followUp != nullptr) entry.Value = type.followUp();
        auth.push_back(std::move(entry));
        secret::wipe(entry.Value);
    }

    if (!hostsFile.StoredHosts) hostsFile.StoredHosts.emplace();
    if (!hostsFile.StoredAuth) hostsFile.StoredAuth.emplace();
    wipeSecrets(name);
    (*hostsFile.StoredAuth)[name] = std::move(auth);
    (*hostsFile.StoredHosts)[name] = StoredHost{address, user, std::move(sudoPassword)};
    secret::wipe(sudoPassword);
    writeHostsFile();
    return {};
}

ActionResult remoteListAction(const cli::Context&) {
    if (!hostsFile.StoredHosts) return {};
    for (const auto& [name, host] : *hostsFile.StoredHosts) {
        std::string nameLine = render(listProp, "Name: ") + name;
        std::string hostLine = render(listProp, "\nHost: ") + host.Host;
        std::string userLine = render(listProp, "\nUser: ") + host.User;
        resultLine(render(listStyle, {nameLine, hostLine, userLine}));
    }
    return {};
}

ActionResult remoteRemoveAction(const cli::Context&) {
    // As for add: the store answers before the user picks anything.
    checkCredentialStore();
    std::vector<forms::Option> options;
    if (hostsFile.StoredHosts)
        for (const auto& [name, host] : *hostsFile.StoredHosts) options.push_back({name, name});
    std::string chosen;
    auto asked = forms::run(forms::select("What remote would you like to remove?", std::move(options), &chosen));
    if (!asked) fatalLog("Failed asking what remotes to remove");

    wipeSecrets(chosen);
    if (hostsFile.StoredAuth) hostsFile.StoredAuth->erase(chosen);
    if (hostsFile.StoredHosts) hostsFile.StoredHosts->erase(chosen);
    writeHostsFile();
    return {};
}
