// POSIX side of the removal of files on an interrupted run: signal handlers.
#include "sys/cleanup.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace cleanup {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction previous[kCount];
bool installed[kCount] = {};
// The path's characters, owned by the guard; read by the handler alone.
std::atomic<const char*> doomed{nullptr};

void onSignal(int sig) {
    const int savedErrno = errno;
    // unlink and sigaction are safe in a handler; the path stays valid
    // until the guard has put the old handlers back.
    if (const char* path = doomed.exchange(nullptr)) ::unlink(path);
    for (size_t i = 0; i < kCount; ++i)
        if (kSignals[i] == sig) sigaction(sig, &previous[i], nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    errno = savedErrno;
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(std::string path) : path_(std::move(path)) {
    doomed.store(path_.c_str());
    for (size_t i = 0; i < kCount; ++i) {
        installed[i] = false;
        if (sigaction(kSignals[i], nullptr, &previous[i]) != 0) continue;
        // Whoever made the process ignore it (nohup) decided it should live on.
        if ((previous[i].sa_flags & SA_SIGINFO) == 0 && previous[i].sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = &onSignal;
        sigemptyset(&action.sa_mask);
        for (int other : kSignals) sigaddset(&action.sa_mask, other);
        if (sigaction(kSignals[i], &action, nullptr) == 0) installed[i] = true;
    }
}

RemoveOnSignal::~RemoveOnSignal() {
    for (size_t i = 0; i < kCount; ++i)
        if (installed[i]) sigaction(kSignals[i], &previous[i], nullptr);
    doomed.store(nullptr);
}

}  // namespace cleanup
