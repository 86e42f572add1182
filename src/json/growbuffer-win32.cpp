// Blocks from the C heap. HeapReAlloc may copy a growing block; Windows has
// no call that moves a mapping by its page tables.
#include <cstdlib>

#include "json/growbuffer.hpp"

namespace growmemory {

char* allocate(size_t bytes) { return static_cast<char*>(std::malloc(bytes)); }

char* resize(char* block, size_t, size_t, size_t newBytes) {
    return static_cast<char*>(std::realloc(block, newBytes));
}

void free(char* block, size_t) { std::free(block); }

// A block from the C heap cannot give pages back while it is in use.
void discard(char*, size_t) {}

}  // namespace growmemory
