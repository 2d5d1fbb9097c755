// The shape a Gemini CLI provider's settings must have before it is stored.
#include "live/gemini/gemini_config.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<> check_gemini_provider_settings(const Provider& provider) {
  return validate_gemini_settings(provider.settings_config);
}

}  // namespace quilvane
