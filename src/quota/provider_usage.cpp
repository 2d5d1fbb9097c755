#include "quota/provider_usage.h"

#include "accounts/oauth_common.h"
#include "base/text.h"
#include "quota/balance.h"
#include "quota/coding_plan.h"
#include "quota/grok_billing.h"
#include "quota/subscription.h"
#include "quota/usage_script.h"

namespace quilvane::quota {

namespace {

AppError localized_error(std::string_view key, std::string_view zh, std::string_view en,
                         std::string_view value = {}) {
  return AppError::localized(key, fmt::format(fmt::runtime(zh), value), fmt::format(fmt::runtime(en), value));
}

/// A provider deleted since the window listed it.
AppError provider_gone(const std::string& provider_id) {
  return localized_error("provider.not_found", "供应商不存在: {}", "Provider not found: {}", provider_id)
      .told_as(Told::ProviderNotFound, {provider_id});
}

UsageData percent_item(const QuotaTier& tier) {
  return {.plan_name = tier.name,
          .extra = tier.resets_at,
          .is_valid = true,
          .total = 100,
          .used = tier.utilization,
          .remaining = 100 - tier.utilization,
          .unit = "%"};
}

/// The coding plan's key and base URL: ZenMux may name its own in the script.
std::pair<std::string, std::string> coding_plan_credentials(const ProviderUsageQuery& query,
                                                            const UsageScript& script) {
  if (script.coding_plan_provider && equals_ignore_case(*script.coding_plan_provider, "zenmux")) {
    const std::string base(trim_end(script.base_url.value_or(""), "/"));
    const std::string key = script.api_key.value_or("");
    if (!base.empty() && !key.empty()) return {base, key};
    if (query.provider && !query.own.base_url.empty() && !query.own.api_key.empty())
      return {query.own.base_url, query.own.api_key};
    return {base, key};
  }
  return {query.own.base_url, query.own.api_key};
}

Task<Result<UsageResult>> run_script(ProviderUsageQuery& query, std::string code,
                                     std::optional<std::uint64_t> timeout, std::optional<std::string> api_key,
                                     std::optional<std::string> base_url,
                                     std::optional<std::string> access_token,
                                     std::optional<std::string> user_id,
                                     std::optional<std::string> template_type) {
  const auto [key, base] = query.script_credentials(api_key, base_url);
  auto result = co_await execute_usage_script({.code = std::move(code),
                                               .api_key = key,
                                               .base_url = base,
                                               .timeout_seconds = timeout.value_or(10),
                                               .access_token = std::move(access_token),
                                               .user_id = std::move(user_id),
                                               .template_type = std::move(template_type)});
  co_return result;
}

}  // namespace

UsageResult quota_to_usage(const SubscriptionQuota& quota) {
  if (!quota.success)
    return {false, std::nullopt, quota.error ? quota.error : quota.credential_message, quota.error_told};
  std::vector<UsageData> items;
  for (const QuotaTier& tier : quota.tiers) items.push_back(percent_item(tier));
  return {true, items.empty() ? std::nullopt : std::optional(std::move(items)), std::nullopt};
}

UsageResult coding_plan_tiers_to_usage(const SubscriptionQuota& quota) {
  if (!quota.success) return {false, std::nullopt, quota.error, quota.error_told};
  const bool usd = !quota.tiers.empty() && quota.tiers.front().used_value_usd.has_value();
  std::optional<std::string> label;
  if (quota.credential_message) {
    const std::string_view message = *quota.credential_message;
    label = "ZenMux·" + std::string(message.substr(0, message.find(' ')));
  }
  std::vector<UsageData> items;
  for (std::size_t i = 0; i < quota.tiers.size(); ++i) {
    const QuotaTier& tier = quota.tiers[i];
    UsageData item = percent_item(tier);
    if (usd) {
      JsonObject extra{{"resetsAt", tier.resets_at ? Json(*tier.resets_at) : Json()}};
      if (tier.used_value_usd) extra["usedValueUsd"] = *tier.used_value_usd;
      if (tier.max_value_usd) extra["maxValueUsd"] = *tier.max_value_usd;
      if (i == 0 && label) extra["planLabel"] = *label;
      item.extra = write_json(extra);
    }
    items.push_back(std::move(item));
  }
  return {true, items.empty() ? std::nullopt : std::optional(std::move(items)), std::nullopt};
}

Task<QuotaAnswer> query_xai_oauth_quota(accounts::XaiOAuthState& state, std::optional<std::string> account_id,
                                        std::string billing_origin) {
  const std::string tool = "xai_oauth";
  std::optional<std::string> account;
  if (account_id && !trim(*account_id).empty()) account = std::string(trim(*account_id));
  if (!account) account = state.manager->resolve_account_id();
  if (!account) co_return make_quota_error(tool);
  auto token = co_await state.manager->get_valid_access_token(*account);
  if (!token) {
    co_return make_quota_credential_result(tool, CredentialStatus::Expired,
                                           "xAI OAuth token unavailable: " + token.error().text(),
                                           failure_told(accounts::told_error(token.error())));
  }
  if (billing_origin.empty()) {
    co_return make_quota_credential_result(
        tool, CredentialStatus::Valid,
        "The Grok Build billing host is not set: its service is undocumented, so it is a setting of its own",
        failure_told(Told::QuotaBillingHostUnset));
  }
  co_return co_await query_grok_build_credits(billing_origin, *token, tool, "Please re-login via quilvane.");
}

namespace {

/// The tool's own subscription quota, or the bound xAI account's.
Task<Result<UsageResult>> query_official_subscription(ProviderUsageQuery& query, const UsageScript& script) {
  if (!script.enabled)
    co_return UsageResult{false, std::nullopt, "Usage query is disabled", failure_told(Told::UsageQueryOff)};
  if (is_xai_oauth_provider(*query.provider) && query.xai) {
    const auto account = query.provider->meta ? get_bound_account_id(*query.provider->meta, "xai_oauth")
                                              : std::optional<std::string>();
    auto quota = co_await query_xai_oauth_quota(*query.xai, account, query.grok_billing_origin);
    if (!quota) co_return fail(std::move(quota.error()));
    co_return quota_to_usage(*quota);
  }
  auto quota = co_await query_subscription_quota(std::string(app_id(query.app)),
                                                 {.grok_billing_origin = query.grok_billing_origin});
  if (!quota) {
    co_return fail(told_as_cause(
        AppError::message("Failed to query subscription quota: " + quota.error().text()), quota.error()));
  }
  co_return quota_to_usage(*quota);
}

/// The premium requests left on the bound Copilot account, or on the first signed-in one.
Task<Result<UsageResult>> query_copilot_usage(ProviderUsageQuery& query) {
  if (!query.copilot) {
    co_return fail_told(Told::NoSignedInAccount, {"github_copilot"},
                        "Failed to fetch Copilot usage: no Copilot accounts");
  }
  const auto account = query.provider->meta ? get_bound_account_id(*query.provider->meta, "github_copilot")
                                            : std::optional<std::string>();
  auto usage = account ? co_await query.copilot->manager->fetch_usage_for_account(*account)
                       : co_await query.copilot->manager->fetch_usage();
  if (!usage) {
    co_return fail(told_as_cause(AppError::message("Failed to fetch Copilot usage: " + usage.error().text()),
                                 accounts::told_error(usage.error())));
  }
  const auto& premium = usage->quota_snapshots.premium_interactions;
  co_return UsageResult{
      true,
      std::vector<UsageData>{{.plan_name = usage->copilot_plan,
                              .extra = "Reset: " + usage->quota_reset_date,
                              .is_valid = true,
                              .total = static_cast<double>(premium.entitlement),
                              .used = static_cast<double>(premium.entitlement - premium.remaining),
                              .remaining = static_cast<double>(premium.remaining),
                              .unit = "requests"}},
      std::nullopt};
}

}  // namespace

Task<Result<UsageResult>> run_provider_usage_query(ProviderUsageQuery query) {
  const UsageScript* script = query.provider && query.provider->meta && query.provider->meta->usage_script
                                  ? &*query.provider->meta->usage_script
                                  : nullptr;
  const std::string kind = script ? script->template_type.value_or("") : "";

  if (kind == "official_subscription") co_return co_await query_official_subscription(query, *script);
  if (kind == "github_copilot") co_return co_await query_copilot_usage(query);
  if (kind == "balance") {
    auto balance = co_await query_provider_balance(query.own.base_url, query.own.api_key);
    if (!balance) {
      co_return fail(told_as_cause(AppError::message("Failed to query balance: " + balance.error().text()),
                                   balance.error()));
    }
    co_return std::move(*balance);
  }
  if (kind == "token_plan") {
    const auto [base, key] = coding_plan_credentials(query, *script);
    auto quota = co_await query_coding_plan_quota({base, key, script->access_key_id,
                                                   script->secret_access_key, script->coding_plan_provider,
                                                   script->team_organization_id, script->team_project_id});
    if (!quota) {
      co_return fail(told_as_cause(AppError::message("Failed to query coding plan: " + quota.error().text()),
                                   quota.error()));
    }
    co_return coding_plan_tiers_to_usage(*quota);
  }

  if (!query.provider) co_return fail(provider_gone(query.provider_id));
  if (!script) {
    co_return fail(localized_error("provider.usage.script.missing", "未配置用量查询脚本",
                                   "Usage script is not configured")
                       .told_as(Told::UsageQueryNotSet));
  }
  if (!script->enabled) {
    co_return fail(localized_error("provider.usage.disabled", "用量查询未启用", "Usage query is disabled")
                       .told_as(Told::UsageQueryOff));
  }
  co_return co_await run_script(query, script->code, script->timeout, script->api_key, script->base_url,
                                script->access_token, script->user_id, script->template_type);
}

Task<Result<UsageResult>> test_usage_script(ProviderUsageQuery query, UsageScriptTest test) {
  if (!query.provider) co_return fail(provider_gone(query.provider_id));
  co_return co_await run_script(query, std::move(test.code), test.timeout, std::move(test.api_key),
                                std::move(test.base_url), std::move(test.access_token),
                                std::move(test.user_id), std::move(test.template_type));
}

}  // namespace quilvane::quota
