// A provider of one app and the options it carries, in the JSON form that the front end, the database and the
// legacy file share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/told.h"

namespace quilvane {

/// An extra endpoint of a provider; `ProviderMeta` keys it by its URL.
struct CustomEndpoint {
  std::string url;
  std::int64_t added_at = 0;
  std::optional<std::int64_t> last_used;

  bool operator==(const CustomEndpoint&) const = default;

  static constexpr auto fields = record("CustomEndpoint", required("url", &CustomEndpoint::url),
                                        required("addedAt", &CustomEndpoint::added_at),
                                        optional("lastUsed", &CustomEndpoint::last_used).omit_none());
};

enum class AuthBindingSource { ProviderConfig, ManagedAccount };

constexpr auto enum_names(AuthBindingSource) {
  return std::to_array<EnumName<AuthBindingSource>>({{AuthBindingSource::ProviderConfig, "provider_config"},
                                                     {AuthBindingSource::ManagedAccount, "managed_account"}});
}

/// Where the credentials come from. The default source makes the binding inert.
struct AuthBinding {
  AuthBindingSource source = AuthBindingSource::ProviderConfig;
  /// "github_copilot", "codex_oauth", "xai_oauth"; any text is kept.
  std::optional<std::string> auth_provider;
  std::optional<std::string> account_id;

  bool operator==(const AuthBinding&) const = default;

  static constexpr auto fields = record("AuthBinding", defaulted("source", &AuthBinding::source),
                                        optional("authProvider", &AuthBinding::auth_provider).omit_none(),
                                        optional("accountId", &AuthBinding::account_id).omit_none());
};

/// Headers and body values that the local proxy merges into this provider's requests.
struct LocalProxyRequestOverrides {
  OrderedMap<std::string> headers;
  std::optional<Json> body;

  bool operator==(const LocalProxyRequestOverrides&) const = default;

  static constexpr auto fields = record(
      "LocalProxyRequestOverrides", defaulted("headers", &LocalProxyRequestOverrides::headers).omit_empty(),
      optional("body", &LocalProxyRequestOverrides::body).omit_none());
};

/// How a Chat Completions upstream takes the reasoning settings of Codex clients.
struct CodexChatReasoningConfig {
  std::optional<bool> supports_thinking;
  std::optional<bool> supports_effort;
  std::optional<std::string> thinking_param;
  std::optional<std::string> effort_param;
  std::optional<std::string> effort_value_mode;
  std::optional<std::string> output_format;

  bool operator==(const CodexChatReasoningConfig&) const = default;

  static constexpr auto fields =
      record("CodexChatReasoningConfig",
             optional("supportsThinking", &CodexChatReasoningConfig::supports_thinking).omit_none(),
             optional("supportsEffort", &CodexChatReasoningConfig::supports_effort).omit_none(),
             optional("thinkingParam", &CodexChatReasoningConfig::thinking_param).omit_none(),
             optional("effortParam", &CodexChatReasoningConfig::effort_param).omit_none(),
             optional("effortValueMode", &CodexChatReasoningConfig::effort_value_mode).omit_none(),
             optional("outputFormat", &CodexChatReasoningConfig::output_format).omit_none());
};

enum class ClaudeDesktopMode { Direct, Proxy };

constexpr auto enum_names(ClaudeDesktopMode) {
  return std::to_array<EnumName<ClaudeDesktopMode>>(
      {{ClaudeDesktopMode::Direct, "direct"}, {ClaudeDesktopMode::Proxy, "proxy"}});
}

/// A route of Claude Desktop's gateway mode, keyed by the model name Claude Desktop asks for.
struct ClaudeDesktopModelRoute {
  std::string model;
  std::optional<std::string> label_override;
  std::optional<bool> supports_1m;

  bool operator==(const ClaudeDesktopModelRoute&) const = default;

  static constexpr auto fields =
      record("ClaudeDesktopModelRoute", required("model", &ClaudeDesktopModelRoute::model),
             optional("labelOverride", &ClaudeDesktopModelRoute::label_override).omit_none(),
             optional("supports1m", &ClaudeDesktopModelRoute::supports_1m).omit_none());
};

/// A provider's usage query: a script and what it is run with.
struct UsageScript {
  bool enabled = false;
  std::string language;
  std::string code;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> access_token;
  std::optional<std::string> user_id;
  std::optional<std::string> template_type;
  /// Minutes.
  std::optional<std::uint64_t> auto_query_interval;
  std::optional<std::string> coding_plan_provider;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> team_organization_id;
  std::optional<std::string> team_project_id;

