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

}  // namespace quilvane
