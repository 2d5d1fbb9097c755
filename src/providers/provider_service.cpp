#include "providers/provider_service.h"

#include <fmt/ranges.h>

#include "base/left_undone.h"
#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "base/time.h"
#include "base/told.h"
#include "formats/file_changes.h"
#include "model/core_events.h"
#include "model/provider_checks.h"
#include "model/provider_kind.h"
#include "model/tool_traits.h"
#include "platform/file_rollback.h"
#include "platform/files.h"
#include "platform/write_plan.h"
#include "projection/common_config.h"
#include "projection/form_changes.h"
#include "projection/noted_writes.h"
#include "providers/common_config_extraction.h"
#include "providers/provider_rules.h"
#include "providers/provider_validation.h"
#include "providers/provider_writes.h"
#include "providers/switch_reach.h"
#include "settings/tool_paths.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "store/universal_provider_store.h"
#include "tools/provider_fields.h"
#include "tools/takeover_facet.h"
#include "tools/takeover_live.h"

namespace quilvane {

namespace {

class DatabaseProviders final : public ProviderDirectory {
 public:
  explicit DatabaseProviders(Database& db) : db_(db) {}
  Result<bool> has_provider(AppType app, std::string_view id) override {
    return TRY(get_provider_by_id(db_, id, app)).has_value();
  }
  Result<std::optional<std::string>> current_provider_id(AppType app) override {
    return get_current_provider_id(db_, app);
  }

