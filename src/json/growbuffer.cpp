#include "json/growbuffer.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr size_t kFirstBlock = 64 * 1024;

// Out of memory: the program's handler ends the process (or frees memory and
// returns); without one the failure is thrown as for any allocation.
void noMemory() {
    if (std::new_handler handler = std::get_new_handler()) handler();
    else throw std::bad_alloc();
}

}  // namespace

GrowBuffer::~GrowBuffer() { release(); }

GrowBuffer::GrowBuffer(GrowBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

GrowBuffer& GrowBuffer::operator=(GrowBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void GrowBuffer::release() {
    if (data_ != nullptr) growmemory::free(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void GrowBuffer::reserve(size_t bytes) {
    bytes += padding;
    if (bytes <= capacity_) return;
    // Doubling costs nothing where the block moves without a copy: pages
    // that are never written are never taken from the system.
    size_t want = std::max({bytes, 2 * capacity_, kFirstBlock});
    // When doubling fails, so does the buffer, the way a string's growth
    // would: squeezing it into the last bytes the process may have would
    // leave the SSH library, which allocates as it reads, to fail instead,
    // and it fails by stalling the connection.
    char* block;
    while ((block = data_ == nullptr ? growmemory::allocate(want)
                                     : growmemory::resize(data_, capacity_, size_, want)) == nullptr)
        noMemory();  // a handler that returns has freed memory: try again
    data_ = block;
    capacity_ = want;
    std::memset(data_ + size_, 0, padding);
}

void GrowBuffer::truncate(size_t size) { size_ = std::min(size, size_); }

void GrowBuffer::discard(size_t from, size_t to) {
    to = std::min(to, capacity_);
    if (from < to) growmemory::discard(data_ + from, to - from);
}

void GrowBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (size_ + bytes.size() + padding > capacity_) reserve(size_ + bytes.size());
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

