// The Windows twins of the operating-system services and the credential
// store, against the real system (Windows, or Wine in CI).
#include "sys/keyring.hpp"
#include "sys/os.hpp"
#include "sys/win32-text.hpp"
#include "sys/winargs.hpp"

#include <aclapi.h>
#include <wincred.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Checks files, locks, paths, program runs and stored secrets by calling the os and keyring
// functions and then looking at the result, often through Win32 directly. Tests that touch files
// use this fixture, which gives each a directory named after the process id and the test, so that
// runs do not meet, and removes it afterwards. File permissions are judged by ownerOnly, which
// reads the access list itself. The credential store is outside that directory, so its test
// removes its own entries.
class OsWin32Test : public ::testing::Test {
protected:
    void SetUp() override {
        dir = os::tempDir() + "/os_win32_test-" + std::to_string(GetCurrentProcessId()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(fs::path(*win32::wide(dir)));
    }
    void TearDown() override {
        // Errors are dropped so that a file still in use does not throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(fs::path(*win32::wide(dir)), ignored);
    }
    std::string dir;
};

// Whether anyone but the current user (and the system itself, which Wine
// lists for every file) is allowed anything on `path`.
::testing::AssertionResult ownerOnly(const std::string& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring w = *win32::wide(path);
    if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << "no security information for " << path;
    // The access list points into this descriptor, so it must live until the loop below is done;
    // the guard frees it on every return.
    std::unique_ptr<void, decltype(&LocalFree)> freeSd(sd, &LocalFree);
    // A null list lets everyone in, unlike an empty one, which lets nobody in and fails further
    // down because no entry names the user.
    if (!dacl) return ::testing::AssertionFailure() << path << " has no access list: open to everyone";

    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    char user[256];
    DWORD size = sizeof user;
    GetTokenInformation(token, TokenUser, user, size, &size);
    CloseHandle(token);
    // The SID lies inside the user buffer, which therefore has to outlive the loop.
    PSID me = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    char systemSid[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof systemSid;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize);

    bool mine = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        GetAce(dacl, i, reinterpret_cast<void**>(&ace));
        // Other kinds of entry, such as denials, grant nothing and are passed over.
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The SID is stored in line at the end of the entry, so its address is the address of
        // SidStart.
        PSID sid = &allowed->SidStart;
        if (EqualSid(sid, me)) {
            // Both the full read and the full write rights must be in the mask; an entry with read
            // alone leaves this false.
            mine = (allowed->Mask & (FILE_GENERIC_READ | FILE_GENERIC_WRITE)) == (FILE_GENERIC_READ | FILE_GENERIC_WRITE);
            continue;
        }
        if (EqualSid(sid, systemSid)) continue;
        return ::testing::AssertionFailure() << path << " grants access to another account (entry " << i << ")";
    }
    if (!mine) return ::testing::AssertionFailure() << path << " does not let its owner read and write";
    return ::testing::AssertionSuccess();
}

// A missing file gives the error text of a POSIX system rather than the Windows wording. With both
// flags true the same path yields a lock all the same, and exists() tells the caller that there is
// no file behind it.
TEST_F(OsWin32Test, MissingRegistryReadsAsOnLinux) {
    const std::string path = dir + "/hosts.json";
    auto lock = os::lockFile(path, false, false);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "open " + path + ": no such file or directory");
    auto read = os::readFile(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "open " + path + ": no such file or directory");
    auto absent = os::lockFile(path, true, true);
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->exists());
}

