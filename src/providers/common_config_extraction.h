// Proposing a common-config snippet: a provider's settings without what is the provider's own (endpoint,
// model, credentials).
#pragma once

#include "model/app_type.h"
#include "providers/provider_service.h"

namespace quilvane {

/// JSON text ("{}" when nothing is left), TOML text for Codex; the empty text for apps without snippets.
Result<std::string> extract_common_snippet_for_app(AppType app, const Json& settings);
Result<std::string> extract_common_snippet_from_current_provider(ProviderService& providers, AppType app);
/// From the given settings text when it is not blank, else from the app's current provider.
Result<std::string> extract_common_config_snippet_text(ProviderService& providers, AppType app,
                                                       const std::optional<std::string>& settings);

}  // namespace quilvane
