// A Pi provider's settings are its entry in `models.json`, under a key Pi accepts.
#include "live/pi/pi_config.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<> check_pi_provider_settings(const Provider& provider) {
  return validate_pi_provider_key(provider.id, provider.settings_config);
}

}  // namespace quilvane
