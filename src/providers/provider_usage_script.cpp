// The usage script of a tool whose stored providers mirror its file: set through the tool's mirrored
// catalogue (`MirroredProviders::set_usage_script`), apart from the generic provider form.
#include "base/told.h"
#include "providers/provider_service.h"

namespace quilvane {

Result<bool> ProviderService::update_mirrored_usage_script(AppType app, std::string_view id,
                                                           UsageScript script) {
  const std::optional<Mirror> mirror = mirror_of(app);
  if (!mirror) return fail_told(Told::ProviderNotFound, {id}, "供应商 {} 不存在", id);
  return mirror->facet.set_usage_script(mirror->context, id, std::move(script));
}

}  // namespace quilvane
