// Windows side of the removal of files on an interrupted run: a console
// control handler. Ctrl+C, Ctrl+Break and the closing of the console window
// reach a console program as control events, handled on a thread of their
// own that the system starts for the purpose.
#include "sys/cleanup.hpp"

#include "sys/win32-text.hpp"

#include <mutex>
#include <optional>

namespace cleanup {

namespace {

// The handler runs on its own thread, so a lock (not a signal-safe atomic)
// keeps the guard from freeing the path while it is being removed.
std::mutex doomedMutex;
std::optional<std::wstring> doomed;

BOOL WINAPI onControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: {
            std::lock_guard lock(doomedMutex);
            // The program still holds the file open (shared for deletion),
            // so it goes when that handle closes with the process.
            if (doomed) DeleteFileW(doomed->c_str());
            doomed.reset();
            break;
        }
        default: break;
    }
    // Not handled: the handlers installed before, and at last the system's
    // own, which ends the process, run as they would have without this one.
    return FALSE;
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(std::string path) : path_(std::move(path)) {
    std::string native = path_;
    for (char& c : native)
        if (c == '/') c = '\\';
    auto w = win32::wide(native);
    if (!w) return;  // no file of this name was made either
    {
        std::lock_guard lock(doomedMutex);
        doomed = std::move(*w);
    }
    // A Ctrl+C that the process ignores (SetConsoleCtrlHandler(NULL, TRUE))
    // never reaches a handler, so it stays ignored.
    SetConsoleCtrlHandler(&onControl, TRUE);
}

RemoveOnSignal::~RemoveOnSignal() {
    SetConsoleCtrlHandler(&onControl, FALSE);
    std::lock_guard lock(doomedMutex);
    doomed.reset();
}

}  // namespace cleanup
