// Deleting a provider, taking one out of an additive tool's file while keeping it stored, and the order of
// the list. The current provider is never deleted; a deleted row of an additive tool leaves its file too.
#include "base/told.h"
#include "platform/thread_files.h"
#include "providers/provider_service.h"
#include "providers/provider_writes.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "tools/takeover_live.h"

namespace quilvane {

Result<bool> ProviderService::delete_provider(Files& files, AppType app, std::string_view id) {
  if (auto mirror = mirror_of(app)) return mirror->facet.remove(files, mirror->context, id);
  if (has_current_provider(app)) {
    const auto local = settings_.get_local_current_provider_id(app);
    const auto database = TRY(get_current_provider_id(projection_.db, app));
    if (local == id || database == id)
      return fail_told(Told::ProviderIsCurrent, {id}, "无法删除当前正在使用的供应商");
    TRY(delete_provider_row(projection_.db, app, id));
    TRY(end_failover_without_queue(projection_.db, app));
    return true;
  }
  if (is_additive(app)) {
    const std::optional<Provider> stored = TRY(get_provider_by_id(projection_.db, id, app));
    if (const PluginProviders* plugins = tools_.profile(app).provider_facts->plugins;
        plugins && stored && plugins->is_plugin(*stored)) {
      const bool current = TRY(plugins->is_current(projection_.db, *stored));
      TRY(delete_provider_row(projection_.db, app, id));
      if (current) TRY(plugins->turn_off(*stored));
      return true;
    }
    if (LiveProjector* projector = projection_.projectors.find(app)) {
      auto ids = with_thread_files([&](Files& files) { return projector->live_provider_ids(files); });
      if (!ids && !(stored && stored->meta && stored->meta->live_config_managed == false))
        return fail(ids.error());
      if (ids && std::ranges::find(*ids, id) != ids->end())
        TRY(with_thread_files([&](Files& files) { return projector->remove_live_provider(files, id); }));
    }
  }
  TRY(delete_provider_row(projection_.db, app, id));
  return true;
}

Result<bool> ProviderService::update_sort_order(AppType app, const std::vector<ProviderSortUpdate>& updates) {
  OrderedMap<Provider> providers = TRY(get_providers(app));
  for (const ProviderSortUpdate& update : updates) {
    Provider* provider = providers.find(update.id);
    if (!provider) continue;
    // The order alone goes over the stored row, so that an edit saved since the list was read stays; a
    // provider listed from the tool's own file and not yet stored is stored with its place.
    if (TRY(set_provider_sort_index(projection_.db, app, update.id, update.sort_index))) continue;
    provider->sort_index = update.sort_index;
    TRY(save_provider(projection_.db, app, *provider));
  }
  return true;
}

Result<> ProviderService::remove_provider_from_live(Files& files, AppType app, std::string_view id) {
  if (auto mirror = mirror_of(app)) return mirror->facet.remove_from_live(files, mirror->context, id);
  if (!is_additive(app)) {
    return fail_told(Told::ToolCannotRemoveFromFile, {app_id(app)},
                     "App {} does not support remove from live config", app_id(app));
  }
  const PluginProviders* plugins = tools_.profile(app).provider_facts->plugins;
  std::optional<Provider> stored = TRY(get_provider_by_id(projection_.db, id, app));
  if (plugins && stored && plugins->is_plugin(*stored)) {
    TRY(plugins->take_out(projection_.db, *stored));
  } else {
    LiveProjector* projector = TRY(projection_.projectors.get(app));
    TRY(with_thread_files([&](Files& files) { return projector->remove_live_provider(files, id); }));
  }
  stored = TRY(get_provider_by_id(projection_.db, id, app));
  if (!stored) return {};
  meta_of(*stored).live_config_managed = false;
  return save_provider(projection_.db, app, *stored);
}

}  // namespace quilvane
