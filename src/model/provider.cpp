/*
 * Looks up which account a provider's metadata binds to a service.
 */
#include "model/provider.h"

namespace quilvane {

std::optional<std::string> get_bound_account_id(const ProviderMeta& meta, std::string_view service) {
  if (const auto& binding = meta.auth_binding;
      binding && binding->source == AuthBindingSource::ManagedAccount && binding->auth_provider == service) {
    // Returned even when unset: a matching managed binding hides the older `github_account_id`.
    return binding->account_id;
  }
  if (service == "github_copilot") return meta.github_account_id;
  return std::nullopt;
}

}  // namespace quilvane
