#include "platform/memorypolicy.h"

#include <cstdlib> // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace MemoryPolicy {

bool returnLargeBlocks()
{
#if defined(__GLIBC__)
    // Setting either value switches glibc's own adjustment of both off.
    const bool mapped = mallopt(M_MMAP_THRESHOLD, mappedBlockSize) == 1;
    const bool trimmed = mallopt(M_TRIM_THRESHOLD, heapTopSlack) == 1;
    return mapped && trimmed;
#else
    return false;
#endif
}

void releaseFreedMemory()
{
    // Under AddressSanitizer the heap is the sanitizer's, not glibc's: glibc's trim would walk
    // arenas its own allocator never set up (it crashed when two threads trimmed at once).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    malloc_trim(0);
#endif
}

} // namespace MemoryPolicy
