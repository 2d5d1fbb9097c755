// How a reader's time grows with its input: the same shape read at n and at 10n in one run. A reader linear
// in its input takes about 10 times as long on the larger one; a quadratic one about 100.
//
// Every reader of bytes that another program or machine wrote (TOML, JSON, JSON5, YAML, `.env`, an SQL
// import, session lines, ZIP directories) has a test here that reads the shapes that once cost more. Where a
// shape cannot be read in linear time it is refused: a TOML key more than 100 tables deep (`kMaxKeyDepth`),
// YAML whose aliases bring in more than 100,000 nodes (`kAliasNodeBudget`) or a line of more than 1024 blanks
// in a row.
#pragma once

#include <algorithm>
#include <functional>
#include <string>

#include <time.h>

namespace quilvane::test {

/// What a linear reader may take on ten times the input, with room for a busy machine: a larger input also
/// loses more of the caches the other processes share (linear shapes take 9-11x on a quiet machine and up to
/// 13x under a full build), and in the release build the thread's kept small blocks serve all of the smaller
/// input's and only some of the larger's (up to 16x under a full build), while a reader quadratic in any
/// shape takes 30x and more at these sizes.
inline constexpr double kLinearGrowthBound = 20;

/// The processor time this thread has used, in seconds: unlike the wall clock, it does not count the time
/// the thread waits while other processes of a busy machine (the other tests, a build) run.
inline double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// The best of a few timed runs of `read` over `make(10 * n)`, over the best of the runs over `make(n)`.
/// The input is made once and outside the timing; the smaller one is read a few more times, so that a short
/// run is not at the mercy of a single hiccup.
template <class Make, class Read>
double growth_ratio(std::size_t n, Make&& make, Read&& read, int runs = 3) {
  auto best = [&](const auto& input, int times) {
    double fastest = 1e300;
    for (int i = 0; i < times; ++i) {
      const double start = thread_seconds();
      read(input);
      fastest = std::min(fastest, thread_seconds() - start);
    }
    // A microsecond is the least a run is counted at, so that an instant small run cannot make a ratio huge.
    return std::max(fastest, 1e-6);
  };
  const auto small = make(n);
  const auto large = make(10 * n);
  read(small);  // warms the allocator and the caches
  // A ratio past the bound is measured again, four times at most: a reader that grows faster fails each
  // time, a moment of a busy machine not.
  double ratio = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const double small_time = best(small, runs + 2);
    const double large_time = best(large, runs);
    ratio = attempt == 0 ? large_time / small_time : std::min(ratio, large_time / small_time);
    if (ratio < kLinearGrowthBound) break;
  }
  return ratio;
}

}  // namespace quilvane::test
