// The credential store's parts that every back end shares.
#include "platform/keyring.hpp"

#include "platform/secret.hpp"

namespace keyring {

std::string authPlace(size_t index) { return "auth:" + std::to_string(index); }

void wipe(std::string& s) { secret::wipe(s); }

Secrets::~Secrets() {
    for (auto& [key, value] : *this) wipe(value);
}

}  // namespace keyring
