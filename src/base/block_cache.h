// Blocks a thread has freed, kept by size for its next ones: the coroutine frames (base/async.cpp) and the
// small blocks of `operator new` (base/small_blocks.cpp), which a request makes and frees by the hundred.
#pragma once

#include <array>
#include <cstddef>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILVANE_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(QUILVANE_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#define QUILVANE_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#define QUILVANE_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION(at, size)
#else
#define QUILVANE_POISON(at, size) ((void)(at), (void)(size))
#define QUILVANE_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

namespace quilvane {

/// Freed blocks of `Sizes` sizes in steps of `Step` bytes, at most `KeptBytes` in all. A kept block holds the
/// link to the next of its size in its first bytes; the rest of it is poisoned under the address sanitizer,
/// so that a use after its free is still caught. `Release` gives a block back for good (its address and its
/// size).
template <std::size_t Step, std::size_t Sizes, std::size_t KeptBytes, void (*Release)(void*, std::size_t)>
class BlockCache {
 public:
  static constexpr std::size_t kStep = Step;
  static constexpr std::size_t kSizes = Sizes;
  static constexpr std::size_t kLargest = Step * Sizes;

  static constexpr std::size_t size_of(std::size_t size) { return (size + Step - 1) / Step * Step; }

  /// A kept block of `size` (a multiple of the step, at most the largest), or null; its first `used` bytes
  /// are open to use.
  void* take(std::size_t size, std::size_t used) noexcept {
    const std::size_t at = size / Step - 1;
    Free* const block = heads_[at];
    if (!block) return nullptr;
    QUILVANE_UNPOISON(block, used);
    heads_[at] = block->next;
    kept_ -= size;
    return block;
  }

  /// Keeps a block of `size` that holds `held` bytes (at least the link's); false when the cache is full,
  /// or gone with its thread.
  bool keep(void* block, std::size_t size, std::size_t held) noexcept {
    if (closed_ || kept_ + size > KeptBytes) return false;
    const std::size_t at = size / Step - 1;
    heads_[at] = new (block) Free{heads_[at]};
    kept_ += size;
    QUILVANE_POISON(static_cast<std::byte*>(block) + sizeof(Free), held - sizeof(Free));
    return true;
  }

  /// Gives the kept blocks back as the thread ends; a block freed after that is given back at once.
  void close() noexcept {
    closed_ = true;
    for (std::size_t at = 0; at < Sizes; ++at) {
      while (Free* block = heads_[at]) {
        // Only its link is read; the heap takes it back poisoned as it is.
        QUILVANE_UNPOISON(block, sizeof(Free));
        heads_[at] = block->next;
        Release(block, (at + 1) * Step);
      }
    }
    kept_ = 0;
  }

 private:
  struct Free {
    Free* next;
  };
  std::array<Free*, Sizes> heads_{};
  std::size_t kept_ = 0;
  bool closed_ = false;
};

/// The `Cache` of each thread: trivially destroyed, so that a block freed by another thread-local's
/// destructor still finds it, and closed as the thread ends by a closer that the first block kept sets up.
template <class Cache>
class ThreadCache {
 public:
  static void* take(std::size_t size, std::size_t used) noexcept { return cache_.take(size, used); }

  static bool keep(void* block, std::size_t size, std::size_t held) noexcept {
    closer_.armed = true;
    return cache_.keep(block, size, held);
  }

 private:
  struct Closer {
    bool armed = false;
    ~Closer() { cache_.close(); }
  };
  static constinit inline thread_local Cache cache_{};
  static inline thread_local Closer closer_;
};

}  // namespace quilvane