// A key file is read only when it is a file on disk of a key's size: a named
// pipe or a device is refused before anything is read.
TEST_F(OsWin32Test, ARegularFileOfBoundedSizeOnly) {
    // The process id keeps two runs at once from claiming the same pipe name.
    const std::string pipeName = "\\\\.\\pipe\\tesk-os-test-" + std::to_string(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW(win32::wide(pipeName)->c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096,
                                   0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // One byte over the limit and exactly on it: 1025 is refused and 1024 is read, so the limit is
    // inclusive.
    ASSERT_TRUE(os::writeFileAtomic(dir + "/big", std::string(1025, 'k')));
    ASSERT_TRUE(os::writeFileAtomic(dir + "/fits", std::string(1024, 'k')));
    for (const auto& [path, problem] : std::vector<std::pair<std::string, std::string>>{
             {pipeName, "not a regular file"},
             {"NUL", "not a regular file"},
             {dir + "/big", "larger than 1024 bytes"},
             {dir + "/fits", ""},
         }) {
        auto read = os::readRegularFile(path, 1024);
        // An empty problem marks the one case that must succeed.
        if (problem.empty()) {
            EXPECT_TRUE(read) << path << ": " << read.error();
            continue;
        }
        ASSERT_FALSE(read) << path;
        EXPECT_EQ(read.error(), "open " + path + ": " + problem);
    }
    CloseHandle(pipe);
}

// Covers the three ways a file comes about here: written new, replaced over an open one, and made
// as a temporary. Each must end up for its owner only.
TEST_F(OsWin32Test, WrittenFilesAreTheOwnersOnly) {
    const std::string path = dir + "/hosts.json";
    ASSERT_TRUE(os::writeFileAtomic(path, "{}"));
    EXPECT_EQ(os::readFile(path).value_or(""), "{}");
    EXPECT_TRUE(ownerOnly(path));

    // A file that was open to everyone is owner-only once replaced.
    const std::string open = dir + "/open.json";
    std::FILE* f = _wfopen(win32::wide(open)->c_str(), L"wb");
    ASSERT_TRUE(f);
    std::fclose(f);
    // Setting a null access list opens the file to everyone.
    ASSERT_EQ(SetNamedSecurityInfoW(win32::wide(open)->data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr),
              DWORD(ERROR_SUCCESS));
    // Makes sure the file really is open before it is replaced; otherwise the check after the
    // write could pass without proving anything.
    ASSERT_FALSE(ownerOnly(open));
    ASSERT_TRUE(os::writeFileAtomic(open, "new"));
    EXPECT_EQ(os::readFile(open).value_or(""), "new");
    EXPECT_TRUE(ownerOnly(open));

    auto temp = os::createTempFile(dir, "lumoconfig-*.json");
    ASSERT_TRUE(temp) << temp.error();
    // The star in the pattern is where the unique part goes, with the text on either side kept as
    // given.
    EXPECT_TRUE(temp->path.starts_with(dir + "/lumoconfig-") && temp->path.ends_with(".json")) << temp->path;
    EXPECT_TRUE(ownerOnly(temp->path));
    // The program keeps it open while the user edits it; it goes all the
    // same when the user is done.
    ASSERT_TRUE(temp->file.write("x", temp->path));
    // Read by its path while the first handle is still open, so that handle must share the file
    // with other readers.
    EXPECT_EQ(os::readFile(temp->path).value_or(""), "x");
    // Removal comes before the close on purpose: it has to work while the program's own handle is
    // open.
    EXPECT_TRUE(os::removeFile(temp->path));
    temp->file.close();
    // A pattern with a directory separator is refused, so the file cannot land outside the
    // directory given.
    EXPECT_FALSE(os::createTempFile(dir, "sub\\*.json"));

    // No temp file is left behind.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(*win32::wide(dir)))) names.insert(e.path().filename().string());
    // The exact set of names shows both that the two written files are there and that neither the
    // atomic writes nor the temporary left anything.
    EXPECT_EQ(names, (std::set<std::string>{"hosts.json", "open.json"}));
}

// The holder of an exclusive lock can read and replace the file through the lock while a second
// thread waits for a shared one. That thread must then see the new content, not the file as it was
// when it began to wait.
TEST_F(OsWin32Test, LockHolderReadsAndReplacesWhileOthersWait) {
    const std::string path = dir + "/hosts.json";
    ASSERT_TRUE(os::writeFileAtomic(path, "old"));
    auto lock = os::lockFile(path, true, false);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(os::readLocked(*lock).value_or(""), "old");

    std::atomic<bool> locked{false};
    std::string seen;
    std::thread reader([&] {
        auto shared = os::lockFile(path, false, false);
        // Set whether or not the lock was granted, so a call that fails at once instead of waiting
        // is caught by the check below too.
        locked = true;
        if (shared) seen = os::readLocked(*shared).value_or("failed");
    });
    // Gives the reader time to reach its lock call, so that a lock granted too early would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(locked) << "a shared lock was granted beside an exclusive one";
    ASSERT_TRUE(os::replaceLocked(*lock, "new"));
    EXPECT_EQ(os::readLocked(*lock).value_or(""), "new");
    // Assigning an error destroys the lock held in the variable and so releases it. It must happen
    // before the join, or the reader would wait for ever.
    lock = std::unexpected(std::string("released"));
    reader.join();
    // The plain string needs no lock of its own, as it is read only after the join.
    EXPECT_EQ(seen, "new");
}

TEST_F(OsWin32Test, PathsBeyondMaxPath) {
    // Grows by 41 characters a step, a slash and forty letters, until the directory alone is at
    // least 280 long, MAX_PATH being 260.
    std::string deep = dir;
    while (deep.size() < MAX_PATH + 20) deep += "/" + std::string(40, 'd');
    // The prefix lifts the length limit but also turns off the translation of slashes, hence
    // make_preferred. The os functions below get the plain path with forward slashes and have to
    // cope by themselves.
    fs::create_directories(fs::path(L"\\\\?\\" + fs::path(*win32::wide(deep)).make_preferred().wstring()));
    const std::string path = deep + "/hosts.json";
    ASSERT_TRUE(os::writeFileAtomic(path, "deep"));
    EXPECT_EQ(os::readFile(path).value_or(""), "deep");
    EXPECT_TRUE(os::removeFile(path));
    // std::filesystem cannot remove what it cannot name.
    for (; deep.size() > dir.size(); deep.resize(deep.rfind('/'))) {
        // Works from the deepest directory upwards, because RemoveDirectoryW takes only empty
        // ones. Each step cuts the last component, and the loop stops at the fixture's own
        // directory, which TearDown removes.
        std::wstring w = L"\\\\?\\" + fs::path(*win32::wide(deep)).make_preferred().wstring();
        EXPECT_TRUE(RemoveDirectoryW(w.c_str())) << deep;
    }
}

TEST_F(OsWin32Test, ExecutableAndDirectoriesUseForwardSlashes) {
    auto exe = os::executablePath();
    ASSERT_TRUE(exe) << exe.error();
    EXPECT_TRUE(exe->ends_with("/os_win32_test.exe")) << *exe;
    EXPECT_EQ(exe->find('\\'), std::string::npos) << *exe;
    EXPECT_EQ(os::tempDir().find('\\'), std::string::npos) << os::tempDir();
    auto resolved = os::resolvedPath(*exe);
    ASSERT_TRUE(resolved) << resolved.error();
    // Compared as paths, so a difference in separators alone does not count.
    EXPECT_EQ(fs::path(*win32::wide(*resolved)), fs::path(*win32::wide(*exe)));
}

// A round trip: the line is built by commandLine and taken apart by CommandLineToArgvW, and the
// arguments must come back exactly.
TEST(OsWin32, CommandLineSplitsBackUnderTheSystemsParser) {
    // The hard cases are the empty string, blanks, quotes, and backslashes in front of a quote.
    // The argument ending in a backslash after a space needs quoting, and its backslash must then
    // be doubled, or it would escape the closing quote and swallow what follows.
    const std::vector<std::string> args = {"", "a b", R"(q"uote)", R"(back\)", R"(sp ace\)", R"(\\"x\\)", "tab\t", "✅"};
    // The program path has a space in it, so it must be quoted as well or it would count as two
    // arguments.
    std::wstring line = *win32::wide(os::winargs::commandLine("C:/Program Files/Git/cmd/git.exe", args));
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    // Starts at 1, as the first entry is the program itself.
    for (int i = 1; i < argc; ++i) got.push_back(win32::utf8(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(got, args);
}

// Replaces PATH for the life of the object and puts the old value back in the destructor, so a
// test that returns early does not leave its value to later ones.
class ScopedPath {
public:
    explicit ScopedPath(const std::wstring& value) {
        // Copied before the change, since the pointer from _wgetenv may not outlive it. An unset
        // PATH is kept as an empty string, and writing that back removes the variable again.
        if (const wchar_t* v = _wgetenv(L"PATH")) old_ = v;
        _wputenv_s(L"PATH", value.c_str());
    }
    ~ScopedPath() { _wputenv_s(L"PATH", old_.c_str()); }

private:
    std::wstring old_;
};

TEST_F(OsWin32Test, RunsProgramsFromAbsolutePathDirectoriesOnly) {
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    // A program in the current directory, and one under a relative entry:
    // neither may be found.
    const std::wstring decoy = *win32::wide(dir) + L"\\tesk-decoy.exe";
    { std::FILE* f = _wfopen(decoy.c_str(), L"wb"); ASSERT_TRUE(f); std::fclose(f); }
    // Kept so that the test can leave its directory at the end: Windows does not remove a
    // directory that is a process's current one.
    const fs::path before = fs::current_path();
    fs::current_path(fs::path(*win32::wide(dir)));
    {
        // The value holds the current directory, an empty entry, a relative name and, last, the
        // system directory, the only absolute entry. The first search must therefore fail and the
        // one for cmd succeed.
        ScopedPath path(L".;;" + *win32::wide(fs::path(*win32::wide(dir)).filename().string()) + L";" + system);
        auto decoyRun = os::runProgram("tesk-decoy", {});
        EXPECT_FALSE(decoyRun.started);
        EXPECT_EQ(decoyRun.error, "exec: \"tesk-decoy\": executable file not found in %PATH%");

        auto echo = os::runProgram("cmd", {"/c", "echo", "hi"});
        EXPECT_TRUE(echo.ok()) << echo.error;
        EXPECT_EQ(echo.output, "hi\r\n");
        // A program that ran and returned 3 counts as started, unlike the decoy, which was never
        // run; the error text carries the status.
        auto failed = os::runProgram("cmd", {"/c", "exit", "3"});
        EXPECT_TRUE(failed.started);
        EXPECT_EQ(failed.exitStatus, 3);
        EXPECT_EQ(failed.error, "exit status 3");
    }
    fs::current_path(before);
}

TEST(KeyringWincred, SecretsOfOneRegistryApartFromOthersAndByCase) {
    // The credential store belongs to the user, not the test, so the process id keeps these
    // entries apart from those of another run.
    const std::string registry = "C:/keyring-test/" + std::to_string(GetCurrentProcessId()) + "/hosts.json";
    // Begins with the whole of the first name, so a listing that matched by prefix alone would
    // wrongly take in its secrets.
    const std::string other = registry + ".other";
    ASSERT_TRUE(keyring::check());
    // Two remotes that differ only in case must keep separate secrets, neither overwriting the
    // other.
    ASSERT_TRUE(keyring::store(registry, "Prod", "sudo", "upper ✅"));
    ASSERT_TRUE(keyring::store(registry, "prod", "sudo", "lower"));
    ASSERT_TRUE(keyring::store(registry, "prod", keyring::authPlace(1), "method"));
    ASSERT_TRUE(keyring::store(other, "prod", "sudo", "not this registry's"));

    auto all = keyring::loadAll(registry);
    ASSERT_TRUE(all) << all.error();
    EXPECT_TRUE(all->legacy.empty());
    // Copied into an ordered map, so the comparison does not depend on the order in which the
    // store lists its entries.
    std::map<keyring::Key, std::string> own(all->own.begin(), all->own.end());
    EXPECT_EQ(own, (std::map<keyring::Key, std::string>{
                       {{"Prod", "sudo"}, "upper ✅"}, {{"prod", "auth:1"}, "method"}, {{"prod", "sudo"}, "lower"}}));

    // Storing under a key already there replaces the secret instead of failing or adding a second
    // one.
    ASSERT_TRUE(keyring::store(registry, "prod", "sudo", "replaced"));
    EXPECT_EQ(keyring::loadAll(registry)->own.at({"prod", "sudo"}), "replaced");
    // One byte more than a credential can hold is reported as a failure.
    EXPECT_FALSE(keyring::store(registry, "prod", "sudo", std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'x')));

    EXPECT_TRUE(keyring::remove(registry, "prod", "auth:1"));
    EXPECT_TRUE(keyring::remove(registry, "prod", "auth:1"));  // gone already: no error
    EXPECT_EQ(keyring::listAll(registry).value_or(std::set<keyring::Key>{}),
              (std::set<keyring::Key>{{"Prod", "sudo"}, {"prod", "sudo"}}));

    for (const char* remote : {"Prod", "prod"}) EXPECT_TRUE(keyring::remove(registry, remote, "sudo"));
    // The fallback is deliberately not empty: a listing that failed would otherwise look like a
    // registry with nothing left.
    EXPECT_TRUE(keyring::listAll(registry).value_or(std::set<keyring::Key>{{"x", "x"}}).empty());
    // The other registry still has its secret after everything in the first was removed.
    EXPECT_EQ(keyring::listAll(other).value_or(std::set<keyring::Key>{}), (std::set<keyring::Key>{{"prod", "sudo"}}));
    // Stored credentials can outlast the process, so the last one is removed by hand.
    EXPECT_TRUE(keyring::remove(other, "prod", "sudo"));
}

}  // namespace
