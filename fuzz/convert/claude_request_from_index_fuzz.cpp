// Any bytes as a Claude request converted to each format written from the index: the body written from its
// index must be the very text the tree's converter gives (or fail as it fails), for a provider that echoes
// reasoning and keeps a cache key and one that does neither.
#include <cstdlib>

#include "convert/request_from_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Provider plain;
  Provider echoing;
  echoing.settings_config =
      parse_json(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.deepseek.com"}})").value();
  echoing.meta.emplace();
  echoing.meta->prompt_cache_key = "k";
  for (const ApiFormat format : {ApiFormat::OpenAiChat, ApiFormat::OpenAiResponses, ApiFormat::GeminiNative})
    for (const Provider* provider : {&plain, &echoing})
      if (const auto texts = test::converted_texts(text, *provider, format);
          texts && texts->from_index != texts->from_tree)
        std::abort();
  return 0;
}
