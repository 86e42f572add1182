// The registry survives a process killed at any moment while writing it: a
// helper (this executable, copied beside its own hosts.json) writes two
// registries in turn until SIGKILL ends it, and the file is always one of
// the two whole, owner-only.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "registry/hostsfile.hpp"
#include "sys/os.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kWriteLoop = "--write-loop";

// Two registries without secrets (so a write touches the credential store
// only to list it), of very different sizes, so a torn or short write of
// either shows.
HostsFile smallRegistry() {
    HostsFile h;
    h.StoredHosts.emplace()["prod"] = StoredHost{"lumo.example.org:22", "deploy", ""};
    h.StoredAuth.emplace()["prod"].emplace().push_back(StoredAuth{"publickey", "", false});
    return h;
}

HostsFile largeRegistry() {
    HostsFile h;
    auto& known = h.KnownHosts.emplace();
    for (int i = 0; i < 2000; ++i)
        known.push_back(KnownHost{"host-" + std::to_string(i) + ".example.org:22", "ssh-ed25519",
                                  std::string(68, static_cast<char>('A' + i % 26))});
    auto& hosts = h.StoredHosts.emplace();
    for (int i = 0; i < 200; ++i) hosts["remote-" + std::to_string(i)] = StoredHost{"10.0.0.1:22", "ops", ""};
    return h;
}

// The helper: tells the parent it is about to write, then writes forever.
[[noreturn]] void writeLoop() {
    const HostsFile registries[] = {largeRegistry(), smallRegistry()};
    // As the program does: each write applies what changed since this read.
    auto registry = Registry::read();
    if (!registry) endWith(registry.error());
    if (::write(STDOUT_FILENO, "w", 1) != 1) std::_Exit(2);
    for (size_t i = 0;; ++i) {
        registry->hosts = registries[i % 2];
        if (auto written = registry->write(); !written) endWith(written.error());
    }
}

std::string readAll(const fs::path& p) {
    auto text = os::readFile(p.string());
    return text ? *text : std::string("<unreadable: " + text.error() + ">");
}

class Durability : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus with a Secret Service";
        char pattern[] = "/tmp/tesk-durability-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        auto self = os::executablePath();
        ASSERT_TRUE(self) << self.error();
        helper_ = dir_ / "helper";
        fs::copy_file(*self, helper_);
        fs::permissions(helper_, fs::perms::owner_all);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Starts the helper and returns once it is about to write; its pid.
    pid_t startHelper() {
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(ready[1], STDOUT_FILENO);
            ::close(ready[0]);
            ::close(ready[1]);
            ::execl(helper_.c_str(), helper_.c_str(), kWriteLoop, static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(ready[1]);
        char byte = 0;
        ssize_t got;
        do got = ::read(ready[0], &byte, 1);
        while (got < 0 && errno == EINTR);
        ::close(ready[0]);
        if (got != 1) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the helper ended before writing (status " << status << ")";
            return -1;
        }
        return pid;
    }

    fs::path dir_;
    fs::path helper_;
};

TEST_F(Durability, KilledWritesLeaveTheOldOrTheNewFileWholeAndOwnerOnly) {
    const fs::path hosts = dir_ / "hosts.json";
    const std::string small = hostsFileText(smallRegistry());
    const std::string large = hostsFileText(largeRegistry());
    ASSERT_TRUE(os::writeFileAtomic(hosts.string(), small));

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Up to a few write cycles of the helper, so kills land at every step
    // of one: the store, the temp file, the sync, the rename. A write under
    // the lock reads the file and the store first, and a sanitizer build
    // makes that slow, so the span leaves room for several.
    std::uniform_int_distribution<int> delayUs(0, 300000);

    int sawSmall = 0, sawLarge = 0;
    for (int round = 0; round < 60; ++round) {
        pid_t pid = startHelper();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Ended by our kill, not by a failure of its own (a fatal log).
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << ": status " << status;

        const std::string text = readAll(hosts);
        ASSERT_TRUE(text == small || text == large)
            << "round " << round << ": hosts.json holds " << text.size() << " bytes that are neither registry";
        (text == small ? sawSmall : sawLarge)++;
        auto read = parseHostsFile(text);
        ASSERT_TRUE(read) << read.error();

        struct stat st{};
        ASSERT_EQ(::stat(hosts.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "round " << round;
        // A kill between creating and renaming the temp file leaves it behind;
        // it holds the registry, so it must be owner-only too.
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path() == hosts || entry.path() == helper_) continue;
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 077, 0u) << entry.path() << " is readable by others";
        }
    }
    // Both states were seen, so the helper did complete writes between kills.
    EXPECT_GT(sawSmall, 0);
    EXPECT_GT(sawLarge, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kWriteLoop) == 0) writeLoop();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
