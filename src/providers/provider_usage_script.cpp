// The usage script of a tool whose stored providers mirror its file: set through the tool's mirrored
// catalogue (`MirroredProviders::set_usage_script`), apart from the generic provider form.
#include "base/told.h"
#include "providers/provider_service.h"
#include "store/provider_store.h"

namespace quilvane {

Result<bool> ProviderService::update_mirrored_usage_script([[maybe_unused]] Files& files, std::string_view id,
                                                           UsageScript script) {
  for (const AppType app : kAllApps) {
    const std::optional<Mirror> mirror = mirror_of(app);
    if (!mirror || !TRY(get_provider_by_id(projection_.db, id, app))) continue;
    return mirror->facet.set_usage_script(mirror->context, id, std::move(script));
  }
  return fail_told(Told::ProviderNotFound, {id}, "供应商 {} 不存在", id);
}

}  // namespace quilvane
