/*
 * Turns any bytes after the first into Responses events, aborting if cutting the input changes the
 * output or breaks the grammar.
 */
#include "convert/anthropic_to_responses_stream.h"
#include "responses_stream_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilvane;
  static const Json request =
      *parse_json(R"({"tools":[{"type":"function","name":"f"},{"type":"custom","name":"c"}]})");
  // The check calls this twice, whole and cut, so each run starts from a fresh converter.
  return fuzz::check_responses_stream_converter<AnthropicToResponsesStream>(
      data, size, [] { return AnthropicToResponsesStream(tool_kind_map_from_request(request)); });
}
