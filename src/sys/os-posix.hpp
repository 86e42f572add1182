// What the POSIX twins of the operating-system services share: the
// descriptor inside a File and the system's description of an error.
#pragma once

#include "sys/os.hpp"

#include <string>
#include <utility>

namespace os {

// The descriptor inside a File, for this file only.
struct FileAccess {
    static File adopt(int fd) {
        File file;
        file.native_ = fd < 0 ? File::kNone : fd;
        return file;
    }
    static int fd(const File& file) { return static_cast<int>(file.native_); }
    static int release(File& file) { return static_cast<int>(std::exchange(file.native_, File::kNone)); }
};

namespace detail {

inline File adopt(int fd) { return FileAccess::adopt(fd); }
inline int fdOf(const File& file) { return FileAccess::fd(file); }
inline int release(File& file) { return FileAccess::release(file); }

// The system's description of `err` with a lower-case first letter
// ("no such file or directory"); acronyms such as "I/O error" are kept.
std::string describeErrno(int err);

}  // namespace detail

}  // namespace os
