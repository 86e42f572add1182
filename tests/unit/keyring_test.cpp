// The credential store against a real Secret Service (the private session bus
// with an unlocked gnome-keyring that the test environment provides).
#include "sys/keyring.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "legacy_secret.hpp"

namespace {

// Each test writes real entries into a shared store, so isolation comes from names alone: the
// process id is part of every remote and registry name used here, and TearDown deletes what was
// stored under them.
class KeyringTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, but googletest still calls TearDown.
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus with a Secret Service";
    }
    void TearDown() override {
        // Tests store different subsets of these places, and a skipped test stores none, so the
        // results are dropped. A new test that uses another place must add it here or remove it
        // itself.
        for (const auto& place : {"sudo", "auth:0", "auth:1"}) (void)keyring::remove(registry_, remote_, place);
        (void)keyring::remove(registry_, other_, "sudo");
    }
    // Names unique to this process, so parallel runs on one bus do not meet.
    std::string remote_ = "keyring-test-" + std::to_string(getpid()) + "-é ✅";
    // Shares the prefix that prefix() returns with remote_, so mine() keeps the entries of both.
    std::string other_ = "keyring-test-" + std::to_string(getpid()) + "-other";
    // No test creates this file; the path serves as a registry name that differs per process.
    std::string registry_ = "/keyring-test/" + std::to_string(getpid()) + "/hosts.json";

    // Only this test's entries of what the store holds.
    static keyring::Secrets mine(keyring::Secrets all, const std::string& prefix) {
        // The bus may hold entries of parallel runs, so counts are meaningful after this filter.
        // The first half of a key is the remote name.
        keyring::Secrets out;
        for (auto& [key, secret] : all)
            if (key.first.starts_with(prefix)) out[key] = secret;
        return out;
    }
    // The closing dash matters: process 12 looks for "keyring-test-12-", which does not match the
    // "keyring-test-123-" of process 123.
    std::string prefix() const { return "keyring-test-" + std::to_string(getpid()) + "-"; }
};

TEST_F(KeyringTest, StoreReplaceLoadListAndRemove) {
    ASSERT_TRUE(keyring::store(registry_, remote_, "sudo", "first"));
    // Two-byte UTF-8, quotes, markup characters and a trailing newline must all come back
    // unchanged.
    ASSERT_TRUE(keyring::store(registry_, remote_, "sudo", "p\xC3\xA4ss \"<&>\"\n"));  // replaces, not adds
    // An empty secret is still an entry, which the size check and the at() lookup below tell apart
    // from a missing one.
    ASSERT_TRUE(keyring::store(registry_, remote_, keyring::authPlace(1), ""));
    ASSERT_TRUE(keyring::store(registry_, other_, "sudo", "other"));

    auto all = keyring::loadAll(registry_);
    ASSERT_TRUE(all) << all.error();
    keyring::Secrets got = mine(std::move(all->own), prefix());
    // Four stores leave three entries, because the first two share remote and place.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.at({remote_, "sudo"}), "p\xC3\xA4ss \"<&>\"\n");
    EXPECT_EQ(got.at({remote_, "auth:1"}), "");
    EXPECT_EQ(got.at({other_, "sudo"}), "other");

    ASSERT_TRUE(keyring::remove(registry_, remote_, "sudo"));
    ASSERT_TRUE(keyring::remove(registry_, remote_, "sudo")) << "removing a missing secret is no error";
    // Listing must agree with the removal: the one key is gone while its neighbours, same remote
    // or same place, remain.
    auto keys = keyring::listAll(registry_);
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_FALSE(keys->contains({remote_, "sudo"}));
    EXPECT_TRUE(keys->contains({remote_, "auth:1"}));
    EXPECT_TRUE(keys->contains({other_, "sudo"}));
}

