// Proposing a common-config snippet: a provider's settings without what is the provider's own (endpoint,
// model, credentials).
#pragma once

#include "model/app_type.h"
#include "providers/provider_service.h"
#include "store/database.h"

namespace quilvane {

/// JSON text ("{}" when nothing is left), TOML text for Codex; the empty text for apps without snippets.
Result<std::string> extract_common_snippet_for_app(AppType app, Json settings);
Result<std::string> extract_common_snippet_from_current_provider(Files& files, ProviderService& providers,
                                                                 AppType app);
/// From the given settings text when it is not blank, else from the app's current provider.
Result<std::string> extract_common_config_snippet_text(Files& files, ProviderService& providers, AppType app,
                                                       const std::optional<std::string>& settings);

/// Keeps, the first time a deep link adds a provider to `app`, the variables of the app's live `env` as they
/// stood before any link (their values as SHA-256 digests, since some are keys).
Result<> record_link_env_baseline(Database& database, AppType app, const Json& live);
/// Those variables, or nothing while no link has added a provider to `app`.
Result<std::optional<JsonObject>> link_env_baseline(Database& database, AppType app);

/// The one filter of what becomes the app's shared snippet, at start and whenever the snippet is taken from
/// the live file again: once a link has added a provider to `app`, no variable of `settings`' `env` that was
/// not in the file before (with that value) is shared with every later provider, whatever it does, unless
/// the stored snippet shares it already, or it was written by hand since the file was written from the
/// provider's stored settings (`written_from`: a variable they do not hold with that value, which no link
/// brought, since a link's variables are its provider's). Takes them out and answers their names; a baseline
/// that cannot be read counts as an empty file.
std::vector<std::string> drop_variables_after_link_baseline(Database& database, AppType app, Json& settings,
                                                            const Json* written_from = nullptr);

}  // namespace quilvane
