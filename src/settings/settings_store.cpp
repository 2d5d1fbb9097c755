/*
 * Keeps the application's settings in memory, backed by a JSON file and, for two secrets, by
 * entries in a secret store. The first access loads the file, and from then on readers take an
 * immutable published snapshot without locking. Writers go through mutate_settings, which changes
 * a copy under the mutex, saves it and only then makes it current. Saving compares each secret
 * with what its entry is known to hold and touches the entry only on a difference. The function
 * settings_store hands out one store for each settings path, so the store in use follows the home
 * folder.
 */
#include "settings/settings_store.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "platform/write_plan.h"
#include "settings/app_directory.h"

namespace quilvane {
namespace {

// These names are the keys under which the secrets are stored, so changing one would leave a
// stored secret unfound.
constexpr std::string_view kWebDavPasswordEntry = "webdav-sync-password";
constexpr std::string_view kS3SecretEntry = "s3-sync-secret-access-key";

// Blank text becomes absent, so later code sees either no folder or one with text in it: "  /a "
// becomes "/a".
void normalize_dir(std::optional<std::string>& dir) {
  if (!dir) return;
  const std::string_view trimmed = trim(*dir);
  if (trimmed.empty()) {
    dir.reset();
  } else {
    // A new string is built before the assignment because trimmed points into dir itself.
    dir = std::string(trimmed);
  }
}

// Reading and writing an app's current provider both go through this mapping, so they cannot pick
// different fields. Callers must test for null, which Pi gives.
std::optional<std::string> AppSettings::* local_provider_field(AppType app) {
  switch (app) {
    case AppType::Claude: return &AppSettings::current_provider_claude;
    case AppType::ClaudeDesktop: return &AppSettings::current_provider_claude_desktop;
    case AppType::Codex: return &AppSettings::current_provider_codex;
    case AppType::Gemini: return &AppSettings::current_provider_gemini;
    case AppType::GrokBuild: return &AppSettings::current_provider_grokbuild;
    case AppType::OpenCode: return &AppSettings::current_provider_opencode;
    case AppType::OpenClaw: return &AppSettings::current_provider_openclaw;
    case AppType::Hermes: return &AppSettings::current_provider_hermes;
    case AppType::Pi: return nullptr;
  }
  return nullptr;
}

LocalMigrations& ensure_local_migrations(AppSettings& settings) {
  if (!settings.local_migrations) settings.local_migrations.emplace();
  return *settings.local_migrations;
}

/// The file's text: the record without the two secrets.
std::string settings_file_text(const AppSettings& settings) {
  // The secrets are removed from the JSON value and not from the record, which goes on to supply
  // them for the entries.
  Json value = to_json(settings);
  if (JsonObject* webdav = find_object(value, "webdavSync")) remove_member(*webdav, "password");
  if (JsonObject* s3 = find_object(value, "s3Sync")) remove_member(*s3, "secretAccessKey");
  return write_json_pretty(value);
}

/// One change to a secret's entry: a value to store, or nothing to remove it.
struct SecretChange {
  std::string_view entry;
  std::optional<std::string> wanted;
};

Result<> apply_secret(SecretStore& secrets, const SecretChange& change) {
  return change.wanted ? secrets.store(change.entry, *change.wanted) : secrets.remove(change.entry);
}

}  // namespace

Path get_settings_path() { return get_home_dir() / kAppFolderName / "settings.json"; }

void normalize_settings(AppSettings& settings) {
  for (auto field :
       {&AppSettings::claude_config_dir, &AppSettings::codex_config_dir, &AppSettings::gemini_config_dir,
        &AppSettings::grok_config_dir, &AppSettings::opencode_config_dir, &AppSettings::openclaw_config_dir,
        &AppSettings::hermes_config_dir, &AppSettings::pi_config_dir}) {
    normalize_dir(settings.*field);
  }

  if (settings.language) {
    const std::string_view language = trim(*settings.language);
    if (is_one_of(language, {"zh", "en", "ja", "zh-TW"})) {
      settings.language = std::string(language);
    } else {
      settings.language.reset();
    }
  }

  if (auto& webdav = settings.webdav_sync) {
    normalize_webdav_sync_settings(*webdav);
    // A section with none of these counts as not set up. Once it is gone, the next save also
    // removes a password that is known to be stored for it.
    if (webdav->base_url.empty() && webdav->username.empty() && webdav->password.empty()) webdav.reset();
  }
  if (auto& s3 = settings.s3_sync) {
    normalize_s3_sync_settings(*s3);
    if (s3->bucket.empty() && s3->region.empty() && s3->access_key_id.empty() &&
        s3->secret_access_key.empty()) {
      s3.reset();
    }
  }
}

Path resolve_override_dir(std::string_view text) {
  // The home folder, not the operating system's profile, so that a test home keeps every tool inside it.
  if (text == "~") return get_home_dir();
  if (text.starts_with("~/") || text.starts_with("~\\")) {
    Path path = get_home_dir();
    // Backslashes count as separators, and empty names from doubled or trailing ones are skipped,
    // so "~\work\\x/" gives work/x under the home folder.
    for (const std::string_view name : split(replace_all(text.substr(2), "\\", "/"), "/")) {
      if (!name.empty()) path /= name;
    }
    return path;
  }
  // Other text is taken as it stands, including a tilde followed directly by a name.
  return Path(text);
}

SettingsStore::SettingsStore(Path file, SecretStore& secrets) : file_(std::move(file)), secrets_(secrets) {}

// ---- Loading and saving

void SettingsStore::ensure_loaded() {
  // This takes the mutex itself, so the methods here call it before they lock. A file that cannot
  // be read still counts as loaded, with defaults, and is tried again only by reload_settings.
  std::call_once(loaded_, [this] {
    const std::lock_guard lock(mutex_);
    settings_ = load_settings_file();
    publish();
  });
}

std::shared_ptr<const AppSettings> SettingsStore::snapshot() {
  ensure_loaded();
  // The acquire pairs with the release in publish, so a reader sees a completely built record. The
  // shared pointer keeps that record alive even when a save publishes a newer one meanwhile.
  return published_.load(std::memory_order_acquire);
}

void SettingsStore::publish() {
  // Called with the mutex held, after each change of settings_. Readers see a new copy and never
  // settings_ itself, so a later change cannot reach a record they are still using.
  published_.store(std::make_shared<const AppSettings>(settings_), std::memory_order_release);
}

AppSettings SettingsStore::load_settings_file() {
  // A known secret has three states. Unset means that the entry's content is unknown, set but
  // empty means that there is no stored value, and set with text means that this text is stored.
  // Loading starts from unknown and fills in what it manages to read.
  webdav_password_.reset();
  s3_secret_.reset();
  keep_damaged_copy_ = false;

  const Result<std::optional<std::string>> text = read_text_file_if_exists(file_);
  if (!text) {
    // Also a file that is not UTF-8. The secrets' entries cannot be matched to it: they stay unknown.
    log::warn("读取设置文件失败，将使用默认设置。路径: {}, 错误: {}", file_, text.error());
    keep_damaged_copy_ = true;
    return AppSettings();
  }
  // No file means a first run: defaults are used and there is nothing to keep a copy of.
  if (!*text) return AppSettings();

  JsonResult<AppSettings> read = read_app_settings(**text);
  if (!read) {
    log::warn("解析设置文件失败，将使用默认设置。路径: {}, 错误: {}", file_, read.error());
    keep_damaged_copy_ = true;
    return AppSettings();
  }
  AppSettings settings = std::move(*read);

  // An older file may still hold a secret in the clear: it is used, and moved into the store below.
  bool secret_in_file = false;
  // A secret found in the file wins over its entry. Its known state stays unset, so the save below
  // sees a difference and stores it. An entry that cannot be read leaves the value empty and the
  // state unknown, which later saves take as a reason to leave the entry alone.
  const auto take_secret = [&](std::string& value, std::string_view entry, KnownSecret& known) {
    if (!value.empty()) {
      secret_in_file = true;
      return;
    }
    Result<std::optional<std::string>> stored = secrets_.read(entry);
    if (!stored) {
      log::warn("读取凭据 {} 失败，保留现有凭据: {}", entry, stored.error());
      return;
    }
    known = *stored;
    value = stored->value_or("");
  };
  if (settings.webdav_sync)
    take_secret(settings.webdav_sync->password, kWebDavPasswordEntry, webdav_password_);
  if (settings.s3_sync) take_secret(settings.s3_sync->secret_access_key, kS3SecretEntry, s3_secret_);

  normalize_settings(settings);
  if (secret_in_file) {
    // Loading is no part of any command's writes: the moved secret is saved under no plan.
    Files no_plan;
    // If this fails, the settings just read are still used, with the secret in them, and its known
    // state stays unset so that the next save plans the change again.
    if (const Result<> saved = save_settings_file(no_plan, settings); !saved) {
      log::warn("迁移设置文件中的明文凭据失败，下次保存时重试: {}", saved.error());
    }
  }
  return settings;
}

// Callers hold the mutex, because this reads and updates the known secrets and the damaged-copy
// flag. It does not touch settings_, which is the caller's to replace after success.
Result<> SettingsStore::save_settings_file(Files& files, const AppSettings& record) {
  AppSettings settings = record;
  normalize_settings(settings);

  const Path folder = file_.parent_path();
  TRY(map_error(create_folders(folder),
                [&](const AppError& error) { return AppError::io(folder, error.os_error()); }));

  // A file that could not be read is the user's until proven otherwise: keep it before replacing it.
  if (keep_damaged_copy_ && files.path_exists(file_)) {
    // If the copy cannot be made, the save ends here and the unreadable file is not overwritten.
    const Path copy = TRY(files.keep_damaged_copy(file_));
    log::warn("设置文件无法读取，已保留副本: {}", copy);
  }

  // Entries change only when what they should hold differs from what is known of them. An entry that could
  // not be read is never removed: only a new value replaces it.
  std::vector<SecretChange> changes;
  // A null value stands for a missing section and is treated like an empty secret.
  const auto plan = [&](std::string_view entry, const std::string* value, const KnownSecret& known) {
    std::optional<std::string> wanted;
    if (value && !value->empty()) wanted = *value;
    // With "a" known, wanting "a" plans nothing, wanting "b" stores it and wanting nothing removes
    // the entry. With the state unknown, wanting "a" stores it and wanting nothing plans nothing.
    if (wanted ? known != KnownSecret(wanted) : known.has_value() && known->has_value()) {
      changes.push_back({entry, wanted});
    }
  };
  plan(kWebDavPasswordEntry, settings.webdav_sync ? &settings.webdav_sync->password : nullptr,
       webdav_password_);
  plan(kS3SecretEntry, settings.s3_sync ? &settings.s3_sync->secret_access_key : nullptr, s3_secret_);

  // The file first: when it cannot be written, nothing has changed. When an entry then fails, the file and
  // the entries changed before it are put back.
  const FileSnapshot before = TRY(files.capture_file_snapshot(file_));
  TRY(files.write_file_atomically(file_, settings_file_text(settings)));
  for (std::size_t done = 0; done < changes.size(); ++done) {
    const Result<> applied = apply_secret(secrets_, changes[done]);
    if (applied) continue;
    // Only the entries before the failed one are undone: if the second of two fails, done is 1 and
    // just the first is put back. The known secrets still describe the time before this save,
    // since they are updated only after the loop, and so they supply the old values. An entry
    // whose old value was unknown cannot be put back, which is logged.
    for (std::size_t undo = 0; undo < done; ++undo) {
      const KnownSecret& old = changes[undo].entry == kWebDavPasswordEntry ? webdav_password_ : s3_secret_;
      const Result<> restored = old ? apply_secret(secrets_, {changes[undo].entry, *old})
                                    : fail(AppError::message("its earlier value was never known"));
      if (!restored) log::error("恢复凭据 {} 失败: {}", changes[undo].entry, restored.error());
    }
    if (const Result<> restored = files.restore_file_snapshot(before); !restored) {
      log::error("恢复设置文件失败: {}", restored.error());
    }
    // The caller gets the error of the entry that failed, whatever became of the undoing.
    return applied;
  }

  // Reached only when the file and all entries are in place. A removed secret becomes known to be
  // absent, so the next save without one plans nothing.
  for (const SecretChange& change : changes) {
    (change.entry == kWebDavPasswordEntry ? webdav_password_ : s3_secret_) = KnownSecret(change.wanted);
  }
  // Cleared only by a complete save, so after a failed one the next attempt keeps a copy again.
  keep_damaged_copy_ = false;
  return {};
}

// ---- The whole record

AppSettings SettingsStore::get_app_settings() { return *snapshot(); }

AppSettings SettingsStore::get_settings_for_frontend() {
  AppSettings settings = get_app_settings();
  // The secrets are blanked in a copy, which leaves the store's record as it is. When the record
  // comes back, merge_incoming_settings takes the empty values as unchanged.
  if (settings.webdav_sync) settings.webdav_sync->password.clear();
  if (settings.s3_sync) settings.s3_sync->secret_access_key.clear();
  settings.webdav_backup.reset();
  return settings;
}

// Replaces the whole record without merging. An empty secret here means removal, so a record from
// get_settings_for_frontend must first pass through merge_incoming_settings.
Result<> SettingsStore::update_settings(Files& files, AppSettings settings) {
  normalize_settings(settings);
  return mutate_settings(files, [&](AppSettings& copy) -> Result<> {
    copy = std::move(settings);
    return {};
  });
}

void SettingsStore::reload_settings() {
  // Using up the one-time load first keeps a later first access from loading over the result of
  // this reload.
  ensure_loaded();
  const std::lock_guard lock(mutex_);
  settings_ = load_settings_file();
  publish();
}

// The change runs with the mutex held, so it must work on the record it is given and not call a
// method here that locks. Since it works on a copy, an error from it or from the save leaves the
// memory and the published snapshot as they were. Holding the mutex from the copy to the
// publishing keeps two writers from losing each other's changes.
Result<> SettingsStore::mutate_settings(Files& files, const std::function<Result<>(AppSettings&)>& change) {
  ensure_loaded();
  const std::lock_guard lock(mutex_);
  AppSettings copy = settings_;
  TRY(change(copy));
  normalize_settings(copy);
  TRY(save_settings_file(files, copy));
  settings_ = std::move(copy);
  publish();
  return {};
}

// ---- Single fields

template <class Value>
Value SettingsStore::read_field(Value (*pick)(const AppSettings&)) {
  // The value is returned as a copy, because the snapshot may be released at the end of this
  // expression. Only the picked part is copied, not the whole record.
  return pick(*snapshot());
}

std::optional<Path> SettingsStore::override_dir(std::optional<std::string> AppSettings::* field) {
  const std::optional<std::string> text = (*snapshot()).*field;
  if (!text) return std::nullopt;
  // The text is stored as written and resolved at each call, so a folder under ~ follows the home
  // folder of the moment.
  return resolve_override_dir(*text);
}

std::optional<std::string> SettingsStore::get_local_current_provider_id(AppType app) {
  const auto field = local_provider_field(app);
  if (!field) return std::nullopt;
  return (*snapshot()).*field;
}

std::optional<WebDavSyncSettings> SettingsStore::get_webdav_sync_settings() {
  return read_field<std::optional<WebDavSyncSettings>>([](const AppSettings& s) { return s.webdav_sync; });
}

std::optional<S3SyncSettings> SettingsStore::get_s3_sync_settings() {
  return read_field<std::optional<S3SyncSettings>>([](const AppSettings& s) { return s.s3_sync; });
}

std::optional<std::string> SettingsStore::get_preferred_terminal() {
  return read_field<std::optional<std::string>>([](const AppSettings& s) { return s.preferred_terminal; });
}

SkillStorageLocation SettingsStore::get_skill_storage_location() {
  return read_field<SkillStorageLocation>([](const AppSettings& s) { return s.skill_storage_location; });
}

SkillSyncMethod SettingsStore::get_skill_sync_method() {
  return read_field<SkillSyncMethod>([](const AppSettings& s) { return s.skill_sync_method; });
}

bool SettingsStore::get_unify_codex_session_history() {
  return read_field<bool>([](const AppSettings& s) { return s.unify_codex_session_history; });
}

bool SettingsStore::get_preserve_codex_official_auth_on_switch() {
  return read_field<bool>([](const AppSettings& s) { return s.preserve_codex_official_auth_on_switch; });
}

std::uint32_t SettingsStore::get_backup_interval_hours() {
  // A stored 0 is returned as it is, unlike the retain count below.
  return read_field<std::uint32_t>(
      [](const AppSettings& s) { return s.backup_interval_hours.value_or(kDefaultBackupIntervalHours); });
}

std::uint32_t SettingsStore::get_backup_retain_count() {
  return read_field<std::uint32_t>([](const AppSettings& s) {
    // A stored 0 is raised to 1, so a caller that trims backups by this count is never told to
    // keep none.
    return std::max<std::uint32_t>(s.backup_retain_count.value_or(kDefaultBackupRetainCount), 1);
  });
}

Result<> SettingsStore::set_local_current_provider_id(Files& files, AppType app,
                                                      std::optional<std::string> id) {
  return mutate_settings(files, [&](AppSettings& settings) -> Result<> {
    // For an app without a field nothing changes, but the record is still saved and the call
    // succeeds.
    if (const auto field = local_provider_field(app)) settings.*field = std::move(id);
    return {};
  });
}

Result<> SettingsStore::set_webdav_sync_settings(Files& files, WebDavSyncSettings webdav) {
  return mutate_settings(files, [&](AppSettings& settings) -> Result<> {
    settings.webdav_sync = std::move(webdav);
    return {};
  });
}

Result<> SettingsStore::set_s3_sync_settings(Files& files, S3SyncSettings s3) {
  return mutate_settings(files, [&](AppSettings& settings) -> Result<> {
    settings.s3_sync = std::move(s3);
    return {};
  });
}

Result<> SettingsStore::set_webdav_sync_status(Files& files, WebDavSyncStatus status) {
  return mutate_settings(files, [&](AppSettings& settings) -> Result<> {
    // If the section was removed in the meantime, the status is dropped, as setting it must not
    // bring the section back.
    if (settings.webdav_sync) settings.webdav_sync->status = std::move(status);
    return {};
  });
}

Result<> SettingsStore::set_s3_sync_status(Files& files, WebDavSyncStatus status) {
  return mutate_settings(files, [&](AppSettings& settings) -> Result<> {
    if (settings.s3_sync) settings.s3_sync->status = std::move(status);
    return {};
  });
}

Result<> SettingsStore::set_skill_storage_location(Files& files, SkillStorageLocation location) {
  return mutate_settings(files, [&](AppSettings& settings) -> Result<> {
    settings.skill_storage_location = location;
    return {};
  });
}

Result<> SettingsStore::clear_unify_codex_migrate_existing(Files& files) {
  return mutate_settings(files, [](AppSettings& settings) -> Result<> {
    settings.unify_codex_migrate_existing.reset();
    return {};
  });
}

Result<> SettingsStore::record_codex_third_party_history_bucket_migration(
    Files& files, CodexThirdPartyHistoryProviderBucketMigration done) {
  return mutate_settings(files, [&](AppSettings& settings) -> Result<> {
    ensure_local_migrations(settings).codex_third_party_history_provider_bucket_v1 = std::move(done);
    return {};
  });
}

Result<> SettingsStore::record_codex_provider_template_migration(Files& files,
                                                                 CodexProviderTemplateMigration done) {
  return mutate_settings(files, [&](AppSettings& settings) -> Result<> {
    ensure_local_migrations(settings).codex_provider_template_v1 = std::move(done);
    return {};
  });
}

Result<bool> SettingsStore::record_codex_official_history_unify_migration(
    Files& files, CodexOfficialHistoryUnifyMigration done) {
  bool recorded = false;
  TRY(mutate_settings(files, [&](AppSettings& settings) -> Result<> {
    // The user may have turned the unified history off while the migration ran.
    recorded = settings.unify_codex_session_history && settings.unify_codex_migrate_existing == true;
    // An unset unify_codex_migrate_existing compares unequal to true and so counts as no. The save
    // runs either way, and false tells the caller that the migration was not recorded.
    if (recorded) ensure_local_migrations(settings).codex_official_history_unify_v1 = std::move(done);
    return {};
  }));
  return recorded;
}

Result<> SettingsStore::clear_codex_official_history_unify_marker(Files& files) {
  return mutate_settings(files, [](AppSettings& settings) -> Result<> {
    // Only this marker goes, and the records of the other migrations stay.
    if (settings.local_migrations) settings.local_migrations->codex_official_history_unify_v1.reset();
    return {};
  });
}

Result<std::optional<std::string>> SettingsStore::get_effective_current_provider(Files& files,
                                                                                 ProviderDirectory& providers,
                                                                                 AppType app) {
  if (const std::optional<std::string> local = get_local_current_provider_id(app)) {
    // An error while looking the provider up is returned at once, so a local choice is cleared
    // only when the directory answered that it does not exist.
    if (TRY(providers.has_provider(app, *local))) return local;
    log::warn("本地 settings 中的供应商 {} ({}) 在数据库中不存在，将清理并 fallback 到数据库", *local, app);
    // A failed clearing is only logged, because the answer below does not depend on it and the
    // next call meets the same id and tries again.
    if (const Result<> cleared = set_local_current_provider_id(files, app, std::nullopt); !cleared) {
      log::debug("清理本地当前供应商失败: {}", cleared.error());
    }
  }
  return providers.current_provider_id(app);
}

namespace {

// An unset variable and an empty one read the same. The view points into the environment's memory
// and is meant for immediate use.
std::string_view environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

SettingsStore& settings_store() {
  static std::mutex mutex;
  // Stores are kept for the life of the process, since callers may still hold one when a test moves home.
  static auto* const stores = new std::map<Path, std::unique_ptr<SettingsStore>>();
  // The proxy asks for the store on every request: while the variables that place the home folder read as
  // they did, the last store is the one, without building its path again.
  static std::string last_test_home;
  static std::string last_home;
  static SettingsStore* last = nullptr;
  const std::string_view test_home = environment_text("QUILVANE_TEST_HOME");
  const std::string_view home = environment_text("HOME");
  const std::lock_guard lock(mutex);
  if (last && test_home == last_test_home && home == last_home) return *last;
  const Path path = get_settings_path();
  // A path seen before gets its earlier store back: going from home A to B and back to A gives A's
  // first store, with the settings it has in memory.
  auto& store = (*stores)[path];
  if (!store) store = std::make_unique<SettingsStore>(path, secret_store());
  last = store.get();
  // Copied into strings, because the views would not survive a change of the environment. They are
  // set together with last, so the shortcut above never pairs a store with another home's values.
  last_test_home = test_home;
  last_home = home;
  return *store;
}

bool window_speaks_chinese() {
  // A language that is set decides first: zh and zh-TW answer yes and en answers no. Having
  // neither prefix, ja goes on to the environment, just as no setting does.
  const std::string named = ascii_lower(trim(settings_store().get_app_settings().language.value_or("")));
  if (named.starts_with("zh")) return true;
  if (named.starts_with("en")) return false;
  // LANGUAGE may be a list separated by colons, and only its first name counts: zh_CN:en is
  // Chinese and en:zh_CN is not. An empty first name leaves the answer to the locale.
  if (const auto list = get_env("LANGUAGE"); list && !list->empty() && !list->starts_with(':'))
    return list->starts_with("zh");
  return is_chinese_locale();
}

}  // namespace quilvane
