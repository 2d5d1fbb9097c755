// Pi's own command: a Pi provider's usage script is set through Pi's mirrored catalogue, apart from the
// generic provider form.
#include "base/told.h"
#include "providers/provider_service.h"

namespace quilvane {

Result<bool> ProviderService::update_pi_provider_usage_script(std::string_view id, UsageScript script) {
  const std::optional<Mirror> mirror = mirror_of(AppType::Pi);
  if (!mirror) return fail_told(Told::ProviderNotFound, {id}, "供应商 {} 不存在", id);
  return mirror->facet.set_usage_script(mirror->context, id, std::move(script));
}

}  // namespace quilvane
