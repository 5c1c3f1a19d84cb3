// The allocator's share of a long-running server. Large frame buffers (up to the 8 MiB I/O size,
// several per frame) are allocated on the blocking pool's threads; the C library keeps one arena
// per thread and holds freed memory in each, so after a large transfer the process stays at
// hundreds of megabytes. One arena bounds the peak; releasing free memory after a transfer
// returns the rest.
#pragma once

namespace brantel_engine::memory {

// Shapes the process's allocator for large buffers: one arena; buffers up to 32 MiB taken from the
// heap and reused there rather than mapped and unmapped (and faulted in again) for every frame;
// no trimming on each free below 128 MiB of free heap. Call before threads start; release_free()
// hands the memory back once a transfer is over.
void tune_for_large_buffers();

// Hands the allocator's free memory back to the system (every arena, not only the top of the
// heap). Takes each arena's lock in turn: call off the I/O threads.
void release_free();

}  // namespace brantel_engine::memory
