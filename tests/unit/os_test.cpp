/*
 * Runs the os functions against the real system: paths, environment, whole-file reads, atomic
 * writes, locks, temporary files and child programs. Tests that write files work in a fresh
 * directory that the fixture creates and deletes again. Environment, umask and current directory
 * belong to the whole process, so a test that changes one puts it back before the next test runs.
 * Many error texts are compared word for word, so rewording a message in the implementation means
 * changing it here too.
 */
#include "sys/os.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied before the change, since setenv may invalidate the pointer that
    // getenv returned.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset is unset again rather than left empty; old_ keeps the two cases
    // apart.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Held as a bare pointer, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

class ScopedUmask {
public:
    // umask can be read only by setting it, and the call that sets the new mask returns the one to
    // restore.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

class OsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string and holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "os_test-XXXXXX").string();
        // A fatal failure in SetUp keeps the test body from running without a directory.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Keeps the permission, set-id and sticky bits and drops the file type. stat follows symbolic
    // links, so a link gives the mode of its target.
    static mode_t modeOf(const std::string& path) {
        struct stat st{};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // The temporary stream is closed at the end of its statement, before the mode is set. A file
    // can therefore be filled first and then made read-only, and the umask has no say in the final
    // mode.
    static void put(const std::string& path, const std::string& content, mode_t mode = 0644) {
        std::ofstream(path, std::ios::binary) << content;
        fs::permissions(path, fs::perms(mode));
    }
    // Hidden names are included, so a leftover temporary file such as ".hosts.json.123.tmp" would
    // show up.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    std::string dir;
};

TEST(OsPaths, JoinAndDirName) {
    EXPECT_EQ(os::joinPath("/tmp", "a.json"), "/tmp/a.json");
    EXPECT_EQ(os::joinPath("/tmp/", "a.json"), "/tmp/a.json");
    EXPECT_EQ(os::joinPath("/", "a"), "/a");

    // A trailing slash does not count as a component ("a/b/" gives "a"), repeated slashes
    // collapse, a bare name lies in ".", and the root is its own parent.
    const std::pair<const char*, const char*> dirs[] = {
        {"/usr/local/bin/tesk", "/usr/local/bin"},
        {"/tesk", "/"},
        {"tesk", "."},
        {"a/b/", "a"},
        {"a//b", "a"},
        {"/", "/"},
    };
    for (const auto& [path, expected] : dirs) EXPECT_EQ(os::dirName(path), expected) << path;
}

TEST(OsPaths, ExecutableIsThisTest) {
    auto path = os::executablePath();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fs::path(*path).filename(), "os_test");
    // Compares the files themselves rather than their names, so the path has to lead to the
    // running binary however it is spelled.
    EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
    auto dir = os::executableDir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, fs::path(*path).parent_path().string());
}

TEST(OsPaths, HomeAndTempFromEnvironment) {
    {
        ScopedEnv home("HOME", "/somewhere/home");
        EXPECT_EQ(os::homeDir().value(), "/somewhere/home");
    }
    {
        // Without $HOME the account entry answers.
        ScopedEnv home("HOME", std::nullopt);
        // The text of this answer depends on the account running the test, so it is checked only
        // for being an existing directory.
        auto dir = os::homeDir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_FALSE(dir->empty());
        EXPECT_TRUE(fs::is_directory(*dir)) << *dir;
    }
    {
        ScopedEnv tmp("TMPDIR", "/var/tmp/x");
        EXPECT_EQ(os::tempDir(), "/var/tmp/x");
    }
    // An empty TMPDIR counts as unset; taken literally it would give an empty directory name.
    for (std::optional<std::string> unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnv tmp("TMPDIR", unset);
        EXPECT_EQ(os::tempDir(), "/tmp");
    }
}

