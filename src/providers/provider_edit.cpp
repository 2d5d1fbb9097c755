// Adding and editing a provider: what the user changed by hand in the current provider's files is read back
// first and the form wins only where it changed something; an edit of the current provider writes its files
// too, noted as a switch is, or, under takeover, the kept copy.
#include "base/left_undone.h"
#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "base/told.h"
#include "formats/file_changes.h"
#include "formats/toml_document.h"
#include "model/core_events.h"
#include "model/provider_kind.h"
#include "model/tool_traits.h"
#include "platform/file_rollback.h"
#include "platform/write_plan.h"
#include "projection/common_config.h"
#include "projection/form_changes.h"
#include "projection/live_settings.h"
#include "projection/noted_writes.h"
#include "providers/provider_rules.h"
#include "providers/provider_service.h"
#include "providers/provider_validation.h"
#include "providers/provider_writes.h"
#include "providers/switch_reach.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "tools/login_facet.h"
#include "tools/takeover_facet.h"
#include "tools/takeover_live.h"

namespace quilvane {

Result<> ProviderService::prepare_for_save(AppType app, Provider& provider) {
  if (const auto migrate = tools_.profile(app).provider_facts->migrate_model_env_keys)
    migrate(provider.settings_config);
  TRY(validate_provider_settings(app, provider));
  TRY(refuse_unreachable_account(app, provider));
  TRY(refuse_proxy_own_address(projection_.db, app, provider));
  if (const LoginFacet* login = tools_.profile(app).login)
    TRY(login->name_default_account(projection_, provider));
  if (provider.meta && provider.meta->common_config_enabled == true) {
    const auto snippet = TRY(load_common_config_snippet(projection_.db, app));
    if (snippet && !trim(*snippet).empty()) {
      auto stripped = remove_common_config_snippet(app, provider.settings_config, *snippet);
      if (stripped) {
        provider.settings_config = std::move(*stripped);
      } else {
        log::warn("Failed to normalize common config before saving {} provider '{}': {}", app_id(app),
                  provider.id, stripped.error());
      }
    }
  }
  strip_redundant_usage_script_credentials(app, provider);
  return {};
}

Result<bool> ProviderService::add_provider(Files& files, AppType app, Provider provider, bool add_to_live,
                                           LeftUndone& undone) {
  if (auto mirror = mirror_of(app))
    return mirror->facet.add(files, mirror->context, std::move(provider), add_to_live);
  // What the tool's files share across providers (Claude's permissions, say) would be gone after a switch to
  // a new provider that says nothing of the snippet: it takes the snippet unless it opts out.
  if (!provider.meta || !provider.meta->common_config_enabled) {
    const auto snippet = TRY(load_common_config_snippet(projection_.db, app));
    if (snippet && !trim(*snippet).empty()) meta_of(provider).common_config_enabled = true;
  }
  TRY(prepare_for_save(app, provider));
  if (is_additive(app)) meta_of(provider).live_config_managed = add_to_live;
  // An add never takes the place of a provider already stored under the id: an edit is an update.
  const auto refuse_taken_id = [&]() -> Result<> {
    if (TRY(get_provider_by_id(projection_.db, provider.id, app))) {
      return fail_told(Told::ProviderExists, {provider.id, app_id(app)},
                       "Provider '{}' already exists in app '{}'", provider.id, app_id(app));
    }
    return {};
  };
  const LoginFacet* login = tools_.profile(app).login;
  if (login && login->account_of(provider)) {
    // The first provider signed in with an account becomes current with its login written.
    const auto guard = locks_.acquire_blocking(app_id(app));
    TRY(refuse_taken_id());
    if (TRY(effective_current(files, app))) {
      TRY(save_provider(projection_.db, app, provider));
      return true;
    }
    TRY(login->add_first(files, projection_, provider, undone));
    return true;
  }
  std::optional<AppSwitchLocks::Guard> guard;
  if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
  TRY(refuse_taken_id());
  TRY(save_provider(projection_.db, app, provider));
  const Result<> written = [&]() -> Result<> {
    if (has_current_provider(app)) {
      if (TRY(get_current_provider_id(projection_.db, app))) return {};
      // One bound to a signed-in account waits, stored, for a switch under the takeover.
      if (reached_only_through_takeover(app, provider) &&
          !(takeover_ && takeover_->is_taken_over(files, app)))
        return {};
      // The first provider becomes current; the device's own mark is left to the first switch.
      return write_and_mark_current(files, app, provider, false, undone);
    }
    if (is_additive(app) && add_to_live && !is_omo(provider)) {
      return write_provider_live_config(files, projection_, app, provider, undone);
    }
    return {};
  }();
  if (written) return true;
  // An add that fails leaves nothing behind.
  const Result<> taken_back = delete_provider_row(projection_.db, app, provider.id);
  if (!taken_back)
    log::warn("撤销 {} 供应商 {} 的添加失败: {}", app_id(app), provider.id, taken_back.error());
  return fail(written.error());
}

Provider ProviderService::with_hand_edits(Files& files, AppType app, const Provider& stored,
                                          bool adopt_snippet, LeftUndone& undone) {
  Provider edited = stored;
  keep_live_edits(files, app, stored, edited, takeover_ && takeover_->is_taken_over(files, app), undone,
                  adopt_snippet);
  if (edited.settings_config == stored.settings_config) return stored;
  if (auto saved = save_provider(projection_.db, app, edited); !saved) {
    log::warn("保存 {} 供应商 {} 的手改内容失败: {}", app_id(app), stored.id, saved.error());
    undone.name(warning(Told::HandEditsNotKept, {app_id(app)}, saved.error()));
    return stored;
  }
  return edited;
}

Result<std::vector<Provider>> ProviderService::rows_following_files(AppType app, const Provider& left,
                                                                    const Json& live,
                                                                    std::string_view written,
                                                                    std::vector<Provider>& before) {
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  std::vector<Provider> rows;
  for (const auto& [id, other] : TRY(get_all_providers(projection_.db, app))) {
    if (id == left.id) continue;
    Provider followed = other;
    followed.settings_config =
        projector->follow_hand_edits(left.settings_config, live, other.settings_config, id == written);
    if (followed.settings_config == other.settings_config) continue;
    rows.push_back(std::move(followed));
    before.push_back(other);
  }
  return rows;
}

std::optional<Json> ProviderService::live_as_settings(Files& files, AppType app, const Provider& stored,
                                                      bool taken_over, bool read_back, LeftUndone& undone) {
  // Under takeover the live files point at the proxy and the backup holds the user's own, with what the
  // user changed in the files since.
  std::optional<Json> live;
  if (taken_over) takeover_->keep_changes_made_meanwhile(files, app, undone);
  if (!taken_over) {
    if (auto read = read_app_live_settings(files, projection_, app)) live = std::move(*read);
  } else if (const auto backup = get_live_backup(projection_.db, app); backup && *backup) {
    if (auto parsed = parse_json((*backup)->original_config)) live = std::move(*parsed);
    // What the kept copy does not hold (a file the takeover leaves alone) is read back as the row holds it.
    if (const TakeoverFacet* facet = tools_.profile(app).takeover; facet && live)
      live = with_members_not_kept(*facet, stored.settings_config, std::move(*live));
  }
  if (!live || value_has_proxy_placeholder(app, *live)) return std::nullopt;
  if (read_back) return backfill_live_settings(projection_, app, stored, std::move(*live));
  return live;
}

Provider ProviderService::keep_live_edits(Files& files, AppType app, const Provider& stored, Provider& edited,
                                          bool taken_over, LeftUndone& undone, bool adopt_snippet) {
  std::optional<Json> live = live_as_settings(files, app, stored, taken_over, false, undone);
  if (!live) return stored;
  // The other rows learn what the files lost, as a switch away lets them.
  std::vector<Provider> followed;
  auto rows = rows_following_files(app, stored, *live, {}, followed);
  if (!rows) log::warn("{} 的其他供应商未能跟随手改内容: {}", app_id(app), rows.error());
  // The snippet is what the files share now: a value changed there by hand is not undone by the copy the
  // snippet took earlier.
  std::vector<Warning> warnings;
  if (adopt_snippet) sync_common_config_from_live(app, stored, *live, warnings);
  Provider read_back = stored;
  read_back.settings_config = backfill_live_settings(projection_, app, stored, std::move(*live));
  edited.settings_config =
      apply_form_changes(read_back.settings_config, stored.settings_config, edited.settings_config,
                         tool_traits(app).live_language == LiveLanguage::Toml);
  if (!rows || rows->empty()) return stored;
  // The rows that follow the files and the one that takes them in are stored in one step, as a switch
  // stores them: another row is compared with this one's stored copy, and a kill between the two would leave
  // a value changed by hand taken for that row's own.
  rows->push_back(read_back);
  if (auto saved = save_providers(projection_.db, app, *rows); !saved) {
    log::warn("{} 的其他供应商未能跟随手改内容: {}", app_id(app), saved.error());
    return stored;
  }
  return read_back;
}

namespace {

/// Whether an additive tool's file lists the provider; a file that cannot be read lists none the row says it
/// was taken out of.
Result<bool> file_lists(Files& files, LiveProjector* projector, std::string_view id,
                        const std::optional<Provider>& known) {
  if (!projector || !projector->additive()) return false;
  auto ids = projector->live_provider_ids(files);
  if (!ids) {
    if (known && known->meta && known->meta->live_config_managed == false) return false;
    return fail(ids.error());
  }
  return std::ranges::find(*ids, id) != ids->end();
}

/// The provider's entry in an additive tool's file, without what the program adds to it there; none where
/// the file does not list it or cannot be read.
std::optional<Json> listed_entry(Files& files, LiveProjector& projector, std::string_view id) {
  auto entries = projector.live_provider_entries(files);
  if (!entries) return std::nullopt;
  const Json* entry = entries->if_contains(id);
  if (!entry) return std::nullopt;
  Json live = *entry;
  remove_member(live, "_qvl_source");
  remove_member(live, "provider_key");
  return live;
}

/// The settings with a TOML text member (`config`) read as its keys, so that two versions of them are
/// compared key by key.
Json keyed(const Json& settings, bool toml) {
  const auto config = toml ? JsonView(settings)["config"].string() : std::nullopt;
  if (!config) return settings;
  auto document = toml::Document::parse(*config);
  if (!document) return settings;
  Json copy = settings;
  copy.as_object()["config"] = document->to_json();
  return copy;
}

/// The first key holding an address or a key that both the stored change (`earlier` to `now`) and the
/// files (`held`, which hold neither value there) changed, dotted.
std::optional<std::string> address_or_key_met(const Json& earlier, const Json& now, const Json& held,
                                              bool toml) {
  const FileChange change = change_between_values(keyed(earlier, toml), keyed(now, toml));
  for (const std::vector<std::string>& key : keys_changed_meanwhile(change, keyed(held, toml))) {
    if (!key.empty() && names_an_address_or_key(key.back())) return fmt::format("{}", fmt::join(key, "."));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> ProviderService::settings_in_files(Files& files, AppType app, const Provider& provider,
                                                       const std::optional<std::string>& current,
                                                       bool taken_over, LeftUndone& undone) {
  if (!is_additive(app))
    return provider.id == current ? live_as_settings(files, app, provider, taken_over, true, undone)
                                  : std::nullopt;
  LiveProjector* projector = projection_.projectors.find(app);
  return projector ? listed_entry(files, *projector, provider.id) : std::nullopt;
}

Result<bool> ProviderService::update_provider(Files& files, AppType app,
                                              std::optional<std::string> original_id, Provider provider,
                                              LeftUndone& undone, const Provider* filled_from) {
  if (auto mirror = mirror_of(app))
    return mirror->facet.update(files, mirror->context, std::move(original_id), std::move(provider));
  const std::string old_key = original_id.value_or(provider.id);
  // Whether the provider is current (and, for Codex, bound to which account) holds only while no switch runs:
  // the lock is held from the first read to the last write.
  std::optional<AppSwitchLocks::Guard> guard;
  if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
  std::optional<Provider> stored = filled_from ? std::optional<Provider>(*filled_from)
                                               : TRY(get_provider_by_id(projection_.db, old_key, app));
  TRY(prepare_for_save(app, provider));
  if (old_key != provider.id)
    TRY(change_provider_key(files, app, old_key, stored, provider));
  else if (has_current_provider(app))
    TRY(update_provider_of_current_tool(files, app, std::move(stored), provider, undone));
  else
    TRY(update_listed_provider(files, app, stored, provider, undone));
  return true;
}

Result<> ProviderService::change_provider_key(Files& files, AppType app, const std::string& old_key,
                                              const std::optional<Provider>& stored, Provider& provider) {
  LiveProjector* projector = projection_.projectors.find(app);
  if (has_current_provider(app))
    return fail_told(Told::ProviderKeyFixed, {app_id(app)},
                     "Only additive-mode providers support changing provider key");
  if (!stored)
    return fail_told(Told::ProviderNotFound, {old_key}, "Original provider '{}' does not exist in app '{}'",
                     old_key, app_id(app));
  if (is_omo(*stored))
    return fail_told(Told::ProviderKeyFixed, {app_id(app)},
                     "Provider key cannot be changed for OMO/OMO Slim providers");
  if (TRY(file_lists(files, projector, old_key, stored))) {
    return fail_told(Told::ProviderKeyFixed, {app_id(app)},
                     "Provider key cannot be changed after the provider has been added to the app config");
  }
  if (TRY(file_lists(files, projector, provider.id, stored)) ||
      TRY(get_provider_by_id(projection_.db, provider.id, app))) {
    return fail_told(Told::ProviderExists, {provider.id, app_id(app)},
                     "Provider '{}' already exists in app '{}'", provider.id, app_id(app));
  }
  meta_of(provider).live_config_managed = false;
  TRY(save_provider(projection_.db, app, provider));
  return delete_provider_row(projection_.db, app, old_key);
}

Result<> ProviderService::update_provider_of_current_tool(Files& files, AppType app,
                                                          std::optional<Provider> stored, Provider& provider,
                                                          LeftUndone& undone) {
  const bool is_current = TRY(effective_current(files, app)) == provider.id;
  const LoginFacet* login = tools_.profile(app).login;
  const std::optional<std::string> old_account = login && stored ? login->account_of(*stored) : std::nullopt;
  const std::optional<std::string> new_account = login ? login->account_of(provider) : std::nullopt;
  if (is_current && (old_account || new_account)) {
    // Under takeover the kept files are read back into the edit first, as for any edit of the current
    // provider: the files are rewritten from the provider.
    if (stored && takeover_ && takeover_->is_taken_over(files, app))
      keep_live_edits(files, app, *stored, provider, true, undone);
    SteppedSwitch steps(*this, files, app, undone);
    return login->update_current(files, projection_, steps, provider, old_account);
  }
  if (!is_current) return save_provider(projection_.db, app, provider);
  const bool taken_over = takeover_ && takeover_->is_taken_over(files, app);
  // The form was filled from the stored row: what the user changed by hand in the live files since the last
  // switch is read back first, and the form wins only where it changed something.
  if (stored) stored = keep_live_edits(files, app, *stored, provider, taken_over, undone);
  if (taken_over) return update_taken_over_current(files, app, stored, provider, undone);
  TRY(refuse_account_without_takeover(app, provider));
  TRY(update_current_live(files, app, stored, provider, undone));
  if (takeover_) TRY(takeover_->sync_taken_over_live(files, app, provider, undone));
  return {};
}

Result<> ProviderService::update_taken_over_current(Files& files, AppType app,
                                                    const std::optional<Provider>& stored,
                                                    const Provider& provider, LeftUndone& undone) {
  // The row and the takeover's kept copy change one after the other: a kill between them is finished by the
  // next start, from the note written first, so that giving the files back never brings the old key back.
  // The note holds the change, of the row and of the kept copy, so that a start after a kill lays it over
  // them as it finds them, with what was changed in the files while the program was down.
  const FileChange kept = TRY(takeover_->kept_copy_change(files, app, provider, undone));
  JsonObject note{
      {"provider", provider.id},
      {"row", file_change_to_json(change_between_values(stored ? stored->settings_config : Json(JsonObject()),
                                                        provider.settings_config))},
      {"kept", file_change_to_json(kept)}};
  TRY(set_setting(projection_.db, takeover_edit_note_key(app), write_json(Json(std::move(note)))));
  Rollback forget_note([&] {
    if (auto cleared = delete_setting(projection_.db, takeover_edit_note_key(app)); !cleared) {
      log::warn("删除 {} 编辑记录失败: {}", app_id(app), cleared.error());
      undone.name(warning(Told::EditNoteLeft, {app_id(app)}, cleared.error()));
    }
  });
  TRY(save_provider(projection_.db, app, provider));
  if (TRY(takeover_->sync_taken_over_live(files, app, provider, undone))) return {};
  TRY(write_provider_live_config(files, projection_, app, provider, undone));
  resync_mcp(files, app, undone);
  return {};
}

Result<> ProviderService::update_listed_provider(Files& files, AppType app,
                                                 const std::optional<Provider>& stored, Provider& provider,
                                                 LeftUndone& undone) {
  // A plugin provider is no entry of the tool's file: the current one is its plugin's file.
  if (const PluginProviders* plugins = tools_.profile(app).provider_facts->plugins;
      plugins && plugins->is_plugin(provider)) {
    return plugins->update(files, projection_.db, provider);
  }
  if (!is_additive(app)) return save_provider(projection_.db, app, provider);
  LiveProjector* projector = projection_.projectors.find(app);
  const bool in_live = TRY(
      file_lists(files, projector, provider.id, provider.meta ? std::optional<Provider>(provider) : stored));
  meta_of(provider).live_config_managed = in_live;
  // The form was filled from the stored row: what the user changed by hand inside the provider's entry of
  // the live file is kept, and the form wins only where it changed something.
  if (in_live && stored && projector) {
    if (std::optional<Json> live = listed_entry(files, *projector, provider.id)) {
      provider.settings_config =
          apply_form_changes(std::move(*live), stored->settings_config, provider.settings_config);
    }
  }
  TRY(save_provider(projection_.db, app, provider));
  if (in_live) TRY(write_provider_live_config(files, projection_, app, provider, undone));
  return {};
}

/// An edit of the current provider: its row and its live files change together. The edit is noted like a
/// switch first, with what it changes in the row and in the files, so that a kill before they are written
/// is finished by the next start; a failed write puts the row and the files back as they were.
Result<> ProviderService::update_current_live(Files& files, AppType app,
                                              const std::optional<Provider>& stored, const Provider& provider,
                                              LeftUndone& undone) {
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  take_in_file_servers(files, app, undone);
  FileRollback rollback(files);
  TRY(rollback.capture(projector->live_files()));
  const std::vector<HeldWrite> writes =
      TRY(held_live_write(files, projection_, app, provider, undone, servers_within(app)));
  const Json changes = noted_file_changes(files, writes);
  const Json row = file_change_to_json(
      change_between_values(stored ? stored->settings_config : Json(JsonObject()), provider.settings_config));
  TRY(note_switch(projection_.db, app, provider.id, false, &changes, &row));
  const Result<> done = [&]() -> Result<> {
    TRY(save_provider(projection_.db, app, provider));
    for (const HeldWrite& write : writes) {
      if (auto written = files.make_held_write(write); !written) {
        if (stored) {
          if (auto restored = save_provider(projection_.db, app, *stored); !restored)
            log::warn("恢复 {} 供应商 {} 失败: {}", app_id(app), provider.id, restored.error());
        }
        return fail(written.error());
      }
    }
    return {};
  }();
  Result<> answer = done;
  if (done) {
    rollback.commit();
    resync_mcp(files, app, undone);
  } else if (auto restored = rollback.restore(); !restored) {
    log::warn("恢复 {} Live 文件失败: {}", app_id(app), restored.error());
    answer = fail(left_unrestored(done.error(), restored.error()));
  }
  forget_switch_note(projection_.db, app, undone);
  return answer;
}

Result<> ProviderService::take_back_noted_write(Files& files, AppType app, LeftUndone& undone) {
  // The write the change had begun (noted like a switch) is taken back out of the files, which hold what
  // the user changed in them besides.
  const auto note = TRY(get_setting(projection_.db, switch_note_key(app)));
  if (!note) return {};
  const Json parsed = parse_json(*note).value_or(Json());
  if (const auto noted = JsonView(parsed)["files"]; noted.exists())
    TRY(take_noted_files_back(files, noted.copy()));
  forget_switch_note(projection_.db, app, undone);
  return {};
}

Result<bool> ProviderService::follow_stored_change(Files& files, AppType app,
                                                   const std::vector<Provider>& before, bool snippet_changed,
                                                   LeftUndone& undone, ChangedMeanwhile meanwhile,
                                                   const std::optional<std::string>& snippet_before) {
  const std::optional<std::string> current = TRY(effective_current(files, app));
  const bool keep_file = meanwhile == ChangedMeanwhile::KeepFile;
  const bool taken_over = takeover_ && takeover_->is_taken_over(files, app);
  if (snippet_changed && snippet_before && current) {
    // The snippet is merged over the provider's own settings, its values winning: each of its keys that the
    // files changed since and the change left alone takes the files' value, so that the write, which lays
    // the snippet over the files (or, under takeover, the kept copy), leaves what was changed there by hand.
    // With `KeepFile`, a key the change set that the files changed too goes back to what it held first, and
    // so takes the files' value as well.
    const std::optional<std::string> snippet = TRY(load_common_config_snippet(projection_.db, app));
    const std::optional<Provider> provider = TRY(get_provider_by_id(projection_.db, *current, app));
    const std::optional<Json> live =
        provider ? live_as_settings(files, app, *provider, taken_over, false, undone) : std::nullopt;
    if (snippet && live) {
      const std::string met =
          keep_file ? snippet_without_changes_met(app, *snippet_before, *snippet, *live) : *snippet;
      const std::string kept = snippet_following_files(app, *snippet_before, met, *live);
      if (kept != *snippet) TRY(save_common_config_snippet(projection_.db, app, kept));
    }
  }
  const bool toml = tool_traits(app).live_language == LiveLanguage::Toml;
  bool written = false;
  bool left_as_is = false;
  for (const Provider& earlier : before) {
    std::optional<Provider> now = TRY(get_provider_by_id(projection_.db, earlier.id, app));
    if (!now || now->settings_config == earlier.settings_config) continue;
    const std::optional<Json> held =
        keep_file ? settings_in_files(files, app, *now, current, taken_over, undone) : std::nullopt;
    if (held) {
      // An address or a key changed in the files and by the change: laying the rest would pair one with
      // another's. The files stay as they were left, and the user is told.
      if (const auto met = address_or_key_met(earlier.settings_config, now->settings_config, *held, toml)) {
        log::warn("{} 的 {} 在中断后被手动改动：未写入供应商 {} 的变更，文件保持原样", app_id(app), *met,
                  now->id);
        if (events_) emit_event(*events_, kSwitchNotFinished, {std::string(app_id(app)), now->id, *met});
        TRY(take_back_noted_write(files, app, undone));
        left_as_is = true;
        continue;
      }
      // Laid the other way round: what the files changed since `earlier` over the stored change, so that
      // the write below, which lays the stored change over the files, finds the files' value where both
      // changed.
      now->settings_config =
          apply_form_changes(std::move(now->settings_config), earlier.settings_config, *held, toml);
    }
    TRY(update_provider(files, app, std::nullopt, *now, undone, &earlier));
    written = written || earlier.id == current || is_additive(app);
  }
  if (snippet_changed && !written && !left_as_is) TRY(sync_current_provider_live(files, app, undone, true));
  return !left_as_is;
}

}  // namespace quilvane
