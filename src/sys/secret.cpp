#include "sys/secret.hpp"

namespace secret {

void wipe(std::string& s) {
    s.resize(s.capacity());
    // Writes through a volatile pointer are not dropped as dead stores, which
    // plain ones to memory about to be cleared would be.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace secret