TEST_F(OsTest, ReadFile) {
    std::string big;
    // Running numbers with null bytes between them: a lost, repeated or misplaced block changes
    // the content, and so does stopping at a null.
    for (size_t i = 0; big.size() < 3'000'000; ++i) big += std::to_string(i) + '\0';
    put(dir + "/big", big);
    auto content = os::readFile(dir + "/big");
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(*content, big);
    // The JSON reader parses in place when this much is spare.
    EXPECT_GE(content->capacity() - content->size(), 64u);

    put(dir + "/empty", "");
    EXPECT_EQ(os::readFile(dir + "/empty").value(), "");

    // Files whose size is not known up front.
    auto status = os::readFile("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);

    // The prefix names the step that failed. A missing file fails at open, while a directory can
    // be opened for reading and fails at the read.
    EXPECT_EQ(os::readFile(dir + "/missing").error(), "open " + dir + "/missing: no such file or directory");
    EXPECT_EQ(os::readFile(dir).error(), "read " + dir + ": is a directory");
}

TEST_F(OsTest, AtomicWriteCreatesAndReplacesOwnerOnly) {
    // With no umask to remove bits, a result of 0600 must come from the function itself.
    ScopedUmask permissive(0);
    const std::string path = dir + "/hosts.json";

    ASSERT_TRUE(os::writeFileAtomic(path, "first"));
    EXPECT_EQ(os::readFile(path).value(), "first");
    EXPECT_EQ(modeOf(path), 0600u);

    // The longer content would leave a tail if the file were overwritten without being cut, and
    // mode 0644 shows that the old permissions are not carried over.
    put(path, "an older and much longer content", 0644);
    // The length of 8 counts three letters, the null byte and four letters, so the content must
    // not be treated as a C string.
    ASSERT_TRUE(os::writeFileAtomic(path, std::string("new\0text", 8)));
    EXPECT_EQ(os::readFile(path).value(), std::string("new\0text", 8));
    EXPECT_EQ(modeOf(path), 0600u);

    ASSERT_TRUE(os::writeFileAtomic(path, ""));
    EXPECT_EQ(os::readFile(path).value(), "");
    // Three writes leave one name, so no temporary file stayed behind.
    EXPECT_EQ(entries(), std::set<std::string>{"hosts.json"});
}

TEST_F(OsTest, AtomicWriteFailureLeavesTargetAndNoTempFile) {
    // A non-empty directory cannot be replaced by a file.
    const std::string target = dir + "/hosts.json";
    fs::create_directory(target);
    put(target + "/keep", "kept");
    auto result = os::writeFileAtomic(target, "content");
    ASSERT_FALSE(result);
    // The temporary file was created and the rename onto the directory failed. The digits in its
    // name vary, so the message is checked at its start and its end.
    EXPECT_TRUE(result.error().starts_with("rename " + dir + "/.hosts.json.")) << result.error();
    EXPECT_TRUE(result.error().ends_with(" " + target + ": is a directory")) << result.error();
    EXPECT_EQ(os::readFile(target + "/keep").value(), "kept");
    // The failed write must also delete its temporary file.
    EXPECT_EQ(entries(), std::set<std::string>{"hosts.json"});

    // Here the failure comes one step earlier, when the temporary file is opened, so the message
    // names that file instead of the target.
    auto missing = os::writeFileAtomic(dir + "/nodir/hosts.json", "content");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("open " + dir + "/nodir/.hosts.json.")) << missing.error();
    EXPECT_TRUE(missing.error().ends_with(": no such file or directory")) << missing.error();
}

TEST_F(OsTest, AtomicWriteReplacesTheFileBehindSymbolicLinks) {
    // hosts.json -> ../store/link -> registry.json, the last link relative.
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/store");
    put(dir + "/store/registry.json", "old");
    // A relative link is resolved from the directory that holds the link, here store, not from the
    // current directory.
    fs::create_symlink("registry.json", dir + "/store/link");
    fs::create_symlink("../store/link", dir + "/bin/hosts.json");

    ASSERT_TRUE(os::writeFileAtomic(dir + "/bin/hosts.json", "new"));
    // Renaming onto the given path itself would replace the link with a plain file and leave
    // registry.json old.
    EXPECT_TRUE(fs::is_symlink(dir + "/bin/hosts.json"));
    EXPECT_TRUE(fs::is_symlink(dir + "/store/link"));
    EXPECT_EQ(os::readFile(dir + "/store/registry.json").value(), "new");
    EXPECT_EQ(modeOf(dir + "/store/registry.json"), 0600u);
    // The temp file went where the target lives, and is gone.
    EXPECT_EQ(fs::directory_iterator(dir + "/bin")->path().filename(), "hosts.json");
    // The two entries are registry.json and link; a third would be a leftover temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/store"), fs::directory_iterator()), 2);

    // A dangling link is created at its target.
    fs::create_symlink("store/fresh.json", dir + "/dangling");
    ASSERT_TRUE(os::writeFileAtomic(dir + "/dangling", "fresh"));
    EXPECT_TRUE(fs::is_symlink(dir + "/dangling"));
    EXPECT_EQ(os::readFile(dir + "/store/fresh.json").value(), "fresh");
}

