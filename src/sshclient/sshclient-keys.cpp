// Keys: private keys read from their text, public keys and their
// fingerprints.
#include "sshclient/sshclient.hpp"

#include "text/base64.hpp"

#include <libssh/libssh.h>

namespace sshclient {

Key::Key(ssh_key_struct* key) : key_(key) {}

void Key::Free::operator()(ssh_key_struct* k) const { ssh_key_free(k); }

namespace {

// Refuses every request for a passphrase, so libssh never prompts on the
// terminal by itself.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

// The cipher name of an OpenSSH private key blob, or nothing when the blob
// does not have that format.
std::optional<std::string> opensshCipher(std::string_view body) {
    static constexpr std::string_view magic{"openssh-key-v1\0", 15};
    std::string blob = base64::decode(body, 64);
    if (blob.size() < magic.size() + 4 || std::string_view(blob).substr(0, magic.size()) != magic) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + magic.size();
    size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
    size_t start = magic.size() + 4;
    if (len > blob.size() - start) return std::nullopt;
    return blob.substr(start, len);
}

}  // namespace

bool isEncryptedPrivateKey(std::string_view text) {
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
    static constexpr std::string_view opensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    if (size_t at = text.find(opensshBegin); at != std::string_view::npos) {
        auto cipher = opensshCipher(text.substr(at + opensshBegin.size()));
        return cipher && *cipher != "none";
    }
    // Legacy PEM encryption: "Proc-Type: 4,ENCRYPTED" among the headers.
    size_t proc = text.find("Proc-Type:");
    return proc != std::string_view::npos && text.substr(proc, text.find('\n', proc) - proc).find("ENCRYPTED") !=
                                                 std::string_view::npos;
}

std::expected<Key, Error> Key::parsePrivate(const std::string& text, const std::string* passphrase) {
    init();
    bool encrypted = isEncryptedPrivateKey(text);
    // libssh happily imports a plain key whatever passphrase it is given; a
    // passphrase for such a key is a mistake worth telling.
    if (passphrase != nullptr && !encrypted) return std::unexpected("the private key is not encrypted");
    if (passphrase == nullptr && encrypted) return std::unexpected("the private key is encrypted");
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase != nullptr ? passphrase->c_str() : nullptr,
                                           refusePassphrase, nullptr, &key);
    if (rc != SSH_OK || key == nullptr) {
        ssh_key_free(key);
        return std::unexpected(passphrase != nullptr ? "unable to decrypt the private key"
                                                     : "unable to parse the private key");
    }
    return Key(key);
}

std::string Key::typeName() const {
    const char* name = ssh_key_type_to_char(ssh_key_type(key_.get()));
    return name != nullptr ? name : "unknown";
}

std::expected<std::string, Error> Key::base64() const {
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key_.get(), &b64) != SSH_OK || b64 == nullptr)
        return std::unexpected("unable to encode the public key");
    std::string out(b64);
    ssh_string_free_char(b64);
    return out;
}

std::string Key::shortTypeName() const {
    switch (ssh_key_type(key_.get())) {
        case SSH_KEYTYPE_RSA: return "RSA";
        case SSH_KEYTYPE_DSS: return "DSA";
        case SSH_KEYTYPE_ECDSA:
        case SSH_KEYTYPE_ECDSA_P256:
        case SSH_KEYTYPE_ECDSA_P384:
        case SSH_KEYTYPE_ECDSA_P521: return "ECDSA";
        case SSH_KEYTYPE_ED25519: return "ED25519";
        case SSH_KEYTYPE_SK_ECDSA: return "ECDSA-SK";
        case SSH_KEYTYPE_SK_ED25519: return "ED25519-SK";
        case SSH_KEYTYPE_RSA_CERT01: return "RSA-CERT";
        case SSH_KEYTYPE_DSS_CERT01: return "DSA-CERT";
        case SSH_KEYTYPE_ECDSA_P256_CERT01:
        case SSH_KEYTYPE_ECDSA_P384_CERT01:
        case SSH_KEYTYPE_ECDSA_P521_CERT01: return "ECDSA-CERT";
        case SSH_KEYTYPE_ED25519_CERT01: return "ED25519-CERT";
        case SSH_KEYTYPE_SK_ECDSA_CERT01: return "ECDSA-SK-CERT";
        case SSH_KEYTYPE_SK_ED25519_CERT01: return "ED25519-SK-CERT";
        default: return "unknown";
    }
}

std::expected<std::string, Error> Key::sha256Fingerprint() const {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key_.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK || hash == nullptr)
        return std::unexpected("unable to hash the public key");
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    ssh_clean_pubkey_hash(&hash);
    if (text == nullptr) return std::unexpected("unable to format the key fingerprint");
    std::string out(text);
    ssh_string_free_char(text);
    return out;
}

}  // namespace sshclient
