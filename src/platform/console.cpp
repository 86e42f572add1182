/*
 * Sends text to a descriptor under one lock, placing it between the overlay's erase and redraw
 * sequences when both lead to the same terminal. The overlay and its descriptor change under that
 * lock too. The exit hook sits apart in an atomic, so fetching it waits for no writer.
 */
#include "platform/console.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace console {
namespace {

std::mutex writerLock;
Overlay* shownOverlay = nullptr;
int overlayFd = -1;

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // After a short write the loop sends the rest: 4 of 10 bytes taken leaves 6.
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// True when both descriptors lead to the same terminal device.
bool sameTerminal(int a, int b) {
    if (a == b) return true;
    struct stat sa {}, sb {};
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
    // st_rdev identifies the device, so two separate opens of /dev/pts/3 match; pipes and regular
    // files fail S_ISCHR.
    return S_ISCHR(sa.st_mode) && sa.st_rdev == sb.st_rdev;
}

}  // namespace

void write(int fd, std::string_view text) {
    std::lock_guard lock(writerLock);
    // The overlay's methods run with the lock held, so calling write or setOverlay from them would
    // deadlock.
    if (shownOverlay != nullptr && sameTerminal(fd, overlayFd)) {
        // One write for erase, text and redraw keeps the screen from flickering.
        std::string all = shownOverlay->eraseSequence();
        all.append(text);
        all += shownOverlay->drawSequence();
        writeAll(fd, all);
        return;
    }
    writeAll(fd, text);
}

namespace {
std::atomic<void (*)()> restoreHook{nullptr};
}

void setRestore(void (*restore)()) { restoreHook.store(restore); }

void exitNow(int status) {
    if (auto hook = restoreHook.load()) hook();
    ::_exit(status);
}

// Not owned: the overlay must outlive its time here. Once setOverlay(nullptr) returns, no write
// still uses it.
void setOverlay(Overlay* overlay, int ttyFd) {
    std::lock_guard lock(writerLock);
    shownOverlay = overlay;
    overlayFd = ttyFd;
}

}  // namespace console
