// The values of a provider's `category` and `meta.providerType` that the program itself acts on. Both stay
// free text in the stored record (presets write others); these are read from it in one place.
#pragma once

#include <optional>

#include "model/api_format.h"
#include "model/provider.h"

namespace quilvane {

/// The categories the program writes or selects by.
enum class ProviderCategory { Official, Omo, OmoSlim };

/// The kinds of provider bound to a signed-in account.
enum class ProviderKind { GithubCopilot, CodexOauth, XaiOauth };

constexpr auto enum_names(ProviderCategory) {
  return std::to_array<EnumName<ProviderCategory>>({
      {ProviderCategory::Official, "official"},
      {ProviderCategory::Omo, "omo"},
      {ProviderCategory::OmoSlim, "omo-slim"},
  });
}

constexpr auto enum_names(ProviderKind) {
  return std::to_array<EnumName<ProviderKind>>({
      {ProviderKind::GithubCopilot, "github_copilot"},
      {ProviderKind::CodexOauth, "codex_oauth"},
      {ProviderKind::XaiOauth, "xai_oauth"},
  });
}

/// The provider's category, when it is one of those above (exact text).
std::optional<ProviderCategory> provider_category(const Provider& provider);
bool has_category(const Provider& provider, ProviderCategory category);
/// An OpenCode plugin provider: category "omo" or "omo-slim".
bool is_omo(const Provider& provider);

/// The provider's `meta.providerType`, when it is one of those above (exact text).
std::optional<ProviderKind> provider_kind(const Provider& provider);
bool has_kind(const Provider& provider, ProviderKind kind);

/// The format the account's service answers in for every model it serves (Copilot's also speaks others for
/// some models): a tool reaches a provider bound to it only when its client speaks that format or the proxy
/// converts to it.
ApiFormat account_wire_format(ProviderKind kind);
/// The service's name, as a person knows it.
std::string_view account_display_name(ProviderKind kind);
/// The kind of account the provider is bound to: the one its `meta.authBinding` names, else its own kind.
std::optional<ProviderKind> bound_account_kind(const Provider& provider);

}  // namespace quilvane
