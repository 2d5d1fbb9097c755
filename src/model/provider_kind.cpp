#include "model/provider_kind.h"

namespace quilvane {

std::optional<ProviderCategory> provider_category(const Provider& provider) {
  if (!provider.category) return std::nullopt;
  return enum_from_name<ProviderCategory>(*provider.category);
}

bool has_category(const Provider& provider, ProviderCategory category) {
  return provider_category(provider) == category;
}

bool is_omo(const Provider& provider) {
  const auto category = provider_category(provider);
  return category == ProviderCategory::Omo || category == ProviderCategory::OmoSlim;
}

std::optional<ProviderKind> provider_kind(const Provider& provider) {
  if (!provider.meta || !provider.meta->provider_type) return std::nullopt;
  return enum_from_name<ProviderKind>(*provider.meta->provider_type);
}

bool has_kind(const Provider& provider, ProviderKind kind) { return provider_kind(provider) == kind; }

ApiFormat account_wire_format(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::GithubCopilot: return ApiFormat::OpenAiChat;
    case ProviderKind::CodexOauth:
    case ProviderKind::XaiOauth: return ApiFormat::OpenAiResponses;
  }
  return ApiFormat::OpenAiChat;
}

std::string_view account_display_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::GithubCopilot: return "GitHub Copilot";
    case ProviderKind::CodexOauth: return "ChatGPT";
    case ProviderKind::XaiOauth: return "xAI";
  }
  return "";
}

std::optional<ProviderKind> bound_account_kind(const Provider& provider) {
  const auto& binding = provider.meta ? provider.meta->auth_binding : std::nullopt;
  if (binding && binding->source == AuthBindingSource::ManagedAccount && binding->auth_provider) {
    if (const auto kind = enum_from_name<ProviderKind>(*binding->auth_provider)) return kind;
  }
  return provider_kind(provider);
}

}  // namespace quilvane
