// The registry file's text: reading any bytes either fails with a message or
// gives a registry that is written and read back unchanged, secrets blanked.
#include "fuzz_support.hpp"
#include "hostsfile.hpp"

// Found by argument-dependent lookup from the containers, so at global scope.
static bool operator==(const KnownHost& a, const KnownHost& b) {
    return a.Host == b.Host && a.KeyType == b.KeyType && a.Key == b.Key;
}
static bool operator==(const StoredAuth& a, const StoredAuth& b) {
    return a.Type == b.Type && a.Value == b.Value && a.RequiresPassphrase == b.RequiresPassphrase;
}
static bool operator==(const StoredHost& a, const StoredHost& b) {
    return a.Host == b.Host && a.User == b.User && a.Password == b.Password;
}
static bool operator==(const HostsFile& a, const HostsFile& b) {
    return a.KnownHosts == b.KnownHosts && a.StoredAuth == b.StoredAuth && a.StoredHosts == b.StoredHosts;
}

namespace {

// What the file holds after a write: the registry without its secrets.
HostsFile withoutSecrets(HostsFile h) {
    if (h.StoredHosts)
        for (auto& [name, host] : *h.StoredHosts) host.Password.clear();
    if (h.StoredAuth)
        for (auto& [name, list] : *h.StoredAuth)
            if (list)
                for (StoredAuth& a : *list)
                    if (a.Type == "password") a.Value.clear();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = parseHostsFile(text);
    if (!read) {
        fuzz::check(!read.error().empty(), "a rejected registry needs a message");
        return 0;
    }
    const std::string written = hostsFileText(*read);
    auto again = parseHostsFile(written);
    if (!again) fuzz::fail("the written registry does not read back: " + again.error());
    fuzz::check(*again == withoutSecrets(*read), "registry changed through write and read");
    fuzz::check(hostsFileText(*again) == written, "writing the registry read back gives another text");
    return 0;
}
