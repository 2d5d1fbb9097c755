#include "base/small_blocks.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quilvane::test {
namespace {

struct Held {
  unsigned char* block;
  std::size_t size;
  unsigned char fill;
};

Held take(std::size_t size, unsigned char fill) {
  auto* block = static_cast<unsigned char*>(take_small_block(size));
  std::memset(block, fill, size);
  return {block, size, fill};
}

bool intact(const Held& held) {
  for (std::size_t at = 0; at < held.size; ++at)
    if (held.block[at] != held.fill) return false;
  return true;
}

// A kept block handed out for a size it is too small for is written past its end (which the address
// sanitizer sees), and one handed out twice is written by both holders (which the fills see).
TEST(SmallBlocks, EveryBlockHoldsItsSizeAndIsHeldByOneAtATime) {
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 4200; size += size < 64 ? 1 : 7) sizes.push_back(size);
  for (int round = 0; round < 3; ++round) {
    std::vector<Held> held;
    for (std::size_t i = 0; i < sizes.size(); ++i)
      held.push_back(take(sizes[i], static_cast<unsigned char>(i + round)));
    // A quarter freed on a thread that then ends (its kept blocks given back, or the leak checker sees
    // them), half here, and taken again here in the other order while the last quarter is still held.
    std::thread([&] {
      for (std::size_t i = 0; i < held.size(); i += 4) free_small_block(held[i].block);
    }).join();
    for (std::size_t i = 1; i < held.size(); i += 2) free_small_block(held[i].block);
    std::vector<Held> again;
    for (std::size_t i = sizes.size(); i-- > 0;)
      again.push_back(take(sizes[i], static_cast<unsigned char>(0x80 + i)));
    for (std::size_t i = 2; i < held.size(); i += 4) EXPECT_TRUE(intact(held[i])) << held[i].size;
    for (const Held& block : again) EXPECT_TRUE(intact(block)) << block.size;
    for (std::size_t i = 2; i < held.size(); i += 4) free_small_block(held[i].block);
    for (const Held& block : again) free_small_block(block.block);
  }
}

}  // namespace
}  // namespace quilvane::test
