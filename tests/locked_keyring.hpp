// A gnome-keyring of a test's own, on a D-Bus session bus of its own, whose
// login collection holds entries and is then locked the way a user meets it
// after a login that did not unlock it: the daemon is started again without
// the password. Shared by unit and end-to-end tests.
//
// The bus activates gnome-keyring's prompter when asked to unlock; without a
// display it cannot show anything and the unlock is refused, as on a machine
// reached over SSH.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

class LockedKeyring {
public:
    static constexpr const char* kPassword = "locked-keyring-test-pw";

    // Starts the bus and the daemon, unlocked; error() says what failed.
    LockedKeyring() {
        char pattern[] = "/tmp/tesk-locked-keyring-XXXXXX";
        if (!mkdtemp(pattern)) {
            error_ = "mkdtemp failed";
            return;
        }
        dir_ = pattern;
        for (const char* sub : {"/run", "/data", "/home"}) std::filesystem::create_directory(dir_ + sub);
        bus_ = "unix:path=" + dir_ + "/bus";
        busPid_ = spawn({"dbus-daemon", "--session", "--address=" + bus_, "--nofork", "--nopidfile"}, nullptr);
        if (!waitUntil([&] { return std::filesystem::exists(dir_ + "/bus"); })) {
            error_ = "dbus-daemon did not come up";
            return;
        }
        startDaemon(true);
    }

    ~LockedKeyring() {
        stop(keyringPid_);
        stop(busPid_);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    LockedKeyring(const LockedKeyring&) = delete;
    LockedKeyring& operator=(const LockedKeyring&) = delete;

    // Whether the programs it runs are installed.
    static bool available() {
        return std::system("command -v dbus-daemon gnome-keyring-daemon secret-tool dbus-send >/dev/null 2>&1") == 0;
    }

    const std::string& error() const { return error_; }
    // What the peers printed so far.
    std::string log() const {
        std::string out;
        if (FILE* f = std::fopen((dir_ + "/log").c_str(), "r")) {
            char buf[4096];
            while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
            std::fclose(f);
        }
        return out;
    }
    // DBUS_SESSION_BUS_ADDRESS of the private bus.
    const std::string& bus() const { return bus_; }

    // Files `secret` the way tesk does, under the attributes given as
    // name, value pairs ("application" "tesk" is added), while unlocked.
    bool store(const std::vector<std::string>& attributes, const std::string& secret) {
        std::vector<std::string> argv{"secret-tool", "store", "--label=locked keyring test",
                                      "xdg:schema", "org.tesk.Secret", "application", "tesk"};
        argv.insert(argv.end(), attributes.begin(), attributes.end());
        pid_t pid = spawn(argv, &secret);
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Ends the daemon and starts it again without the password: the login
    // collection is loaded from disk and stays locked.
    void relaunchLocked() {
        stop(keyringPid_);
        startDaemon(false);
    }

private:
    void startDaemon(bool unlocked) {
        const std::string password = kPassword;
        std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (unlocked) argv.push_back("--unlock");
        keyringPid_ = spawn(argv, unlocked ? &password : nullptr);
        if (!waitUntil([&] { return secretsOwned(); })) error_ = "gnome-keyring-daemon did not come up";
    }

    bool secretsOwned() const {
        std::string command = "dbus-send --bus='" + bus_ +
                              "' --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
                              "string:org.freedesktop.secrets 2>/dev/null";
        FILE* p = popen(command.c_str(), "r");
        if (!p) return false;
        std::string out;
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
        return out.find("boolean true") != std::string::npos;
    }

    // Polls for a peer to come up within a safety bound; this measures
    // nothing.
    template <typename F>
    static bool waitUntil(F ready) {
        for (int i = 0; i < 200; ++i) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Runs argv in a session of its own with only the variables the peers
    // need (no DISPLAY: nothing can be shown), `input` on its stdin.
    pid_t spawn(const std::vector<std::string>& argv, const std::string* input) const {
        int in[2];
        if (pipe(in) != 0) return -1;
        std::vector<std::string> env{"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                                     "HOME=" + dir_ + "/home", "XDG_DATA_HOME=" + dir_ + "/data",
                                     "XDG_RUNTIME_DIR=" + dir_ + "/run", "DBUS_SESSION_BUS_ADDRESS=" + bus_};
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const std::string log = dir_ + "/log";
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        if (input) (void)!write(in[1], input->data(), input->size());
        close(in[1]);
        return pid;
    }

    static void stop(pid_t& pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    std::string dir_, bus_, error_;
    pid_t busPid_ = -1, keyringPid_ = -1;
};
