// Every allocation of the library goes through these functions so that a caller's allocator
// sees all of them.
#include "common.h"

#include <cstdlib>

void *coder_alloc(size_t size, const vuro_allocator *allocator) {
    // malloc(0) may return null, which a caller would take for lack of memory. Asking for one byte
    // keeps null as the sign of failure.
    if (size == 0) size = 1;
    if (allocator != nullptr && allocator->alloc != nullptr)
        return allocator->alloc(allocator->opaque, 1, size);
    return std::malloc(size);
}

void *coder_alloc_zero(size_t size, const vuro_allocator *allocator) {
    if (size == 0) size = 1;
    if (allocator != nullptr && allocator->alloc != nullptr) {
        void *ptr = allocator->alloc(allocator->opaque, 1, size);
        // A caller's allocator makes no promise of zeroed memory, unlike calloc below.
        if (ptr != nullptr) std::memset(ptr, 0, size);
        return ptr;
    }
    return std::calloc(1, size);
}

// The allocator must be the one the block was allocated with, since it alone decides which free
// function gets the pointer.
void coder_free(void *ptr, const vuro_allocator *allocator) {
    if (allocator != nullptr && allocator->free != nullptr)
        allocator->free(allocator->opaque, ptr);
    else
        std::free(ptr);
}

size_t buf_copy(const uint8_t *in, size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                size_t out_size) {
    // Neither position may be past its size: the subtraction is unsigned and would wrap to a huge
    // count.
    const size_t in_avail = in_size - *in_pos;
    const size_t out_avail = out_size - *out_pos;
    const size_t n = in_avail < out_avail ? in_avail : out_avail;
    // An empty copy may come with null buffers, which memcpy does not allow even for zero bytes.
    if (n != 0) {
        std::memcpy(out + *out_pos, in + *in_pos, n);
        *in_pos += n;
        *out_pos += n;
    }
    return n;
}
