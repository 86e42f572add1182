// Windows side of the spinner: an event object for wake-ups and a console
// control handler for ctrl+c and ctrl+break.
#include "term/spinner-platform.hpp"

#include <mutex>
#include <thread>

#include "term/console-win32.hpp"

namespace spinner::platform {
namespace {

// Manual-reset, so a wake-up sent while nobody waits stays set until the next
// wait has seen it. Made once and kept for the process, because an action
// left running after ctrl+c still reports its end here, possibly during a
// later spinner.
HANDLE wakeEvent = nullptr;
std::atomic<std::atomic<bool>*> interruptFlag{nullptr};

void makeWakeEvent() {
    static std::once_flag once;
    std::call_once(once, [] { wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); });
}

// Runs on a thread the system starts for the event. It was registered after
// the console's own handler, so it runs first: a question asked under the
// spinner takes ctrl+c as its key, as it does on a POSIX terminal.
BOOL WINAPI onInterrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (terminal::win32::interruptAsPromptKey(event)) return TRUE;
    if (std::atomic<bool>* flag = interruptFlag.load()) flag->store(true);
    wake();
    return TRUE;
}

}  // namespace

void wake() noexcept {
    if (wakeEvent != nullptr) SetEvent(wakeEvent);
}

void discardWakes() {
    makeWakeEvent();
    if (wakeEvent != nullptr) ResetEvent(wakeEvent);
}

void waitForWake(std::chrono::milliseconds limit) {
    makeWakeEvent();
    if (wakeEvent != nullptr)
        WaitForSingleObject(wakeEvent, static_cast<DWORD>(limit.count()));
    else
        std::this_thread::sleep_for(limit);
    discardWakes();
}

void catchInterrupt(std::atomic<bool>& flag) {
    makeWakeEvent();
    interruptFlag.store(&flag);
    SetConsoleCtrlHandler(&onInterrupt, TRUE);
}

void stopCatchingInterrupt() {
    SetConsoleCtrlHandler(&onInterrupt, FALSE);
    interruptFlag.store(nullptr);
}

}  // namespace spinner::platform
