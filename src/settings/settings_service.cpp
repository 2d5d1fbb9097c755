/*
 * Takes a whole settings record from the front end, merges it with the stored one, saves it and
 * follows up a change of the unified Codex history. That follow-up runs after the save and outside
 * the store's mutation. The live files are rewritten first, and if that fails the earlier settings
 * are put back. Only then does switching on start the migration, or switching off clear what was
 * recorded for it.
 */
#include "settings/settings_service.h"

#include "base/log.h"
#include "base/told.h"

namespace quilvane {
namespace {

/// Puts the earlier settings back after the live files refused the change; migrations recorded since stay.
void roll_back_toggle(Files& files, SettingsStore& store, const AppSettings& stored) {
  // The migrations are lifted from the current record before the older copy overwrites it. A
  // failed rollback is only logged, and the caller still reports the rewrite's error.
  const Result<> restored = store.mutate_settings(files, [&](AppSettings& settings) -> Result<> {
    std::optional<LocalMigrations> migrations = std::move(settings.local_migrations);
    settings = stored;
    settings.local_migrations = std::move(migrations);
    return {};
  });
  if (!restored) log::error("回滚统一会话开关设置失败: {}", restored.error());
}

}  // namespace

AppSettings merge_incoming_settings(AppSettings incoming, const AppSettings& stored) {
  // A section left out is taken whole from the store, while one that was sent keeps its values and
  // has only an empty password filled in. The front end's copy has its secrets blanked, so an
  // empty one means unchanged.
  if (!incoming.webdav_sync) {
    incoming.webdav_sync = stored.webdav_sync;
  } else if (stored.webdav_sync && incoming.webdav_sync->password.empty()) {
    incoming.webdav_sync->password = stored.webdav_sync->password;
  }
  if (!incoming.s3_sync) {
    incoming.s3_sync = stored.s3_sync;
  } else if (stored.s3_sync && incoming.s3_sync->secret_access_key.empty()) {
    incoming.s3_sync->secret_access_key = stored.s3_sync->secret_access_key;
  }
  incoming.local_migrations = stored.local_migrations;
  // Which provider is current on this device is the switches' to say: a copy read before a switch that is
  // saved after it would make a provider current whose files the tool does not hold.
  incoming.current_provider_claude = stored.current_provider_claude;
  incoming.current_provider_claude_desktop = stored.current_provider_claude_desktop;
  incoming.current_provider_codex = stored.current_provider_codex;
  incoming.current_provider_gemini = stored.current_provider_gemini;
  incoming.current_provider_grokbuild = stored.current_provider_grokbuild;
  incoming.current_provider_opencode = stored.current_provider_opencode;
  incoming.current_provider_openclaw = stored.current_provider_openclaw;
  incoming.current_provider_hermes = stored.current_provider_hermes;
  return incoming;
}

Result<bool> save_settings(Files& files, SettingsStore& store, AppSettings incoming,
                           const CodexUnifyToggle* toggle) {
  AppSettings stored;
  bool unify_on = false;
  TRY(store.mutate_settings(files, [&](AppSettings& settings) -> Result<> {
    // Copied before the merge, since both the comparison below and a rollback need the earlier
    // record.
    stored = settings;
    settings = merge_incoming_settings(std::move(incoming), stored);
    unify_on = settings.unify_codex_session_history;
    return {};
  }));

  // An unchanged switch ends here, so ordinary saves never touch the live files.
  if (unify_on == stored.unify_codex_session_history || !toggle) return true;

  if (const Result<> rewritten = toggle->rewrite_live(); !rewritten) {
    log::warn("统一 Codex 会话历史开关变更后重写 live 配置失败，回滚设置: {}", rewritten.error());
    roll_back_toggle(files, store, stored);
    return fail(
        told_as_cause(AppError::message(fmt::format("统一 Codex 会话历史开关未生效（live 配置重写失败）: {}",
                                                    rewritten.error())),
                      rewritten.error()));
  }

  if (unify_on) {
    toggle->start_migration();
    return true;
  }
  // The switch is already saved and live at this point, so a failure to clear either record is a
  // warning and the call still succeeds.
  if (const Result<> cleared = store.clear_codex_official_history_unify_marker(files); !cleared) {
    log::warn("清除统一会话迁移标记失败: {}", cleared.error());
  }
  if (const Result<> cleared = store.clear_unify_codex_migrate_existing(files); !cleared) {
    log::warn("清除统一会话迁移意愿失败: {}", cleared.error());
  }
  return true;
}

}  // namespace quilvane
