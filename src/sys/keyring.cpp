// The credential store's parts that every back end shares.
#include "sys/keyring.hpp"

#include "sys/secret.hpp"

namespace keyring {

std::string authPlace(size_t index) { return "auth:" + std::to_string(index); }

Secrets::~Secrets() {
    for (auto& [key, value] : *this) secret::wipe(value);
}

}  // namespace keyring
