#include "sync/data_table.h"

#include <algorithm>

#include "base/text.h"

namespace quilvane {
namespace {

using enum DataOwner;

constexpr DataColumns kColumns[] = {
    {"providers",
     "id app_type name website_url category created_at sort_index notes icon icon_color cost_multiplier "
     "limit_daily_usd limit_monthly_usd provider_type",
     User},
    {"providers", "settings_config", Judged, "provider settings"},
    {"providers", "meta", Judged, "provider meta"},
    {"providers", "is_current", Judged, "current provider"},
    // Which providers the proxy fails over to is this machine's choice, made with its switch.
    {"providers", "in_failover_queue", Machine},
    {"provider_endpoints", "id provider_id app_type url added_at last_used", User},
    {"mcp_servers", "id name description homepage docs tags", User},
    {"mcp_servers",
     "server_config enabled_claude enabled_codex enabled_gemini enabled_grokbuild enabled_opencode "
     "enabled_hermes",
     Judged, "mcp server"},
    {"prompts", "id app_type name content description created_at updated_at", User},
    {"prompts", "enabled", Judged, "prompt"},
    {"skills",
     "id name description directory repo_owner repo_name repo_branch readme_url enabled_claude enabled_codex "
     "enabled_gemini enabled_grokbuild enabled_opencode enabled_hermes installed_at content_hash updated_at",
     User},
    {"skill_repos", "owner name branch enabled", User},
    {"settings", "key value", Judged, "settings key"},
    {"proxy_config",
     "app_type listen_port enable_logging max_retries streaming_first_byte_timeout streaming_idle_timeout "
     "non_streaming_timeout circuit_failure_threshold circuit_success_threshold circuit_timeout_seconds "
     "circuit_error_rate_threshold circuit_min_requests default_cost_multiplier pricing_model_source "
     "created_at updated_at",
     User},
    // Where the proxy listens, whether it runs and takes the tools over, and whether it switches on its own.
    {"proxy_config", "listen_address proxy_enabled enabled live_takeover_active auto_failover_enabled",
     Machine},
    {"provider_health",
     "provider_id app_type is_healthy consecutive_failures last_success_at last_failure_at last_error "
     "updated_at last_error_told",
     User},
    {"proxy_request_logs",
     "request_id provider_id app_type model request_model pricing_model input_tokens output_tokens "
     "cache_read_tokens cache_creation_tokens input_token_semantics input_cost_usd output_cost_usd "
     "cache_read_cost_usd cache_creation_cost_usd total_cost_usd latency_ms first_token_ms duration_ms "
     "status_code error_message session_id provider_type is_streaming cost_multiplier created_at data_source "
     "upstream_id error_told",
     User},
    {"model_pricing",
     "model_id display_name input_cost_per_million output_cost_per_million cache_read_cost_per_million "
     "cache_creation_cost_per_million",
     User},
    {"stream_check_logs",
     "id provider_id provider_name app_type status success message response_time_ms http_status model_used "
     "retry_count tested_at",
     User},
    // The takeover's kept copies of this machine's files.
    {"proxy_live_backup", "app_type original_config backed_up_at", Machine},
    {"usage_daily_rollups",
     "date app_type provider_id model request_model pricing_model request_count success_count input_tokens "
     "output_tokens cache_read_tokens cache_creation_tokens input_token_semantics total_cost_usd "
     "avg_latency_ms",
     User},
    // How far this machine's own session logs were read.
    {"session_log_sync",
     "file_path last_modified last_line_offset last_synced_at last_byte_offset last_tail_fingerprint",
     Machine},
    {"session_usage_dedup", "data_source request_id semantic_id has_entry_id", User},
    {"profiles", "id name sort_order created_at updated_at", User},
    // A profile turns on what it names when it is applied.
    {"profiles", "payload", Judged, "profile"},
};

constexpr DataSetting kSettings[] = {
    // Outbound requests, the Grok Build sign-in and the local gateway's token go where this machine says.
    {"global_proxy_url", Machine},
    {"grok_billing_origin", Machine},
    {"claude_desktop_gateway_token", Machine},
    // What this machine's tools' files held before the first deep link.
    {"deeplink_env_baseline", Machine},
    // The program's notes of its own work in progress on this machine, finished or undone at its next start.
    {"switch_in_progress_*", Machine},
    {"hot_switch_in_progress_*", Machine},
    {"takeover_edit_in_progress_*", Machine},
    {"takeover_written_*", Machine},
    {"takeover_user_choice_*", Machine},
    {"mcp_change_in_progress", Machine},
    {"prompt_change_in_progress", Machine},
    {"skill_toggle_in_progress", Machine},
    {"skill_uninstall_in_progress", Machine},
    {"skill_storage_move_in_progress", Machine},
    {"settle_follow_pending", Machine},
    {"replace_sync_pending", Machine},
    {"replace_removed_mcp_servers", Machine},
    {"replace_rows_before", Machine},
    {"replace_in_progress_token", Machine},
    // The program's notes of the one-time steps it took on this machine.
    {"official_providers_seeded", Machine},
    {"default_skill_repos_initialized", Machine},
    {"common_config_legacy_migrated_v1", Machine},
    {"legacy_config_imported", Machine},
    {"legacy_config_import_failed", Machine},
    {"skills_ssot_migration_pending", Machine},
    {"skills_ssot_migration_snapshot", Machine},
    {"gemini_common_config_credentials_scrubbed_v1", Machine},
    {"gemini_common_config_scrub_audit_v1", Machine},
    // The review is made again from what this import holds.
    {"import_review", Judged, "review"},
    {"universal_providers", Judged, "universal providers"},
    {"common_config_*_cleared", User},
    // A tool's common snippet; one of no tool's is held.
    {"common_config_*", Judged, "snippet"},
    {"current_profile_id_*", User},
    {"log_config", User},
    {"optimizer_config", User},
    {"rectifier_config", User},
    {"copilot_optimizer_config", User},
    {"stream_check_config", User},
};

constexpr DataMember kMetaMembers[] = {
    {"custom_endpoints", User},
    {"commonConfigEnabled", User},
    {"claudeDesktopMode", User},
    {"claudeDesktopModelRoutes", User},
    {"endpointAutoSelect", User},
    {"isPartner", User},
    {"partnerPromotionKey", User},
    {"costMultiplier", User},
    {"pricingModelSource", User},
    {"limitDailyUsd", User},
    {"limitMonthlyUsd", User},
    {"apiFormat", User},
    {"apiKeyField", User},
    {"isFullUrl", User},
    {"promptCacheKey", User},
    {"promptCacheRouting", User},
    {"codexFastMode", User},
    {"codexChatReasoning", User},
    {"impersonateClaudeCode", User},
    {"maxOutputTokens", User},
    {"customUserAgent", User},
    {"liveConfigManaged", User},
    {"providerType", User},
    // A script run on this machine with the provider's key, to the address it names.
    {"usage_script", Judged, "script"},
    // What the local proxy puts into every request of the provider.
    {"localProxyRequestOverrides", Judged, "request"},
    // Which of this machine's signed-in accounts the provider sends its token of.
    {"authBinding", Judged, "account"},
    {"githubAccountId", Judged, "account"},
};

bool names_column(std::string_view columns, std::string_view column) {
  return std::ranges::any_of(split(columns, " "), [&](std::string_view name) { return name == column; });
}

}  // namespace

std::span<const DataColumns> data_columns() { return kColumns; }
std::span<const DataSetting> data_settings() { return kSettings; }
std::span<const DataMember> data_meta_members() { return kMetaMembers; }

bool key_matches(std::string_view pattern, std::string_view key) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == key;
  const std::string_view head = pattern.substr(0, star);
  const std::string_view tail = pattern.substr(star + 1);
  return key.size() > head.size() + tail.size() && key.starts_with(head) && key.ends_with(tail);
}

std::optional<DataColumns> column_entry(std::string_view table, std::string_view column) {
  for (const DataColumns& entry : kColumns) {
    if (entry.table == table && names_column(entry.columns, column)) return entry;
  }
  return std::nullopt;
}

std::optional<DataSetting> setting_entry(std::string_view key) {
  for (const DataSetting& entry : kSettings) {
    if (key_matches(entry.key, key)) return entry;
  }
  return std::nullopt;
}

std::optional<DataMember> meta_member_entry(std::string_view member) {
  for (const DataMember& entry : kMetaMembers) {
    if (entry.member == member) return entry;
  }
  return std::nullopt;
}

}  // namespace quilvane