TEST_F(OsTest, ResolvedPathFollowsEveryLinkAndNeedsAnExistingFile) {
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/store");
    put(dir + "/store/registry.json", "x");
    fs::create_symlink("registry.json", dir + "/store/link");
    fs::create_symlink("../store/link", dir + "/bin/hosts.json");
    // The temporary directory may itself lie behind a link, so the expected path is resolved as
    // well.
    const std::string target = fs::canonical(dir + "/store/registry.json").string();

    EXPECT_EQ(os::resolvedPath(dir + "/bin/../bin/hosts.json").value(), target);
    EXPECT_EQ(os::resolvedPath(dir + "/store/registry.json").value(), target);

    fs::create_symlink("store/nothing.json", dir + "/dangling");
    // A dangling link is an error here, whereas writeFileAtomic creates the file it points to.
    for (const std::string& missing : {dir + "/absent.json", dir + "/dangling"}) {
        auto r = os::resolvedPath(missing);
        ASSERT_FALSE(r) << missing;
        // The message gives the path as the caller wrote it, not the target of the link.
        EXPECT_EQ(r.error(), "resolve " + missing + ": no such file or directory");
    }
}

TEST_F(OsTest, AtomicWriteByRootKeepsTheOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const std::string path = dir + "/hosts.json";
    put(path, "theirs", 0600);
    // User and group get different numbers, so swapping them would be noticed.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65533), 0);
    // The content goes in under root, yet the file must still belong to the other user; otherwise
    // that user could no longer open it at mode 0600.
    ASSERT_TRUE(os::writeFileAtomic(path, "written under sudo"));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(os::readFile(path).value(), "written under sudo");
}

