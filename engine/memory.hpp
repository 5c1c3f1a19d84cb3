// The allocator's share of a long-running server. Large frame buffers (up to the 8 MiB I/O size,
// several per frame) are allocated on the blocking pool's threads; the C library keeps one arena
// per thread and holds freed memory in each, so after a large transfer the process stays at
// hundreds of megabytes. One arena bounds the peak; trimming after a transfer returns the rest.
#pragma once

namespace brantel_engine::memory {

// Caps the number of allocator arenas of the process. Call before threads start.
void limit_arenas(int count);

// Hands the allocator's free memory back to the system (every arena, not only the top of the
// heap). Takes each arena's lock in turn: call off the I/O threads.
void release_free();

}  // namespace brantel_engine::memory
