// Aligned heap buffers (the key-stream generator's buffers).
#pragma once

#include <cstddef>

namespace core {

// size bytes aligned to alignment (a power of two, at least sizeof(void *)); null on failure or
// for an alignment that is not such a power of two. Release with mem_aligned_free.
void* mem_aligned_alloc(size_t alignment, size_t size);
void mem_aligned_free(void* pointer);

}  // namespace core
