#include "base/small_blocks.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUILVANE_SANITIZED_HEAP 1
#endif
#endif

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

// The rest go through `operator new` itself, which a test links as the programs do: outside the sanitizer
// builds these are the kept blocks every user's threads run on.

// Strings made on some threads and freed on others, each block kept by the thread that frees it and handed
// out there again: a block kept twice, or kept while still held, shows as a string that changed under its
// holder.
TEST(SmallBlocks, BlocksMadeOnOneThreadAndFreedOnAnotherStayWhole) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 4000;
  std::mutex mutex;
  std::vector<std::unique_ptr<std::string>> passed;
  std::atomic<int> changed = 0;
  auto text_of = [](int thread, int round) {
    return std::string(static_cast<std::size_t>(17 + (thread * 131 + round) % 3000),
                       static_cast<char>('a' + thread));
  };
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      std::vector<std::unique_ptr<std::string>> mine;
      for (int round = 0; round < kRounds; ++round) {
        mine.push_back(std::make_unique<std::string>(text_of(thread, round)));
        std::unique_ptr<std::string> theirs;
        {
          const std::lock_guard lock(mutex);
          if (round % 2) {
            passed.push_back(std::move(mine.back()));
            mine.pop_back();
          }
          if (!passed.empty()) {
            theirs = std::move(passed.front());
            passed.erase(passed.begin());
          }
        }
        if (theirs) {
          const char fill = (*theirs)[0];
          if (theirs->find_first_not_of(fill) != std::string::npos) ++changed;
        }
        if (mine.size() > 64) mine.erase(mine.begin(), mine.begin() + 32);
        if (round % 16 == 0)
          for (const auto& held : mine)
            if (held->find_first_not_of(static_cast<char>('a' + thread)) != std::string::npos) ++changed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(changed.load(), 0);
}

// A thread's kept blocks go back to the C library when it ends, and a block freed by a thread-local that
// outlives the thread's cache goes straight back: a hundred threads each ending with their cache full leave
// the heap as it was (all threads on one arena, so that one count sees every block).
TEST(SmallBlocks, AThreadsKeptBlocksGoBackWhenItEnds) {
#if defined(QUILVANE_SANITIZED_HEAP)
  GTEST_SKIP() << "the sanitizer's heap stands in for the kept blocks, and its leak check for this count";
#else
  mallopt(M_ARENA_MAX, 1);
  struct Late {
    std::vector<std::string*> blocks;
    ~Late() {
      for (std::string* block : blocks) delete block;
    }
  };
  auto one_thread = [] {
    // Made before the first block is kept, so it is destroyed after the cache closed.
    static thread_local Late late;
    for (int i = 0; i < 200; ++i) late.blocks.push_back(new std::string(300, 'x'));
    std::vector<std::string*> kept;
    for (int i = 0; i < 2000; ++i)
      kept.push_back(new std::string(static_cast<std::size_t>(40 + i % 900), 'y'));
    for (std::string* block : kept) delete block;
  };
  std::thread(one_thread).join();
  const std::size_t before = mallinfo2().uordblks;
  for (int round = 0; round < 100; ++round) std::thread(one_thread).join();
  const std::size_t after = mallinfo2().uordblks;
  // Each thread kept up to 128 KB and made 200 more blocks for its thread-local: 12 MB or more if lost.
  EXPECT_LT(after, before + (1u << 20)) << before << " -> " << after;
#endif
}

}  // namespace
}  // namespace quilvane::test
