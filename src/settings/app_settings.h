// The device-local settings record, as `settings.json` and the front end hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "settings/local_records.h"
#include "settings/sync_settings.h"

namespace quilvane {

/// How a skill is placed into an app's skills folder.
enum class SkillSyncMethod { Auto, Symlink, Copy };

// These texts are what the JSON holds, so renaming one breaks settings already stored. A new
// enumerator needs its own entry here; to_array works out the size.
constexpr auto enum_names(SkillSyncMethod) {
  return std::to_array<EnumName<SkillSyncMethod>>({{SkillSyncMethod::Auto, "auto"},
                                                   {SkillSyncMethod::Symlink, "symlink"},
                                                   {SkillSyncMethod::Copy, "copy"}});
}

/// Where installed skills live: our own `skills` folder, or `~/.agents/skills`.
enum class SkillStorageLocation { Quilvane, Unified };

// As above, the text is the stored form and is kept apart from the enumerator's name, which can
// change without touching saved settings.
constexpr auto enum_names(SkillStorageLocation) {
  return std::to_array<EnumName<SkillStorageLocation>>(
      {{SkillStorageLocation::Quilvane, "quilvane"}, {SkillStorageLocation::Unified, "unified"}});
}

/// Many flags only remember a choice of the front end; the core stores and returns them.
struct AppSettings {
  // The plain flags have no unset state: a new record starts with the initialisers given here.
  bool show_in_tray = true;
  bool minimize_to_tray_on_close = true;
  bool use_app_window_controls = false;
  bool enable_claude_plugin_integration = false;
  bool skip_claude_onboarding = false;
  bool launch_on_startup = false;
  bool silent_startup = false;
  bool enable_local_proxy = false;
  // Optional rather than false, so that "not answered yet" stays distinct from "no". The same
  // holds for the other optional flags below.
  std::optional<bool> proxy_confirmed;
  std::optional<bool> usage_confirmed;
  // In milliseconds; 32 unsigned bits reach 4294967295 ms, about 49.7 days.
  std::optional<std::uint32_t> usage_dashboard_refresh_interval_ms;
  // Looked at by run_session_usage_step before each import. sync_session_usage_all_tools does not
  // check it, so a direct call imports even when this is off.
  bool session_auto_sync_enabled = true;
  bool enable_failover_toggle = false;
  bool show_profile_switcher = true;
  bool preserve_codex_official_auth_on_switch = false;
  bool unify_codex_session_history = false;
  // Kept apart from the flag above, so that sharing the history can be on while the question of
  // existing sessions is still open.
  std::optional<bool> unify_codex_migrate_existing;
  std::optional<bool> failover_confirmed;
  std::optional<bool> first_run_notice_confirmed;
  std::optional<bool> common_config_confirmed;
  // Any text fits; the record holds no list of languages to check it against.
  std::optional<std::string> language;
  std::optional<VisibleApps> visible_apps;
  // The folders are kept as text, not as paths: the record neither expands a tilde nor checks that
  // a folder exists. Unset and empty are different values here, so code that reads one has to
  // handle both.
  std::optional<std::string> claude_config_dir;
  std::optional<std::string> codex_config_dir;
  std::optional<std::string> gemini_config_dir;
  std::optional<std::string> grok_config_dir;
  std::optional<std::string> opencode_config_dir;
  std::optional<std::string> openclaw_config_dir;
  std::optional<std::string> hermes_config_dir;
  std::optional<std::string> pi_config_dir;
  // This group and the folders above do not cover the same tools: Claude Desktop has an entry only
  // here, and Pi only there.
  std::optional<std::string> current_provider_claude;
  std::optional<std::string> current_provider_claude_desktop;
  std::optional<std::string> current_provider_codex;
  std::optional<std::string> current_provider_gemini;
  // The key says "Grokbuild" while the folder's key says "grokConfigDir"; both spellings are part
  // of the stored format.
  std::optional<std::string> current_provider_grokbuild;
  std::optional<std::string> current_provider_opencode;
  std::optional<std::string> current_provider_openclaw;
  std::optional<std::string> current_provider_hermes;
  // Stored as the text from enum_names, so the initial value is written as "auto".
  SkillSyncMethod skill_sync_method = SkillSyncMethod::Auto;
  SkillStorageLocation skill_storage_location = SkillStorageLocation::Quilvane;
  // Independent of s3_sync: the record allows both, one or neither to be set.
  std::optional<WebDavSyncSettings> webdav_sync;
  std::optional<S3SyncSettings> s3_sync;
  std::optional<Json> webdav_backup;  ///< Read and written back unchanged; nothing in the core looks inside.
  // In hours. Unset is not the same as 0, and the record gives no default for it, so the code that
  // uses it must choose one.
  std::optional<std::uint32_t> backup_interval_hours;
  std::optional<std::uint32_t> backup_retain_count;
  // Handed to launch_in_terminal as it is when a session is resumed, unset included.
  std::optional<std::string> preferred_terminal;
  std::optional<LocalMigrations> local_migrations;

