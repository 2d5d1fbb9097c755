// The inner loop of the JSON reader and writer. Most of a request is string content, so it goes 16 bytes at a
// time.
#pragma once

#include <bit>
#include <cstddef>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quilvane::json_detail {

enum class NonAscii { Copy, Stop };

inline constexpr std::ptrdiff_t kScanBlock = 16;

/// Copies bytes from `in` to `out`, advancing both, up to `end` or the first quote, backslash or control
/// character. `out` must have room for `end - in` bytes; those past its new position may be overwritten.
template <NonAscii non_ascii>
inline void copy_plain_bytes(const char*& in, const char* end, char*& out) {
#ifdef __SSE2__
  while (end - in >= kScanBlock) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    const __m128i quotes = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    const __m128i backslashes = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    // Compared as signed bytes, everything beyond ASCII is below the blank too.
    const __m128i others = non_ascii == NonAscii::Stop
                               ? _mm_cmplt_epi8(block, _mm_set1_epi8(' '))
                               : _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
    const unsigned stops = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quotes, backslashes), others));
    if (stops != 0) {
      in += std::countr_zero(stops);
      out += std::countr_zero(stops);
      return;
    }
    in += kScanBlock;
    out += kScanBlock;
  }
#endif
  for (; in != end; ++in) {
    const auto byte = static_cast<unsigned char>(*in);
    if (byte == '"' || byte == '\\' || byte < ' ' || (non_ascii == NonAscii::Stop && byte >= 0x80)) return;
    *out++ = *in;
  }
}

/// What `skip_ascii_plain_bytes` does past a string's first block: 128 bytes a step where the processor has
/// AVX2, else 64, then a block and a byte at a time.
void skip_ascii_plain_run(const char*& in, const char* end);

/// Advances `in` up to `end` or the first quote, backslash, control character or byte beyond ASCII, copying
/// nothing. Most strings of a request are keys and short names, which end within the first block.
inline void skip_ascii_plain_bytes(const char*& in, const char* end) {
#ifdef __SSE2__
  if (end - in >= kScanBlock) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // Compared as signed bytes, everything beyond ASCII is below the blank too.
    const unsigned stops = _mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(block, _mm_set1_epi8(' '))));
    if (stops != 0) {
      in += std::countr_zero(stops);
      return;
    }
    in += kScanBlock;
  }
#endif
  skip_ascii_plain_run(in, end);
}

}  // namespace quilvane::json_detail
