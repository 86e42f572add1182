// POSIX side of running a program: the search of $PATH, posix_spawn, and
// the wait for its end.
#include "sys/os-posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// POSIX leaves this declaration to the program; the spawn below hands it on, so the child gets
// this process's environment unchanged.
extern char** environ;

namespace os {

using namespace detail;

namespace {

// The regular-file test matters because a searchable directory also passes X_OK. stat follows
// symbolic links, so a link to a program counts.
bool isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::expected<std::string, std::string> lookPath(std::string_view name) {
    // A name with a slash skips the search and is not checked here; if it can't be run,
    // posix_spawn reports that.
    if (name.find('/') != std::string_view::npos) return std::string(name);
    std::string search;
    if (const char* env = std::getenv("PATH")) {
        search = env;
    } else {
        // The size confstr returns includes the closing NUL, which pop_back removes below. Zero
        // means no value, and the search then finds nothing.
        size_t n = ::confstr(_CS_PATH, nullptr, 0);
        search.resize(n);
        if (n) {
            ::confstr(_CS_PATH, search.data(), n);
            search.pop_back();
        }
    }
    size_t start = 0;
    // For "/bin:/usr/bin" (size 13) start goes 0, 5, 14: the last entry sets end to the size, so
    // end + 1 passes it and stops the loop.
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string_view dir(search.data() + start, end - start);
        // "", "." and other relative entries would resolve in whatever
        // directory the user happens to be in.
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = joinPath(dir, name);
            if (isExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::unexpected("exec: \"" + std::string(name) + "\": executable file not found in $PATH");
}

}  // namespace

ProgramResult runProgram(std::string_view name, const std::vector<std::string>& args) {
    ProgramResult result;
    auto path = lookPath(name);
    if (!path) {
        result.error = path.error();
        return result;
    }

    int pipeFds[2];
    // Close-on-exec keeps both original descriptors out of the started program; the copy that dup2
    // makes as its descriptor 1 does not carry the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.error = "pipe: " + describeErrno(errno);
        return result;
    }
    File readEnd = adopt(pipeFds[0]), writeEnd = adopt(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fdOf(writeEnd), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    // The child starts with default signal handling and nothing blocked,
    // whatever this process has set up for itself (an ignored SIGPIPE, say).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv[0] is the name as the caller gave it, not the path found. The array only borrows its
    // strings, so argv0 and args must outlive the spawn.
    std::string argv0(name);
    std::vector<char*> argv;
    argv.push_back(argv0.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number itself, so err is described below rather than errno.
    int err = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While this process held a writing end, the read loop would never see end of file.
    writeEnd = File{};
    if (err != 0) {
        result.error = "fork/exec " + *path + ": " + describeErrno(err);
        return result;
    }
    result.started = true;

    char chunk[65536];
    // Output is drained before the wait: a child that fills the pipe blocks until someone reads,
    // and waiting first would then hang both.
    for (;;) {
        ssize_t n = ::read(fdOf(readEnd), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(chunk, size_t(n));
    }
    readEnd = File{};

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.error = "wait: " + describeErrno(errno);
            result.exitStatus = 1;
            return result;
        }
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
        if (result.exitStatus != 0) result.error = "exit status " + std::to_string(result.exitStatus);
    } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // The shell's convention: signal 9 gives 137, with the error "signal: killed".
        result.exitStatus = 128 + sig;
        const char* desc = sigdescr_np(sig);
        std::string text = desc ? desc : "signal " + std::to_string(sig);
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
        result.error = "signal: " + text;
    }
    return result;
}

}  // namespace os