// A user that may write the file but not the directory around it: the file
// is rewritten in place, and nothing else is written. Root passes every
// permission check, so as root the write runs in a child that has become
// an unprivileged user.
TEST_F(OsTest, AtomicWriteRewritesInPlaceWhenOnlyTheFileIsWritable) {
    // Root borrows an unprivileged id for the child. Any other user keeps its own ids, which makes
    // the chown below a change to the same owner.
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    const std::string closed = dir + "/closed";
    fs::create_directory(closed);
    const std::string path = closed + "/hosts.json";
    const std::string readOnly = closed + "/other.json";
    put(path, "the old and longer content", 0644);
    put(readOnly, "kept", 0400);
    // The outer directory is handed over too: mkdtemp made it with mode 0700, so the child could
    // not even reach the files in it otherwise.
    for (const std::string& p : {dir, closed, path, readOnly}) ASSERT_EQ(::chown(p.c_str(), user, group), 0) << p;
    // Without the write bit no temporary file can be created or renamed here, while existing files
    // can still be opened.
    fs::permissions(closed, fs::perms(0555));
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    // Groups and group id are given up before the user id, because the process may no longer
    // change them once it is not root. Status 3 means that step failed, 4 that the in-place write
    // failed, and 5 that the read-only file was written after all. The pattern spans all of
    // stderr, so nothing else may be printed.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0))
                std::_Exit(3);
            auto written = os::writeFileAtomic(path, "new");
            if (!written) {
                std::fprintf(stderr, "%s\n", written.error().c_str());
                std::_Exit(4);
            }
            // Neither the directory nor the file: the temp file's error.
            auto refused = os::writeFileAtomic(readOnly, "lost");
            if (refused) std::_Exit(5);
            std::fprintf(stderr, "%s\n", refused.error().c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^open " + closed + "/\\.other\\.json\\.[0-9]+\\.tmp: permission denied\n$");

    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // A rename would bring in a new inode; the same number proves that the existing file was
    // rewritten.
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place, not replaced";
    // Even in place the mode is tightened, from 0644 to 0600.
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(os::readFile(path).value(), "new");
    EXPECT_EQ(os::readFile(readOnly).value(), "kept");
    // An unprivileged TearDown needs the write bit back to delete the files inside.
    fs::permissions(closed, fs::perms(0755));
    EXPECT_EQ(std::distance(fs::directory_iterator(closed), fs::directory_iterator()), 2);
}

TEST_F(OsTest, LockWaitsForTheHolderAndFollowsAReplacedFile) {
    const std::string path = dir + "/hosts.json";
    put(path, "first");
    // The first flag asks for an exclusive lock rather than a shared one, the second allows the
    // file to be missing.
    auto held = os::lockFile(path, true, false);
    ASSERT_TRUE(held) << held.error();

    // flock locks belong to the open file, so a second open in this process
    // waits like another process would.
    std::atomic<bool> locked = false;
    // Written by the waiter and read after join(), so it needs no lock of its own.
    std::string seen;
    std::thread waiter([&] {
        auto lock = os::lockFile(path, true, false);
        locked = true;
        if (lock) seen = os::readLocked(*lock).value_or("<read failed>");
    });
    // The file is replaced under the waiter, whose lock on the old one would
    // then guard nothing; it must come back with the new one, and only once
    // the writer lets go of that.
    ASSERT_TRUE(os::replaceLocked(*held, "second"));
    // Gives the waiter time to get through if it wrongly could. It may have opened the old file or
    // the new one by now, and must be waiting in either case.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(locked) << "the new file was open to others while still being written";
    // Assigning an error destroys the lock held inside, which releases it and lets the waiter go
    // on.
    held = std::unexpected(std::string("released"));
    waiter.join();
    EXPECT_EQ(seen, "second");

    // A shared lock does not wait for another shared one; a missing file is
    // an error unless it may be missing.
    auto a = os::lockFile(path, false, false);
    auto b = os::lockFile(path, false, false);
    // Both are held at the same time in one thread, so this line would never be reached if shared
    // locks excluded each other.
    EXPECT_TRUE(a && b);
    EXPECT_EQ(os::lockFile(dir + "/missing", true, false).error(), "open " + dir + "/missing: no such file or directory");
    auto none = os::lockFile(dir + "/missing", true, true);
    ASSERT_TRUE(none);
    // A permitted missing file gives a successful result without a file behind it, so callers have
    // to ask exists().
    EXPECT_FALSE(none->exists());
}

TEST_F(OsTest, TempFileIsNewOwnerOnlyAndNamedByPattern) {
    const std::regex name(R"(lumoconfig-[0-9]+\.json)");
    // Lives outside both loops, so all 100 names must differ, across the two masks as well.
    std::set<std::string> paths;
    // Mask 0277 would turn a requested 0600 into 0400, so the mode has to be set explicitly after
    // creation. Mask 0 covers the opposite case, where nothing is removed.
    for (mode_t mask : {mode_t(0), mode_t(0277)}) {
        ScopedUmask umask(mask);
        for (int i = 0; i < 50; ++i) {
            auto temp = os::createTempFile(dir, "lumoconfig-*.json");
            ASSERT_TRUE(temp) << temp.error();
            EXPECT_EQ(fs::path(temp->path).parent_path(), dir);
            EXPECT_TRUE(std::regex_match(fs::path(temp->path).filename().string(), name)) << temp->path;
            EXPECT_EQ(modeOf(temp->path), 0600u);
            EXPECT_TRUE(paths.insert(temp->path).second) << "reused " << temp->path;
            if (i == 0) {
                ASSERT_TRUE(temp->file.write("{\"a\": 1}\n", temp->path));
                EXPECT_EQ(os::readFile(temp->path).value(), "{\"a\": 1}\n");
            }
        }
    }

    // No "*": the digits go at the end. A "/" ending the directory is not doubled.
    auto plain = os::createTempFile(dir + "/", "plain");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->path.starts_with(dir + "/plain")) << plain->path;
    // Skips the six characters of "/plain", leaving just the digits.
    EXPECT_TRUE(std::regex_match(plain->path.substr(dir.size() + 6), std::regex("[0-9]+"))) << plain->path;
    // Only the last "*" is replaced.
    auto lastStar = os::createTempFile(dir, "a*b*.c");
    ASSERT_TRUE(lastStar);
    EXPECT_TRUE(std::regex_match(fs::path(lastStar->path).filename().string(), std::regex(R"(a\*b[0-9]+\.c)")))
        << lastStar->path;

    EXPECT_FALSE(os::createTempFile(dir, "sub/x-*.json"));
    auto missing = os::createTempFile(dir + "/nodir", "x-*.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("open " + dir + "/nodir/x-")) << missing.error();
}

TEST_F(OsTest, RemoveFile) {
    put(dir + "/f", "x");
    EXPECT_TRUE(os::removeFile(dir + "/f"));
    EXPECT_FALSE(fs::exists(dir + "/f"));
    // A second removal is an error here, so a caller that does not mind a missing file must handle
    // that itself.
    EXPECT_EQ(os::removeFile(dir + "/f").error(), "remove " + dir + "/f: no such file or directory");
}

TEST(OsRunProgram, StatusesAndOutput) {
    struct Case {
        std::vector<std::string> args;  // for /bin/sh
        std::string output;
        std::string error;
        // The exit code, or 128 plus the signal number: SIGTERM is 15, which gives 143.
        int status;
    };
    const Case cases[] = {
        {{"-c", "exit 3"}, "", "exit status 3", 3},
        {{"-c", "echo out; echo err >&2"}, "out\n", "", 0},
        {{"-c", "printf partial; exit 1"}, "partial", "exit status 1", 1},
        // Standard input is empty rather than the terminal.
        {{"-c", "cat; echo done"}, "done\n", "", 0},
        {{"-c", "kill -TERM $$"}, "", "signal: terminated", 128 + 15},
        // Arguments arrive as they are: no shell sees them on the way.
        {{"-c", "printf '%s|' \"$@\"", "sh", "a b", "$(echo x)", "'", "", "*"}, "a b|$(echo x)|'||*|", "", 0},
    };
    for (const Case& c : cases) {
        // Adds the shell script to any failure message, since the cases share the same checks.
        SCOPED_TRACE(c.args[1]);
        os::ProgramResult r = os::runProgram("/bin/sh", c.args);
        // A program that ran and failed still counts as started; the exit status and ok() tell of
        // the failure.
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.error, c.error);
        // The output is kept on failure too, as the case that prints "partial" and exits with 1
        // shows.
        EXPECT_EQ(r.exitStatus, c.status);
        EXPECT_EQ(r.ok(), c.error.empty());
    }
}

