// A block of bytes for replies that run to gigabytes: it grows at its end
// without copying what it holds where the system lets a mapping move, sits on
// huge pages once it is large (touching fresh memory page by page costs more
// than the data's own trip over the network), and is always followed by
// `padding` readable bytes, so a reader that scans in blocks (the JSON reader)
// takes it where it lies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class GrowBuffer {
public:
    // Readable bytes past the end, always there: the JSON reader scans in
    // blocks of up to this many.
    static constexpr size_t padding = 64;

    GrowBuffer() = default;
    explicit GrowBuffer(std::string_view text) { append(text); }
    ~GrowBuffer();
    GrowBuffer(GrowBuffer&& other) noexcept;
    GrowBuffer& operator=(GrowBuffer&& other) noexcept;
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;

    void append(std::string_view bytes);
    // Gives the memory back; the buffer is empty afterwards.
    void release();
    // Keeps the first `size` bytes (no more than it holds).
    void truncate(size_t size);
    // Gives back the memory under bytes [from, to) where the system allows:
    // their content is lost (they read as anything, zeros on Linux), and they
    // take memory again once written.
    void discard(size_t from, size_t to);

    const char* data() const { return data_; }
    char* data() { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }
    std::string str() const { return std::string(view()); }

private:
    void reserve(size_t bytes);

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;  // the whole block, padding included
};

// The system side: blocks of memory that can grow in place or move without a
// copy. `bytes` counts are what the caller asked for; the system rounds up.
namespace growmemory {
// A new block of at least `bytes`; nullptr when there is no memory.
char* allocate(size_t bytes);
// The block at `block` (of `oldBytes`) made at least `newBytes` long, the
// first `used` bytes kept; nullptr, with the old block untouched, when there
// is no memory.
char* resize(char* block, size_t oldBytes, size_t used, size_t newBytes);
void free(char* block, size_t bytes);
// Gives back the whole pages within [block, block + bytes) of a block from
// allocate(); a hint where the system has no such call.
void discard(char* block, size_t bytes);
}  // namespace growmemory