  // Compares all members, so a new one is included without a change here, but its type must have
  // an == of its own.
  bool operator==(const AppSettings&) const = default;

  using S = AppSettings;
  // A member declared above but not listed here would be neither read nor written, and its value
  // would be lost at the next save. The keys are camelCase and shared with the front end, so they
  // must stay as they are. The optional members carry omit_none(), so an unset one leaves no key:
  // a new record gives "showInTray": true but no "language".
  static constexpr auto fields = record(
      "AppSettings", defaulted("showInTray", &S::show_in_tray),
      defaulted("minimizeToTrayOnClose", &S::minimize_to_tray_on_close),
      defaulted("useAppWindowControls", &S::use_app_window_controls),
      defaulted("enableClaudePluginIntegration", &S::enable_claude_plugin_integration),
      defaulted("skipClaudeOnboarding", &S::skip_claude_onboarding),
      defaulted("launchOnStartup", &S::launch_on_startup), defaulted("silentStartup", &S::silent_startup),
      defaulted("enableLocalProxy", &S::enable_local_proxy),
      defaulted("proxyConfirmed", &S::proxy_confirmed).omit_none(),
      defaulted("usageConfirmed", &S::usage_confirmed).omit_none(),
      defaulted("usageDashboardRefreshIntervalMs", &S::usage_dashboard_refresh_interval_ms).omit_none(),
      defaulted("sessionAutoSyncEnabled", &S::session_auto_sync_enabled),
      defaulted("enableFailoverToggle", &S::enable_failover_toggle),
      defaulted("showProfileSwitcher", &S::show_profile_switcher),
      defaulted("preserveCodexOfficialAuthOnSwitch", &S::preserve_codex_official_auth_on_switch),
      defaulted("unifyCodexSessionHistory", &S::unify_codex_session_history),
      defaulted("unifyCodexMigrateExisting", &S::unify_codex_migrate_existing).omit_none(),
      defaulted("failoverConfirmed", &S::failover_confirmed).omit_none(),
      defaulted("firstRunNoticeConfirmed", &S::first_run_notice_confirmed).omit_none(),
      defaulted("commonConfigConfirmed", &S::common_config_confirmed).omit_none(),
      defaulted("language", &S::language).omit_none(), defaulted("visibleApps", &S::visible_apps).omit_none(),
      defaulted("claudeConfigDir", &S::claude_config_dir).omit_none(),
      defaulted("codexConfigDir", &S::codex_config_dir).omit_none(),
      defaulted("geminiConfigDir", &S::gemini_config_dir).omit_none(),
      defaulted("grokConfigDir", &S::grok_config_dir).omit_none(),
      defaulted("opencodeConfigDir", &S::opencode_config_dir).omit_none(),
      defaulted("openclawConfigDir", &S::openclaw_config_dir).omit_none(),
      defaulted("hermesConfigDir", &S::hermes_config_dir).omit_none(),
      defaulted("piConfigDir", &S::pi_config_dir).omit_none(),
      defaulted("currentProviderClaude", &S::current_provider_claude).omit_none(),
      defaulted("currentProviderClaudeDesktop", &S::current_provider_claude_desktop).omit_none(),
      defaulted("currentProviderCodex", &S::current_provider_codex).omit_none(),
      defaulted("currentProviderGemini", &S::current_provider_gemini).omit_none(),
      defaulted("currentProviderGrokbuild", &S::current_provider_grokbuild).omit_none(),
      defaulted("currentProviderOpencode", &S::current_provider_opencode).omit_none(),
      defaulted("currentProviderOpenclaw", &S::current_provider_openclaw).omit_none(),
      defaulted("currentProviderHermes", &S::current_provider_hermes).omit_none(),
      defaulted("skillSyncMethod", &S::skill_sync_method),
      defaulted("skillStorageLocation", &S::skill_storage_location),
      defaulted("webdavSync", &S::webdav_sync).omit_none(), defaulted("s3Sync", &S::s3_sync).omit_none(),
      defaulted("webdavBackup", &S::webdav_backup).omit_none(),
      defaulted("backupIntervalHours", &S::backup_interval_hours).omit_none(),
      defaulted("backupRetainCount", &S::backup_retain_count).omit_none(),
      defaulted("preferredTerminal", &S::preferred_terminal).omit_none(),
      defaulted("localMigrations", &S::local_migrations).omit_none());
};

/// `settings.json` holds the record indented by two blanks; the front end is sent the compact form.
JsonResult<AppSettings> read_app_settings(std::string_view text);
// Both writers go through the same to_json, so their texts hold the same keys and values and
// differ only in layout.
std::string write_app_settings_pretty(const AppSettings& settings);
std::string write_app_settings_compact(const AppSettings& settings);

}  // namespace quilvane
