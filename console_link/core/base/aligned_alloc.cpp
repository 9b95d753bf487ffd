// Aligned allocation through posix_memalign.
#include "console_link/core/base/aligned_alloc.h"

#include <cstdlib>

namespace core {

void* mem_aligned_alloc(size_t alignment, size_t size) {
  // posix_memalign's own rule, checked here so a bad alignment is a plain failure everywhere.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return nullptr;
  void* pointer = nullptr;
  if (posix_memalign(&pointer, alignment, size) != 0) return nullptr;
  return pointer;
}

void mem_aligned_free(void* pointer) { free(pointer); }

}  // namespace core
