#include "quota/coding_plan.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "model/vendor_hosts.h"
#include "quota/quota_http.h"
#include "quota/volcengine.h"

namespace quilvane::quota {

namespace {

using vendor_hosts::QuotaHosts;

constexpr std::string_view kTool = "coding_plan";

/// One vendor: how its base URL is recognised, where its usage is asked, and how its answer reads.
struct VendorRow {
  CodingPlanVendor vendor;
  std::string (*url)(const QuotaHosts&, std::string_view base_url);
  bool raw_key;  ///< The key alone in `Authorization`, not "Bearer <key>".
  net::HttpHeaders extra_headers;
  SubscriptionQuota (*map)(const Json&);
};

std::string zhipu_url(const QuotaHosts& hosts, std::string_view base_url) {
  const auto url = Url::parse_for_request(base_url);
  const bool china = url && host_is_or_below(url->bare_host(), vendor_hosts::kZhipuChinaDomain);
  return (china ? hosts.zhipu_china : hosts.zhipu_international) + "/api/monitor/usage/quota/limit";
}

const std::vector<VendorRow>& vendor_rows() {
  static const std::vector<VendorRow> rows = {
      {CodingPlanVendor::Kimi,
       [](const QuotaHosts& h, std::string_view) { return h.kimi + "/coding/v1/usages"; },
       false,
       {{"Accept", "application/json"}},
       &map_kimi_usage},
      {CodingPlanVendor::ZhipuChina,
       &zhipu_url,
       true,
       {{"Content-Type", "application/json"}, {"Accept-Language", "en-US,en"}},
       &parse_zhipu_quota},
      {CodingPlanVendor::ZhipuInternational,
       &zhipu_url,
       true,
       {{"Content-Type", "application/json"}, {"Accept-Language", "en-US,en"}},
       &parse_zhipu_quota},
      {CodingPlanVendor::MiniMaxChina,
       [](const QuotaHosts& h, std::string_view) {
         return h.minimax_china + "/v1/api/openplatform/coding_plan/remains";
       },
       false,
       {{"Content-Type", "application/json"}},
       &map_minimax_remains},
      {CodingPlanVendor::MiniMaxInternational,
       [](const QuotaHosts& h, std::string_view) {
         return h.minimax_international + "/v1/api/openplatform/coding_plan/remains";
       },
       false,
       {{"Content-Type", "application/json"}},
       &map_minimax_remains},
      {CodingPlanVendor::ZenMux,
       [](const QuotaHosts&, std::string_view base) { return std::string(base); },
       false,
       {{"Accept", "application/json"}},
       &map_zenmux_usage},
      {CodingPlanVendor::OpenCodeGo,
       [](const QuotaHosts& h, std::string_view) { return h.opencode + "/zen/go/v1/usage"; },
       false,
       {{"Accept", "application/json"}},
       &parse_opencode_go_usage},
  };
  return rows;
}

Task<QuotaAnswer> send_and_map(net::HttpRequest request, SubscriptionQuota (*map)(const Json&),
                               bool opencode_go) {
  const std::string url = request.url;
  auto answer = co_await fetch(std::move(request));
  if (!answer) co_return quota_unreachable(url, "Network error: " + answer.error().text);
  const std::string status = status_display(answer->status);
  if (answer->status == 401 || (answer->status == 403 && !opencode_go))
    co_return coding_plan_quota_auth_failure("Authentication failed (HTTP " + status + ")",
                                             http_status_told(answer->status));
  if (answer->status == 403) {
    co_return coding_plan_quota_failure("API key is valid but has no OpenCode Go subscription (HTTP 403)",
                                        failure_told(Told::QuotaNotSubscribed));
  }
  if (!answer->ok()) {
    co_return coding_plan_quota_failure("API error (HTTP " + status + "): " + answer->body_or_empty(),
                                        http_status_told(answer->status));
  }
  if (!answer->body) co_return quota_unreadable(url, "Failed to read response: " + answer->body.error().text);
  const auto parsed = parse_json(*answer->body);
  if (!parsed) {
    co_return coding_plan_quota_failure("Failed to parse response: " + parsed.error(),
                                        failure_told(Told::QuotaAnswerUnexpected));
  }
  co_return map(*parsed);
}

net::HttpRequest vendor_request(std::string url, std::string_view key, bool raw_key,
                                const net::HttpHeaders& extra) {
  net::HttpRequest request{.method = "GET", .url = std::move(url)};
  request.headers.push_back(raw_key ? net::HttpHeader{"Authorization", std::string(key)} : bearer(key));
  request.headers.insert(request.headers.end(), extra.begin(), extra.end());
  return request;
}

std::string trimmed(const std::optional<std::string>& text) { return std::string(trim(text.value_or(""))); }

QuotaTier kimi_tier(std::string name, JsonView window) {
  const double limit = json_number_or_numeric_string(window["limit"]).value_or(1.0);
  const double remaining = json_number_or_numeric_string(window["remaining"]).value_or(0.0);
  return {.name = std::move(name),
          .utilization = limit > 0 ? std::max(limit - remaining, 0.0) / limit * 100 : 0,
          .resets_at = normalize_reset_time(window["resetTime"])};
}

/// A JSON integer as signed 64 bits; a float or a too large unsigned value gives none.
std::optional<std::int64_t> exact_integer(JsonView value) {
  const Json* raw = value.get();
  if (!raw) return std::nullopt;
  if (raw->is_int64()) return raw->get_int64();
  if (raw->is_uint64() && raw->get_uint64() <= INT64_MAX) return static_cast<std::int64_t>(raw->get_uint64());
  return std::nullopt;
}

}  // namespace

SubscriptionQuota coding_plan_quota_success(std::vector<QuotaTier> tiers,
                                            std::optional<std::string> message) {
  SubscriptionQuota quota = make_quota_success(kTool, std::move(tiers));
  quota.credential_message = std::move(message);
  return quota;
}

SubscriptionQuota coding_plan_quota_failure(std::string message, FailureTold told) {
  SubscriptionQuota quota =
      make_quota_credential_result(kTool, CredentialStatus::Valid, message, std::move(told));
  quota.credential_message.reset();
  return quota;
}

SubscriptionQuota coding_plan_quota_auth_failure(std::string message, FailureTold told) {
  SubscriptionQuota quota =
      make_quota_credential_result(kTool, CredentialStatus::Expired, message, std::move(told));
  quota.credential_message = "Invalid API key";
  return quota;
}

SubscriptionQuota coding_plan_quota_not_found(std::string message, FailureTold told) {
  SubscriptionQuota quota = make_quota_error(kTool);
  quota.error = std::move(message);
  quota.error_told = std::move(told);
  return quota;
}

std::optional<CodingPlanVendor> detect_coding_plan_vendor(std::string_view base_url) {
  // A vendor's host must be the host the address names (or one below it), read as a request would read it:
  // the key goes to the vendor's own address, so a vendor's name in another party's path or query is not it.
  // ZenMux is asked at the address itself.
  const auto url = Url::parse_for_request(base_url);
  const std::string_view named = url ? url->bare_host() : std::string_view();
  const std::string_view path = url ? std::string_view(url->path) : std::string_view();
  const auto at = [&](std::string_view host, std::string_view prefix = {}) {
    return host_is_or_below(named, host) &&
           (prefix.empty() || path == prefix || path.starts_with(std::string(prefix) + "/"));
  };
  using namespace vendor_hosts;
  if (at(kKimiApi, "/coding")) return CodingPlanVendor::Kimi;
  if (at(kZhipuBigModel) || at(kZhipuChinaDomain)) return CodingPlanVendor::ZhipuChina;
  if (at(kZhipuInternational)) return CodingPlanVendor::ZhipuInternational;
  if (at(kMiniMaxChina)) return CodingPlanVendor::MiniMaxChina;
  if (at(kMiniMaxInternational)) return CodingPlanVendor::MiniMaxInternational;
  if (ascii_lower(base_url).find("zenmux") != std::string::npos) return CodingPlanVendor::ZenMux;
  if (at(kOpenCode, "/zen/go")) return CodingPlanVendor::OpenCodeGo;
  if (at(kVolcengineService, "/api/plan") || at(kVolcengineService, "/api/coding"))
    return CodingPlanVendor::Volcengine;
  return std::nullopt;
}

Task<QuotaAnswer> query_coding_plan_quota(CodingPlanRequest request) {
  const QuotaHosts hosts = vendor_hosts::quota_hosts();
  if (request.coding_plan_provider && equals_ignore_case(*request.coding_plan_provider, "zhipu_team")) {
    const std::string key(trim(request.api_key));
    const std::string organization = trimmed(request.team_organization_id);
    const std::string project = trimmed(request.team_project_id);
    if (key.empty() || organization.empty() || project.empty())
      co_return coding_plan_quota_not_found(
          "Zhipu team plan needs the API key + organization ID + project ID",
          failure_told(Told::QuotaKeyMissing));
    co_return co_await send_and_map(
        vendor_request(hosts.zhipu_china + "/api/monitor/usage/quota/limit?type=2", request.api_key, true,
                       {{"bigmodel-organization", organization},
                        {"bigmodel-project", project},
                        {"Content-Type", "application/json"},
                        {"Accept-Language", "en-US,en"}}),
        &parse_zhipu_quota, false);
  }
  const auto vendor = detect_coding_plan_vendor(request.base_url);
  if (!vendor) {
    co_return coding_plan_quota_not_found("Unknown coding plan provider",
                                          failure_told(Told::QuotaVendorUnknown, {request.base_url}));
  }
  if (*vendor == CodingPlanVendor::Volcengine) {
    const std::string id = trimmed(request.access_key_id);
    const std::string secret = trimmed(request.secret_access_key);
    if (id.empty() || secret.empty()) {
      co_return coding_plan_quota_not_found(
          "Volcengine usage query needs the account AccessKey ID + Secret (not the inference API key)",
          failure_told(Told::QuotaKeyMissing));
    }
    co_return co_await query_volcengine_coding_plan(request.base_url, id, secret);
  }
  if (trim(request.api_key).empty())
    co_return coding_plan_quota_not_found("API key is empty", failure_told(Told::QuotaKeyMissing));
  const auto& rows = vendor_rows();
  const auto row =
      std::find_if(rows.begin(), rows.end(), [&](const VendorRow& r) { return r.vendor == *vendor; });
  co_return co_await send_and_map(
      vendor_request(row->url(hosts, request.base_url), request.api_key, row->raw_key, row->extra_headers),
      row->map, *vendor == CodingPlanVendor::OpenCodeGo);
}

SubscriptionQuota map_kimi_usage(const Json& answer) {
  const JsonView root(answer);
  std::vector<QuotaTier> tiers;
  for (const Json& limit : root["limits"].items()) {
    const JsonView entry(limit);
    if (entry.is_object() && entry["detail"].exists())
      tiers.push_back(kimi_tier("five_hour", entry["detail"]));
  }
  if (root["usage"].exists()) tiers.push_back(kimi_tier("weekly_limit", root["usage"]));
  return coding_plan_quota_success(std::move(tiers), std::nullopt);
}

SubscriptionQuota parse_zhipu_quota(const Json& answer) {
  const JsonView root(answer);
  if (root["success"].boolean() == false)
    return coding_plan_quota_failure(
        "API error: " + std::string(root["msg"].string().value_or("Unknown error")),
        failure_told(Told::QuotaVendorError));
  const JsonView data = root["data"];
  if (!root.is_object() || !data.exists())
    return coding_plan_quota_failure("Missing 'data' field in response",
                                     failure_told(Told::QuotaAnswerUnexpected));
  struct Entry {
    std::optional<std::int64_t> reset_key;
    double percentage;
    std::optional<std::string> reset;
  };
  std::optional<Entry> five_hour;
  std::optional<Entry> weekly;
  std::vector<Entry> spare;
  for (const Json& limit : data["limits"].items()) {
    const JsonView item(limit);
    const auto type = item["type"].string();
    if (!item.is_object() || !type ||
        !(equals_ignore_case(*type, "TOKENS_LIMIT") || equals_ignore_case(*type, "CREDIT_LIMIT")))
      continue;
    Entry entry{.reset_key = exact_integer(item["nextResetTime"]),
                .percentage = item["percentage"].f64().value_or(0)};
    if (entry.reset_key) entry.reset = rfc3339_from_unix_millis(*entry.reset_key);
    const auto unit = exact_integer(item["unit"]);
    if (unit == 3 && !five_hour) {
      five_hour = entry;
    } else if (unit == 6 && !weekly) {
      weekly = entry;
    } else {
      spare.push_back(entry);
    }
  }
  // Spare entries by their reset, those without one first; equal keys keep their order.
  std::vector<std::size_t> order(spare.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto key = [&](std::size_t i) {
      return std::tuple(spare[i].reset_key.has_value(), spare[i].reset_key.value_or(0), i);
    };
    return key(a) < key(b);
  });
  for (const std::size_t i : order) {
    if (!five_hour) {
      five_hour = spare[i];
    } else if (!weekly) {
      weekly = spare[i];
    }
  }
  std::vector<QuotaTier> tiers;
  if (five_hour)
    tiers.push_back(
        {.name = "five_hour", .utilization = five_hour->percentage, .resets_at = five_hour->reset});
  if (weekly)
    tiers.push_back({.name = "weekly_limit", .utilization = weekly->percentage, .resets_at = weekly->reset});
  return coding_plan_quota_success(std::move(tiers), owned(data["level"].string()));
}

