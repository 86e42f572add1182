// What the twins of the operating-system services share with os.cpp.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace os::detail {

// readRegularFile's refusals: the file is no regular one, or larger than
// `maxBytes`.
std::unexpected<std::string> notRegularFile(const std::string& path);
std::unexpected<std::string> tooLarge(const std::string& path, size_t maxBytes);

}  // namespace os::detail
