// Feeds arbitrary bytes, cut at places the input itself chooses, through the Chat stream converter and
// checks that the output keeps the Anthropic event grammar and never ends cleanly after a read error.
#include <cstdint>

#include "anthropic_stream_fuzz.h"
#include "base/log.h"
#include "convert/chat_to_anthropic_stream.h"

// Warnings about odd input are expected by the thousand here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quilvane::log::set_max_level(quilvane::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quilvane::fuzz::check_anthropic_stream_converter<quilvane::ChatToAnthropicStream>(data, size);
}
