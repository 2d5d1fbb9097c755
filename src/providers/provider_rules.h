// Small rules of the provider service that several of its operations share.
#pragma once

#include "model/app_type.h"
#include "model/provider.h"

namespace quilvane {

/// Whether an environment variable of that name holds a credential.
bool is_credential_env_key(std::string_view name);
/// Whether a member of that name holds a secret, to be masked where it is shown: a credential variable's
/// name also written in camel case or with dashes (`apiKey`, `usageAccessToken`, `x-api-key`), or one that
/// ends in a token or an API key.
bool names_a_secret(std::string_view name);
/// Whether a key of a tool's file holds a provider's address or key, by its name: `base_url`,
/// `ANTHROPIC_BASE_URL`, `baseURL`, `endpoint`, and every name of a credential (`api_key`, `*_TOKEN`).
bool names_an_address_or_key(std::string_view name);
/// Drops a usage script's key and base URL when they only repeat the provider's own.
void strip_redundant_usage_script_credentials(AppType app, Provider& provider);

}  // namespace quilvane
