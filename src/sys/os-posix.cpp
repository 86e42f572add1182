// POSIX side of the operating-system services.
#include "sys/os-posix.hpp"

#include "sys/os-internal.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

namespace os {

using namespace detail;

std::string detail::describeErrno(int err) {
    const char* text = strerrordesc_np(err);
    std::string s = text ? text : "error " + std::to_string(err);
    if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && (s[1] == ' ' || (s[1] >= 'a' && s[1] <= 'z')))
        s[0] = char(s[0] - 'A' + 'a');
    return s;
}

namespace {

// Spare capacity readFile leaves after the content.
constexpr size_t readSlack = 64;

std::unexpected<std::string> failure(std::string_view op, std::string_view path, int err) {
    std::string s(op);
    s += ' ';
    s += path;
    s += ": ";
    s += describeErrno(err);
    return std::unexpected(std::move(s));
}

std::string randomDigits() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::to_string(uint32_t(engine()));
}

// Opens a new file named prefix + random digits + suffix in `dir`, mode 0600.
// `err` receives the errno of a failure.
std::expected<TempFile, std::string> createExclusive(const std::string& dir, std::string_view prefix,
                                                     std::string_view suffix, int* err = nullptr) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string name(prefix);
        name += randomDigits();
        name += suffix;
        std::string path = joinPath(dir, name);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            if (err) *err = errno;
            return failure("open", path, errno);
        }
        File file = adopt(fd);
        // The umask may have taken the owner's write bit away.
        if (::fchmod(fd, 0600) != 0) {
            int e = errno;
            ::unlink(path.c_str());
            if (err) *err = e;
            return failure("chmod", path, e);
        }
        return TempFile{std::move(path), std::move(file)};
    }
    std::string pattern(prefix);
    pattern += '*';
    pattern += suffix;
    if (err) *err = EEXIST;
    return failure("open", joinPath(dir, pattern), EEXIST);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, kNone);
    }
    return *this;
}

File::~File() { close(); }

void File::close() {
    if (*this) ::close(release(*this));
}

std::expected<void, std::string> File::write(std::string_view content, std::string_view path) {
    while (!content.empty()) {
        ssize_t n = ::write(fdOf(*this), content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("write", path, errno);
        }
        content.remove_prefix(size_t(n));
    }
    return {};
}

std::expected<std::string, std::string> resolvedPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return failure("resolve", path, errno);
    return std::string(resolved.get());
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

