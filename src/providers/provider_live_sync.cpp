// The tools' live files written again from the rows: every tool's (after an import or a restore), one tool's
// current provider (a new snippet), an additive tool's live-managed providers. What was changed by hand in
// the files since they were written is kept: read back into the row, or laid over the row that replaced it.
#include <fmt/ranges.h>

#include "base/left_undone.h"
#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "base/told.h"
#include "formats/file_changes.h"
#include "model/provider_kind.h"
#include "model/tool_traits.h"
#include "platform/file_rollback.h"
#include "platform/write_plan.h"
#include "projection/common_config.h"
#include "projection/form_changes.h"
#include "projection/noted_writes.h"
#include "providers/common_config_extraction.h"
#include "providers/provider_service.h"
#include "providers/provider_writes.h"
#include "store/provider_store.h"
#include "store/settings_store.h"
#include "tools/takeover_facet.h"
#include "tools/takeover_live.h"

namespace quilvane {

Result<> ProviderService::sync_live_managed_providers(Files& files, AppType app, LeftUndone& undone,
                                                      const WrittenFrom* before) {
  std::size_t synced = 0;
  // Each provider is written even when another could not be; those that could not are the answer.
  std::vector<std::string> failures;
  // The entries as the file holds them, read once: what was changed in them by hand is kept.
  LiveProjector* projector = projection_.projectors.find(app);
  const Result<JsonObject> entries =
      projector ? projector->live_provider_entries(files) : Result<JsonObject>(JsonObject());
  for (const auto& [id, stored] : TRY(get_providers(files, app))) {
    // Only a provider taken out of the live file on purpose stays out of it.
    if ((stored.meta && stored.meta->live_config_managed == false) || is_omo(stored)) continue;
    Provider provider = stored;
    if (const Json* entry = entries ? entries->if_contains(id) : nullptr) {
      provider =
          entry_laid_since(app, *entry, earlier_row(before, app, id), stored, before != nullptr, undone);
    }
    if (auto written = write_provider_live_config(files, projection_, app, provider, undone); !written) {
      log::warn("Failed to sync {} provider '{}' to live: {}", app_id(app), id, written.error());
      failures.push_back(fmt::format("{}: {}", id, written.error()));
      continue;
    }
    ++synced;
  }
  log::info("Synced {} {} providers to live config", synced, app_id(app));
  if (!failures.empty())
    return fail_told(Told::ToolsNotSynced, {app_id(app)}, "{}", fmt::join(failures, "; "));
  return {};
}

const Provider* ProviderService::earlier_row(const WrittenFrom* before, AppType app, std::string_view id) {
  if (!before) return nullptr;
  for (const auto& [written, row] : before->rows) {
    if (written == app && (id.empty() || row.id == id)) return &row;
  }
  return nullptr;
}

Provider ProviderService::entry_laid_since(AppType app, const Json& entry, const Provider* earlier,
                                           const Provider& now, bool replaced, LeftUndone& undone) {
  // Not named among the rows before a replace: written as stored.
  if (replaced && !earlier) return now;
  Json listed = entry;
  remove_member(listed, "_qvl_source");
  remove_member(listed, "provider_key");
  Provider laid = now;
  laid.settings_config = apply_form_changes(now.settings_config,
                                            earlier ? earlier->settings_config : now.settings_config, listed);
  // After a replace the row stays as the data brought it, as `laid_since` leaves it.
  if (replaced || laid.settings_config == now.settings_config) return laid;
  if (auto saved = save_provider(projection_.db, app, laid); !saved) {
    log::warn("保存 {} 供应商 {} 的手改内容失败: {}", app_id(app), now.id, saved.error());
    undone.name(warning(Told::HandEditsNotKept, {app_id(app)}, saved.error()));
    return now;
  }
  return laid;
}

Result<ProviderService::WrittenFrom> ProviderService::current_rows(Files& files) {
  WrittenFrom written;
  for (const AppType app : kAllApps) {
    if (tools_.profile(app).mirrored) continue;
    if (is_additive(app)) {
      for (const auto& [id, row] : TRY(get_providers(files, app))) written.rows.emplace_back(app, row);
      continue;
    }
    const std::optional<std::string> current = TRY(effective_current(files, app));
    if (!current) continue;
    if (std::optional<Provider> row = TRY(get_provider_by_id(projection_.db, *current, app)))
      written.rows.emplace_back(app, std::move(*row));
    if (std::optional<std::string> snippet = TRY(load_common_config_snippet(projection_.db, app)))
      written.snippets.emplace_back(app, std::move(*snippet));
  }
  return written;
}

Provider ProviderService::laid_since(AppType app, const Provider& earlier, const Provider& now, Json live) {
  const Json files = backfill_live_settings(projection_, app, earlier, std::move(live));
  // What the files changed since `earlier` over the row that replaced it: where both changed a key, the
  // files' value stays, as a change finished over files changed meanwhile leaves it. Written, not stored:
  // the row stays as the data brought it, so that a start finishing the sync a kill cut short lays the
  // same change again over the files as it finds them.
  Provider laid = now;
  laid.settings_config = apply_form_changes(now.settings_config, earlier.settings_config, files,
                                            tool_traits(app).live_language == LiveLanguage::Toml);
  return laid;
}

void ProviderService::snippet_following(AppType app, const Provider& written_from, const Json& live,
                                        const WrittenFrom* before, LeftUndone& undone) {
  if (!written_from.meta || written_from.meta->common_config_enabled != true) return;
  const auto snippet = load_common_config_snippet(projection_.db, app);
  if (!snippet || !*snippet) return;
  const std::string* earlier = &**snippet;
  if (before) {
    earlier = nullptr;
    for (const auto& [written, text] : before->snippets) {
      if (written == app) earlier = &text;
    }
    if (!earlier) return;
  }
  // A key that both the replace and the files changed goes back to what it held before, and so takes the
  // files' value too.
  const std::string met = before ? snippet_without_changes_met(app, *earlier, **snippet, live) : **snippet;
  const std::string kept = snippet_following_files(app, *earlier, met, live);
  if (kept == **snippet) return;
  if (auto saved = save_common_config_snippet(projection_.db, app, kept); !saved) {
    log::warn("保存 {} 通用配置的手改内容失败: {}", app_id(app), saved.error());
    undone.name(warning(Told::HandEditsNotKept, {app_id(app)}, saved.error()));
  }
}

void ProviderService::take_in_file_servers(Files& files, AppType app, LeftUndone& undone) {
  if (!mcp_ || !tools_.profile(app).provider_facts->file_holds_mcp_servers) return;
  if (auto taken = mcp_->import_from_app(files, app); !taken) {
    log::warn("读取 {} 文件中的 MCP 服务器失败: {}", app_id(app), taken.error());
    undone.name(warning(Told::McpSyncFailed, {app_id(app)}, taken.error()));
  }
}

Result<> ProviderService::sync_current_files(Files& files, AppType app, LeftUndone& undone,
                                             const WrittenFrom* before) {
  // Which provider is current is read under the lock: a switch under way would be undone otherwise.
  std::optional<AppSwitchLocks::Guard> guard;
  if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
  const std::optional<std::string> current = TRY(effective_current(files, app));
  if (!current) return {};
  const OrderedMap<Provider> providers = TRY(get_providers(files, app));
  const Provider* stored = providers.find(*current);
  if (!stored) return {};
  take_in_file_servers(files, app, undone);
  const Provider* earlier = earlier_row(before, app, {});
  Provider provider = *stored;
  if (earlier || (!before && tools_.profile(app).provider_facts->reads_back_on_switch)) {
    const Provider& written_from = earlier ? *earlier : *stored;
    if (std::optional<Json> live = live_as_settings(
            files, app, written_from, takeover_ && takeover_->is_taken_over(files, app), false, undone)) {
      snippet_following(app, written_from, *live, before, undone);
      provider = earlier ? laid_since(app, *earlier, *stored, std::move(*live))
                         : with_hand_edits(files, app, *stored, false, undone);
    }
  }
  if (takeover_ && TRY(takeover_->sync_taken_over_live(files, app, provider, undone))) return {};
  return rewrite_current_files(
      files, app, provider,
      [&]() -> Result<> {
        // What this cannot write the whole MCP sync after it writes again, and answers for: it is not named
        // here.
        std::vector<Warning> written_again;
        resync_mcp(files, app, undone, &written_again);
        return {};
      },
      undone);
}

Result<> ProviderService::sync_all_current_providers_live(Files& files, LeftUndone& undone,
                                                          const WrittenFrom* before) {
  std::vector<std::string> failures;
  // The tools named in the answer, each once.
  std::vector<std::string> unsynced;
  const auto note = [&](std::string_view name) {
    if (std::ranges::find(unsynced, name) == unsynced.end()) unsynced.emplace_back(name);
  };
  for (const AppType app : kAllApps) {
    // A mirrored tool's file is its catalogue: there is nothing to write back.
    if (tools_.profile(app).mirrored) continue;
    const Result<> synced = is_additive(app) ? sync_live_managed_providers(files, app, undone, before)
                                             : sync_current_files(files, app, undone, before);
    if (!synced) {
      log::warn("同步 Provider 到 {} 失败: {}", app_id(app), synced.error());
      failures.push_back(fmt::format("provider/{}: {}", app_id(app), synced.error()));
      note(app_id(app));
    }
  }
  if (mcp_) {
    if (auto synced = mcp_->sync_all_enabled(files); !synced) {
      failures.push_back(fmt::format("mcp: {}", synced.error()));
      note("MCP");
    }
  }
  if (skills_) {
    for (const AppType app : kAllApps) {
      if (auto synced = skills_->sync_app_skills(files, app, undone); !synced) {
        log::warn("同步 Skill 到 {} 失败: {}", app_id(app), synced.error());
        failures.push_back(fmt::format("skill/{}: {}", app_id(app), synced.error()));
        note(app_id(app));
      }
    }
  }
  if (failures.empty()) return {};
  return fail_told(Told::ToolsNotSynced, {join(unsynced, ",")}, "部分 live 配置同步失败: {}",
                   fmt::join(failures, "; "));
}

Result<> ProviderService::sync_current_provider_live(Files& files, AppType app, LeftUndone& undone,
                                                     bool keep_hand_edits) {
  if (is_additive(app)) {
    TRY(sync_live_managed_providers(files, app, undone));
    if (mcp_) return mcp_->sync_app_servers_from_db(files, app);
    return {};
  }
  // Which provider is current is read under the lock: a switch under way would be undone otherwise.
  std::optional<AppSwitchLocks::Guard> guard;
  if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
  const std::optional<std::string> current = TRY(effective_current(files, app));
  if (!current) return {};
  const OrderedMap<Provider> providers = TRY(get_providers(files, app));
  const Provider* found = providers.find(*current);
  if (!found) return {};
  take_in_file_servers(files, app, undone);
  const Provider provider = keep_hand_edits && tools_.profile(app).provider_facts->reads_back_on_switch
                                ? with_hand_edits(files, app, *found, false, undone)
                                : *found;
  if (takeover_ && TRY(takeover_->sync_taken_over_live(files, app, provider, undone))) return {};
  return rewrite_current_files(
      files, app, provider,
      [&] { return mcp_ && reprojects_mcp(app) ? mcp_->sync_app_servers_from_db(files, app) : Result<>(); },
      undone);
}

Result<> ProviderService::rewrite_current_files(Files& files, AppType app, const Provider& provider,
                                                const std::function<Result<>()>& then, LeftUndone& undone) {
  // The provider's files are written (with the MCP servers where they hold them, in the same write), noted
  // like a switch, with what the write changes in each file, until the servers are synced after, so that a
  // kill in between is finished by the next start over what was changed in the files meanwhile.
  const std::vector<HeldWrite> writes =
      TRY(held_live_write(files, projection_, app, provider, undone, servers_within(app)));
  const Json changes = noted_file_changes(files, writes);
  TRY(note_switch(projection_.db, app, provider.id, false, &changes));
  Rollback forget([&] { forget_switch_note(projection_.db, app, undone); });
  for (const HeldWrite& write : writes) TRY(files.make_held_write(write));
  return then();
}

}  // namespace quilvane
