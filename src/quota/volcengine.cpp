#include "quota/volcengine.h"

#include <variant>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "model/vendor_hosts.h"
#include "quota/coding_plan.h"
#include "quota/quota_http.h"

namespace quilvane::quota {

namespace {

constexpr std::string_view kService = "ark";
constexpr std::string_view kContentType = "application/json; charset=utf-8";
constexpr std::string_view kSignedHeaders = "host;x-date;x-content-sha256;content-type";
constexpr std::string_view kHint =
    "Check the AccessKey ID / Secret are correct and the account has Ark usage-query (OpenAPI) permission.";

struct Answer {
  Json value;
};
struct AuthError {
  std::string text;
  FailureTold told;
};
struct ApiError {
  std::string text;
  FailureTold told;
};
/// No answer from `url`, or one whose body could not be read.
struct TransportError {
  Told kind;
  std::string url;
  std::string text;
};
using CallResult = std::variant<Answer, AuthError, ApiError, TransportError>;

std::optional<std::pair<std::string, std::string>> extract_volcengine_error(const Json& answer) {
  const JsonView root(answer);
  if (!root.is_object()) return std::nullopt;
  JsonView error = root["ResponseMetadata"].is_object() && root["ResponseMetadata"]["Error"].exists()
                       ? root["ResponseMetadata"]["Error"]
                       : root["Error"];
  if (!error.exists()) return std::nullopt;
  std::string code(error["Code"].text());
  std::string message(error["Message"].text());
  if (code.empty() && message.empty()) return std::nullopt;
  return std::pair(std::move(code), std::move(message));
}

bool is_volcengine_auth_error(std::string_view code) {
  return contains_any(ascii_lower(code), {"auth", "signature", "accessdenied", "denied", "unauthorized",
                                          "forbidden", "credential", "token"});
}

std::string raw_answer_excerpt(std::string_view action, const Json& answer) {
  return fmt::format("{}={}", action, take_chars(write_json(answer), 700));
}

/// The host the signature names: the OpenAPI origin's host and port.
std::string open_api_host(const std::string& origin) {
  const auto url = Url::parse(origin);
  return url ? url->authority() : std::string(vendor_hosts::kVolcengineOpenApi);
}

Task<CallResult> call_volcengine_open_api(std::string region, std::string id, std::string secret,
                                          std::string action) {
  const std::string origin = vendor_hosts::quota_hosts().volcengine_open_api;
  const std::string query = volcengine_canonical_query(action, region);
  const SignedHeaders signed_headers =
      sign_hmac_quota_request(id, secret, region, open_api_host(origin), query, "", now());
  net::HttpRequest request{.method = "POST",
                           .url = origin + "/?" + query,
                           .headers = {{"X-Date", signed_headers.x_date},
                                       {"X-Content-Sha256", signed_headers.payload_hash},
                                       {"Content-Type", std::string(kContentType)},
                                       {"Authorization", signed_headers.authorization}}};
  const std::string url = request.url;
  auto answer = co_await fetch(std::move(request));
  if (!answer) co_return TransportError{Told::QuotaUnreachable, url, "Network error: " + answer.error().text};
  const std::string status = status_display(answer->status);
  if (answer->status == 401 || answer->status == 403)
    co_return AuthError{fmt::format("Authentication failed (HTTP {}). {}", status, kHint),
                        http_status_told(answer->status)};
  if (!answer->ok()) {
    const std::string body = answer->body_or_empty();
    if (const auto parsed = parse_json(body)) {
      if (const auto error = extract_volcengine_error(*parsed)) {
        if (is_volcengine_auth_error(error->first)) {
          co_return AuthError{fmt::format("Authentication failed (HTTP {}, {}): {}. {}", status, error->first,
                                          error->second, kHint),
                              failure_told(Told::UpstreamRefusedKey, {std::to_string(answer->status)})};
        }
        co_return ApiError{fmt::format("API error (HTTP {}, {}): {}", status, error->first, error->second),
                           http_status_told(answer->status)};
      }
    }
    co_return ApiError{fmt::format("API error (HTTP {}): {}", status, body),
                       http_status_told(answer->status)};
  }
  if (!answer->body)
    co_return TransportError{Told::QuotaUnreadable, url,
                             "Failed to read response: " + answer->body.error().text};
  auto parsed = parse_json(*answer->body);
  if (!parsed)
    co_return ApiError{"Failed to parse response: " + parsed.error(),
                       failure_told(Told::QuotaAnswerUnexpected)};
  if (const auto error = extract_volcengine_error(*parsed)) {
    if (is_volcengine_auth_error(error->first))
      co_return AuthError{
          fmt::format("Authentication failed ({}): {}. {}", error->first, error->second, kHint),
          failure_told(Told::QuotaCredentialsRefused)};
    co_return ApiError{fmt::format("API error ({}): {}", error->first, error->second),
                       failure_told(Told::QuotaVendorError)};
  }
  co_return Answer{std::move(*parsed)};
}

std::optional<std::string> reset_of(JsonView window, std::string_view first, std::string_view second = {}) {
  if (window[first].exists()) return normalize_reset_time(window[first]);
  if (!second.empty()) return normalize_reset_time(window[second]);
  return std::nullopt;
}

}  // namespace

SignedHeaders sign_hmac_quota_request(std::string_view access_key_id, std::string_view secret_access_key,
                                      std::string_view region, std::string_view host, std::string_view query,
                                      std::string_view body, Timestamp time) {
  const std::string x_date = format_utc_time(time, "%Y%m%dT%H%M%SZ");
  const std::string short_date = format_utc_time(time, "%Y%m%d");
  const std::string payload_hash = sha256_hex(body);
  const std::string canonical_headers = fmt::format(
      "host:{}\nx-date:{}\nx-content-sha256:{}\ncontent-type:{}\n", host, x_date, payload_hash, kContentType);
  const std::string canonical_request =
      fmt::format("POST\n/\n{}\n{}\n{}\n{}", query, canonical_headers, kSignedHeaders, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/request", short_date, region, kService);
  const std::string string_to_sign =
      fmt::format("HMAC-SHA256\n{}\n{}\n{}", x_date, scope, sha256_hex(canonical_request));
  std::string key = derive_hmac_signing_key(secret_access_key, short_date);
  key = derive_hmac_signing_key(key, region);
  key = derive_hmac_signing_key(key, kService);
  key = derive_hmac_signing_key(key, "request");
  const std::string signature = hex_encode_lower(derive_hmac_signing_key(key, string_to_sign));
  return {fmt::format("HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", access_key_id, scope,
                      kSignedHeaders, signature),
          x_date, payload_hash};
}

std::string volcengine_region_from_url(std::string_view base_url) {
  std::string_view rest = base_url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  for (const auto label : split(rest, ".")) {
    if (label.size() >= 3 && (label.starts_with("cn-") || label.starts_with("ap-")))
      return std::string(label);
  }
  return "cn-beijing";
}

std::string volcengine_canonical_query(std::string_view action, std::string_view region) {
  const auto pair = [](std::string_view key, std::string_view value) {
    return percent_encode(key, "-._~") + "=" + percent_encode(value, "-._~");
  };
  return pair("Action", action) + "&" + pair("Region", region) + "&" + pair("Version", "2024-01-01");
}

std::vector<QuotaTier> parse_afp_usage_windows(const Json& result) {
  const JsonView root(result);
  std::vector<QuotaTier> tiers;
  for (const auto& [key, name] :
       {std::pair{"AFPFiveHour", "five_hour"}, std::pair{"AFPWeekly", "weekly_limit"},
        std::pair{"AFPMonthly", "monthly"}}) {
    const JsonView window = root[key];
    if (!window.is_object()) continue;
    const auto quota = json_number_or_numeric_string(window["Quota"]);
    if (!quota || *quota <= 0) continue;
    const double used = json_number_or_numeric_string(window["Used"]).value_or(0);
    tiers.push_back(
        {.name = name, .utilization = used / *quota * 100, .resets_at = reset_of(window, "ResetTime")});
  }
  return tiers;
}

std::vector<QuotaTier> parse_coding_plan_usage_windows(const Json& result) {
  const JsonView root(result);
  JsonView list;
  for (const auto key : {"QuotaUsage", "Usages", "Details"}) {
    if (root[key].is_array()) {
      list = root[key];
      break;
    }
  }
  std::vector<QuotaTier> tiers;
  for (const Json& element : list.items()) {
    const JsonView item(element);
    if (!item.is_object()) continue;
    std::optional<std::string> label;
    for (const auto key : {"Level", "Type", "Period", "Label", "Window"}) {
      if (const auto text = item[key].string()) {
        label = ascii_lower(*text);
        break;
      }
    }
    if (!label) continue;
    std::string name;
    if (is_one_of(*label, {"5h", "session", "fivehour", "five_hour", "rolling_5h"}))
      name = "five_hour";
    else if (is_one_of(*label, {"7d", "week", "weekly"}))
      name = "weekly_limit";
    else if (is_one_of(*label, {"month", "monthly"}))
      name = "monthly";
    else
      continue;
    double utilization = 0;
    for (const auto key : {"Percent", "UsedPercent", "UsagePercent"}) {
      if (const auto number = json_number_or_numeric_string(item[key])) {
        utilization = *number;
        break;
      }
    }
    tiers.push_back({.name = name,
                     .utilization = utilization,
                     .resets_at = reset_of(item, "ResetTime", "ResetTimestamp")});
  }
  return tiers;
}

Task<QuotaAnswer> query_volcengine_coding_plan(std::string base_url, std::string access_key_id,
                                               std::string secret_access_key) {
  const std::string region = volcengine_region_from_url(base_url);
  std::vector<std::string> errors;
  std::optional<FailureTold> first_error;
  std::vector<std::string> raw;
  for (const std::string_view action : {"GetAFPUsage", "GetCodingPlanUsage"}) {
    CallResult result =
        co_await call_volcengine_open_api(region, access_key_id, secret_access_key, std::string(action));
    if (auto* answer = std::get_if<Answer>(&result)) {
      const JsonView root(answer->value);
      const Json& inner = root.is_object() && root["Result"].exists() ? *root["Result"].get() : answer->value;
      const bool agent_plan = action == "GetAFPUsage";
      auto tiers = agent_plan ? parse_afp_usage_windows(inner) : parse_coding_plan_usage_windows(inner);
      if (!tiers.empty()) {
        std::optional<std::string> message = "Coding Plan";
        if (agent_plan) {
          const std::string plan(trim(JsonView(inner)["PlanType"].text()));
          message = plan.empty() ? std::nullopt : std::optional<std::string>("Agent Plan " + plan);
        }
        co_return coding_plan_quota_success(std::move(tiers), std::move(message));
      }
      raw.push_back(raw_answer_excerpt(action, answer->value));
    } else if (auto* auth = std::get_if<AuthError>(&result)) {
      co_return coding_plan_quota_auth_failure(auth->text, std::move(auth->told));
    } else if (auto* api = std::get_if<ApiError>(&result)) {
      errors.push_back(fmt::format("{}: {}", action, api->text));
      if (!first_error) first_error = std::move(api->told);
    } else {
      const auto& transport = std::get<TransportError>(result);
      co_return fail(AppError::message(fmt::format("{}: {}", action, transport.text))
                         .told_as(transport.kind, {transport.url}));
    }
  }
  if (!errors.empty()) co_return coding_plan_quota_failure(join(errors, "; "), std::move(*first_error));
  co_return coding_plan_quota_failure(
      "No active subscription found (signature OK). Raw: " + join(raw, " || "),
      failure_told(Told::QuotaNotSubscribed));
}

}  // namespace quilvane::quota
