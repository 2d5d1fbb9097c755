// Grok Build's endpoint and key readers, kept apart from the Codex ones.
#include "live/grok/grok_config.h"
#include "model/provider_checks.h"

namespace quilvane {

void add_grok_readers(LiveConfigReaders& readers) {
  readers.grok_base_url = [](std::string_view config) { return extract_grok_base_url(config); };
  readers.grok_api_key = [](std::string_view config) { return extract_grok_api_key(config); };
}

}  // namespace quilvane
