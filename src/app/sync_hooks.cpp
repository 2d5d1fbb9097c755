#include "app/sync_hooks.h"

#include <array>

#include "app/skill_steps.h"
#include "base/log.h"
#include "model/tool_traits.h"
#include "platform/write_plan.h"
#include "prompts/prompt_service.h"
#include "store/settings_store.h"
#include "sync/sql_import.h"

namespace quilvane {
namespace {

Json rows_as_json(const ProviderService::WrittenFrom& written) {
  JsonArray rows;
  for (const auto& [app, row] : written.rows)
    rows.push_back(Json(JsonObject{{"app", std::string(app_id(app))}, {"row", to_json(row)}}));
  JsonArray snippets;
  for (const auto& [app, snippet] : written.snippets)
    snippets.push_back(Json(JsonObject{{"app", std::string(app_id(app))}, {"snippet", snippet}}));
  return Json(JsonObject{{"rows", Json(std::move(rows))}, {"snippets", Json(std::move(snippets))}});
}

std::optional<ProviderService::WrittenFrom> rows_from_json(std::string_view text) {
  const auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  ProviderService::WrittenFrom written;
  for (const Json& item : JsonView(*parsed)["rows"].items()) {
    const auto app = parse_app_type(JsonView(item)["app"].text());
    auto row = from_json<Provider>(JsonView(item)["row"].copy());
    if (!app || !row) return std::nullopt;
    written.rows.emplace_back(*app, std::move(*row));
  }
  for (const Json& item : JsonView(*parsed)["snippets"].items()) {
    const auto app = parse_app_type(JsonView(item)["app"].text());
    const auto snippet = JsonView(item)["snippet"].string();
    if (!app || !snippet) return std::nullopt;
    written.snippets.emplace_back(*app, std::string(*snippet));
  }
  return written;
}

/// The tools' files after the data was replaced. `before`: the rows read before the replace (and noted, the
/// note carried into the new data, where it stays until the whole sync after the replace is done); none:
/// those a replace a kill cut short noted, or, with no note, none known (the files are written from the
/// rows as stored).
Result<> sync_after_replace(Files& files, AppState& state, Database& database,
                            const ProviderService::WrittenFrom* before, LeftUndone& undone) {
  static const ProviderService::WrittenFrom unknown;
  const ProviderService::WrittenFrom* rows = before ? before : &unknown;
  std::optional<ProviderService::WrittenFrom> noted;
  if (!before) {
    if (const auto text = get_setting(database, kRowsBeforeReplaceKey); text && *text) {
      noted = rows_from_json(**text);
      if (noted) rows = &*noted;
    }
  }
  return state.providers.sync_all_current_providers_live(files, undone, rows);
}

/// The rows read before a replace and noted in the data, until the sync after it runs; a replace that
/// never came to it (refused, failed) leaves no note behind. Made once the note is stored.
struct RowsBeforeReplace {
  RowsBeforeReplace(Database& database, ProviderService::WrittenFrom read)
      : database(database), rows(std::move(read)) {}
  ~RowsBeforeReplace() {
    if (synced) return;
    if (auto cleared = delete_setting(database, kRowsBeforeReplaceKey); !cleared)
      log::warn("删除替换前的当前供应商记录失败: {}", cleared.error());
  }
  RowsBeforeReplace(const RowsBeforeReplace&) = delete;
  RowsBeforeReplace& operator=(const RowsBeforeReplace&) = delete;

  Database& database;
  ProviderService::WrittenFrom rows;
  bool synced = false;
};

}  // namespace

SyncHooks sync_hooks_for(AppState& state, Database& database, const std::unique_ptr<SkillService>& skills) {
  SyncHooks hooks;
  // Each writes the tools' files as a command that does: laid over the file as it is then, also where
  // a background sync runs it.
  hooks.sync_live_config = [&state, &database](Files& within, LeftUndone& undone) {
    return WritePlan::laid_over().run(
        within, [&](Files& files) { return sync_after_replace(files, state, database, nullptr, undone); });
  };
  hooks.live_sync_for_replace =
      [&state,
       &database](Files& files) -> Result<std::function<Result<>(Files & files, LeftUndone & undone)>> {
    auto before = state.providers.current_rows(files);
    if (!before) {
      log::warn("读取各工具当前供应商失败，替换后按存储写入其文件: {}", before.error());
      return std::function<Result<>(Files & files, LeftUndone & undone)>();
    }
    // Without the note a kill before the sync would have the start write the files from the new rows
    // alone, over what the user wrote in them: the replace does not begin.
    TRY(set_setting(database, kRowsBeforeReplaceKey, write_json(rows_as_json(*before))));
    return [&state, &database, noted = std::make_shared<RowsBeforeReplace>(database, std::move(*before))](
               Files& within, LeftUndone& undone) {
      noted->synced = true;
      return WritePlan::laid_over().run(within, [&](Files& files) {
        return sync_after_replace(files, state, database, &noted->rows, undone);
      });
    };
  };
  hooks.turn_server_on = [&state](Files& within, std::string_view id, AppType app, LeftUndone& undone) {
    return WritePlan::laid_over().run(
        within, [&](Files& files) { return state.mcp.toggle_app(files, id, app, true, undone); });
  };
  hooks.take_server = [&state](Files& within, const McpServer& server, LeftUndone& undone) {
    return WritePlan::laid_over().run(
        within, [&](Files& files) { return state.mcp.upsert_server(files, server, undone); });
  };
  hooks.take_prompt = [&db = database](Files& within, AppType app, const Prompt& prompt,
                                       LeftUndone& undone) -> Result<> {
    // Saved enabled, it is the only enabled one, and the file holds it.
    Prompt saved = prompt;
    saved.enabled = true;
    return WritePlan::laid_over().run(
        within, [&](Files& files) { return upsert_prompt_for_app(files, db, app, saved.id, saved, undone); });
  };
  hooks.follow_settled = [&state](Files& within, const SettledReview::App& settled,
                                  ChangedMeanwhile meanwhile, LeftUndone& undone) {
    return WritePlan::laid_over().run(within, [&](Files& files) {
      return state.providers.follow_stored_change(files, settled.app, settled.before, settled.snippet, undone,
                                                  meanwhile, settled.snippet_before);
    });
  };
  hooks.switch_provider = [&state](Files& within, AppType app, std::string_view id,
                                   LeftUndone& undone) -> Result<> {
    TRY(WritePlan::laid_over().run(
        within, [&](Files& files) { return state.providers.switch_provider(files, app, id, undone); }));
    return {};
  };
  hooks.project_universal = [&state](Files& within, std::string_view id, LeftUndone& undone) -> Result<> {
    return WritePlan::laid_over().run(within, [&](Files& files) -> Result<> {
      TRY(state.providers.sync_universal_provider(files, id, undone));
      return {};
    });
  };
  hooks.take_up_takeovers = [&state](Files& within, LeftUndone& undone) {
    WritePlan::laid_over().run(within,
                               [&](Files& files) { state.takeover.take_up_kept_takeovers(files, undone); });
  };
  hooks.remove_mcp_servers = [&state](Files& within, const std::vector<std::string>& ids) {
    return WritePlan::laid_over().run(
        within, [&](Files& files) { return state.mcp.remove_servers_from_apps(files, ids); });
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
  hooks.sync_prompts = [&db = database](Files& within) {
    return WritePlan::laid_over().run(within, [&](Files& files) { return sync_prompts_to_apps(files, db); });
  };
  // The tray's usage labels are of the data that an import or a download replaces.
  hooks.clear_usage_cache = [&state] { state.usage_cache.clear(); };
  return hooks;
}

}  // namespace quilvane