  bool operator==(const UsageScript&) const = default;

  static constexpr auto fields = record(
      "UsageScript", required("enabled", &UsageScript::enabled), required("language", &UsageScript::language),
      required("code", &UsageScript::code), optional("timeout", &UsageScript::timeout).omit_none(),
      optional("apiKey", &UsageScript::api_key).omit_none(),
      optional("baseUrl", &UsageScript::base_url).omit_none(),
      optional("accessToken", &UsageScript::access_token).omit_none(),
      optional("userId", &UsageScript::user_id).omit_none(),
      optional("templateType", &UsageScript::template_type).omit_none(),
      optional("autoQueryInterval", &UsageScript::auto_query_interval).omit_none(),
      optional("codingPlanProvider", &UsageScript::coding_plan_provider).omit_none(),
      optional("accessKeyId", &UsageScript::access_key_id).omit_none(),
      optional("secretAccessKey", &UsageScript::secret_access_key).omit_none(),
      optional("teamOrganizationId", &UsageScript::team_organization_id).omit_none(),
      optional("teamProjectId", &UsageScript::team_project_id).omit_none());
};

/// One plan or quota a usage query found.
struct UsageData {
  std::optional<std::string> plan_name;
  std::optional<std::string> extra;
  std::optional<bool> is_valid;
  std::optional<std::string> invalid_message;
  std::optional<double> total;
  std::optional<double> used;
  std::optional<double> remaining;
  std::optional<std::string> unit;

  bool operator==(const UsageData&) const = default;

  static constexpr auto fields = record(
      "UsageData", optional("planName", &UsageData::plan_name).omit_none(),
      optional("extra", &UsageData::extra).omit_none(), optional("isValid", &UsageData::is_valid).omit_none(),
      optional("invalidMessage", &UsageData::invalid_message).omit_none(),
      optional("total", &UsageData::total).omit_none(), optional("used", &UsageData::used).omit_none(),
      optional("remaining", &UsageData::remaining).omit_none(),
      optional("unit", &UsageData::unit).omit_none());
};

/// The answer of one usage query. Only ever written.
struct UsageResult {
  bool success = false;
  std::optional<std::vector<UsageData>> data;
  /// The vendor's, the script's or the core's own words of a failure, for the details.
  std::optional<std::string> error;
  /// What the window words of a failure, in its language.
  std::optional<FailureTold> error_told;

  static constexpr auto fields = record("UsageResult", required("success", &UsageResult::success),
                                        optional("data", &UsageResult::data).omit_none(),
                                        optional("error", &UsageResult::error).omit_none(),
                                        optional("errorTold", &UsageResult::error_told).omit_none());
};

/// Everything about a provider besides its identity and live settings. The keys are also read straight from
/// the stored `meta` column, so they are part of the stored format.
struct ProviderMeta {
  OrderedMap<CustomEndpoint> custom_endpoints;
  std::optional<bool> common_config_enabled;
  std::optional<ClaudeDesktopMode> claude_desktop_mode;
  OrderedMap<ClaudeDesktopModelRoute> claude_desktop_model_routes;
  std::optional<UsageScript> usage_script;
  std::optional<bool> endpoint_auto_select;
  std::optional<bool> is_partner;
  std::optional<std::string> partner_promotion_key;
  /// Decimal texts; whoever uses them parses them.
  std::optional<std::string> cost_multiplier;
  std::optional<std::string> pricing_model_source;
  std::optional<std::string> limit_daily_usd;
  std::optional<std::string> limit_monthly_usd;
  std::optional<std::string> api_format;
  std::optional<AuthBinding> auth_binding;
  std::optional<std::string> api_key_field;
  std::optional<bool> is_full_url;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> prompt_cache_routing;
  std::optional<bool> codex_fast_mode;
  std::optional<CodexChatReasoningConfig> codex_chat_reasoning;
  std::optional<bool> impersonate_claude_code;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::string> custom_user_agent;
  std::optional<LocalProxyRequestOverrides> local_proxy_request_overrides;
  std::optional<bool> live_config_managed;
  std::optional<std::string> provider_type;
  std::optional<std::string> github_account_id;

  bool operator==(const ProviderMeta&) const = default;

