// Feeds arbitrary bytes, cut at places the input itself chooses, through the Responses stream converter and
// checks that the output keeps the Anthropic event grammar and never ends cleanly after a read error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "convert/anthropic_event_grammar.h"
#include "convert/responses_to_anthropic_stream.h"

// Warnings about odd input are expected by the thousand here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quilvane::log::set_max_level(quilvane::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilvane;
  if (size == 0) return 0;
  // The first byte picks the cut size and whether the upstream fails at the end.
  const std::size_t step = 1 + data[0] % 64;
  const bool read_error = data[0] & 0x80;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ResponsesToAnthropicStream stream;
  std::string out;
  for (std::size_t at = 0; at < input.size(); at += step) stream.feed(input.substr(at, step), out);
  const bool ended_before_error = stream.ended();
  if (read_error) stream.fail("cut", out);
  stream.finish(out);
  const auto report = test::check_anthropic_stream(out);
  if (!report.ok()) {
    fprintf(stderr, "%s\n%s\n", report.describe().c_str(), out.c_str());
    abort();
  }
  // A read error before the end must fail the message; one after it changes nothing.
  if (read_error && !ended_before_error && report.ending != test::StreamEnding::Error) abort();
  return 0;
}