SubscriptionQuota map_minimax_remains(const Json& answer) {
  const JsonView root(answer);
  if (root.is_object() && root["base_resp"].exists()) {
    const JsonView base = root["base_resp"];
    std::int64_t code = -1;
    if (const Json* raw = base["status_code"].get(); raw && base.is_object()) {
      if (raw->is_int64()) code = raw->get_int64();
      if (raw->is_uint64())
        code = raw->get_uint64() <= INT64_MAX ? static_cast<std::int64_t>(raw->get_uint64()) : -1;
    }
    if (code != 0) {
      return coding_plan_quota_failure(
          fmt::format("API error (code {}): {}", code, base["status_msg"].string().value_or("Unknown error")),
          failure_told(Told::QuotaVendorError));
    }
  }
  std::vector<QuotaTier> tiers;
  for (const Json& model : root["model_remains"].items()) {
    const JsonView entry(model);
    if (!entry.is_object() || entry["model_name"].string() != "general") continue;
    const auto reset = [&](std::string_view key) -> std::optional<std::string> {
      const auto millis = exact_integer(entry[key]);
      return millis ? rfc3339_from_unix_millis(*millis) : std::nullopt;
    };
    if (const auto percent = entry["current_interval_remaining_percent"].f64())
      tiers.push_back({.name = "five_hour", .utilization = 100 - *percent, .resets_at = reset("end_time")});
    const auto weekly = entry["current_weekly_remaining_percent"].f64();
    if (exact_integer(entry["current_weekly_status"]) == 1 && weekly)
      tiers.push_back(
          {.name = "weekly_limit", .utilization = 100 - *weekly, .resets_at = reset("weekly_end_time")});
    break;
  }
  return coding_plan_quota_success(std::move(tiers), std::nullopt);
}

