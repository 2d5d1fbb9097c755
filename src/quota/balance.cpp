/*
 * Asks a model vendor for the balance left on an API key and maps the answer to usage items. The
 * base URL only selects the vendor; the request goes to that vendor's configured quota host.
 * `send` sorts every answer into a finished failure or parsed JSON, which a mapper from the table,
 * or SiliconFlow's own function, turns into items. Most failures are thus ordinary results with a
 * message for the user, not errors of the `Result`.
 */
#include "quota/balance.h"

#include <variant>

#include "base/text.h"
#include "base/url.h"
#include "model/vendor_hosts.h"
#include "quota/quota_http.h"
#include "quota/quota_record.h"

namespace quilvane::quota {

namespace {

using vendor_hosts::QuotaHosts;

UsageResult failure(std::string error, FailureTold told) {
  return {false, std::nullopt, std::move(error), std::move(told)};
}

/// A vendor's answer to the balance query: its failures, or its body read as JSON.
Task<Result<std::variant<UsageResult, Json>>> send(net::HttpRequest request) {
  // Copied first, because the request is moved into `fetch` and the failure texts still need its
  // address.
  const std::string url = request.url;
  auto answer = co_await fetch(std::move(request));
  if (!answer) co_return quota_unreachable(url, "Network error: " + answer.error().text);
  // These two statuses come before the general check because they mean a refused key, which gets a
  // result with an item marked invalid.
  if (answer->status == 401 || answer->status == 403) co_return balance_auth_failure_result(answer->status);
  if (!answer->ok()) {
    co_return failure(
        fmt::format("API error (HTTP {}): {}", status_display(answer->status), answer->body_or_empty()),
        http_status_told(answer->status));
  }
  // The status was fine but reading the body failed, which is kept apart from a body that arrived
  // and is not JSON.
  if (!answer->body) co_return quota_unreadable(url, "Failed to read response: " + answer->body.error().text);
  auto parsed = parse_json(*answer->body);
  if (!parsed)
    co_return failure("Failed to parse response: " + parsed.error(),
                      failure_told(Told::QuotaAnswerUnexpected));
  co_return std::move(*parsed);
}

UsageData balance_item(std::string plan, std::string unit, double remaining) {
  return {.plan_name = std::move(plan), .is_valid = true, .remaining = remaining, .unit = std::move(unit)};
}

std::vector<UsageData> map_deepseek(const Json& answer) {
  const JsonView root(answer);
  // Only an explicit false marks the account as unavailable; a missing flag counts as available.
  const bool available = root["is_available"].boolean().value_or(true);
  std::vector<UsageData> items;
  for (const Json& info : root["balance_infos"].items()) {
    const JsonView entry(info);
    // The currency serves as both plan name and unit, so an account with two currencies gives two
    // items.
    const std::string currency(entry.is_object() && entry["currency"].is_string() ? entry["currency"].text()
                                                                                  : "CNY");
    UsageData item{.plan_name = currency, .unit = currency};
    // An amount that cannot be read leaves `remaining` unset, so it is not shown as a zero
    // balance.
    if (entry.is_object()) item.remaining = read_json_number(info, "total_balance");
    item.is_valid = available;
    if (!available) item.invalid_message = "Insufficient balance";
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<UsageData> map_stepfun(const Json& answer) {
  return {balance_item("StepFun", "CNY", read_json_number(answer, "balance").value_or(0))};
}

std::vector<UsageData> map_openrouter(const Json& answer) {
  const JsonView root(answer);
  // The figures may sit under `data` or at the top level; whichever place is chosen is used for
  // both.
  const Json& place = root["data"].exists() ? *root["data"].get() : answer;
  const double total = read_json_number(place, "total_credits").value_or(0);
  const double used = read_json_number(place, "total_usage").value_or(0);
  // The balance is derived: 10 credits with 7.5 used leave 2.5. With 10 used, or more, the item is
  // marked invalid.
  UsageData item{
      .plan_name = "OpenRouter", .total = total, .used = used, .remaining = total - used, .unit = "USD"};
  item.is_valid = *item.remaining > 0;
  if (!*item.is_valid) item.invalid_message = "No credits remaining";
  return {std::move(item)};
}

std::vector<UsageData> map_novita(const Json& answer) {
  // The number in the answer is divided by 10000 to give dollars, so 25000 reads as 2.5. A missing
  // field reads as 0 and so marks the item invalid.
  UsageData item =
      balance_item("Novita AI", "USD", read_json_number(answer, "availableBalance").value_or(0) / 10000);
  item.is_valid = *item.remaining > 0;
  if (!*item.is_valid) item.invalid_message = "No balance remaining";
  return {std::move(item)};
}

/// One vendor: where its balance is asked, and how its answer reads. SiliconFlow also needs a `data`.
struct VendorRow {
  BalanceVendor vendor;
  // A pointer to member, so the table can be constant while the host is read from the settings at
  // the time of each query.
  std::string QuotaHosts::* host;
  std::string_view path;
  std::vector<UsageData> (*map)(const Json&);
};

// `query_provider_balance` follows the row it finds, so each vendor that detection can return
// needs a row here or its own branch before the lookup.
const VendorRow kRows[] = {
    {BalanceVendor::DeepSeek, &QuotaHosts::deepseek, "/user/balance", &map_deepseek},
    {BalanceVendor::StepFun, &QuotaHosts::stepfun, "/v1/accounts", &map_stepfun},
    {BalanceVendor::OpenRouter, &QuotaHosts::openrouter, "/api/v1/credits", &map_openrouter},
    {BalanceVendor::Novita, &QuotaHosts::novita, "/v3/user/balance", &map_novita},
};

Task<Result<UsageResult>> query_siliconflow_balance(std::string api_key, bool china) {
  const QuotaHosts hosts = vendor_hosts::quota_hosts();
  auto answer = CO_TRY(co_await send(
      {.method = "GET",
       .url = (china ? hosts.siliconflow_china : hosts.siliconflow_international) + "/v1/user/info",
       .headers = {bearer(api_key), {"Accept", "application/json"}}}));
  // The failure is already complete and is passed on unchanged; only the JSON alternative goes
  // further.
  if (auto* failed = std::get_if<UsageResult>(&answer)) co_return std::move(*failed);
  const Json* parsed = &std::get<Json>(answer);
  // Without this check a body lacking `data` would read as a balance of zero instead of an
  // unexpected answer.
  if (!parsed->is_object() || !JsonView(*parsed)["data"].exists())
    co_return failure("Missing 'data' field in response", failure_told(Told::QuotaAnswerUnexpected));
  const double balance = read_json_number(*JsonView(*parsed)["data"].get(), "totalBalance").value_or(0);
  // Both sites share one path and answer format; only the host, plan name and currency differ. The
  // item is valid whatever the amount.
  co_return UsageResult{true,
                        std::vector<UsageData>{china ? balance_item("SiliconFlow", "CNY", balance)
                                                     : balance_item("SiliconFlow (EN)", "USD", balance)},
                        std::nullopt};
}

}  // namespace

BalanceVendor detect_balance_vendor(std::string_view base_url) {
  // By the host the address names, read as a request would read it: a vendor's name in the path, the query,
  // the user info or a longer host is another party's address, and the key is not sent to the vendor.
  const auto url = Url::parse_for_request(base_url);
  // An address that does not parse is unknown, so no request is made for it.
  if (!url) return BalanceVendor::Unknown;
  const auto has = [&](std::string_view host) { return host_is_or_below(url->bare_host(), host); };
  using namespace vendor_hosts;
  if (has(kDeepSeek)) return BalanceVendor::DeepSeek;
  if (has(kStepFunInternational) || has(kStepFun)) return BalanceVendor::StepFun;
  if (has(kSiliconFlowChina)) return BalanceVendor::SiliconFlowChina;
  if (has(kSiliconFlowInternational)) return BalanceVendor::SiliconFlowInternational;
  if (has(kOpenRouter)) return BalanceVendor::OpenRouter;
  if (has(kNovita)) return BalanceVendor::Novita;
  return BalanceVendor::Unknown;
}

// Takes a JSON number or a string holding one, so 12.5 and "12.5" read alike. None covers a value
// that is no object as well as a missing or unreadable field, and callers choose their own
// default.
std::optional<double> read_json_number(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  return json_number_or_numeric_string(JsonView(object)[key]);
}

UsageResult balance_auth_failure_result(unsigned status) {
  const std::string message = fmt::format("Authentication failed (HTTP {})", status_display(status));
  // The message is given twice, in an item marked invalid and as the result's error, so the
  // failure shows whether a reader looks at the items or at the error.
  return {false, std::vector<UsageData>{{.is_valid = false, .invalid_message = message}}, message,
          http_status_told(status)};
}

Task<Result<UsageResult>> query_provider_balance(std::string base_url, std::string api_key) {
  // A blank key stops here, before the vendor is looked up or anything is sent.
  if (trim(api_key).empty()) co_return failure("API key is empty", failure_told(Told::QuotaKeyMissing));
  const BalanceVendor vendor = detect_balance_vendor(base_url);
  if (vendor == BalanceVendor::Unknown)
    co_return failure("Unknown balance provider", failure_told(Told::QuotaVendorUnknown, {base_url}));
  // SiliconFlow leaves before the table lookup, since its check for `data` and its two sites do
  // not fit a row.
  if (vendor == BalanceVendor::SiliconFlowChina || vendor == BalanceVendor::SiliconFlowInternational)
    co_return co_await query_siliconflow_balance(api_key, vendor == BalanceVendor::SiliconFlowChina);
  const VendorRow* row = nullptr;
  for (const VendorRow& candidate : kRows) {
    if (candidate.vendor == vendor) row = &candidate;
  }
  const QuotaHosts hosts = vendor_hosts::quota_hosts();
  auto answer = CO_TRY(co_await send({.method = "GET",
                                      .url = hosts.*(row->host) + std::string(row->path),
                                      .headers = {bearer(api_key), {"Accept", "application/json"}}}));
  if (auto* failed = std::get_if<UsageResult>(&answer)) co_return std::move(*failed);
  auto items = row->map(std::get<Json>(answer));
  // A readable answer without items is still a success; it carries no list instead of an empty
  // one, as when DeepSeek's `balance_infos` is empty.
  co_return UsageResult{true, items.empty() ? std::nullopt : std::optional(std::move(items)), std::nullopt};
}

}  // namespace quilvane::quota
