// POSIX side of the spinner: a self-pipe for wake-ups and a SIGINT handler.
#include "term/spinner-platform.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace spinner::platform {
namespace {

// A byte per event. Made once and kept for the process, because an action
// left running after ctrl+c still reports its end here, possibly during a
// later spinner.
int wakeRead = -1;
int wakeWrite = -1;
std::atomic<bool>* interruptFlag = nullptr;
struct sigaction previous {};
static_assert(std::atomic<bool>::is_always_lock_free);

void makeWakePipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeRead = fds[0];
            wakeWrite = fds[1];
        }
    });
}

void onInterrupt(int) {
    const int saved = errno;
    if (interruptFlag) interruptFlag->store(true);
    wake();
    errno = saved;
}

}  // namespace

void wake() noexcept {
    if (wakeWrite < 0) return;
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing is lost.
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
}

void discardWakes() {
    makeWakePipe();
    char buf[64];
    while (wakeRead >= 0 && ::read(wakeRead, buf, sizeof buf) > 0) {
    }
}

void waitForWake(std::chrono::milliseconds limit) {
    makeWakePipe();
    if (wakeRead >= 0) {
        struct pollfd p {.fd = wakeRead, .events = POLLIN, .revents = 0};
        poll(&p, 1, static_cast<int>(limit.count()));
    } else {
        std::this_thread::sleep_for(limit);
    }
    discardWakes();
}

void catchInterrupt(std::atomic<bool>& flag) {
    makeWakePipe();
    interruptFlag = &flag;
    struct sigaction handler {};
    handler.sa_handler = &onInterrupt;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGINT, &handler, &previous);
}

void stopCatchingInterrupt() { sigaction(SIGINT, &previous, nullptr); }

}  // namespace spinner::platform