TEST(OsRunProgram, CapturesLargeOutput) {
    // This is far more than a pipe holds, so the output must be drained while the child runs, or
    // both sides would wait for each other.
    os::ProgramResult r = os::runProgram("sh", {"-c", "yes 0123456789abcde | head -c 1500000"});
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.output.size(), 1'500'000u);
    EXPECT_EQ(r.output.substr(0, 16), "0123456789abcde\n");
    // Each line is 16 bytes with its newline, and 1,500,000 is 93,750 times 16, so the output ends
    // on a whole line.
    EXPECT_EQ(r.output.substr(1'500'000 - 16), "0123456789abcde\n");
}

TEST(OsRunProgram, MissingProgram) {
    os::ProgramResult r = os::runProgram("tesk-no-such-program", {"remote", "-v"});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "exec: \"tesk-no-such-program\": executable file not found in $PATH");
    EXPECT_EQ(r.output, "");

    // A name with a slash is not searched for in PATH, so the error comes from starting it and has
    // a different form.
    os::ProgramResult direct = os::runProgram("/nonexistent/tesk-prog", {});
    EXPECT_FALSE(direct.started);
    EXPECT_EQ(direct.error, "fork/exec /nonexistent/tesk-prog: no such file or directory");
}

TEST_F(OsTest, SearchPathSkipsRelativeEntriesAndNonExecutables) {
    fs::create_directory(dir + "/bin");
    put(dir + "/bin/tesk-probe", "#!/bin/sh\npwd\n", 0755);
    put(dir + "/bin/tesk-plain", "#!/bin/sh\necho no\n", 0644);
    fs::create_directory(dir + "/bin/tesk-dir");

    std::string cwd = fs::current_path();
    // From here the current directory holds tesk-probe, so a search that honoured relative entries
    // would find it below.
    fs::current_path(dir + "/bin");
    {
        ScopedEnv path("PATH", "/nonexistent:" + dir + "/bin");
        os::ProgramResult r = os::runProgram("tesk-probe", {});
        EXPECT_TRUE(r.ok()) << r.error;
        // Run in the current directory.
        EXPECT_EQ(r.output, fs::canonical(dir + "/bin").string() + "\n");
        // One lacks the execute bit; the other is a directory, whose execute bit means something
        // else. Both must read as not found.
        for (const char* name : {"tesk-plain", "tesk-dir"}) {
            EXPECT_EQ(os::runProgram(name, {}).error,
                      std::string("exec: \"") + name + "\": executable file not found in $PATH");
        }
    }
    // An empty PATH, or an empty entry as before the colon, traditionally means the current
    // directory, so it is refused just like ".".
    for (const char* relative : {".", "", "bin/..", ":/nonexistent"}) {
        ScopedEnv path("PATH", relative);
        os::ProgramResult r = os::runProgram("tesk-probe", {});
        EXPECT_FALSE(r.started) << "PATH=" << relative;
        EXPECT_EQ(r.error, "exec: \"tesk-probe\": executable file not found in $PATH");
    }
    // Left before TearDown deletes the directory; otherwise later tests would run in one that no
    // longer exists.
    fs::current_path(cwd);
}

}  // namespace
