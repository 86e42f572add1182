// The registry file's text: reading any bytes either fails with a message or
// gives a registry that is written and read back unchanged, secrets blanked.
#include "fuzz_support.hpp"
#include "registry/hostsfile.hpp"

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
