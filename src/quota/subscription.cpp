#include "quota/subscription.h"

#include <algorithm>
#include <variant>

#include "accounts/oauth_common.h"
#include "base/log.h"
#include "base/text.h"
#include "model/vendor_hosts.h"
#include "quota/grok_billing.h"
#include "quota/quota_http.h"
#include "tools/claude/credentials.h"
#include "tools/codex/credentials.h"
#include "tools/gemini/credentials.h"

namespace quilvane::quota {

namespace {

using tools::ToolCredentials;

// What the vendors answer, read strictly: a member of the wrong type makes the whole answer unreadable.
struct CodexRateLimitWindow {
  std::optional<double> used_percent;
  std::optional<std::int64_t> limit_window_seconds;
  std::optional<std::int64_t> reset_at;
  using Self = CodexRateLimitWindow;
  static constexpr auto fields = record("CodexRateLimitWindow", optional("used_percent", &Self::used_percent),
                                        optional("limit_window_seconds", &Self::limit_window_seconds),
                                        optional("reset_at", &Self::reset_at));
};
struct CodexRateLimit {
  std::optional<CodexRateLimitWindow> primary_window;
  std::optional<CodexRateLimitWindow> secondary_window;
  using Self = CodexRateLimit;
  static constexpr auto fields = record("CodexRateLimit", optional("primary_window", &Self::primary_window),
                                        optional("secondary_window", &Self::secondary_window));
};
struct CodexUsageResponse {
  std::optional<CodexRateLimit> rate_limit;
  static constexpr auto fields =
      record("CodexUsageResponse", optional("rate_limit", &CodexUsageResponse::rate_limit));
};
struct ApiUsageWindow {
  std::optional<double> utilization;
  std::optional<std::string> resets_at;
  static constexpr auto fields =
      record("ApiUsageWindow", optional("utilization", &ApiUsageWindow::utilization),
             optional("resets_at", &ApiUsageWindow::resets_at));
};
struct ApiExtraUsage {
  std::optional<bool> is_enabled;
  std::optional<double> monthly_limit;
  std::optional<double> used_credits;
  std::optional<double> utilization;
  std::optional<std::string> currency;
  using Self = ApiExtraUsage;
  static constexpr auto fields =
      record("ApiExtraUsage", optional("is_enabled", &Self::is_enabled),
             optional("monthly_limit", &Self::monthly_limit), optional("used_credits", &Self::used_credits),
             optional("utilization", &Self::utilization), optional("currency", &Self::currency));
};
struct GeminiLoadCodeAssistResponse {
  std::optional<Json> cloudaicompanion_project;
  static constexpr auto fields =
      record("GeminiLoadCodeAssistResponse",
             optional("cloudaicompanionProject", &GeminiLoadCodeAssistResponse::cloudaicompanion_project));
};
struct GeminiBucketInfo {
  std::optional<double> remaining_fraction;
  std::optional<std::string> reset_time;
  std::optional<std::string> model_id;
  using Self = GeminiBucketInfo;
  static constexpr auto fields =
      record("GeminiBucketInfo", optional("remainingFraction", &Self::remaining_fraction),
             optional("resetTime", &Self::reset_time), optional("modelId", &Self::model_id));
};
struct GeminiQuotaResponse {
  std::optional<std::vector<GeminiBucketInfo>> buckets;
  static constexpr auto fields =
      record("GeminiQuotaResponse", optional("buckets", &GeminiQuotaResponse::buckets));
};

/// The texts of one exchange, where a query differs from the common ones.
struct ExchangeTexts {
  std::string_view network = "Network error: {}";
  std::string auth;  ///< Already filled in.
  std::string_view api = "API error (HTTP {}): {}";
  std::string_view read = "Failed to read API response: {}";
  std::string_view parse = "Failed to parse API response: {}";
};

/// The body of a 2xx answer, or the query's final answer.
using Exchanged = std::variant<std::string, QuotaAnswer>;

SubscriptionQuota parse_failure(std::string_view tool, const ExchangeTexts& texts, std::string_view error) {
  return make_quota_credential_result(tool, CredentialStatus::Valid,
                                      fmt::format(fmt::runtime(texts.parse), error),
                                      failure_told(Told::QuotaAnswerUnexpected));
}

net::HttpRequest json_post(std::string url, std::string_view token, const Json& body) {
  return {.method = "POST",
          .url = std::move(url),
          .headers = {bearer(token), {"Content-Type", "application/json"}},
          .body = write_json(body)};
}

std::optional<std::string> code_assist_project_id(const std::optional<Json>& project) {
  if (!project) return std::nullopt;
  const JsonView view(*project);
  if (const auto text = view.string()) return std::string(*text);
  if (view.is_object()) {
    if (view["id"].exists()) return owned(view["id"].string());
    return owned(view["projectId"].string());
  }
  return std::nullopt;
}

int gemini_rank(std::string_view name) {
  if (name == "gemini_pro") return 0;
  if (name == "gemini_flash") return 1;
  if (name == "gemini_flash_lite") return 2;
  return 3;
}

/// A new access token from Gemini CLI's own OAuth client, for this one query.
Task<std::optional<std::string>> refresh_gemini_token(std::string refresh_token) {
  const auto client = tools::gemini::find_gemini_cli_oauth_client();
  if (!client) {
    log::warn("[Subscription] Gemini CLI's OAuth client was not found; the token is not refreshed");
    co_return std::nullopt;
  }
  net::HttpRequest request{.method = "POST",
                           .url = vendor_hosts::quota_hosts().google_oauth_token + "/token",
                           .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                           .body = accounts::form_body({{"client_id", client->id},
                                                        {"client_secret", client->secret},
                                                        {"refresh_token", refresh_token},
                                                        {"grant_type", "refresh_token"}})};
  auto answer = co_await fetch(std::move(request));
  if (!answer || !answer->ok() || !answer->body) co_return std::nullopt;
  const auto parsed = parse_json(*answer->body);
  if (!parsed) co_return std::nullopt;
  co_return owned(JsonView(*parsed)["access_token"].string());
}

Task<QuotaAnswer> run_tool_query(const std::string& tool, const ToolCredentials& credentials,
                                 std::string_view token) {
  if (tool == "claude") co_return co_await query_claude_subscription_usage(std::string(token));
  if (tool == "codex") {
    co_return co_await query_codex_subscription_usage(
        std::string(token), credentials.account_id, "codex",
        "Authentication failed. Please re-login with Codex CLI.");
  }
  co_return co_await query_gemini_subscription_quota(std::string(token));
}

}  // namespace

std::string codex_window_name(std::int64_t seconds) {
  if (seconds == 18000) return "five_hour";
  if (seconds == 604800) return "seven_day";
  if (seconds == 2592000) return "30_day";
  if (seconds < 86400) return fmt::format("{}_hour", seconds / 3600);
  return fmt::format("{}_day", seconds / 3600 / 24);
}

std::string gemini_quota_category(std::string_view model_id) {
  if (model_id.find("flash-lite") != std::string_view::npos) return "gemini_flash_lite";
  if (model_id.find("flash") != std::string_view::npos) return "gemini_flash";
  if (model_id.find("pro") != std::string_view::npos) return "gemini_pro";
  return std::string(model_id);
}

Task<QuotaAnswer> query_codex_subscription_usage(std::string access_token,
                                                 std::optional<std::string> account_id, std::string tool,
                                                 std::string auth_failure_message) {
  net::HttpRequest request{
      .method = "GET",
      .url = vendor_hosts::quota_hosts().chatgpt_backend + "/backend-api/wham/usage",
      .headers = {bearer(access_token), {"User-Agent", "codex-cli"}, {"Accept", "application/json"}}};
  if (account_id) request.headers.push_back({"ChatGPT-Account-Id", *account_id});
  ExchangeTexts texts;
  texts.auth = auth_failure_message;  // the status follows once known
  auto answer = co_await fetch(request);
  if (!answer)
    co_return quota_unreachable(request.url, fmt::format("Network error: {}", answer.error().text));
  if (answer->status == 401 || answer->status == 403) {
    co_return make_quota_credential_result(
        tool, CredentialStatus::Expired,
        fmt::format("{} (HTTP {})", auth_failure_message, status_display(answer->status)),
        http_status_told(answer->status));
  }
  if (!answer->ok()) {
    co_return make_quota_credential_result(
        tool, CredentialStatus::Valid,
        fmt::format("API error (HTTP {}): {}", status_display(answer->status), answer->body_or_empty()),
        http_status_told(answer->status));
  }
  if (!answer->body)
    co_return quota_unreadable(request.url,
                               fmt::format("Failed to read API response: {}", answer->body.error().text));
  const auto usage = from_json_text<CodexUsageResponse>(*answer->body);
  if (!usage) co_return parse_failure(tool, texts, usage.error());
  std::vector<QuotaTier> tiers;
  if (usage->rate_limit) {
    for (const auto& window : {usage->rate_limit->primary_window, usage->rate_limit->secondary_window}) {
      if (!window || !window->used_percent) continue;
      tiers.push_back(
          {.name =
               window->limit_window_seconds ? codex_window_name(*window->limit_window_seconds) : "unknown",
           .utilization = *window->used_percent,
           .resets_at = window->reset_at ? unix_seconds_to_rfc3339(*window->reset_at) : std::nullopt});
    }
  }
  co_return make_quota_success(tool, std::move(tiers));
}

Task<QuotaAnswer> query_claude_subscription_usage(std::string access_token) {
  const std::string tool = "claude";
  ExchangeTexts texts;
  net::HttpRequest request{
      .method = "GET",
      .url = vendor_hosts::quota_hosts().anthropic_api + "/api/oauth/usage",
      .headers = {
          bearer(access_token), {"anthropic-beta", "oauth-2025-04-20"}, {"Accept", "application/json"}}};
  auto first = co_await fetch(request);
  if (first && (first->status == 401 || first->status == 403)) {
    co_return make_quota_credential_result(
        tool, CredentialStatus::Expired,
        fmt::format("Authentication failed (HTTP {}). Please re-login with Claude CLI.",
                    status_display(first->status)),
        http_status_told(first->status));
  }
  if (!first) co_return quota_unreachable(request.url, fmt::format("Network error: {}", first.error().text));
  if (!first->ok()) {
    co_return make_quota_credential_result(
        tool, CredentialStatus::Valid,
        fmt::format("API error (HTTP {}): {}", status_display(first->status), first->body_or_empty()),
        http_status_told(first->status));
  }
  if (!first->body)
    co_return quota_unreadable(request.url,
                               fmt::format("Failed to read API response: {}", first->body.error().text));
  const auto parsed = parse_json(*first->body);
  if (!parsed) co_return parse_failure(tool, texts, parsed.error());
  const JsonView root(*parsed);
  std::vector<QuotaTier> tiers;
  std::optional<ExtraUsage> extra;
  if (root.is_object()) {
    static constexpr std::array<std::string_view, 4> kKnown = {"five_hour", "seven_day", "seven_day_opus",
                                                               "seven_day_sonnet"};
    const auto add = [&](std::string_view name, const Json& value) {
      const auto window = from_json<ApiUsageWindow>(value);
      if (window && window->utilization)
        tiers.push_back(
            {.name = std::string(name), .utilization = *window->utilization, .resets_at = window->resets_at});
    };
    for (const auto name : kKnown) {
      if (const Json* value = root[name].get()) add(name, *value);
    }
    for (const auto& member : root.members()) {
      const std::string_view name = member.key();
      if (name == "extra_usage" || std::find(kKnown.begin(), kKnown.end(), name) != kKnown.end()) continue;
      add(name, member.value());
    }
    if (const Json* value = root["extra_usage"].get()) {
      if (const auto usage = from_json<ApiExtraUsage>(*value)) {
        extra = ExtraUsage{.is_enabled = usage->is_enabled.value_or(false),
                           .monthly_limit = usage->monthly_limit,
                           .used_credits = usage->used_credits,
                           .utilization = usage->utilization,
                           .currency = usage->currency};
      }
    }
  }
  co_return make_quota_success(tool, std::move(tiers), std::move(extra));
}

namespace {

/// One tier for each model family, holding the least left among its models' buckets, in the
/// families' rank order.
std::vector<QuotaTier> gemini_quota_tiers(const GeminiQuotaResponse& buckets) {
  struct Category {
    std::string name;
    double remaining;
    std::optional<std::string> reset;
  };
  std::vector<Category> categories;
  for (const GeminiBucketInfo& bucket : buckets.buckets.value_or(std::vector<GeminiBucketInfo>{})) {
    const std::string name = gemini_quota_category(bucket.model_id.value_or("unknown"));
    const double remaining = std::clamp(bucket.remaining_fraction.value_or(1.0), 0.0, 1.0);
    auto found =
        std::find_if(categories.begin(), categories.end(), [&](const auto& c) { return c.name == name; });
    if (found == categories.end()) {
      categories.push_back({name, remaining, bucket.reset_time});
    } else if (remaining < found->remaining) {
      found->remaining = remaining;
      if (bucket.reset_time) found->reset = bucket.reset_time;
    }
  }
  std::vector<QuotaTier> tiers;
  for (int rank = 0; rank <= 3; ++rank) {
    for (const Category& category : categories) {
      if (gemini_rank(category.name) != rank) continue;
      tiers.push_back({.name = category.name,
                       .utilization = (1.0 - category.remaining) * 100,
                       .resets_at = category.reset});
    }
  }
  return tiers;
}

}  // namespace

Task<QuotaAnswer> query_gemini_subscription_quota(std::string access_token) {
  const std::string tool = "gemini";
  const std::string base = vendor_hosts::quota_hosts().google_code_assist;
  ExchangeTexts load_texts{.network = "Network error (loadCodeAssist): {}",
                           .api = "loadCodeAssist failed (HTTP {}): {}",
                           .read = "Failed to read loadCodeAssist response: {}",
                           .parse = "Failed to parse loadCodeAssist response: {}"};
  ExchangeTexts quota_texts{.network = "Network error (retrieveUserQuota): {}",
                            .api = "retrieveUserQuota failed (HTTP {}): {}",
                            .read = "Failed to read quota response: {}",
                            .parse = "Failed to parse quota response: {}"};

  const Json load_body =
      JsonObject{{"metadata", JsonObject{{"ideType", "GEMINI_CLI"}, {"pluginType", "GEMINI"}}}};
  const std::string load_url = base + "/v1internal:loadCodeAssist";
  auto first = co_await fetch(json_post(load_url, access_token, load_body));
  if (first && (first->status == 401 || first->status == 403)) {
    load_texts.auth = fmt::format("Authentication failed (HTTP {}). Please re-login with Gemini CLI.",
                                  status_display(first->status));
  }
  const auto classify = [&](Result<Fetched, net::HttpError>& answer, const ExchangeTexts& texts,
                            std::string_view url) -> Exchanged {
    if (!answer)
      return QuotaAnswer(
          quota_unreachable(url, fmt::format(fmt::runtime(texts.network), answer.error().text)));
    if (answer->status == 401 || answer->status == 403)
      return QuotaAnswer(make_quota_credential_result(tool, CredentialStatus::Expired, texts.auth,
                                                      http_status_told(answer->status)));
    if (!answer->ok()) {
      return QuotaAnswer(make_quota_credential_result(
          tool, CredentialStatus::Valid,
          fmt::format(fmt::runtime(texts.api), status_display(answer->status), answer->body_or_empty()),
          http_status_told(answer->status)));
    }
    if (!answer->body)
      return QuotaAnswer(
          quota_unreadable(url, fmt::format(fmt::runtime(texts.read), answer->body.error().text)));
    return std::move(*answer->body);
  };
  Exchanged loaded = classify(first, load_texts, load_url);
  if (auto* final_answer = std::get_if<QuotaAnswer>(&loaded)) co_return std::move(*final_answer);
  const auto load = from_json_text<GeminiLoadCodeAssistResponse>(std::get<std::string>(loaded));
  if (!load) co_return parse_failure(tool, load_texts, load.error());
  const auto project = code_assist_project_id(load->cloudaicompanion_project);

  const Json quota_body = project ? Json(JsonObject{{"project", *project}}) : Json(JsonObject{});
  const std::string quota_url = base + "/v1internal:retrieveUserQuota";
  auto second = co_await fetch(json_post(quota_url, access_token, quota_body));
  if (second && (second->status == 401 || second->status == 403))
    quota_texts.auth = fmt::format("Authentication failed (HTTP {}).", status_display(second->status));
  Exchanged quota = classify(second, quota_texts, quota_url);
  if (auto* final_answer = std::get_if<QuotaAnswer>(&quota)) co_return std::move(*final_answer);
  const auto buckets = from_json_text<GeminiQuotaResponse>(std::get<std::string>(quota));
  if (!buckets) co_return parse_failure(tool, quota_texts, buckets.error());

  co_return make_quota_success(tool, gemini_quota_tiers(*buckets));
}

Task<QuotaAnswer> query_subscription_quota(std::string tool, SubscriptionOptions options) {
  if (tool == "grokbuild") co_return co_await query_grokbuild_subscription_quota(options.grok_billing_origin);
  std::string_view expiry_text;
  ToolCredentials (*read)() = nullptr;
  if (tool == "claude") {
    read = &tools::claude::read_claude_oauth_credentials;
    expiry_text = "OAuth token has expired";
  } else if (tool == "codex") {
    read = &tools::codex::read_codex_subscription_credentials;
    expiry_text = "Codex OAuth token may be stale";
  } else if (tool == "gemini") {
    read = &tools::gemini::read_gemini_oauth_credentials;
    expiry_text = "Gemini OAuth token has expired";
  } else {
    co_return make_quota_error(tool);
  }

  const ToolCredentials credentials = co_await run_blocking(read);
  const std::string message = credentials.message.value_or(std::string(expiry_text));
  switch (credentials.status) {
    case CredentialStatus::Valid:
      co_return co_await run_tool_query(tool, credentials, *credentials.access_token);
    case CredentialStatus::Expired: {
      if (tool == "gemini" && credentials.refresh_token) {
        if (auto fresh = co_await refresh_gemini_token(*credentials.refresh_token))
          co_return co_await run_tool_query(tool, credentials, *fresh);
      }
      if (!credentials.access_token)
        co_return make_quota_credential_result(tool, CredentialStatus::Expired, message,
                                               failure_told(Told::QuotaSignInExpired));
      auto answer = co_await run_tool_query(tool, credentials, *credentials.access_token);
      if (!answer || answer->success) co_return answer;
      co_return make_quota_credential_result(tool, CredentialStatus::Expired, message,
                                             failure_told(Told::QuotaSignInExpired));
    }
    case CredentialStatus::NotFound: co_return make_quota_error(tool);
    case CredentialStatus::ParseError:
      co_return make_quota_credential_result(tool, CredentialStatus::ParseError,
                                             credentials.message.value_or("Failed to parse credentials"),
                                             failure_told(Told::QuotaSignInUnreadable));
  }
  co_return make_quota_error(tool);
}

}  // namespace quilvane::quota
