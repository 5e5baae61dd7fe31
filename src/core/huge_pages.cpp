/*
 * Rounds the block's start up and its end down to 2 MiB boundaries and hands what lies between to
 * madvise on Linux; where the advice is not available, the call does nothing.
 */
#include "core/huge_pages.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

void advise_huge_pages(void *block, size_t size, const vuro_allocator *allocator) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (allocator != nullptr && allocator->alloc != nullptr) return;
    constexpr uintptr_t HUGE_PAGE = uintptr_t(1) << 21;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(HUGE_PAGE - 1);
    // A block from 1 MiB to 3.5 MiB gives start and end both at 2 MiB: no whole huge page fits, so
    // nothing is advised.
    if (end > start) (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
    (void)allocator;
#endif
}
