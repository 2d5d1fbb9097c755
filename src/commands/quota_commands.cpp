// Quotas, balances, usage queries, model lists and stream checks: each command a frame over one service.
#include <set>

#include "accounts/copilot_auth.h"
#include "base/log.h"
#include "base/time.h"
#include "commands/command_groups.h"
#include "model/app_type.h"
#include "providers/provider_rules.h"
#include "quota/model_fetch.h"
#include "quota/opencode_models.h"
#include "quota/stream_check.h"
#include "store/database.h"
#include "store/provider_store.h"
#include "store/usage_history.h"

namespace quilvane {

namespace {

using namespace quota;
using accounts::CopilotAuthState;

template <class T>
Result<T, std::string> text_error(Result<T> result) {
  if (!result) return fail(result.error().text());
  return std::move(*result);
}

// Model lists.

Task<Result<std::vector<FetchedModel>, std::string>> fetch_models_command(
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

Result<std::vector<OpenCodeProviderModel>, std::string> get_opencode_models() {
  return discover_opencode_models();
}

// Stream checks.

/// The app as the stream-check commands take it: written exactly as stored.
Result<AppType, std::string> stream_check_app(std::string_view text) {
  if (text == "claudeDesktop" || text == "claude_desktop") return AppType::ClaudeDesktop;
  if (const auto app = enum_from_name<AppType>(text)) return *app;
  return fail(fmt::format("invalid args `appType`: unknown app type '{}'", text));
}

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
  if (auto written =
          insert_stream_check_log(db, provider.id, provider.name, app_id(app), to_log_entry(result));
      !written) {
    log::warn("[StreamCheck] 写入检查记录失败: {}", written.error().text());
  }
}

Task<Result<StreamCheckResult, std::string>> stream_check_provider(Database& db, CopilotAuthState& copilot,
                                                                   std::string app_text,
                                                                   std::string provider_id) {
  const AppType app = CO_TRY(stream_check_app(app_text));
  const auto loaded =
      co_await run_blocking([&]() -> Result<std::pair<StreamCheckConfig, OrderedMap<Provider>>> {
        StreamCheckConfig config = TRY(load_stream_check_config(db));
        return std::pair(config, TRY(get_all_providers(db, app_id(app))));
      });
  if (!loaded) co_return fail(loaded.error().text());
  const auto& [config, providers] = *loaded;
  const Provider* provider = providers.find(provider_id);
  if (!provider) co_return fail(fmt::format("供应商 {} 不存在", provider_id));
  auto endpoint = co_await copilot_check_endpoint(copilot, *provider);
  auto result = co_await run_stream_check(app, *provider, config, std::move(endpoint), live_config_readers());
  if (!result) co_return fail(result.error().text());
  co_await run_blocking([&] { log_check(db, *provider, app, *result); });
  co_return std::move(*result);
}

Task<Result<std::vector<std::pair<std::string, StreamCheckResult>>, std::string>> stream_check_all_providers(
    Database& db, CopilotAuthState& copilot, std::string app_text, bool proxy_targets_only) {
  const AppType app = CO_TRY(stream_check_app(app_text));
  struct Loaded {
    StreamCheckConfig config;
    OrderedMap<Provider> providers;
    std::optional<std::set<std::string>> targets;
  };
  auto loaded = co_await run_blocking([&]() -> Result<Loaded> {
    Loaded loaded{TRY(load_stream_check_config(db)), TRY(get_all_providers(db, app_id(app))), std::nullopt};
    if (proxy_targets_only) {
      loaded.targets.emplace();
      if (auto current = get_current_provider_id(db, app_id(app)); current && *current)
        loaded.targets->insert(**current);
      if (auto queue = get_failover_queue_entries(db, app_id(app))) {
        for (const auto& item : *queue) loaded.targets->insert(item.provider_id);
      }
    }
    return loaded;
  });
  if (!loaded) co_return fail(loaded.error().text());

  std::vector<std::pair<std::string, StreamCheckResult>> results;
  for (const auto& [id, provider] : loaded->providers) {
    if (provider.category == "official") continue;
    if (loaded->targets && !loaded->targets->contains(id)) continue;
    auto endpoint = co_await copilot_check_endpoint(copilot, provider);
    auto checked =
        co_await run_stream_check(app, provider, loaded->config, std::move(endpoint), live_config_readers());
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

Result<StreamCheckConfig, std::string> get_stream_check_config(Database& db) {
  return text_error(load_stream_check_config(db));
}

Result<void, std::string> save_stream_check_config_command(Database& db, StreamCheckConfig config) {
  if (auto saved = save_stream_check_config(db, config); !saved) return fail(saved.error().text());
  return {};
}

}  // namespace

void register_quota_commands(CommandTable& table) {
  table.async("fetch_models_for_config", &fetch_models_command, "baseUrl", "apiKey", "isFullUrl", "modelsUrl",
              "customUserAgent", "apiFormat", "requestHeaders");
  table.async("get_opencode_models", &get_opencode_models);
  table.async("stream_check_provider", &stream_check_provider, "appType", "providerId");
  table.async("stream_check_all_providers", &stream_check_all_providers, "appType", "proxyTargetsOnly");
  table.sync("get_stream_check_config", &get_stream_check_config);
  table.sync("save_stream_check_config", &save_stream_check_config_command, "config");
}

}  // namespace quilvane
