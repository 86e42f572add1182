// The out-of-memory way out, the same on every platform.
#include "sys/process.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace process {
namespace {

std::atomic<void*> reserve{nullptr};
std::atomic<void (*)()> exhaustedHandler{nullptr};
std::atomic<int> lastResort{1};
std::atomic<bool> leaving{false};
thread_local bool handling = false;

// Called by operator new (and the nothrow forms) each time an allocation
// fails; it never returns, so no std::bad_alloc reaches a thread that would
// let it terminate the program.
void outOfMemory() {
    if (handling) std::_Exit(lastResort.load());  // the way out itself ran out
    handling = true;
    if (leaving.exchange(true)) {
        // Another thread is already ending the process; its line must not
        // be cut short by this one. Sleeping allocates nothing.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::free(reserve.exchange(nullptr));
    if (auto exhausted = exhaustedHandler.load()) exhausted();
    std::_Exit(lastResort.load());
}

}  // namespace

void onOutOfMemory(void (*exhausted)(), std::size_t reserveBytes, int status) {
    exhaustedHandler.store(exhausted);
    lastResort.store(status);
    if (reserveBytes > 0 && reserve.load() == nullptr) {
        void* kept = std::malloc(reserveBytes);
        // Touched, so the pages are really there when they are needed.
        if (kept) std::memset(kept, 0, reserveBytes);
        std::free(reserve.exchange(kept));
    }
    std::set_new_handler(&outOfMemory);
}

}  // namespace process