 private:
  Database& db_;
};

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

std::optional<ProviderService::Mirror> ProviderService::mirror_of(AppType app) {
  const ToolProfile& profile = tools_.profile(app);
  if (!profile.mirrored || !profile.projector) return std::nullopt;
  static ServiceChecks checks;
  return Mirror{*profile.mirrored, MirrorContext{projection_.db, locks_, *profile.projector, checks}};
}

Result<std::optional<std::string>> ProviderService::effective_current(AppType app) {
  DatabaseProviders directory(projection_.db);
  return settings_.get_effective_current_provider(directory, app);
}

Result<OrderedMap<Provider>> ProviderService::get_providers(AppType app) {
  if (auto mirror = mirror_of(app)) return mirror->facet.list(mirror->context);
  return get_all_providers(projection_.db, app);
}

Result<std::string> ProviderService::current_provider_id(AppType app) {
  if (!has_current_provider(app)) return std::string();
  return TRY(effective_current(app)).value_or("");
}

void ProviderService::resync_mcp(AppType app, std::vector<Warning>* warnings) {
  if (!mcp_ || !reprojects_mcp(app)) return;
  if (auto synced = mcp_->sync_app_servers_from_db(app); !synced) {
    log::warn("保存供应商后重投影 {} MCP 失败（将在下次同步时自愈）: {}", app_id(app), synced.error());
    Warning named = warning(Told::McpSyncFailed, {app_id(app)}, synced.error());
    if (warnings) {
      warnings->push_back(std::move(named));
    } else {
      name_left_undone(std::move(named));
    }
  }
}

// ---- Delete and order

Result<bool> ProviderService::delete_provider(AppType app, std::string_view id) {
  if (auto mirror = mirror_of(app)) return mirror->facet.remove(mirror->context, id);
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
      auto ids = projector->live_provider_ids();
      if (!ids && !(stored && stored->meta && stored->meta->live_config_managed == false))
        return fail(ids.error());
      if (ids && std::ranges::find(*ids, id) != ids->end()) TRY(projector->remove_live_provider(id));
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

Result<> ProviderService::remove_provider_from_live(AppType app, std::string_view id) {
  if (auto mirror = mirror_of(app)) return mirror->facet.remove_from_live(mirror->context, id);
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
    TRY(projector->remove_live_provider(id));
  }
  stored = TRY(get_provider_by_id(projection_.db, id, app));
  if (!stored) return {};
  meta_of(*stored).live_config_managed = false;
  return save_provider(projection_.db, app, *stored);
}

// ---- Live reads and writes

Result<std::vector<std::string>> ProviderService::live_provider_ids(AppType app) {
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  return projector->live_provider_ids();
}

Result<Json> ProviderService::read_live_settings(AppType app) {
  return read_app_live_settings(projection_, app);
}

// The setting is Codex's own: its unified history lives in Codex's files.
Result<bool> ProviderService::apply_codex_session_unify_toggle() {
  constexpr AppType codex = AppType::Codex;
  // Which provider is current is read under the lock: a switch under way would be undone otherwise.
  const auto guard = locks_.acquire_blocking(app_id(codex));
  const std::string current = TRY(current_provider_id(codex));
  if (current.empty()) return false;
  const OrderedMap<Provider> providers = TRY(get_providers(codex));
  const Provider* provider = providers.find(current);
  const LoginFacet* login = tools_.profile(codex).login;
  // Only the official provider's live files depend on the setting.
  if (!provider ||
      !(has_category(*provider, ProviderCategory::Official) || (login && login->own_sign_in(*provider))))
    return false;
  // What Codex or the user wrote into the files since they were written (a project's trust, a server) is
  // read back first: the files are written anew from the row.
  take_in_file_servers(codex);
  const Provider read_back = with_hand_edits(codex, *provider, false);
  if (takeover_ && TRY(takeover_->sync_taken_over_live(codex, read_back))) return true;
  TRY(write_provider_live_config(projection_, codex, read_back));
  // The servers the write left out go back in; where they cannot, the answer says so.
  resync_mcp(codex);
  return true;
}

Result<> ProviderService::sync_live_managed_providers(AppType app, const WrittenFrom* before) {
  std::size_t synced = 0;
  // Each provider is written even when another could not be; those that could not are the answer.
  std::vector<std::string> failures;
  // The entries as the file holds them, read once: what was changed in them by hand is kept.
  LiveProjector* projector = projection_.projectors.find(app);
  const Result<JsonObject> entries =
      projector ? projector->live_provider_entries() : Result<JsonObject>(JsonObject());
  for (const auto& [id, stored] : TRY(get_providers(app))) {
    // Only a provider taken out of the live file on purpose stays out of it.
    if ((stored.meta && stored.meta->live_config_managed == false) || is_omo(stored)) continue;
    Provider provider = stored;
    if (const Json* entry = entries ? entries->if_contains(id) : nullptr) {
      provider = entry_laid_since(app, *entry, earlier_row(before, app, id), stored, before != nullptr);
    }
    if (auto written = write_provider_live_config(projection_, app, provider); !written) {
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
                                           const Provider& now, bool replaced) {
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
    name_left_undone(warning(Told::HandEditsNotKept, {app_id(app)}, saved.error()));
    return now;
  }
  return laid;
}

Result<ProviderService::WrittenFrom> ProviderService::current_rows() {
  WrittenFrom written;
  for (const AppType app : kAllApps) {
    if (tools_.profile(app).mirrored) continue;
    if (is_additive(app)) {
      for (const auto& [id, row] : TRY(get_providers(app))) written.rows.emplace_back(app, row);
      continue;
    }
    const std::optional<std::string> current = TRY(effective_current(app));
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
                                        const WrittenFrom* before) {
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
    name_left_undone(warning(Told::HandEditsNotKept, {app_id(app)}, saved.error()));
  }
}

void ProviderService::take_in_file_servers(AppType app) {
  if (!mcp_ || !tools_.profile(app).provider_facts->file_holds_mcp_servers) return;
  if (auto taken = mcp_->import_from_app(app); !taken) {
    log::warn("读取 {} 文件中的 MCP 服务器失败: {}", app_id(app), taken.error());
    name_left_undone(warning(Told::McpSyncFailed, {app_id(app)}, taken.error()));
  }
}

Result<> ProviderService::sync_current_files(AppType app, const WrittenFrom* before) {
  // Which provider is current is read under the lock: a switch under way would be undone otherwise.
  std::optional<AppSwitchLocks::Guard> guard;
  if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
  const std::optional<std::string> current = TRY(effective_current(app));
  if (!current) return {};
  const OrderedMap<Provider> providers = TRY(get_providers(app));
  const Provider* stored = providers.find(*current);
  if (!stored) return {};
  take_in_file_servers(app);
  const Provider* earlier = earlier_row(before, app, {});
  Provider provider = *stored;
  if (earlier || (!before && tools_.profile(app).provider_facts->reads_back_on_switch)) {
    const Provider& written_from = earlier ? *earlier : *stored;
    if (std::optional<Json> live =
            live_as_settings(app, written_from, takeover_ && takeover_->is_taken_over(app), false)) {
      snippet_following(app, written_from, *live, before);
      provider = earlier ? laid_since(app, *earlier, *stored, std::move(*live))
                         : with_hand_edits(app, *stored, false);
    }
  }
  if (takeover_ && TRY(takeover_->sync_taken_over_live(app, provider))) return {};
  return rewrite_current_files(app, provider, [&]() -> Result<> {
    // What this cannot write the whole MCP sync after it writes again, and answers for: it is not named
    // here.
    std::vector<Warning> written_again;
    resync_mcp(app, &written_again);
    return {};
  });
}

Result<> ProviderService::sync_all_current_providers_live(const WrittenFrom* before) {
  std::vector<std::string> failures;
  // The tools named in the answer, each once.
  std::vector<std::string> unsynced;
  const auto note = [&](std::string_view name) {
    if (std::ranges::find(unsynced, name) == unsynced.end()) unsynced.emplace_back(name);
  };
  for (const AppType app : kAllApps) {
    // A mirrored tool's file is its catalogue: there is nothing to write back.
    if (tools_.profile(app).mirrored) continue;
    const Result<> synced =
        is_additive(app) ? sync_live_managed_providers(app, before) : sync_current_files(app, before);
    if (!synced) {
      log::warn("同步 Provider 到 {} 失败: {}", app_id(app), synced.error());
      failures.push_back(fmt::format("provider/{}: {}", app_id(app), synced.error()));
      note(app_id(app));
    }
  }
  if (mcp_) {
    if (auto synced = mcp_->sync_all_enabled(); !synced) {
      failures.push_back(fmt::format("mcp: {}", synced.error()));
      note("MCP");
    }
  }
  if (skills_) {
    for (const AppType app : kAllApps) {
      if (auto synced = skills_->sync_app_skills(app); !synced) {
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

Result<> ProviderService::sync_current_provider_live(AppType app, bool keep_hand_edits) {
  if (is_additive(app)) {
    TRY(sync_live_managed_providers(app));
    if (mcp_) return mcp_->sync_app_servers_from_db(app);
    return {};
  }
  // Which provider is current is read under the lock: a switch under way would be undone otherwise.
  std::optional<AppSwitchLocks::Guard> guard;
  if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
  const std::optional<std::string> current = TRY(effective_current(app));
  if (!current) return {};
  const OrderedMap<Provider> providers = TRY(get_providers(app));
  const Provider* found = providers.find(*current);
  if (!found) return {};
  take_in_file_servers(app);
  const Provider provider = keep_hand_edits && tools_.profile(app).provider_facts->reads_back_on_switch
                                ? with_hand_edits(app, *found, false)
                                : *found;
  if (takeover_ && TRY(takeover_->sync_taken_over_live(app, provider))) return {};
  return rewrite_current_files(app, provider, [&] {
    return mcp_ && reprojects_mcp(app) ? mcp_->sync_app_servers_from_db(app) : Result<>();
  });
}

Result<> ProviderService::rewrite_current_files(AppType app, const Provider& provider,
                                                const std::function<Result<>()>& then) {
  // The provider's files are written without the MCP servers: noted like a switch, with what the write
  // changes in each file, until they are back, so that a kill in between is finished by the next start
  // over what was changed in the files meanwhile.
  const std::vector<HeldWrite> writes = TRY(held_live_write(projection_, app, provider));
  const Json changes = noted_file_changes(writes);
  TRY(note_switch(projection_.db, app, provider.id, false, &changes));
  Rollback forget([&] { forget_switch_note(projection_.db, app); });
  for (const HeldWrite& write : writes) TRY(make_held_write(write));
  return then();
}

// ---- Custom endpoints

Result<std::vector<CustomEndpoint>> ProviderService::get_custom_endpoints(AppType app,
                                                                          std::string_view provider_id) {
  const OrderedMap<Provider> providers = TRY(get_providers(app));
  std::vector<CustomEndpoint> endpoints;
  if (const Provider* provider = providers.find(provider_id); provider && provider->meta) {
    for (const auto& [url, endpoint] : provider->meta->custom_endpoints) endpoints.push_back(endpoint);
  }
  // Newest first; using one does not move it.
  std::ranges::sort(endpoints, [](const CustomEndpoint& a, const CustomEndpoint& b) {
    return a.added_at != b.added_at ? a.added_at > b.added_at : a.url < b.url;
  });
  return endpoints;
}

Result<> ProviderService::add_custom_endpoint(AppType app, std::string_view provider_id,
                                              std::string_view url) {
  std::string_view normal = trim(url);
  while (normal.ends_with('/')) normal.remove_suffix(1);
  if (normal.empty()) {
    return fail(AppError::localized("provider.endpoint.url_required", "URL 不能为空", "URL cannot be empty"));
  }
  return insert_provider_endpoint(projection_.db, app, provider_id, normal);
}

Result<> ProviderService::remove_custom_endpoint(AppType app, std::string_view provider_id,
                                                 std::string_view url) {
  std::string_view normal = trim(url);
  while (normal.ends_with('/')) normal.remove_suffix(1);
  return delete_provider_endpoint(projection_.db, app, provider_id, normal);
}

Result<> ProviderService::update_endpoint_last_used(AppType app, std::string_view provider_id,
                                                    std::string_view url) {
  std::optional<Provider> provider = TRY(get_provider_by_id(projection_.db, provider_id, app));
  if (!provider || !provider->meta) return {};
  std::string_view normal = trim(url);
  while (normal.ends_with('/')) normal.remove_suffix(1);
  CustomEndpoint* endpoint = provider->meta->custom_endpoints.find(normal);
  if (!endpoint) return {};
  endpoint->last_used = now_unix_millis();
  return save_provider(projection_.db, app, *provider);
}

// ---- Universal providers

Result<bool> ProviderService::save_universal_provider(const UniversalProvider& provider) {
  TRY(refuse_address_naming_user(provider.base_url));
  TRY(quilvane::save_universal_provider(projection_.db, provider));
  return true;
}

Result<bool> ProviderService::delete_universal_provider(std::string_view id) {
  const std::optional<UniversalProvider> found = TRY(find_universal_provider(projection_.db, id));
  TRY(remove_universal_provider(projection_.db, id));
  if (!found) return true;
  const std::array<std::pair<AppType, bool>, 3> apps = {{{AppType::Claude, found->apps.claude},
                                                         {AppType::Codex, found->apps.codex},
                                                         {AppType::Gemini, found->apps.gemini}}};
  for (const auto& [app, enabled] : apps) {
    if (!enabled) continue;
    // A projected row that cannot be deleted would outlive its record unseen.
    TRY(delete_provider_row(projection_.db, app, fmt::format("universal-{}-{}", app, id)));
  }
  return true;
}

Result<bool> ProviderService::sync_universal_provider(std::string_view id) {
  const std::optional<UniversalProvider> found = TRY(find_universal_provider(projection_.db, id));
  if (!found) return fail_told(Told::UniversalProviderNotFound, {id}, "统一供应商 {} 不存在", id);
  std::vector<std::string> failed;
  bool written = false;
  // Each tool's projection, with its row as stored: read once, merged into and laid over the files with.
  struct Projection {
    AppType app;
    std::optional<Provider> projected;
    std::optional<Provider> stored = std::nullopt;
  };
  std::array<Projection, 3> projections = {{
      {AppType::Claude, to_claude_provider(*found)},
      {AppType::Codex, to_codex_provider(*found)},
      {AppType::Gemini, to_gemini_provider(*found)},
  }};
  // Every tool's row is judged before any is stored, so that a refused one leaves the others as they were.
  for (auto& [app, projected, stored] : projections) {
    if (!projected) continue;
    stored = TRY(get_provider_by_id(projection_.db, fmt::format("universal-{}-{}", app_id(app), id), app));
    if (stored)
      projected->settings_config =
          merge_provider_settings(app, stored->settings_config, projected->settings_config);
    TRY(refuse_address_naming_user(app, *projected));
    TRY(refuse_proxy_own_address(projection_.db, app, *projected));
    TRY(refuse_own_key_fallback(app, *projected));
  }
  for (const auto& [app, projected, stored] : projections) {
    const std::string projected_id = fmt::format("universal-{}-{}", app_id(app), id);
    if (!projected) {
      TRY(delete_provider_row(projection_.db, app, projected_id));
      continue;
    }
    Provider row = *projected;
    const auto current = effective_current(app);
    // As for an edit of the current provider: what was changed in its files by hand is read back first, and
    // the projection wins only where it changed something.
    if (current && *current == projected_id && stored)
      keep_live_edits(app, *stored, row, takeover_ && takeover_->is_taken_over(app));
    TRY(save_provider(projection_.db, app, row));
    if (!current) {
      log::warn("读取 {} 当前供应商失败，跳过统一供应商的 live 重投影: {}", app_id(app), current.error());
      failed.emplace_back(app_id(app));
    } else if (*current == projected_id) {
      if (auto synced = sync_current_provider_live(app); !synced) {
        log::warn("统一供应商同步后重写 {} live 配置失败: {}", app_id(app), synced.error());
        failed.emplace_back(app_id(app));
      } else {
        written = true;
      }
    }
  }
  if (failed.empty()) return written;
  return fail_told(Told::ToolsNotSynced, {join(failed, ",")},
                   "统一供应商已保存到数据库，但以下应用的配置文件未能写入，仍是旧内容：{}"
                   "。请重试同步，或切换一次该应用的供应商。",
                   fmt::join(failed, "、"));
}

// The command is Pi's own: its providers' usage scripts are kept apart from the generic provider form.
Result<bool> ProviderService::update_pi_provider_usage_script(std::string_view id, UsageScript script) {
  const std::optional<Mirror> mirror = mirror_of(AppType::Pi);
  if (!mirror) return fail_told(Told::ProviderNotFound, {id}, "供应商 {} 不存在", id);
  return mirror->facet.set_usage_script(mirror->context, id, std::move(script));
}

}  // namespace quilvane
