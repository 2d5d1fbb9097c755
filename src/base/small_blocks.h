// The program's small blocks: what `operator new` hands out and takes back (app/operator_new.cpp), kept by
// each thread for its next ones. A request makes and frees a hundred or more strings, header lists and
// records, most of them together at its end, and the C library keeps only seven freed blocks of a size for
// a thread: the rest went back to its shared lists and were found there again at a price. A sanitizer build
// leaves them out for its own heap; every C++ test links app/operator_new.cpp as the programs do, and
// `scripts/test` runs the tests on the release build as well, so the heap users run is the one tested.
#pragma once

#include <cstddef>

namespace quilvane {

/// A block of at least `size` bytes, one the thread has freed where it has one of that size.
void* take_small_block(std::size_t size);
/// Frees a block from `take_small_block`.
void free_small_block(void* block) noexcept;

}  // namespace quilvane