TEST_F(KeyringTest, EachRegistryReadsAndRemovesOnlyItsOwnAndLegacyEntries) {
    // Begins with the whole of registry_, so matching registries by prefix would mix the two up.
    const std::string otherRegistry = registry_ + ".other";
    // The same remote and place is now filed three times, told apart by the registry attribute or
    // its absence.
    ASSERT_TRUE(legacy::store(remote_, "sudo", "legacy"));
    ASSERT_TRUE(keyring::store(registry_, remote_, "sudo", "mine"));
    ASSERT_TRUE(keyring::store(otherRegistry, remote_, "sudo", "theirs"));
    ASSERT_TRUE(keyring::store(otherRegistry, remote_, "auth:0", "theirs too"));

    auto loaded = keyring::loadAll(registry_);
    ASSERT_TRUE(loaded) << loaded.error();
    keyring::Secrets own = mine(std::move(loaded->own), prefix());
    keyring::Secrets old = mine(std::move(loaded->legacy), prefix());
    EXPECT_EQ(own.size(), 1u);
    // operator[] would add an empty entry for a missing key, so the size is checked first.
    EXPECT_EQ(own[keyring::Key(remote_, "sudo")], "mine");
    EXPECT_EQ(old.size(), 1u);
    EXPECT_EQ(old[keyring::Key(remote_, "sudo")], "legacy");
    auto keys = keyring::listAll(registry_);
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_FALSE(keys->contains({remote_, "auth:0"})) << "another registry's entry listed as ours";

    // Removing ours leaves the legacy entry and the other registry's.
    ASSERT_TRUE(keyring::remove(registry_, remote_, "sudo"));
    EXPECT_EQ(legacy::lookup(remote_, "sudo"), "legacy");
    auto theirs = keyring::loadAll(otherRegistry);
    ASSERT_TRUE(theirs) << theirs.error();
    // Both "sudo" and "auth:0" of the other registry survive.
    EXPECT_EQ(mine(std::move(theirs->own), prefix()).size(), 2u);

    // TearDown works on registry_ alone, so the legacy entry and the other registry's are removed
    // here.
    legacy::remove(remote_, "sudo");
    (void)keyring::remove(otherRegistry, remote_, "sudo");
    (void)keyring::remove(otherRegistry, remote_, "auth:0");
}

TEST_F(KeyringTest, AnotherProgramsItemUnderTheSameAttributesIsNotOurs) {
    // The attribute names are the same as the store's own, but the schema name differs. The flag
    // makes lookups and clears through this schema ignore the schema name.
    static const SecretSchema other = {
        "org.example.Other",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"registry", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"remote", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"place", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    // The null after the last pair ends the variable argument list.
    ASSERT_TRUE(secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "not tesk's", "foreign", nullptr,
                                           nullptr, "application", "tesk", "registry", registry_.c_str(), "remote",
                                           remote_.c_str(), "place", "sudo", nullptr));
    // Both results are taken before the foreign item is cleared, and checked after it, so a failed
    // assertion cannot leave the item behind.
    auto loaded = keyring::loadAll(registry_);
    auto keys = keyring::listAll(registry_);
    secret_password_clear_sync(&other, nullptr, nullptr, "application", "tesk", "remote", remote_.c_str(), nullptr);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->own.contains({remote_, "sudo"}));
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_FALSE(keys->contains({remote_, "sudo"}));
}

TEST(KeyringNames, RejectsNamesTheBusCannotCarry) {
    // Checked before any connection, so this needs no bus.
    auto r = keyring::store("/r/hosts.json", std::string("a\0b", 3), "sudo", "x");
    // The explicit length of 3 keeps the null byte inside the name; a plain literal would end at
    // "a".
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not valid text"), std::string::npos);
    // The byte FF never occurs in UTF-8. The registry path is held to the same rule as the remote
    // name.
    EXPECT_FALSE(keyring::remove("/r/hosts.json", "bad \xFF name", "sudo"));
    EXPECT_FALSE(keyring::remove("/r/\xFF/hosts.json", "name", "sudo"));
}

TEST(KeyringUnreachable, ReportsTheStoresOwnError) {
    // A fresh process with no session bus: the store's own description comes
    // back instead of a crash or an empty result. The child must start afresh
    // rather than inherit half of the parent's bus connection.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without these variables the bus can be found neither by address, nor through the X display,
    // nor in the runtime directory. Status 2 means loading succeeded or gave an empty error, 7
    // that an error text came back; the pattern then requires at least one character of it.
    EXPECT_EXIT(
        {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("DISPLAY");
            setenv("XDG_RUNTIME_DIR", "/nonexistent-tesk-test", 1);
            auto r = keyring::loadAll("/r/hosts.json");
            if (r || r.error().empty()) std::_Exit(2);
            std::fprintf(stderr, "error: %s\n", r.error().c_str());
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "error: .+");
}

}  // namespace
