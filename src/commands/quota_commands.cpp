// Quotas, balances, usage queries, model lists and stream checks: each command a frame over one service.
#include <algorithm>
#include <set>
#include <tuple>

#include "accounts/codex_oauth.h"
#include "accounts/copilot_auth.h"
#include "accounts/xai_oauth.h"
#include "base/json_repeats.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/told.h"
#include "base/told_kinds.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "commands/usage_refresh.h"
#include "model/app_type.h"
#include "model/vendor_hosts.h"
#include "providers/provider_validation.h"
#include "quota/balance.h"
#include "quota/coding_plan.h"
#include "quota/grok_billing.h"
#include "quota/model_fetch.h"
#include "quota/opencode_models.h"
#include "quota/provider_usage.h"
#include "quota/quota_http.h"
#include "quota/stream_check.h"
#include "quota/subscription.h"
#include "store/database.h"
#include "store/provider_store.h"
#include "store/settings_store.h"
#include "store/usage_history.h"

namespace quilvane {

namespace {

using namespace quota;
using accounts::CodexOAuthState;
using accounts::CopilotAuthState;
using accounts::XaiOAuthState;

/// The settings-table key of the Grok Build billing host, which no vendor document names.
constexpr std::string_view kGrokBillingKey = "grok_billing_origin";

std::string stored_billing_origin(Database& db) {
  auto stored = get_setting(db, kGrokBillingKey);
  return stored && *stored ? std::string(trim(**stored)) : std::string();
}

// Subscription quotas.

Task<QuotaAnswer> get_subscription_quota(AppHandle& app, AppState& state, std::string tool) {
  SubscriptionOptions options;
  options.grok_billing_origin = co_await run_blocking([&] { return stored_billing_origin(state.db); });
  auto answer = co_await query_subscription_quota(tool, std::move(options));
  if (!answer) co_return fail(std::move(answer.error()));
  if (const auto type = parse_app_type(tool)) {
    app.emit(kUsageCacheUpdated,
             {"subscription", std::string(app_id(*type)), std::nullopt, to_json(*answer)});
    state.usage_cache.put_subscription_quota(*type, *answer);
    schedule_tray_refresh(app);
  }
  co_return std::move(*answer);
}

// Provider usage queries.

/// What a usage query of one stored provider needs, read on a worker.
Task<Result<ProviderUsageQuery>> load_usage_query(AppHandle& app, AppState& state, AppType type,
                                                  std::string provider_id) {
  auto loaded = co_await run_blocking([&]() -> Result<std::pair<OrderedMap<Provider>, std::string>> {
    return std::pair(TRY(get_all_providers(state.db, type)), stored_billing_origin(state.db));
  });
  if (!loaded) co_return fail(std::move(loaded.error()));
  ProviderUsageQuery query{.app = type, .provider_id = provider_id};
  if (const Provider* provider = loaded->first.find(provider_id)) {
    query.provider = *provider;
    query.own = read_provider_credentials(type, *provider);
  }
  query.script_credentials = [type, provider = query.provider](std::optional<std::string_view> key,
                                                               std::optional<std::string_view> base) {
    if (!provider) return std::pair<std::string, std::string>();
    const UsageCredentials credentials = resolve_usage_credentials(type, *provider, key, base);
    return std::pair(credentials.api_key, credentials.base_url);
  };
  query.copilot = app.states.find<CopilotAuthState>();
  query.xai = app.states.find<XaiOAuthState>();
  query.grok_billing_origin = std::move(loaded->second);
  co_return query;
}

Task<Result<UsageResult>> query_provider_usage_command(AppHandle& app, std::string provider_id,
                                                       std::string app_text) {
  co_return co_await query_provider_usage(app, CO_TRY(parse_app_type(app_text)), std::move(provider_id));
}

Task<Result<UsageResult>> test_usage_script_command(
    AppHandle& app, AppState& state, std::string provider_id, std::string app_text, std::string code,
    std::optional<std::uint64_t> timeout, std::optional<std::string> api_key,
    std::optional<std::string> base_url, std::optional<std::string> access_token,
    std::optional<std::string> user_id, std::optional<std::string> template_type) {
  const AppType type = CO_TRY(parse_app_type(app_text));
  auto query = CO_TRY(co_await load_usage_query(app, state, type, std::move(provider_id)));
  co_return co_await test_usage_script(
      std::move(query), {std::move(code), timeout, std::move(api_key), std::move(base_url),
                         std::move(access_token), std::move(user_id), std::move(template_type)});
}

// Coding plans and balances.

Task<QuotaAnswer> get_coding_plan_quota(std::string base_url, std::string api_key,
                                        std::optional<std::string> access_key_id,
                                        std::optional<std::string> secret_access_key,
                                        std::optional<std::string> coding_plan_provider,
                                        std::optional<std::string> team_organization_id,
                                        std::optional<std::string> team_project_id) {
  co_return co_await query_coding_plan_quota(
      {std::move(base_url), std::move(api_key), std::move(access_key_id), std::move(secret_access_key),
       std::move(coding_plan_provider), std::move(team_organization_id), std::move(team_project_id)});
}

Task<Result<UsageResult>> get_balance(std::string base_url, std::string api_key) {
  co_return co_await query_provider_balance(std::move(base_url), std::move(api_key));
}

Result<std::optional<std::string>> get_grok_billing_host(AppState& state) {
  return get_setting(state.db, kGrokBillingKey);
}

Result<> save_grok_billing_host(AppState& state, std::string origin) {
  const std::string trimmed(trim(origin));
  if (!trimmed.empty()) {
    if (auto checked = checked_billing_origin(trimmed); !checked)
      return fail_told(Told::BillingHostInvalid, {trimmed}, "{}", checked.error());
  }
  return set_setting(state.db, kGrokBillingKey, trimmed);
}

// The signed-in accounts' own quotas and models.

/// A signed-in account that gave no token (`vendor` names its sign-in), told as what kept it.
template <class E>
AppError token_failure(std::string_view vendor, const E& error) {
  return told_as_cause(AppError::message(fmt::format("{} OAuth token unavailable: {}", vendor, error.text())),
                       accounts::told_error(error));
}

/// The ChatGPT workspace of a Codex account, which an account signed in without one must be signed in again
/// for.
Result<std::string> codex_workspace(const CodexOAuthState& state, const std::string& account) {
  auto workspace = state.manager->chatgpt_account_id(account);
  if (!workspace) return fail_told(Told::CodexSignInAgain, {account}, "{}", workspace.error().text());
  return std::move(*workspace);
}

Task<Result<SubscriptionQuota>> get_codex_oauth_quota(CodexOAuthState& state, LeftUndone& undone,
                                                      std::optional<std::string> account_id) {
  const std::string tool = "codex_oauth";
  const auto account = account_id ? account_id : state.manager->default_account_id();
  if (!account) co_return make_quota_error(tool);
  auto token = co_await state.manager->get_valid_access_token(*account, undone);
  if (!token) {
    co_return make_quota_credential_result(tool, CredentialStatus::Expired,
                                           "Codex OAuth token unavailable: " + token.error().text(),
                                           failure_told(accounts::told_error(token.error())));
  }
  const std::string workspace = CO_TRY(codex_workspace(state, *account));
  co_return co_await query_codex_subscription_usage(
      *token, workspace, tool, "Codex OAuth access token expired or rejected. Please re-login via quilvane.");
}

Task<Result<std::vector<FetchedModel>>> get_codex_oauth_models(CodexOAuthState& state, LeftUndone& undone,
                                                               std::optional<std::string> account_id) {
  constexpr std::string_view kService = "codex_oauth";
  std::optional<std::string> account;
  if (account_id && !trim(*account_id).empty()) account = std::string(trim(*account_id));
  if (!account) account = state.manager->default_account_id();
  if (!account) co_return fail_told(Told::NoSignedInAccount, {kService}, "No ChatGPT account available");
  auto token = co_await state.manager->get_valid_access_token(*account, undone);
  if (!token) co_return fail(token_failure("Codex", token.error()));
  const std::string workspace = CO_TRY(codex_workspace(state, *account));
  net::HttpRequest request = codex_backend_models_request(*token, workspace);
  const std::string address = request.url;
  auto answer = co_await fetch(std::move(request));
  if (!answer)
    co_return fail_told(Told::ModelsUnreachable, {address}, "Request failed: {}", answer.error().text);
  if (!answer->ok()) {
    const std::string status = status_display(answer->status);
    co_return fail_told(Told::ModelsRefused, {address, status}, "HTTP {}: {}", status,
                        truncate_error_body(answer->body_or_empty()));
  }
  if (!answer->body) {
    co_return fail_told(Told::ModelsUnreadable, {address}, "Failed to parse response: {}",
                        answer->body.error().text);
  }
  const auto parsed = parse_json(*answer->body);
  if (!parsed)
    co_return fail_told(Told::ModelsUnreadable, {address}, "Failed to parse response: {}", parsed.error());
  co_return parse_codex_backend_models(*parsed);
}

std::optional<std::string> xai_account(const XaiOAuthState& state,
                                       const std::optional<std::string>& account_id) {
  if (account_id && !trim(*account_id).empty()) return std::string(trim(*account_id));
  return state.manager->resolve_account_id();
}

Task<QuotaAnswer> get_xai_oauth_quota(Database& db, XaiOAuthState& state,
                                      std::optional<std::string> account_id) {
  const std::string origin = co_await run_blocking([&] { return stored_billing_origin(db); });
  co_return co_await query_xai_oauth_quota(state, std::move(account_id), origin);
}

Task<Result<std::vector<FetchedModel>>> get_xai_oauth_models(XaiOAuthState& state,
                                                             std::optional<std::string> account_id) {
  constexpr std::string_view kService = "xai_oauth";
  const auto account = xai_account(state, account_id);
  if (!account) co_return fail_told(Told::NoSignedInAccount, {kService}, "No usable xAI account available");
  auto token = co_await state.manager->get_valid_access_token(*account);
  if (!token) co_return fail(token_failure("xAI", token.error()));
  const std::string address = vendor_hosts::oauth_vendors().xai_api_base_url + "/models";
  auto answer = co_await fetch({.method = "GET", .url = address, .headers = {bearer(*token)}});
  if (!answer) {
    co_return fail_told(Told::ModelsUnreachable, {address}, "xAI models request failed: {}",
                        answer.error().text);
  }
  if (!answer->ok()) {
    const std::string status = status_display(answer->status);
    co_return fail_told(Told::ModelsRefused, {address, status}, "xAI models request failed: HTTP {}", status);
  }
  const auto invalid = [&] {
    return fail_told(Told::ModelsUnreadable, {address}, "xAI models response was not valid JSON");
  };
  if (!answer->body) co_return invalid();
  const auto parsed = parse_json(*answer->body);
  // A key given twice leaves the answer open to two readings; the value keeps only the last.
  if (!parsed || !parsed->is_object() || !first_repeated_key(*answer->body).empty()) co_return invalid();
  const JsonView data = JsonView(*parsed)["data"];
  if (data.exists() && !data.is_array()) co_return invalid();
  std::vector<FetchedModel> models;
  for (const Json& entry : data.items()) {
    const JsonView item(entry);
    const auto id = item["id"].string();
    if (!item.is_object() || !id || (item["owned_by"].has_value() && !item["owned_by"].is_string()))
      co_return invalid();
    models.push_back({std::string(*id), owned(item["owned_by"].string())});
  }
  std::vector<std::size_t> order(models.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(models[a].id, a) < std::tie(models[b].id, b);
  });
  std::vector<FetchedModel> sorted;
  for (const std::size_t i : order) sorted.push_back(std::move(models[i]));
  co_return sorted;
}

// Model lists.

Task<Result<std::vector<FetchedModel>>> fetch_models_command(
    std::string base_url, std::string api_key, std::optional<bool> is_full_url,
    std::optional<std::string> models_url, std::optional<std::string> custom_user_agent,
    std::optional<std::string> api_format,
    std::optional<std::map<std::string, std::string>> request_headers) {
  co_return co_await fetch_models_for_config({.base_url = std::move(base_url),
                                              .api_key = std::move(api_key),
                                              .is_full_url = is_full_url.value_or(false),
                                              .models_url = std::move(models_url),
                                              .custom_user_agent = std::move(custom_user_agent),
                                              .api_format = std::move(api_format),
                                              .request_headers = std::move(request_headers)});
}

Result<std::vector<OpenCodeProviderModel>> get_opencode_models() { return discover_opencode_models(); }

// Stream checks.

/// For a Copilot provider that does not give a full URL, the Copilot API of its account.
Task<std::optional<std::string>> copilot_check_endpoint(CopilotAuthState& copilot, const Provider& provider) {
  if (!is_github_copilot_provider(provider)) co_return std::nullopt;
  if (provider.meta && provider.meta->is_full_url == true) co_return std::nullopt;
  const auto account =
      provider.meta ? get_bound_account_id(*provider.meta, "github_copilot") : std::optional<std::string>();
  if (account) co_return co_await copilot.manager->get_api_endpoint_for_account(*account);
  co_return co_await copilot.manager->get_api_endpoint();
}

void log_check(Database& db, const Provider& provider, AppType app, const StreamCheckResult& result) {
  if (auto written = insert_stream_check_log(db, provider.id, provider.name, app, to_log_entry(result));
      !written) {
    log::warn("[StreamCheck] 写入检查记录失败: {}", written.error().text());
  }
}

// The app is read as records hold it: its stored id, or one of the two older spellings of Claude Desktop.
Task<Result<StreamCheckResult>> stream_check_provider(Database& db, CopilotAuthState& copilot, AppType app,
                                                      std::string provider_id) {
  const auto loaded =
      co_await run_blocking([&]() -> Result<std::pair<StreamCheckConfig, OrderedMap<Provider>>> {
        StreamCheckConfig config = TRY(load_stream_check_config(db));
        return std::pair(config, TRY(get_all_providers(db, app)));
      });
  if (!loaded) co_return fail(loaded.error());
  const auto& [config, providers] = *loaded;
  const Provider* provider = providers.find(provider_id);
  if (!provider) co_return fail_told(Told::ProviderNotFound, {provider_id}, "供应商 {} 不存在", provider_id);
  auto endpoint = co_await copilot_check_endpoint(copilot, *provider);
  auto result = co_await run_stream_check(app, *provider, config, std::move(endpoint));
  if (!result) co_return fail(result.error());
  co_await run_blocking([&] { log_check(db, *provider, app, *result); });
  co_return std::move(*result);
}

Task<Result<std::vector<std::pair<std::string, StreamCheckResult>>>> stream_check_all_providers(
    Database& db, CopilotAuthState& copilot, AppType app, bool proxy_targets_only) {
  struct Loaded {
    StreamCheckConfig config;
    OrderedMap<Provider> providers;
    std::optional<std::set<std::string>> targets;
  };
  auto loaded = co_await run_blocking([&]() -> Result<Loaded> {
    Loaded loaded{TRY(load_stream_check_config(db)), TRY(get_all_providers(db, app)), std::nullopt};
    if (proxy_targets_only) {
      loaded.targets.emplace();
      if (auto current = get_current_provider_id(db, app); current && *current)
        loaded.targets->insert(**current);
      if (auto queue = get_failover_queue_entries(db, app)) {
        for (const auto& item : *queue) loaded.targets->insert(item.provider_id);
      }
    }
    return loaded;
  });
  if (!loaded) co_return fail(std::move(loaded).error());

  std::vector<std::pair<std::string, StreamCheckResult>> results;
  for (const auto& [id, provider] : loaded->providers) {
    if (provider.category == "official") continue;
    if (loaded->targets && !loaded->targets->contains(id)) continue;
    auto endpoint = co_await copilot_check_endpoint(copilot, provider);
    auto checked = co_await run_stream_check(app, provider, loaded->config, std::move(endpoint));
    StreamCheckResult result;
    if (checked) {
      result = std::move(*checked);
    } else {
      result.message = checked.error().text();
      result.tested_at = now_unix_seconds();
    }
    co_await run_blocking([&] { log_check(db, provider, app, result); });
    results.emplace_back(id, std::move(result));
  }
  co_return results;
}

Result<StreamCheckConfig> get_stream_check_config(Database& db) { return load_stream_check_config(db); }

Result<> save_stream_check_config_command(Database& db, StreamCheckConfig config) {
  return save_stream_check_config(db, config);
}

}  // namespace

