// What the provider service's other files share: a tool's providers as stored (or, for a mirrored tool, as
// its file lists them), the current one as the device and the database mark it, and the tool's live files
// read as they are, and the MCP servers put back after a write of the provider files. What else writes goes
// through the file of its job.
#include "providers/provider_service.h"

#include "base/left_undone.h"
#include "base/log.h"
#include "base/told.h"
#include "model/provider_checks.h"
#include "platform/write_plan.h"
#include "projection/noted_writes.h"
#include "providers/provider_rules.h"
#include "providers/provider_validation.h"
#include "providers/provider_writes.h"
#include "store/provider_store.h"
#include "store/settings_store.h"
#include "tools/takeover_facet.h"

namespace quilvane {

namespace {

class DatabaseProviders final : public ProviderDirectory {
 public:
  explicit DatabaseProviders(Database& db) : db_(db) {}
  Result<bool> has_provider(AppType app, std::string_view id) override {
    // A failed read is passed on as an error, so it is not mistaken for a missing provider.
    return TRY(get_provider_by_id(db_, id, app)).has_value();
  }
  Result<std::optional<std::string>> current_provider_id(AppType app) override {
    return get_current_provider_id(db_, app);
  }

 private:
  Database& db_;
};

// Lends the mirrored tools' facets the service's own provider rules through an interface; it holds
// no state.
class ServiceChecks final : public ProviderChecks {
 public:
  Result<> validate(AppType app, const Provider& provider) override {
    return validate_provider_settings(app, provider);
  }
  Result<> validate_usage_interval(const UsageScript& script) override {
    return validate_usage_query_interval(script);
  }
  void strip_usage_credentials(AppType app, Provider& provider) override {
    strip_redundant_usage_script_credentials(app, provider);
  }
};

}  // namespace

// None is the signal for callers to use the stored rows: the tool is not mirrored, or has no
// projector to build the context with.
std::optional<ProviderService::Mirror> ProviderService::mirror_of(AppType app) {
  const ToolProfile& profile = tools_.profile(app);
  if (!profile.mirrored || !profile.projector) return std::nullopt;
  // Static, so that it is still there when the caller uses the returned context after this
  // function has ended.
  static ServiceChecks checks;
  return Mirror{*profile.mirrored, MirrorContext{projection_.db, locks_, *profile.projector, checks}};
}

// The settings store makes the choice; the directory lends it the database's rows and current mark
// for the length of this call.
Result<std::optional<std::string>> ProviderService::effective_current(Files& files, AppType app) {
  DatabaseProviders directory(projection_.db);
  return settings_.get_effective_current_provider(files, directory, app);
}

// For a mirrored tool a failure to list the file is the answer: it does not fall back to the rows.
Result<OrderedMap<Provider>> ProviderService::get_providers(Files& files, AppType app) {
  if (auto mirror = mirror_of(app)) return mirror->facet.list(files, mirror->context);
  return get_all_providers(projection_.db, app);
}

Result<std::string> ProviderService::current_provider_id(Files& files, AppType app) {
  if (!has_current_provider(app)) return std::string();
  // An empty id stands for no current provider, while a failed lookup stays an error.
  return TRY(effective_current(files, app)).value_or("");
}

// Returns nothing on purpose of its signature: a failed sync does not fail the provider write that
// came before it.
void ProviderService::resync_mcp(Files& files, AppType app, LeftUndone& undone,
                                 std::vector<Warning>* warnings) {
  if (!mcp_ || !reprojects_mcp(app)) return;
  if (auto synced = mcp_->sync_app_servers_from_db(files, app); !synced) {
    log::warn("保存供应商后重投影 {} MCP 失败（将在下次同步时自愈）: {}", app_id(app), synced.error());
    Warning named = warning(Told::McpSyncFailed, {app_id(app)}, synced.error());
    // The warning goes to one place, not both. `sync_current_files` relies on this: it passes a
    // list it then drops, which keeps the failure out of `undone`.
    if (warnings) {
      warnings->push_back(std::move(named));
    } else {
      undone.name(std::move(named));
    }
  }
}

// An empty function means there is nothing to put in. The one returned captures `this`, so it must
// not outlive the service.
std::function<void(Files& held)> ProviderService::servers_within(AppType app) {
  if (!mcp_ || !reprojects_mcp(app) || !tools_.profile(app).provider_facts->file_holds_mcp_servers) return {};
  return [this, app](Files& held) {
    // Syncs into `held`, the files handed to the callback, not into the ones `servers_within` was
    // called beside.
    if (auto synced = mcp_->sync_app_servers_from_db(held, app); !synced)
      log::warn("{} 供应商文件写入前放入 MCP 服务器失败，写入后再同步: {}", app_id(app), synced.error());
  };
}

Result<std::vector<std::string>> ProviderService::live_provider_ids(Files& files, AppType app) {
  // A tool without a projector is an error here, whereas `sync_live_managed_providers` goes on as
  // if its file had no entries.
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  return projector->live_provider_ids(files);
}

Result<Json> ProviderService::read_live_settings(Files& files, AppType app) {
  return read_app_live_settings(files, projection_, app);
}

}  // namespace quilvane
