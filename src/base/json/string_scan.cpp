#include "base/json/string_scan.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILVANE_SCAN_AVX2 1
#endif

namespace quilvane::json_detail {
namespace {

/// The bytes before `end` that stop a scan: none for a byte that is plain ASCII text.
bool stops_scan(unsigned char byte) { return byte == '"' || byte == '\\' || byte < ' ' || byte >= 0x80; }

void skip_tail(const char*& in, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i blank = _mm_set1_epi8(' ');
  // Compared as signed bytes, everything beyond ASCII is below the blank too.
  const auto stops_in = [&](const char* at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                        _mm_cmplt_epi8(block, blank));
  };
  while (end - in >= 4 * kScanBlock) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(stops_in(in), stops_in(in + kScanBlock)),
                     _mm_or_si128(stops_in(in + 2 * kScanBlock), stops_in(in + 3 * kScanBlock)));
    if (_mm_movemask_epi8(any) != 0) break;
    in += 4 * kScanBlock;
  }
  while (end - in >= kScanBlock) {
    const unsigned stops = _mm_movemask_epi8(stops_in(in));
    if (stops != 0) {
      in += std::countr_zero(stops);
      return;
    }
    in += kScanBlock;
  }
#endif
  while (in != end && !stops_scan(static_cast<unsigned char>(*in))) ++in;
}

#ifdef QUILVANE_SCAN_AVX2
/// The bytes of the 32 at `at` that stop the scan, as a mask.
__attribute__((target("avx2"))) __m256i stops_in_wide(const char* at) {
  const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  // Compared as signed bytes, everything beyond ASCII is below the blank too.
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\\'))),
                         _mm256_cmpgt_epi8(_mm256_set1_epi8(' '), block));
}

/// 128 bytes a step while none of them stops the scan, then 32; what is left to the blocks of 16.
__attribute__((target("avx2"))) void skip_avx2(const char*& in, const char* end) {
  constexpr std::ptrdiff_t kWide = 32;
  while (end - in >= 4 * kWide) {
    const __m256i first = stops_in_wide(in);
    const __m256i second = stops_in_wide(in + kWide);
    const __m256i third = stops_in_wide(in + 2 * kWide);
    const __m256i fourth = stops_in_wide(in + 3 * kWide);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(first, second), _mm256_or_si256(third, fourth));
    if (!_mm256_testz_si256(any, any)) {
      // The stop is in one of the four: found from their masks, without reading them again.
      const auto low = static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(first))) |
                       static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(second))) << 32;
      if (low != 0) {
        in += std::countr_zero(low);
        return;
      }
      const auto high = static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(third))) |
                        static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(fourth))) << 32;
      in += 2 * kWide + std::countr_zero(high);
      return;
    }
    in += 4 * kWide;
  }
  while (end - in >= kWide) {
    const auto stops = static_cast<unsigned>(_mm256_movemask_epi8(stops_in_wide(in)));
    if (stops != 0) {
      in += std::countr_zero(stops);
      return;
    }
    in += kWide;
  }
  skip_tail(in, end);
}

const bool has_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

void skip_ascii_plain_run(const char*& in, const char* end) {
#ifdef QUILVANE_SCAN_AVX2
  if (has_avx2) return skip_avx2(in, end);
#endif
  skip_tail(in, end);
}

}  // namespace quilvane::json_detail
