#include "app/sync_hooks.h"

#include <array>

#include "app/skill_steps.h"
#include "model/tool_traits.h"
#include "platform/write_plan.h"
#include "prompts/prompt_service.h"

namespace quilvane {

SyncHooks sync_hooks_for(AppState& state, Database& database, const std::unique_ptr<SkillService>& skills) {
  SyncHooks hooks;
  // Each writes the tools' files as a command that does: laid over the file as it is then, also where
  // a background sync runs it.
  hooks.sync_live_config = [&state](LeftUndone& undone) {
    return WritePlan::laid_over().run(
        [&] { return state.providers.sync_all_current_providers_live(undone); });
  };
  hooks.turn_server_on = [&state](std::string_view id, AppType app, LeftUndone& undone) {
    return WritePlan::laid_over().run([&] { return state.mcp.toggle_app(id, app, true, undone); });
  };
  hooks.take_server = [&state](const McpServer& server, LeftUndone& undone) {
    return WritePlan::laid_over().run([&] { return state.mcp.upsert_server(server, undone); });
  };
  hooks.take_prompt = [&db = database](AppType app, const Prompt& prompt, LeftUndone& undone) -> Result<> {
    // Saved enabled, it is the only enabled one, and the file holds it.
    Prompt saved = prompt;
    saved.enabled = true;
    return WritePlan::laid_over().run(
        [&] { return upsert_prompt_for_app(db, app, saved.id, saved, undone); });
  };
  hooks.follow_settled = [&state](const SettledReview::App& settled, ChangedMeanwhile meanwhile,
                                  LeftUndone& undone) {
    return WritePlan::laid_over().run([&] {
      return state.providers.follow_stored_change(settled.app, settled.before, settled.snippet, undone,
                                                  meanwhile, settled.snippet_before);
    });
  };
  hooks.switch_provider = [&state](AppType app, std::string_view id, LeftUndone& undone) -> Result<> {
    TRY(WritePlan::laid_over().run([&] { return state.providers.switch_provider(app, id, undone); }));
    return {};
  };
  hooks.take_up_takeovers = [&state](LeftUndone& undone) {
    WritePlan::laid_over().run([&] { state.takeover.take_up_kept_takeovers(undone); });
  };
  hooks.remove_mcp_servers = [&state](const std::vector<std::string>& ids) {
    return WritePlan::laid_over().run([&] { return state.mcp.remove_servers_from_apps(ids); });
  };
  add_skill_hooks(hooks, skills);
  hooks.hold_switch_locks = [&locks = state.switch_locks] {
    static constexpr auto kIds = [] {
      std::array<std::string_view, kAllApps.size()> ids;
      for (std::size_t at = 0; at < kAllApps.size(); ++at) ids[at] = app_id(kAllApps[at]);
      return ids;
    }();
    return locks.hold_every(kIds);
  };
  hooks.sync_prompts = [&db = database] { return sync_prompts_to_apps(db); };
  // The tray's usage labels are of the data that an import or a download replaces.
  hooks.clear_usage_cache = [&state] { state.usage_cache.clear(); };
  return hooks;
}

}  // namespace quilvane