Task<Result<UsageResult>> query_provider_usage(AppHandle& app, AppType type, std::string provider_id) {
  AppState* state = app.states.find<AppState>();
  if (!state) co_return fail(AppError::message("The application state is not ready"));
  auto query = CO_TRY(co_await load_usage_query(app, *state, type, provider_id));
  auto result = co_await run_provider_usage_query(std::move(query));
  if (!result) co_return result;
  app.emit(kUsageCacheUpdated,
           {"script", std::string(app_id(type)), std::string(provider_id), to_json(*result)});
  state->usage_cache.put_provider_usage(type, provider_id, *result);
  schedule_tray_refresh(app);
  co_return result;
}

void register_quota_commands(CommandTable& table) {
  table.async("fetch_models_for_config", &fetch_models_command, "baseUrl", "apiKey", "isFullUrl", "modelsUrl",
              "customUserAgent", "apiFormat", "requestHeaders");
  table.async("get_opencode_models", &get_opencode_models);
  table.async("stream_check_provider", &stream_check_provider, "appType", "providerId");
  table.async("stream_check_all_providers", &stream_check_all_providers, "appType", "proxyTargetsOnly");
  table.sync("get_stream_check_config", &get_stream_check_config);
  table.async("get_subscription_quota", &get_subscription_quota, "tool");
  table.async("get_coding_plan_quota", &get_coding_plan_quota, "baseUrl", "apiKey", "accessKeyId",
              "secretAccessKey", "codingPlanProvider", "teamOrganizationId", "teamProjectId");
  table.async("get_balance", &get_balance, "baseUrl", "apiKey");
  table.async("queryProviderUsage", &query_provider_usage_command, "providerId", "app");
  table.async("testUsageScript", &test_usage_script_command, "providerId", "app", "scriptCode", "timeout",
              "apiKey", "baseUrl", "accessToken", "userId", "templateType");
  table.sync("get_grok_billing_host", &get_grok_billing_host);
  table.sync("save_grok_billing_host", &save_grok_billing_host, "origin");
  table.async("get_codex_oauth_quota", &get_codex_oauth_quota, "accountId");
  table.async("get_codex_oauth_models", &get_codex_oauth_models, "accountId");
  table.async("get_xai_oauth_quota", &get_xai_oauth_quota, "accountId");
  table.async("get_xai_oauth_models", &get_xai_oauth_models, "accountId");
  table.sync("save_stream_check_config", &save_stream_check_config_command, "config");
}

}  // namespace quilvane
