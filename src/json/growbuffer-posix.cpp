// Blocks as private anonymous mappings: mremap moves a growing block by its
// page tables instead of copying it, and large blocks ask for transparent huge
// pages, which the kernel fills 2 MiB at a time instead of 4 KiB.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "json/growbuffer.hpp"

namespace growmemory {
namespace {

constexpr size_t kHugeFrom = 4 << 20;

size_t pageRound(size_t bytes) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

void preferHugePages([[maybe_unused]] char* block, [[maybe_unused]] size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes >= kHugeFrom) (void)madvise(block, bytes, MADV_HUGEPAGE);
#endif
}

}  // namespace

char* allocate(size_t bytes) {
    bytes = pageRound(bytes);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    preferHugePages(static_cast<char*>(p), bytes);
    return static_cast<char*>(p);
}

char* resize(char* block, size_t oldBytes, [[maybe_unused]] size_t used, size_t newBytes) {
    oldBytes = pageRound(oldBytes);
    newBytes = pageRound(newBytes);
#ifdef MREMAP_MAYMOVE
    void* p = mremap(block, oldBytes, newBytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return nullptr;
    preferHugePages(static_cast<char*>(p), newBytes);
    return static_cast<char*>(p);
#else
    char* fresh = allocate(newBytes);
    if (fresh == nullptr) return nullptr;
    std::memcpy(fresh, block, used);
    free(block, oldBytes);
    return fresh;
#endif
}

void free(char* block, size_t bytes) { munmap(block, pageRound(bytes)); }

void discard(char* block, size_t bytes) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(block) + page - 1) / page * page;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(block) + bytes) / page * page;
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace growmemory
