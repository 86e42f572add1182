// Operating-system services: where the executable and the home directory are,
// temp files, whole-file reads, atomic owner-only writes, running a program.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Errors read like "open /path/hosts.json: no such file or directory": the
// operation, the path and the system's description in lower case.

// An open file, closed when the object goes.
class File {
public:
    File() = default;
    File(File&& other) noexcept : native_(other.native_) { other.native_ = kNone; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    explicit operator bool() const { return native_ != kNone; }
    // Closes it now, ignoring errors; nothing when it is closed already.
    void close();

    // Writes all of `content` at the file's current offset. `path` names the
    // file in the error.
    std::expected<void, std::string> write(std::string_view content, std::string_view path);

private:
    // The platform's twin reaches the handle through this; nobody else does.
    friend struct FileAccess;
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t native_ = kNone;
};

// Absolute path of the running program's executable file.
std::expected<std::string, std::string> executablePath();
// The directory that holds it.
std::expected<std::string, std::string> executableDir();
// $HOME, or else the home directory of the user's account entry.
std::expected<std::string, std::string> homeDir();
// Who and where the program runs, as OpenSSH's client names them: the
// account's name, its numeric user id (1 on Windows, as OpenSSH for Windows
// has it) and the machine's host name. Empty where the system does not say.
struct LocalIdentity {
    std::string user;
    std::string uid;
    std::string hostName;
};
LocalIdentity localIdentity();
// The folder of the system-wide OpenSSH client configuration: /etc/ssh, or
// %PROGRAMDATA%\ssh on Windows.
std::string sshSystemDir();
// $TMPDIR, or /tmp when it is unset or empty.
std::string tempDir();
// The value of an environment variable, nothing when it is unset. Meant for
// plain settings such as numbers: on Windows the value comes in the ANSI code
// page.
std::optional<std::string> environmentVariable(const char* name);

// `when` as a date and time of the local time zone.
std::tm localTime(std::time_t when);

// `dir` and `name` joined by one "/" (none added when `dir` ends with one).
std::string joinPath(std::string_view dir, std::string_view name);
// The directory part of `path`, as dirname(1) gives it.
std::string dirName(std::string_view path);
// The absolute path of an existing file with every symbolic link on the way
// resolved, so two names of one file give one text.
std::expected<std::string, std::string> resolvedPath(const std::string& path);

// The whole file. The result keeps at least 64 bytes of spare capacity, so a
// reader that scans past the end in blocks can use it in place.
std::expected<std::string, std::string> readFile(const std::string& path);
// The same for a file that must be a regular one of at most `maxBytes`, such
// as a key: a pipe or a device is refused before anything is read from it
// (and opening a pipe never waits for its writer), and so is a larger file.
std::expected<std::string, std::string> readRegularFile(const std::string& path, size_t maxBytes);

// Replaces `path` by a file holding exactly `content`, readable and writable
// by the owner only, so that a crash or a full disk leaves either the old or
// the new file: a new temp file in the same directory is written, synced and
// renamed over `path`. On failure `path` is untouched and the temp file gone.
// A symbolic link at `path` stays: the file it leads to is replaced. The new
// file keeps the old one's owner and group where this process may give them
// (root may). When the directory cannot take a new file but the file itself
// is writable, the file is rewritten in place (truncated, written, synced):
// the one case that a crash can leave torn.
std::expected<void, std::string> writeFileAtomic(const std::string& path, std::string_view content);

// An advisory lock (flock) on one file, held until the object goes or the
// process ends, however it ends.
class FileLock {
public:
    const std::string& path() const { return path_; }
    // False when there was no file to lock.
    bool exists() const { return bool(file_); }

private:
    friend std::expected<FileLock, std::string> lockFile(const std::string&, bool, bool);
    friend std::expected<std::string, std::string> readLocked(const FileLock&);
    friend std::expected<void, std::string> replaceLocked(FileLock&, std::string_view);
    std::string path_;
    File file_;
};

// Locks the file at `path` (behind any symbolic link), shared or exclusive,
// waiting while another process holds it. A writer replaces the file by
// rename, which leaves a waiter holding the lock of a file no longer there,
// so the lock is taken again on whatever the path names by then. A missing
// file is an error unless `mayBeMissing`; then the lock holds nothing.
std::expected<FileLock, std::string> lockFile(const std::string& path, bool exclusive, bool mayBeMissing);
// The whole locked file, as readFile gives it.
std::expected<std::string, std::string> readLocked(const FileLock& lock);
// writeFileAtomic on the locked file. The new file is locked before it takes
// the old one's place, so no other process finds it unlocked before this
// lock goes.
std::expected<void, std::string> replaceLocked(FileLock& lock, std::string_view content);

struct TempFile {
    std::string path;
    File file;  // open for reading and writing
};

// Creates a new file (never an existing one) in `dir`, mode 0600, named by
// `pattern` with its last "*" replaced by random decimal digits (appended when
// there is no "*"), trying other digits when the name is taken.
std::expected<TempFile, std::string> createTempFile(const std::string& dir, std::string_view pattern);

std::expected<void, std::string> removeFile(const std::string& path);

struct ProgramResult {
    std::string output;  // everything the program wrote to its standard output
    // Empty when the program ran and exited with status 0. Otherwise why not:
    // "exit status 3", "signal: killed", or why it could not be started
    // (`exec: "git": executable file not found in $PATH`).
    std::string error;
    // True when the program was started (whatever its end).
    bool started = false;
    // The exit status, or 128 + the signal number when a signal ended it.
    int exitStatus = 0;

    bool ok() const { return error.empty(); }
};

// Runs `name` with `args` in the current directory, without a shell, waits
// for its end and captures its standard output; standard input is empty and
// standard error discarded. A name without "/" is looked up in the absolute
// directories of $PATH: relative entries (".", empty) are not searched, so a
// program lying in the current directory is never picked up by accident.
ProgramResult runProgram(std::string_view name, const std::vector<std::string>& args);

}  // namespace os
