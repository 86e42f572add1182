// Windows side of the operating-system services, on the wide Win32 API.
//
// Paths that this side hands out (the executable's, a resolved one, the
// temporary directory) use "/" between their parts, as the shared path
// helpers and the registry's code expect; Windows takes either separator.
// The home directory is the one exception: it is passed on as the system
// gives it, since the private key's path is built from it by slash rules of
// its own. Before a path goes to the system its "/" become "\" and a long
// absolute one gets the "\\?\" prefix, so paths beyond MAX_PATH work too.
#include "sys/os-win32.hpp"

#include "sys/os-internal.hpp"

#include <aclapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <utility>

namespace os {

using namespace detail;

namespace {

constexpr size_t readSlack = 64;

std::unexpected<std::string> failure(std::string_view op, std::string_view path, DWORD err) {
    std::string s(op);
    s += ' ';
    s += path;
    s += ": ";
    s += win32::describe(err);
    return std::unexpected(std::move(s));
}

std::unexpected<std::string> badName(std::string_view op, std::string_view path) {
    return std::unexpected(std::string(op) + " " + std::string(path) + ": invalid argument (not UTF-8)");
}

// A security descriptor whose access list grants the current user alone
// full access, and takes nothing from the directory's inheritable entries:
// what mode 0600 is on Linux.
class OwnerOnly {
public:
    static std::expected<OwnerOnly, std::string> make() {
        OwnerOnly o;
        HANDLE rawToken = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken))
            return std::unexpected("open process token: " + win32::describe(GetLastError()));
        Handle token(rawToken);
        DWORD size = 0;
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        o.user_.resize(size);
        if (size == 0 || !GetTokenInformation(token.get(), TokenUser, o.user_.data(), size, &size))
            return std::unexpected("read process token: " + win32::describe(GetLastError()));
        PSID sid = reinterpret_cast<TOKEN_USER*>(o.user_.data())->User.Sid;
        DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        o.acl_.resize(aclSize);
        auto* acl = reinterpret_cast<ACL*>(o.acl_.data());
        if (!InitializeAcl(acl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid))
            return std::unexpected("build access list: " + win32::describe(GetLastError()));
        return o;
    }

    // The user this process runs as.
    PSID user() { return reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid; }

    // Valid while this object lives and is not moved.
    SECURITY_ATTRIBUTES* attributes() {
        InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&sd_, TRUE, acl(), FALSE);
        SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        sa_ = {sizeof sa_, &sd_, FALSE};
        return &sa_;
    }
    ACL* acl() { return reinterpret_cast<ACL*>(acl_.data()); }

private:
    std::string user_, acl_;
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES sa_{};
};

std::string randomDigits() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::to_string(uint32_t(engine()));
}

// A new file named prefix + random digits + suffix in `dir`, open for
// reading and writing, owner-only. Others may open and delete it, as they
// could on Linux: an editor works on the file while this process holds it.
std::expected<TempFile, std::string> createExclusive(const std::string& dir, std::string_view prefix,
                                                     std::string_view suffix, DWORD* err = nullptr) {
    auto security = OwnerOnly::make();
    if (!security) return std::unexpected(security.error());
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string name(prefix);
        name += randomDigits();
        name += suffix;
        std::string path = joinPath(dir, name);
        auto w = systemPath(path);
        if (!w) return badName("open", path);
        HANDLE h = CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security->attributes(),
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
            if (err) *err = e;
            return failure("open", path, e);
        }
        return TempFile{std::move(path), adopt(h)};
    }
    std::string pattern(prefix);
    pattern += '*';
    pattern += suffix;
    if (err) *err = ERROR_FILE_EXISTS;
    return failure("open", joinPath(dir, pattern), ERROR_FILE_EXISTS);
}

}  // namespace

