#include "engine/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brantel_engine::memory {

void tune_for_large_buffers() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, 1);
    // Setting either threshold also ends the allocator's own adjustment of both.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

void release_free() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace brantel_engine::memory
