#include "engine/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brantel_engine::memory {

void limit_arenas(int count) {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, count);
#else
    (void)count;
#endif
}

void release_free() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace brantel_engine::memory
