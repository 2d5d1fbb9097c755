// The one `AppSettings` record of the process: loaded from `settings.json` on first use, written through to
// the file before a change becomes visible, with its two sync secrets kept in the secret store instead.
// Readers take the record last published and never wait: not for a writer that is saving the file or
// calling the keyring, so that the I/O thread may read a setting for every request.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/app_type.h"
#include "platform/secrets.h"
#include "settings/app_settings.h"

namespace quilvane {

class Files;

/// `settings.json` in `.quilvane` of the home folder. It stays there whatever the directory override says.
Path get_settings_path();

/// Trims the directory overrides, keeps only the languages the front end has, and drops sync settings that
/// name no target.
void normalize_settings(AppSettings& settings);

/// A directory setting as a path: "~" and "~/..." (or "~\...") start at the home folder.
Path resolve_override_dir(std::string_view text);

inline constexpr std::uint32_t kDefaultBackupIntervalHours = 24;
inline constexpr std::uint32_t kDefaultBackupRetainCount = 10;

/// Which providers an app has; the database answers, handed in by the caller.
class ProviderDirectory {
 public:
  virtual ~ProviderDirectory() = default;
  virtual Result<bool> has_provider(AppType app, std::string_view id) = 0;
  /// The provider flagged current in the database.
  virtual Result<std::optional<std::string>> current_provider_id(AppType app) = 0;
};

class SettingsStore {
 public:
  /// Nothing is read until the first call that needs the record.
  SettingsStore(Path file, SecretStore& secrets);
  SettingsStore(const SettingsStore&) = delete;

  const Path& path() const { return file_; }

  // ---- The whole record

  AppSettings get_app_settings();
  /// The record without its secrets and without `webdavBackup`.
  AppSettings get_settings_for_frontend();
  /// Normalises, saves and publishes; on failure the record, the file and the secrets stay as they were.
  Result<> update_settings(Files& files, AppSettings settings);
  /// Reads the file again, dropping what is held; nothing is saved.
  void reload_settings();

  /// Changes a copy under the write lock, saves it and publishes it, all in one hold of the lock. When
  /// `change` fails, nothing is saved.
  Result<> mutate_settings(Files& files, const std::function<Result<>(AppSettings&)>& change);

  // ---- Single fields

  std::optional<Path> get_claude_override_dir() { return override_dir(&AppSettings::claude_config_dir); }
  std::optional<Path> get_codex_override_dir() { return override_dir(&AppSettings::codex_config_dir); }
  std::optional<Path> get_gemini_override_dir() { return override_dir(&AppSettings::gemini_config_dir); }
  std::optional<Path> get_grok_override_dir() { return override_dir(&AppSettings::grok_config_dir); }
  std::optional<Path> get_opencode_override_dir() { return override_dir(&AppSettings::opencode_config_dir); }
  std::optional<Path> get_openclaw_override_dir() { return override_dir(&AppSettings::openclaw_config_dir); }
  std::optional<Path> get_hermes_override_dir() { return override_dir(&AppSettings::hermes_config_dir); }
  std::optional<Path> get_pi_override_dir() { return override_dir(&AppSettings::pi_config_dir); }

  /// Always nothing for Pi, which keeps its current provider in the database only.
  std::optional<std::string> get_local_current_provider_id(AppType app);
  std::optional<WebDavSyncSettings> get_webdav_sync_settings();
  std::optional<S3SyncSettings> get_s3_sync_settings();
  std::optional<std::string> get_preferred_terminal();
  SkillStorageLocation get_skill_storage_location();
  SkillSyncMethod get_skill_sync_method();
  bool get_unify_codex_session_history();
  bool get_preserve_codex_official_auth_on_switch();
  /// 24 when unset; 0 turns automatic backups off.
  std::uint32_t get_backup_interval_hours();
  /// 10 when unset, and at least 1.
  std::uint32_t get_backup_retain_count();

  /// For Pi the record is saved unchanged.
  Result<> set_local_current_provider_id(Files& files, AppType app, std::optional<std::string> id);
  Result<> set_webdav_sync_settings(Files& files, WebDavSyncSettings settings);
  Result<> set_s3_sync_settings(Files& files, S3SyncSettings settings);
  /// Dropped when there are no WebDAV (S3) settings to carry it.
  Result<> set_webdav_sync_status(Files& files, WebDavSyncStatus status);
  Result<> set_s3_sync_status(Files& files, WebDavSyncStatus status);
  Result<> set_skill_storage_location(Files& files, SkillStorageLocation location);
  Result<> clear_unify_codex_migrate_existing(Files& files);
  Result<> record_codex_third_party_history_bucket_migration(
      Files& files, CodexThirdPartyHistoryProviderBucketMigration done);
  Result<> record_codex_provider_template_migration(Files& files, CodexProviderTemplateMigration done);
  /// Records it only while the unified history is on and its migration was asked for; says whether it did.
  Result<bool> record_codex_official_history_unify_migration(Files& files,
                                                             CodexOfficialHistoryUnifyMigration done);
  Result<> clear_codex_official_history_unify_marker(Files& files);

  /// The local current provider while the database still has it, else the database's own. A stale local id
  /// is cleared.
  Result<std::optional<std::string>> get_effective_current_provider(Files& files,
                                                                    ProviderDirectory& providers,
                                                                    AppType app);

 private:
  /// What is known of one secret's entry: nothing when it could not be read.
  using KnownSecret = std::optional<std::optional<std::string>>;

  void ensure_loaded();
  /// The record last published; never waits for a writer.
  std::shared_ptr<const AppSettings> snapshot();
  void publish();
  AppSettings load_settings_file();
  Result<> save_settings_file(Files& files, const AppSettings& settings);
  template <class Value>
  Value read_field(Value (*pick)(const AppSettings&));
  std::optional<Path> override_dir(std::optional<std::string> AppSettings::* field);

  const Path file_;
  SecretStore& secrets_;
  std::once_flag loaded_;
  /// Held by a writer for the whole change, saving included; readers never take it.
  std::mutex mutex_;
  /// The writers' copy, and what readers see of it.
  AppSettings settings_;
  std::atomic<std::shared_ptr<const AppSettings>> published_;
  KnownSecret webdav_password_;
  KnownSecret s3_secret_;
  /// The file on disk could not be read as settings; it is copied aside before it is first replaced.
  bool keep_damaged_copy_ = false;
};

/// The store of the current home: `QUILVANE_TEST_HOME` may point a test at a store of its own.
SettingsStore& settings_store();

/// Whether the window speaks Chinese: the `language` setting, else the system's as the window's web view
/// hears it (LANGUAGE's first entry, then the locale).
bool window_speaks_chinese();

}  // namespace quilvane
