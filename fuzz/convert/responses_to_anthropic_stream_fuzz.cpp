// Feeds arbitrary bytes, cut at places the input itself chooses, through the Responses stream converter and
// checks that the cut changes nothing, that the output keeps the Anthropic event grammar and that it never
// ends cleanly after a read error.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "anthropic_stream_fuzz.h"
#include "base/log.h"
#include "convert/responses_to_anthropic_stream.h"

// Warnings about odd input are expected by the thousand here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quilvane::log::set_max_level(quilvane::log::Level::Off);
  return 0;
}

namespace {

std::string convert(std::string_view input, std::size_t step, bool declared, bool one_use, bool read_error,
                    bool& ended_before_error) {
  using namespace quilvane;
  ResponsesToAnthropicStream stream(declared ? std::optional<std::string>("web_search") : std::nullopt,
                                    one_use ? std::optional<std::uint64_t>(1) : std::nullopt);
  return fuzz::run_anthropic_stream(stream, input, step, read_error, ended_before_error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilvane;
  if (size == 0) return 0;
  // The first byte picks the cut size, whether the client declared a web search tool (and a limit of one
  // use), and whether the upstream fails at the end.
  const std::size_t step = 1 + (data[0] & 0x1F);
  const bool declared = data[0] & 0x20;
  const bool one_use = data[0] & 0x40;
  const bool read_error = data[0] & 0x80;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool ended_before_error = false;
  const std::string out = convert(input, step, declared, one_use, read_error, ended_before_error);
  bool whole_ended = false;
  if (out != convert(input, input.size() + 1, declared, one_use, read_error, whole_ended) ||
      whole_ended != ended_before_error) {
    fprintf(stderr, "output differs when cut every %zu bytes\n", step);
    abort();
  }
  fuzz::check_anthropic_output(out, read_error, ended_before_error);
  return 0;
}