std::optional<std::wstring> detail::systemPath(std::string_view path) {
    auto w = win32::wide(path);
    if (!w) return std::nullopt;
    for (wchar_t& c : *w)
        if (c == L'/') c = L'\\';
    if (w->size() == 2 && (*w)[1] == L':') *w += L'\\';
    if (w->size() < MAX_PATH - 12 || w->starts_with(L"\\\\?\\")) return w;
    bool drive = w->size() > 2 && (*w)[1] == L':' && (*w)[2] == L'\\';
    bool unc = w->starts_with(L"\\\\");
    if (!drive && !unc) return w;
    // The long form skips the system's clean-up of "." and "..", so it is
    // done here first.
    DWORD n = GetFullPathNameW(w->c_str(), 0, nullptr, nullptr);
    if (n == 0) return w;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(w->c_str(), n, full.data(), nullptr);
    full.resize(n);
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string detail::programPath(std::wstring_view w) {
    if (w.starts_with(L"\\\\?\\UNC\\")) {
        std::wstring rest = L"\\\\" + std::wstring(w.substr(8));
        return programPath(rest);
    }
    if (w.starts_with(L"\\\\?\\")) w.remove_prefix(4);
    std::string s = win32::utf8(w);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

std::expected<std::string, std::string> detail::readHandle(HANDLE h, const std::string& path) {
    LARGE_INTEGER size{};
    size_t expected = GetFileSizeEx(h, &size) && size.QuadPart > 0 ? size_t(size.QuadPart) : 0;
    std::string content;
    content.reserve(expected + 1 + readSlack);
    for (;;) {
        if (content.capacity() - content.size() <= readSlack) content.reserve(content.capacity() * 2);
        size_t room = content.capacity() - content.size() - readSlack;
        DWORD ask = room > 0x40000000 ? 0x40000000 : DWORD(room);
        DWORD got = 0;
        BOOL ok = TRUE;
        content.resize_and_overwrite(content.size() + room, [&](char* p, size_t n) {
            size_t used = n - room;
            ok = ReadFile(h, p + used, ask, &got, nullptr);
            return used + (ok ? size_t(got) : 0);
        });
        if (!ok) {
            DWORD e = GetLastError();
            // The write end of a pipe went away: that is its end.
            if (e == ERROR_BROKEN_PIPE) break;
            return failure("read", path, e);
        }
        if (got == 0) break;
    }
    return content;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, kNone);
    }
    return *this;
}

File::~File() { close(); }

void File::close() {
    if (*this) CloseHandle(release(*this));
}

std::expected<void, std::string> File::write(std::string_view content, std::string_view path) {
    while (!content.empty()) {
        DWORD chunk = content.size() > 0x40000000 ? 0x40000000 : DWORD(content.size());
        DWORD n = 0;
        if (!WriteFile(handleOf(*this), content.data(), chunk, &n, nullptr)) return failure("write", path, GetLastError());
        content.remove_prefix(n);
    }
    return {};
}

std::expected<std::string, std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return std::unexpected("GetModuleFileName: " + win32::describe(GetLastError()));
        // A full buffer means the name may have been cut short.
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        if (buf.size() >= 32768) return std::unexpected("GetModuleFileName: " + win32::describe(ERROR_INSUFFICIENT_BUFFER));
        buf.resize(buf.size() * 2);
    }
    return programPath(buf);
}

std::expected<std::string, std::string> homeDir() {
    // The variable the user's shell and tools go by, as Go and OpenSSH for
    // Windows do; the profile folder of the account when it is not set.
    if (const wchar_t* home = _wgetenv(L"USERPROFILE"); home && *home) return win32::utf8(home);
    wchar_t path[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, path)) && *path)
        return win32::utf8(path);
    return std::unexpected("%USERPROFILE% is not defined");
}

LocalIdentity localIdentity() {
    LocalIdentity local{.user = {}, .uid = "1", .hostName = {}};
    wchar_t name[256 + 1];
    DWORD size = DWORD(std::size(name));
    if (GetUserNameW(name, &size)) local.user = win32::utf8(name);
    size = DWORD(std::size(name));
    if (GetComputerNameExW(ComputerNameDnsHostname, name, &size)) local.hostName = win32::utf8(name);
    return local;
}

std::string sshSystemDir() {
    const wchar_t* data = _wgetenv(L"PROGRAMDATA");
    return (data && *data ? win32::utf8(data) : std::string("C:\\ProgramData")) + "\\ssh";
}

