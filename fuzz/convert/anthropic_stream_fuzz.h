// The property every stream converter into Anthropic events must keep for any upstream bytes: the output
// keeps the Anthropic event grammar, and a read error before the end fails the message (one after it changes
// nothing).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "convert/anthropic_event_grammar.h"

namespace quilvane::fuzz {

/// Feeds `input` to `stream` `step` bytes at a time, fails it at the end where `read_error` says, and
/// finishes it; `ended_before_error` tells whether the message had ended before that failure.
template <class Stream>
std::string run_anthropic_stream(Stream& stream, std::string_view input, std::size_t step, bool read_error,
                                 bool& ended_before_error) {
  std::string out;
  for (std::size_t at = 0; at < input.size(); at += step) stream.feed(input.substr(at, step), out);
  ended_before_error = stream.ended();
  if (read_error) stream.fail("cut", out);
  stream.finish(out);
  return out;
}

/// Aborts unless `out` keeps the grammar and ends in an error where the upstream failed before the end.
inline void check_anthropic_output(const std::string& out, bool read_error, bool ended_before_error) {
  const auto report = test::check_anthropic_stream(out);
  if (!report.ok()) {
    std::fprintf(stderr, "%s\n%s\n", report.describe().c_str(), out.c_str());
    std::abort();
  }
  if (read_error && !ended_before_error && report.ending != test::StreamEnding::Error) std::abort();
}

/// The whole check for a converter made from nothing but the upstream bytes: the first byte picks the cut
/// size and whether the upstream fails at the end.
template <class Stream>
int check_anthropic_stream_converter(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const bool read_error = data[0] & 0x80;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Stream stream;
  bool ended_before_error = false;
  const std::string out = run_anthropic_stream(stream, input, step, read_error, ended_before_error);
  check_anthropic_output(out, read_error, ended_before_error);
  return 0;
}

}  // namespace quilvane::fuzz