std::expected<std::string, std::string> executablePath() {
    constexpr const char* self = "/proc/self/exe";
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(self, buf.data(), buf.size());
        if (n < 0) return failure("readlink", self, errno);
        if (size_t(n) < buf.size()) {
            buf.resize(size_t(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // The link names a replaced or removed executable this way.
    constexpr std::string_view deleted = " (deleted)";
    if (buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
    return buf;
}

std::expected<std::string, std::string> homeDir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? size_t(size) : 16384, '\0');
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::string(found->pw_dir);
    return std::unexpected("$HOME is not defined");
}

LocalIdentity localIdentity() {
    LocalIdentity local{.user = {}, .uid = std::to_string(::getuid()), .hostName = {}};
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? size_t(size) : 16384, '\0');
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        local.user = found->pw_name;
    char host[256 + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) local.hostName = host;
    return local;
}

std::string sshSystemDir() { return "/etc/ssh"; }

std::string tempDir() {
    if (const char* dir = std::getenv("TMPDIR"); dir && *dir) return dir;
    return "/tmp";
}

namespace {

std::expected<std::string, std::string> readFd(const File& file, const std::string& path) {
    struct stat st;
    if (::fstat(fdOf(file), &st) != 0) return failure("stat", path, errno);
    size_t expected = S_ISREG(st.st_mode) && st.st_size > 0 ? size_t(st.st_size) : 0;

    std::string content;
    // Room for the whole file, one byte to see the end without growing, and
    // the slack.
    content.reserve(expected + 1 + readSlack);
    for (;;) {
        if (content.capacity() - content.size() <= readSlack) content.reserve(content.capacity() * 2);
        size_t room = content.capacity() - content.size() - readSlack;
        ssize_t got = 0;
        content.resize_and_overwrite(content.size() + room, [&](char* p, size_t n) {
            size_t used = n - room;
            do got = ::read(fdOf(file), p + used, room);
            while (got < 0 && errno == EINTR);
            return used + (got > 0 ? size_t(got) : 0);
        });
        if (got < 0) return failure("read", path, errno);
        if (got == 0) break;
    }
    return content;
}

}  // namespace

std::expected<std::string, std::string> readFile(const std::string& path) {
    File file = adopt(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return failure("open", path, errno);
    return readFd(file, path);
}

std::expected<std::string, std::string> readRegularFile(const std::string& path, size_t maxBytes) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    File file = adopt(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return failure("open", path, errno);
    struct stat st;
    if (::fstat(fdOf(file), &st) != 0) return failure("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return notRegularFile(path);
    if (uint64_t(st.st_size) > maxBytes) return tooLarge(path, maxBytes);
    auto content = readFd(file, path);
    // A file that grew while it was read.
    if (content && content->size() > maxBytes) return tooLarge(path, maxBytes);
    return content;
}

std::expected<void, std::string> removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return failure("remove", path, errno);
    return {};
}

namespace {

// Where the symbolic links at the end of `path` lead: the file to replace.
// The directories on the way need no resolving, as a rename follows them.
std::expected<std::string, std::string> resolveLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
            ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return failure("readlink", path, errno);
            if (size_t(n) < target.size()) {
                target.resize(size_t(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        path = target.starts_with('/') ? target : joinPath(dirName(path), target);
    }
    return failure("open", path, ELOOP);
}

// Truncates, writes and syncs the file open as `file`. The caller's lock, if
// any, stays on the same file.
std::expected<void, std::string> rewriteInPlace(File file, const std::string& path, std::string_view content) {
    // Only the owner may change the mode; a file shared by its group stays so.
    if (::fchmod(fdOf(file), 0600) != 0 && errno != EPERM) return failure("chmod", path, errno);
    if (::ftruncate(fdOf(file), 0) != 0) return failure("truncate", path, errno);
    if (auto written = file.write(content, path); !written) return written;
    if (::fsync(fdOf(file)) != 0) return failure("sync", path, errno);
    if (::close(release(file)) != 0) return failure("close", path, errno);
    return {};
}

// `lockedFd` is the locked descriptor of the file being replaced (-1 for
// none); with `newLock` the new file comes back in it, locked before it is
// put in place.
std::expected<void, std::string> replaceFile(const std::string& path, std::string_view content, int lockedFd,
                                             File* newLock) {
    auto target = resolveLinks(path);
    if (!target) return std::unexpected(target.error());
    std::string dir = dirName(*target);
    std::string_view base(*target);
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);

    struct stat old;
    bool haveOld = lockedFd >= 0 ? ::fstat(lockedFd, &old) == 0 : ::stat(target->c_str(), &old) == 0;
    haveOld = haveOld && S_ISREG(old.st_mode);

    int createErr = 0;
    // Appended piece by piece: GCC 12 sees a false overlap in "." + string
    // (-Wrestrict).
    std::string prefix(".");
    prefix.append(base).append(".");
    auto temp = createExclusive(dir, prefix, ".tmp", &createErr);
    if (!temp) {
        // A directory closed to this user around a file open to it: the
        // file can still be written, just not replaced.
        if (createErr == EACCES && haveOld)
            if (File file = adopt(::open(target->c_str(), O_WRONLY | O_CLOEXEC)); file)
                return rewriteInPlace(std::move(file), *target, content);
        return std::unexpected(temp.error());
    }

    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        temp->file = File{};
        ::unlink(temp->path.c_str());
        return std::unexpected(std::move(error));
    };
    // Under sudo the new file would otherwise be root's, and its user locked
    // out. Only root may give a file away; anyone else keeps the file as
    // before (their own).
    if (haveOld) {
        struct stat now;
        if (::fstat(fdOf(temp->file), &now) != 0) return fail(failure("stat", temp->path, errno).error());
        if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
            ::fchown(fdOf(temp->file), old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return fail(failure("chown", temp->path, errno).error());
    }
    if (auto written = temp->file.write(content, temp->path); !written) return fail(written.error());
    if (::fsync(fdOf(temp->file)) != 0) return fail(failure("sync", temp->path, errno).error());
    if (newLock) {
        // Nobody else knows the new file yet, so this cannot wait.
        if (::flock(fdOf(temp->file), LOCK_EX | LOCK_NB) != 0) return fail(failure("lock", temp->path, errno).error());
    } else if (::close(release(temp->file)) != 0) {
        // Some file systems report write errors only at close.
        return fail(failure("close", temp->path, errno).error());
    }
    if (::rename(temp->path.c_str(), target->c_str()) != 0) {
        int err = errno;
        return fail("rename " + temp->path + " " + *target + ": " + describeErrno(err));
    }
    if (newLock) *newLock = std::move(temp->file);
    // Make the rename itself durable. Some file systems cannot sync a
    // directory (EINVAL); the file is in place by then either way.
    File directory = adopt(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory && ::fsync(fdOf(directory)) != 0 && errno != EINVAL && errno != ENOTSUP)
        return failure("sync", dir, errno);
    return {};
}

}  // namespace

std::expected<void, std::string> writeFileAtomic(const std::string& path, std::string_view content) {
    return replaceFile(path, content, -1, nullptr);
}

std::expected<FileLock, std::string> lockFile(const std::string& path, bool exclusive, bool mayBeMissing) {
    for (;;) {
        FileLock lock;
        lock.path_ = path;
        // Writable where possible: where flock is carried by byte-range
        // locks (NFS), an exclusive one needs a descriptor open for writing.
        lock.file_ = adopt(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!lock.file_ && (errno == EACCES || errno == EROFS || errno == EISDIR))
            lock.file_ = adopt(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!lock.file_) {
            if (errno == ENOENT && mayBeMissing) return lock;
            return failure("open", path, errno);
        }
        int r;
        do r = ::flock(fdOf(lock.file_), exclusive ? LOCK_EX : LOCK_SH);
        while (r != 0 && errno == EINTR);
        // A file system without locks works as it did before there were any.
        if (r != 0 && errno != ENOLCK && errno != EOPNOTSUPP) return failure("lock", path, errno);
        if (r != 0) return lock;

        struct stat held, now;
        if (::fstat(fdOf(lock.file_), &held) != 0) return failure("stat", path, errno);
        if (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) return lock;
        // Replaced (or removed) while this process waited: lock what is
        // there now.
    }
}

std::expected<std::string, std::string> readLocked(const FileLock& lock) {
    if (::lseek(fdOf(lock.file_), 0, SEEK_SET) < 0) return failure("seek", lock.path_, errno);
    return readFd(lock.file_, lock.path_);
}

std::expected<void, std::string> replaceLocked(FileLock& lock, std::string_view content) {
    File replaced;
    auto r = replaceFile(lock.path_, content, fdOf(lock.file_), &replaced);
    // On the in-place path the lock stays on the same file.
    if (replaced) lock.file_ = std::move(replaced);
    return r;
}

std::expected<TempFile, std::string> createTempFile(const std::string& dir, std::string_view pattern) {
    if (pattern.find('/') != std::string_view::npos)
        return std::unexpected("pattern contains path separator: " + std::string(pattern));
    size_t star = pattern.rfind('*');
    if (star == std::string_view::npos) return createExclusive(dir, pattern, "");
    return createExclusive(dir, pattern.substr(0, star), pattern.substr(star + 1));
}

}  // namespace os