std::string tempDir() {
    std::wstring buf(MAX_PATH + 1, L'\0');
    DWORD n = GetTempPathW(DWORD(buf.size()), buf.data());
    if (n > buf.size()) {
        buf.resize(n);
        n = GetTempPathW(DWORD(buf.size()), buf.data());
    }
    if (n == 0 || n > buf.size()) return "C:/Windows/Temp";
    buf.resize(n);
    std::string dir = programPath(buf);
    while (dir.size() > 3 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    localtime_s(&local, &when);
    return local;
}

std::expected<std::string, std::string> resolvedPath(const std::string& path) {
    auto w = systemPath(path);
    if (!w) return badName("resolve", path);
    // Backup semantics let a directory be opened too; no access is asked
    // for, so a file closed to reading still resolves.
    Handle h(CreateFileW(w->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return failure("resolve", path, GetLastError());
    // Room for the longest path there is: asking for the size first is
    // answered in more than one way (Wine fails with ERROR_MORE_DATA).
    std::wstring buf(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= buf.size()) return failure("resolve", path, n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
    buf.resize(n);
    return programPath(buf);
}

std::expected<std::string, std::string> readFile(const std::string& path) {
    auto w = systemPath(path);
    if (!w) return badName("open", path);
    // Shared in every way, so that reading never stands in a writer's way.
    File file = adopt(CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return failure("open", path, GetLastError());
    return readHandle(handleOf(file), path);
}

std::expected<std::string, std::string> readRegularFile(const std::string& path, size_t maxBytes) {
    auto w = systemPath(path);
    if (!w) return badName("open", path);
    File file = adopt(CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return failure("open", path, GetLastError());
    // A pipe, the console or another device is no file to read to its end.
    if (GetFileType(handleOf(file)) != FILE_TYPE_DISK) return notRegularFile(path);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handleOf(file), &size)) return failure("open", path, GetLastError());
    if (uint64_t(size.QuadPart) > maxBytes) return tooLarge(path, maxBytes);
    auto content = readHandle(handleOf(file), path);
    if (content && content->size() > maxBytes) return tooLarge(path, maxBytes);
    return content;
}

std::expected<void, std::string> removeFile(const std::string& path) {
    auto w = systemPath(path);
    if (!w) return badName("remove", path);
    if (!DeleteFileW(w->c_str())) return failure("remove", path, GetLastError());
    return {};
}

namespace {

// Truncates, writes and flushes the file in place, owner-only where this
// process may set that: the one way left when the directory takes no new
// file, and the one that a crash can leave torn.
std::expected<void, std::string> rewriteInPlace(const std::wstring& w, const std::string& path,
                                                std::string_view content) {
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h =
        CreateFileW(w.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC, share, nullptr, OPEN_EXISTING, 0, nullptr);
    bool mayProtect = h != INVALID_HANDLE_VALUE;
    if (!mayProtect) h = CreateFileW(w.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    File file = adopt(h);
    if (!file) return failure("open", path, GetLastError());
    if (mayProtect) {
        auto security = OwnerOnly::make();
        if (!security) return std::unexpected(security.error());
        // Only the owner makes the file its own: an access list of another
        // writer's alone would lock the owner out (as on Linux, where only the
        // owner may change the mode).
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        DWORD e = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                  &descriptor);
        if (e != ERROR_SUCCESS) return failure("stat", path, e);
        const bool ours = owner != nullptr && EqualSid(owner, security->user());
        LocalFree(descriptor);
        if (ours) {
            e = SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, security->acl(), nullptr);
            if (e != ERROR_SUCCESS && e != ERROR_ACCESS_DENIED) return failure("chmod", path, e);
        }
    }
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
        return failure("truncate", path, GetLastError());
    if (auto written = file.write(content, path); !written) return written;
    if (!FlushFileBuffers(h)) return failure("sync", path, GetLastError());
    if (!CloseHandle(release(file))) return failure("close", path, GetLastError());
    return {};
}

std::expected<void, std::string> replaceFile(const std::string& path, std::string_view content) {
    auto wpath = systemPath(path);
    if (!wpath) return badName("open", path);
    std::string target = path;
    DWORD attrs = GetFileAttributesW(wpath->c_str());
    bool haveOld = attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
    // A symbolic link stays: the file it leads to is replaced.
    if (haveOld && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        if (auto resolved = resolvedPath(path)) target = *resolved;
    auto wtarget = systemPath(target);
    if (!wtarget) return badName("open", target);

    std::string dir = dirName(target);
    std::string_view base(target);
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);

    DWORD createErr = 0;
    auto temp = createExclusive(dir, "." + std::string(base) + ".", ".tmp", &createErr);
    if (!temp) {
        if (createErr == ERROR_ACCESS_DENIED && haveOld) return rewriteInPlace(*wtarget, target, content);
        return std::unexpected(temp.error());
    }
    auto wtemp = systemPath(temp->path);
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        temp->file = File{};
        if (wtemp) DeleteFileW(wtemp->c_str());
        return std::unexpected(std::move(error));
    };
    if (auto written = temp->file.write(content, temp->path); !written) return fail(written.error());
    if (!FlushFileBuffers(handleOf(temp->file))) return fail(failure("sync", temp->path, GetLastError()).error());
    if (!CloseHandle(release(temp->file))) return fail(failure("close", temp->path, GetLastError()).error());
    // Not ReplaceFileW: it gives the new file the old one's access list,
    // and the file must end up owner-only whatever it was before. A rename
    // keeps the temp file's own list; write-through returns only once the
    // rename is on the disk.
    if (!MoveFileExW(wtemp->c_str(), wtarget->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD e = GetLastError();
        return fail("rename " + temp->path + " " + target + ": " + win32::describe(e));
    }
    return {};
}

std::string lockPath(const std::string& path) { return path + ".lock"; }

}  // namespace

std::expected<void, std::string> writeFileAtomic(const std::string& path, std::string_view content) {
    return replaceFile(path, content);
}

// Windows byte-range locks are mandatory: a range locked by one handle
// cannot be read through another, and a file open anywhere cannot be
// renamed over. Locking the registry itself would keep its own holder from
// reading it afresh and from putting the new file in its place, so the lock
// lives on a side file, "<path>.lock", which is never replaced: every
// reader and writer of the registry takes it first, and the registry is
// only opened for the moment of a read. The side file holds nothing; it is
// owner-only like the registry and stays beside it.
std::expected<FileLock, std::string> lockFile(const std::string& path, bool exclusive, bool mayBeMissing) {
    FileLock lock;
    lock.path_ = path;
    auto wpath = systemPath(path);
    auto wlock = systemPath(lockPath(path));
    if (!wpath || !wlock) return badName("open", path);

    auto security = OwnerOnly::make();
    if (!security) return std::unexpected(security.error());
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(wlock->c_str(), GENERIC_READ | GENERIC_WRITE, share, security->attributes(), OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // A directory that takes no new file may still hold a lock file made
    // by its owner; readable is enough to lock it.
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileW(wlock->c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        lock.file_ = adopt(h);
        OVERLAPPED at{};
        if (!LockFileEx(h, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &at))
            return failure("lock", lockPath(path), GetLastError());
    }

    DWORD attrs = GetFileAttributesW(wpath->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        if ((e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) && mayBeMissing) {
            // As on Linux, a missing file is no lock: the caller knows
            // there is nothing to read.
            FileLock none;
            none.path_ = path;
            return none;
        }
        return failure("open", path, e);
    }
    // No lock file could be had (a directory closed to this user around a
    // registry open to it): the registry works as it did before there were
    // locks. The lock then holds the registry, so that it reads as there.
    if (!lock.file_) {
        lock.file_ = adopt(CreateFileW(wpath->c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!lock.file_) return failure("open", path, GetLastError());
    }
    return lock;
}

std::expected<std::string, std::string> readLocked(const FileLock& lock) { return readFile(lock.path_); }

std::expected<void, std::string> replaceLocked(FileLock& lock, std::string_view content) {
    // The lock is on the side file, which stays; so does the lock.
    return replaceFile(lock.path_, content);
}

std::expected<TempFile, std::string> createTempFile(const std::string& dir, std::string_view pattern) {
    if (pattern.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected("pattern contains path separator: " + std::string(pattern));
    size_t star = pattern.rfind('*');
    if (star == std::string_view::npos) return createExclusive(dir, pattern, "");
    return createExclusive(dir, pattern.substr(0, star), pattern.substr(star + 1));
}

}  // namespace os
