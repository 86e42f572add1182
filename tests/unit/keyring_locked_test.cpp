// The credential store when the Secret Service holds tesk's entries in a
// collection that stays locked: a gnome-keyring of this test's own, started
// without its password, where the unlock it is asked for cannot be shown.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "locked_keyring.hpp"
#include "sys/keyring.hpp"

#if defined(__SANITIZE_ADDRESS__)
// libsecret leaks a few bytes in the prompt object it makes for an unlock
// that cannot be shown; the allocation lies wholly inside
// secret_service_unlock_dbus_paths_sync, whose results are freed here. The
// suppression needs whole stacks, as GLib is built without frame pointers.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:_secret_prompt_instance\n"; }
#endif

namespace {

const std::string kRegistry = "/locked-test/hosts.json";

class LockedStore : public ::testing::Test {
protected:
    // One keyring for the suite: libsecret keeps its first connection for the
    // life of the process, so the bus must be this one before any call.
    static void SetUpTestSuite() {
        if (!LockedKeyring::available()) return;
        keyring_ = std::make_unique<LockedKeyring>();
        if (!keyring_->error().empty()) return;
        bool stored = keyring_->store({"registry", kRegistry, "remote", "web", "place", "sudo"}, "sudo-pw") &&
                      keyring_->store({"registry", kRegistry, "remote", "web", "place", "auth:0"}, "auth-pw") &&
                      keyring_->store({"remote", "old", "place", "sudo"}, "legacy-pw");
        if (!stored) {
            keyring_.reset();
            return;
        }
        keyring_->relaunchLocked();
        setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->bus().c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    static void TearDownTestSuite() { keyring_.reset(); }

    void SetUp() override {
        if (!LockedKeyring::available()) GTEST_SKIP() << "needs dbus-daemon, gnome-keyring and secret-tool";
        ASSERT_TRUE(keyring_) << "could not file the entries with secret-tool";
        ASSERT_EQ(keyring_->error(), "");
    }

    // The one line that names the locked store and how to open it.
    static ::testing::AssertionResult isLockedLine(const std::string& text) {
        if (text.find("credential store is locked") != std::string::npos &&
            text.find("--unlock") != std::string::npos && text.find('\n') == std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "not the locked line: " << text;
    }

    static inline std::unique_ptr<LockedKeyring> keyring_;
};

TEST_F(LockedStore, ReadingFailsWithTheLockedLineInsteadOfNoSecrets) {
    auto stored = keyring::loadAll(kRegistry);
    ASSERT_FALSE(stored) << "read " << stored->own.size() << " own and " << stored->legacy.size()
                         << " legacy secrets from a locked store";
    EXPECT_TRUE(isLockedLine(stored.error()));
    // The service was asked to unlock: it tried to start its prompter, which
    // has no display here.
    EXPECT_NE(keyring_->log().find("org.gnome.keyring.SystemPrompter"), std::string::npos) << keyring_->log();

    // A registry that has no entry of its own still meets the legacy entry,
    // which a locked store cannot tell apart from its own.
    auto other = keyring::loadAll("/another/hosts.json");
    ASSERT_FALSE(other);
    EXPECT_TRUE(isLockedLine(other.error()));

    auto keys = keyring::listAll(kRegistry);
    ASSERT_FALSE(keys) << keys->size() << " keys listed from a locked store";
    EXPECT_TRUE(isLockedLine(keys.error()));
}

TEST_F(LockedStore, CheckAndWritesFailWithTheLockedLine) {
    auto checked = keyring::check();
    ASSERT_FALSE(checked) << "a locked store passed the check";
    EXPECT_TRUE(isLockedLine(checked.error()));

    auto stored = keyring::store(kRegistry, "web", "sudo", "replacement");
    ASSERT_FALSE(stored) << "a secret was stored into a locked collection";
    EXPECT_TRUE(isLockedLine(stored.error()));
}

}  // namespace
