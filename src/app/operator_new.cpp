// `operator new` and `operator delete` of the program's own executables, by way of the threads' kept small
// blocks (base/small_blocks.h); the other forms (arrays, no-throw) come to these. Under a sanitizer its own
// stand in, which know each block's size and story.
#include <cstddef>
#include <new>

#include "base/small_blocks.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUILVANE_SANITIZED_HEAP 1
#endif
#endif

#if !defined(QUILVANE_SANITIZED_HEAP)

void* operator new(std::size_t size) { return quilvane::take_small_block(size); }

void operator delete(void* block) noexcept { quilvane::free_small_block(block); }

void operator delete(void* block, std::size_t) noexcept { quilvane::free_small_block(block); }

#endif
