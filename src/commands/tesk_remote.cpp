// Remote management: remote add/edit, list, remove, and validateRemote.
#include "commands/tesk_remote.hpp"

#include <vector>

#include "registry/auth.hpp"
#include "registry/hostsfile.hpp"
#include "term/forms.hpp"
#include "sys/keyring.hpp"
#include "sys/secret.hpp"
#include "styling/styling.hpp"

Result<void> validateRemote(const HostsFile& hosts, const std::string& remote) {
    bool inHosts = hosts.StoredHosts && hosts.StoredHosts->contains(remote);
    bool inAuth = hosts.StoredAuth && hosts.StoredAuth->contains(remote);
    if (!inHosts || !inAuth) return failed("Invalid remote name");
    return {};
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
void wipeSecrets(HostsFile& hosts, const std::string& name) {
    if (hosts.StoredHosts)
        if (auto it = hosts.StoredHosts->find(name); it != hosts.StoredHosts->end())
            secret::wipe(it->second.Password);
    if (hosts.StoredAuth)
        if (auto it = hosts.StoredAuth->find(name); it != hosts.StoredAuth->end() && it->second)
            for (StoredAuth& entry : *it->second) secret::wipe(entry.Value);
}

}  // namespace

// Adding under an existing name replaces that remote whole: editing is adding
// again.
Result<void> remoteAddAction(const cli::Context&, Registry& registry) {
    // The write at the end needs the store: nobody should fill in the whole
    // form only to learn that it is not there.
    if (auto store = checkCredentialStore(); !store) return store;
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
    if (!asked) {
        secret::wipe(sudoPassword);
        return failed(asked.error());
    }

    if (address.find(':') == std::string::npos) address += ":22";

    std::vector<StoredAuth> auth;
    for (const std::string& method : methods) {
        StoredAuth entry{method, "", false};
        // In option order, so the password comes before the key file's path.
        for (const AuthMethodType& type : authMethodTypes()) {
            if (type.type != method || type.followUp == nullptr) continue;
            auto answer = type.followUp();
            if (!answer) {
                secret::wipe(sudoPassword);
                for (StoredAuth& asked : auth) secret::wipe(asked.Value);
                return std::unexpected(std::move(answer.error()));
            }
            entry.Value = std::move(*answer);
        }
        auth.push_back(std::move(entry));
        secret::wipe(entry.Value);
    }

    HostsFile& hosts = registry.hosts;
    if (!hosts.StoredHosts) hosts.StoredHosts.emplace();
    if (!hosts.StoredAuth) hosts.StoredAuth.emplace();
    wipeSecrets(hosts, name);
    (*hosts.StoredAuth)[name] = std::move(auth);
    (*hosts.StoredHosts)[name] = StoredHost{address, user, std::move(sudoPassword)};
    secret::wipe(sudoPassword);
    return registry.write();
}

Result<void> remoteListAction(const cli::Context&, const Registry& registry) {
    if (!registry.hosts.StoredHosts) return {};
    for (const auto& [name, host] : *registry.hosts.StoredHosts) {
        std::string nameLine = render(listProp, "Name: ") + name;
        std::string hostLine = render(listProp, "\nHost: ") + host.Host;
        std::string userLine = render(listProp, "\nUser: ") + host.User;
        resultLine(render(listStyle, {nameLine, hostLine, userLine}));
    }
    return {};
}

Result<void> remoteRemoveAction(const cli::Context&, Registry& registry) {
    // As for add: the store answers before the user picks anything.
    if (auto store = checkCredentialStore(); !store) return store;
    HostsFile& hosts = registry.hosts;
    std::vector<forms::Option> options;
    if (hosts.StoredHosts)
        for (const auto& [name, host] : *hosts.StoredHosts) options.push_back({name, name});
    std::string chosen;
    auto asked = forms::run(forms::select("What remote would you like to remove?", std::move(options), &chosen));
    if (!asked) return failed("Failed asking what remotes to remove");

    wipeSecrets(hosts, chosen);
    if (hosts.StoredAuth) hosts.StoredAuth->erase(chosen);
    if (hosts.StoredHosts) hosts.StoredHosts->erase(chosen);
    return registry.write();
}
