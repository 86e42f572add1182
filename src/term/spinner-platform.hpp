// What the spinner needs of the platform: a wake-up that a signal handler may
// send, and ctrl+c caught while the spinner runs. Each twin provides it.
#pragma once

#include <atomic>
#include <chrono>

namespace spinner::platform {

// Wakes waitForWake, from any thread or from a signal handler. A wake-up
// sent while nobody waits is kept for the next wait.
void wake() noexcept;
// Waits at most `limit` for a wake-up, then drops every one that came.
void waitForWake(std::chrono::milliseconds limit);
// Drops the wake-ups left over from before.
void discardWakes();

// Until stopCatchingInterrupt, ctrl+c (SIGINT) sets `flag` and wakes, in place
// of what it did before.
void catchInterrupt(std::atomic<bool>& flag);
void stopCatchingInterrupt();

}  // namespace spinner::platform