SubscriptionQuota map_zenmux_usage(const Json& answer) {
  const JsonView root(answer);
  if (!root.is_object() || root["success"].boolean() != true)
    return coding_plan_quota_failure(
        "API error: " + std::string(root["message"].string().value_or("Unknown error")),
        failure_told(Told::QuotaVendorError));
  const JsonView data = root["data"];
  if (!data.exists())
    return coding_plan_quota_failure("Missing 'data' field in response",
                                     failure_told(Told::QuotaAnswerUnexpected));
  std::vector<QuotaTier> tiers;
  for (const auto& [key, name] :
       {std::pair{"quota_5_hour", "five_hour"}, std::pair{"quota_7_day", "weekly_limit"}}) {
    const JsonView window = data[key];
    if (!window.exists()) continue;
    QuotaTier tier{
        .name = name,
        .utilization = json_number_or_numeric_string(window["usage_percentage"]).value_or(0) * 100};
    if (window.is_object()) {
      tier.resets_at = owned(window["resets_at"].string());
      tier.used_value_usd = json_number_or_numeric_string(window["used_value_usd"]);
      tier.max_value_usd = json_number_or_numeric_string(window["max_value_usd"]);
    }
    tiers.push_back(std::move(tier));
  }
  std::optional<std::string> message;
  if (const auto tier = data["plan"]["tier"].string(); tier && !tier->empty())
    message = fmt::format("{} ({})", *tier, data["account_status"].text());
  return coding_plan_quota_success(std::move(tiers), std::move(message));
}

SubscriptionQuota parse_opencode_go_usage(const Json& answer) {
  const JsonView usage = JsonView(answer)["usage"];
  std::vector<QuotaTier> tiers;
  for (const auto& [key, name] : {std::pair{"rolling", "five_hour"}, std::pair{"weekly", "weekly_limit"},
                                  std::pair{"monthly", "monthly"}}) {
    const JsonView window = usage[key];
    if (!window.is_object()) continue;
    const auto percent = json_number_or_numeric_string(window["percent"]);
    if (!percent) continue;
    tiers.push_back({.name = name,
                     .utilization = *percent,
                     .resets_at = *percent > 0 ? normalize_reset_time(window["resetsAt"]) : std::nullopt});
  }
  if (tiers.empty())
    return coding_plan_quota_failure("Unexpected usage response shape",
                                     failure_told(Told::QuotaAnswerUnexpected));
  return coding_plan_quota_success(std::move(tiers), std::nullopt);
}

}  // namespace quilvane::quota
