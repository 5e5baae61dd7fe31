// Huge-page advice for large buffers that are read at random places.
#pragma once

#include "core/common.h"

// Asks the kernel to back the whole 2 MiB pages inside [block, block + size) with huge pages
// where it only does so on request, so that random reads over megabytes stop missing the TLB
// and a large buffer takes a few page faults instead of thousands. Only advice: where it is
// refused or unknown, nothing changes. Memory from a caller's allocator is left as the caller
// set it up: it may come from a pool whose pages the caller manages.
void advise_huge_pages(void *block, size_t size, const vuro_allocator *allocator);
