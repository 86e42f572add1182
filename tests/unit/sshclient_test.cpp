// The libssh facility's own rules: private keys in every encoding ssh-keygen
// writes, with and without a passphrase, and dial addresses.
#include "sshclient/sshclient.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct KeyFiles {
    std::string plain, encrypted;
    std::string type, blob;  // from the .pub file
};

// One key of a type and an encoding, written by ssh-keygen both without and
// with the passphrase "correct horse".
KeyFiles makeKey(const fs::path& dir, const std::string& type, const std::string& format) {
    const std::string name = type + "-" + format;
    const std::string bits = type == "rsa" ? " -b 2048" : type == "ecdsa" ? " -b 384" : "";
    const std::string fmt = format == "openssh" ? "" : " -m " + format;
    auto keygen = [&](const std::string& file, const std::string& pass) {
        std::string cmd = "ssh-keygen -q -t " + type + bits + fmt + " -C '' -N '" + pass + "' -f '" +
                          (dir / file).string() + "' </dev/null >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "ssh-keygen failed: " << cmd;
    };
    keygen(name, "");
    // The encrypted copy is the same key, so both give the same public blob.
    fs::copy_file(dir / name, dir / (name + "-enc"));
    fs::permissions(dir / (name + "-enc"), fs::perms::owner_read | fs::perms::owner_write);
    std::string cmd = "ssh-keygen -q -p" + fmt + " -P '' -N 'correct horse' -f '" + (dir / (name + "-enc")).string() +
                      "' </dev/null >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "ssh-keygen -p failed: " << cmd;

    KeyFiles k;
    k.plain = slurp(dir / name);
    k.encrypted = slurp(dir / (name + "-enc"));
    std::istringstream pub(slurp(dir / (name + ".pub")));
    pub >> k.type >> k.blob;
    return k;
}

class PrivateKeys : public ::testing::TestWithParam<std::pair<std::string, std::string>> {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("sshclient_test." + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static fs::path dir_;
};
fs::path PrivateKeys::dir_;

TEST_P(PrivateKeys, ParseOnlyWithTheRightPassphraseRule) {
    const auto& [type, format] = GetParam();
    KeyFiles k = makeKey(dir_, type, format);
    ASSERT_FALSE(k.plain.empty());
    ASSERT_NE(k.plain, k.encrypted);

    EXPECT_FALSE(sshclient::isEncryptedPrivateKey(k.plain));
    EXPECT_TRUE(sshclient::isEncryptedPrivateKey(k.encrypted));

    // Without a passphrase: the plain key parses and is the key of the .pub.
    auto plain = sshclient::Key::parsePrivate(k.plain, nullptr);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->typeName(), k.type);
    EXPECT_EQ(plain->base64().value_or(""), k.blob);
    EXPECT_FALSE(sshclient::Key::parsePrivate(k.encrypted, nullptr));

    // With one: only the encrypted key, and only with the right passphrase.
    const std::string right = "correct horse", wrong = "correct horsE", empty;
    auto decrypted = sshclient::Key::parsePrivate(k.encrypted, &right);
    ASSERT_TRUE(decrypted) << decrypted.error();
    EXPECT_EQ(decrypted->base64().value_or(""), k.blob);
    EXPECT_FALSE(sshclient::Key::parsePrivate(k.encrypted, &wrong));
    EXPECT_FALSE(sshclient::Key::parsePrivate(k.encrypted, &empty));
    EXPECT_FALSE(sshclient::Key::parsePrivate(k.plain, &right));
    EXPECT_FALSE(sshclient::Key::parsePrivate(k.plain, &empty));
}

INSTANTIATE_TEST_SUITE_P(KeygenOutputs, PrivateKeys,
                         ::testing::Values(std::pair{"rsa", "openssh"}, std::pair{"rsa", "PEM"},
                                           std::pair{"rsa", "PKCS8"}, std::pair{"ecdsa", "openssh"},
                                           std::pair{"ecdsa", "PEM"}, std::pair{"ecdsa", "PKCS8"},
                                           std::pair{"ed25519", "openssh"}),
                         [](const auto& info) { return info.param.first + "_" + info.param.second; });

TEST(PrivateKeyText, GarbageNeitherParsesNorCountsAsEncrypted) {
    for (std::string text : {"", "not a key", "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n",
                             "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n-----END OPENSSH PRIVATE KEY-----\n"}) {
        EXPECT_FALSE(sshclient::isEncryptedPrivateKey(text)) << text;
        EXPECT_FALSE(sshclient::Key::parsePrivate(text, nullptr)) << text;
    }
}

TEST(SplitHostPort, Addresses) {
    struct Case {
        std::string address, host;
        unsigned port;
    };
    for (const Case& c : std::vector<Case>{{"example.com:22", "example.com", 22},
                                           {"127.0.0.1:2222", "127.0.0.1", 2222},
                                           {"[::1]:22", "::1", 22},
                                           {"[fe80::1%eth0]:65535", "fe80::1%eth0", 65535},
                                           {"Host.Example:0", "Host.Example", 0}}) {
        auto hp = sshclient::splitHostPort(c.address);
        ASSERT_TRUE(hp) << c.address << ": " << hp.error();
        EXPECT_EQ(hp->host, c.host) << c.address;
        EXPECT_EQ(hp->port, c.port) << c.address;
    }
    for (std::string bad : {"example.com", "example.com:", "example.com:ssh", "example.com:65536", "::1:22", "[::1]",
                            "[::1]22", ":22", "example.com:-1", "example.com:22 "}) {
        auto hp = sshclient::splitHostPort(bad);
        EXPECT_FALSE(hp) << bad;
        if (!hp) {
            EXPECT_NE(hp.error().find(bad), std::string::npos) << hp.error();
        }
    }
}

// libssh words errno 0 as the C library does ("Success" here); no failure
// gives that as its reason, and other texts stay as they are.
TEST(ZeroReason, ReadsAsAClosedConnection) {
    const std::string zero = std::strerror(0);
    for (const auto& [libssh, shown] : std::vector<std::pair<std::string, std::string>>{
             {zero, "Connection closed"},
             {"Socket error: " + zero, "Socket error: Connection closed"},
             {"Socket error: Connection reset by peer", "Socket error: Connection reset by peer"},
             {"Socket error: disconnected", "Socket error: disconnected"},
         })
        EXPECT_EQ(sshclient::withoutZeroReason(libssh), shown) << libssh;
}

}  // namespace
