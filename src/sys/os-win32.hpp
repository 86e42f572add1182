// What the Windows twins of the operating-system services share: the
// handle inside a File, paths as the system takes and gives them, and
// reading a handle to its end.
#pragma once

#include "sys/os.hpp"
#include "sys/win32-text.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace os {

struct FileAccess {
    static File adopt(HANDLE h) {
        File file;
        file.native_ = h == INVALID_HANDLE_VALUE || h == nullptr ? File::kNone : reinterpret_cast<std::intptr_t>(h);
        return file;
    }
    static HANDLE handle(const File& file) { return reinterpret_cast<HANDLE>(file.native_); }
    static HANDLE release(File& file) { return reinterpret_cast<HANDLE>(std::exchange(file.native_, File::kNone)); }
};

namespace detail {

inline File adopt(HANDLE h) { return FileAccess::adopt(h); }
inline HANDLE handleOf(const File& file) { return FileAccess::handle(file); }
inline HANDLE release(File& file) { return FileAccess::release(file); }

// A handle closed when it goes; for the handles that are no File.
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A path as the system wants it: backslashes, and the long form for an
// absolute path near or beyond MAX_PATH. A bare drive ("C:", what dirName
// makes of "C:/x") means that drive's root here, not its current directory.
std::optional<std::wstring> systemPath(std::string_view path);
// A path the system gave, in the form this program uses.
std::string programPath(std::wstring_view w);
// Everything left to read from `h`; `path` names it in the error.
std::expected<std::string, std::string> readHandle(HANDLE h, const std::string& path);

}  // namespace detail

}  // namespace os