  static constexpr auto fields =
      record("ProviderMeta", defaulted("custom_endpoints", &ProviderMeta::custom_endpoints).omit_empty(),
             optional("commonConfigEnabled", &ProviderMeta::common_config_enabled).omit_none(),
             optional("claudeDesktopMode", &ProviderMeta::claude_desktop_mode).omit_none(),
             defaulted("claudeDesktopModelRoutes", &ProviderMeta::claude_desktop_model_routes).omit_empty(),
             optional("usage_script", &ProviderMeta::usage_script).omit_none(),
             optional("endpointAutoSelect", &ProviderMeta::endpoint_auto_select).omit_none(),
             optional("isPartner", &ProviderMeta::is_partner).omit_none(),
             optional("partnerPromotionKey", &ProviderMeta::partner_promotion_key).omit_none(),
             optional("costMultiplier", &ProviderMeta::cost_multiplier).omit_none(),
             optional("pricingModelSource", &ProviderMeta::pricing_model_source).omit_none(),
             optional("limitDailyUsd", &ProviderMeta::limit_daily_usd).omit_none(),
             optional("limitMonthlyUsd", &ProviderMeta::limit_monthly_usd).omit_none(),
             optional("apiFormat", &ProviderMeta::api_format).omit_none(),
             optional("authBinding", &ProviderMeta::auth_binding).omit_none(),
             optional("apiKeyField", &ProviderMeta::api_key_field).omit_none(),
             optional("isFullUrl", &ProviderMeta::is_full_url).omit_none(),
             optional("promptCacheKey", &ProviderMeta::prompt_cache_key).omit_none(),
             optional("promptCacheRouting", &ProviderMeta::prompt_cache_routing).omit_none(),
             optional("codexFastMode", &ProviderMeta::codex_fast_mode).omit_none(),
             optional("codexChatReasoning", &ProviderMeta::codex_chat_reasoning).omit_none(),
             optional("impersonateClaudeCode", &ProviderMeta::impersonate_claude_code).omit_none(),
             optional("maxOutputTokens", &ProviderMeta::max_output_tokens).omit_none(),
             optional("customUserAgent", &ProviderMeta::custom_user_agent).omit_none(),
             optional("localProxyRequestOverrides", &ProviderMeta::local_proxy_request_overrides).omit_none(),
             optional("liveConfigManaged", &ProviderMeta::live_config_managed).omit_none(),
             optional("providerType", &ProviderMeta::provider_type).omit_none(),
             optional("githubAccountId", &ProviderMeta::github_account_id).omit_none());
};

/// One provider of one app. Which provider is current is kept by the store, not here.
struct Provider {
  std::string id;
  std::string name;
  /// The provider's part of the app's live configuration, carried as it came.
  Json settings_config;
  std::optional<std::string> website_url;
  std::optional<std::string> category;
  /// Unix milliseconds.
  std::optional<std::int64_t> created_at;
  std::optional<std::uint64_t> sort_index;
  std::optional<std::string> notes;
  std::optional<ProviderMeta> meta;
  std::optional<std::string> icon;
  std::optional<std::string> icon_color;
  bool in_failover_queue = false;

  bool operator==(const Provider&) const = default;

  static constexpr auto fields = record(
      "Provider", required("id", &Provider::id), required("name", &Provider::name),
      required("settingsConfig", &Provider::settings_config),
      optional("websiteUrl", &Provider::website_url).omit_none(),
      optional("category", &Provider::category).omit_none(),
      optional("createdAt", &Provider::created_at).omit_none(),
      optional("sortIndex", &Provider::sort_index).omit_none(),
      optional("notes", &Provider::notes).omit_none(), optional("meta", &Provider::meta).omit_none(),
      optional("icon", &Provider::icon).omit_none(), optional("iconColor", &Provider::icon_color).omit_none(),
      defaulted("inFailoverQueue", &Provider::in_failover_queue));
};

/// One app's section of the legacy `config.json`: its providers in file order and the current one's id
/// (empty when none is).
struct ProviderManager {
  OrderedMap<Provider> providers;
  std::string current;

  static constexpr auto fields = record("ProviderManager", required("providers", &ProviderManager::providers),
                                        required("current", &ProviderManager::current));
};

/// The account a provider uses for `service` ("github_copilot", "codex_oauth", "xai_oauth"): a managed
/// binding of that service, else for Copilot the older `githubAccountId`.
std::optional<std::string> get_bound_account_id(const ProviderMeta& meta, std::string_view service);

}  // namespace quilvane
