#include "base/small_blocks.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <malloc.h>

#include "base/block_cache.h"

namespace quilvane {
namespace {

void release_block(void* block, std::size_t) { std::free(block); }

/// Blocks of up to 4 KB in the C library's own steps of 16 bytes, 128 KB of them at most for a thread: a
/// request's worth, several times over.
using SmallBlocks = BlockCache<16, 256, 128 << 10, release_block>;

using Blocks = ThreadCache<SmallBlocks>;

/// The step of the blocks `malloc` makes for `size` bytes: a block holds eight bytes of its own before what
/// it hands out, and is never smaller than 32.
constexpr std::size_t step_for_request(std::size_t size) {
  return std::max<std::size_t>(32, (size + 8 + 15) / 16 * 16);
}

/// The largest step whose every request fits in `usable` bytes.
constexpr std::size_t step_for_usable(std::size_t usable) { return (usable + 8) / 16 * 16; }

}  // namespace

void* take_small_block(std::size_t size) {
  if (const std::size_t step = step_for_request(size); step <= SmallBlocks::kLargest)
    if (void* block = Blocks::take(step, size)) return block;
  while (true) {
    if (void* block = std::malloc(size)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void free_small_block(void* block) noexcept {
  if (!block) return;
  // Kept by what it holds rather than by what it was asked for, which it may exceed: whatever the heap
  // made of the request, each request of the step it is kept under fits in it.
  const std::size_t held = malloc_usable_size(block);
  const std::size_t step = step_for_usable(held);
  if (step >= 32 && step <= SmallBlocks::kLargest && Blocks::keep(block, step, held)) return;
  std::free(block);
}

}  // namespace quilvane
