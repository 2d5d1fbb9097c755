// The request log as the front end pages through it, one request at a time, and each provider's spending
// against its daily and monthly limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/result.h"
#include "base/told.h"
#include "model/app_type.h"

namespace quilvane {

// Only references to it appear below, so the declaration is enough and includers do not pull in
// the store.
class Database;

// An absent member adds no condition, and those that are set must all hold. Without any, every row
// that passes the deduplication is listed.
struct LogFilters {
  // Compared with the row's app group, not with the bare `app_type` column.
  std::optional<std::string> app_type;
  // Compared for equality with the display name that the query works out, not with the provider's
  // id.
  std::optional<std::string> provider_name;
  // Compared for equality with the key that `model_key_sql` derives from the row, which need not
  // be the `model` text shown in the result.
  std::optional<std::string> model;
  std::optional<std::uint16_t> status_code;
  // Unix seconds like `created_at`. Both ends are inclusive, so equal start and end dates select
  // that one second.
  std::optional<std::int64_t> start_date;
  std::optional<std::int64_t> end_date;

  // The front end's names for the members; a renamed member can keep its JSON name here.
  static constexpr auto fields =
      record("LogFilters", optional("appType", &LogFilters::app_type),
             optional("providerName", &LogFilters::provider_name), optional("model", &LogFilters::model),
             optional("statusCode", &LogFilters::status_code), optional("startDate", &LogFilters::start_date),
             optional("endDate", &LogFilters::end_date));
};

// One stored row as the front end sees it. Costs are decimal texts, so they cross into JSON
// without passing through a binary floating-point number.
struct RequestLogDetail {
  std::string request_id;
  std::string provider_id;
  std::optional<std::string> provider_name;
  std::string app_type;
  std::string model;
  std::optional<std::string> request_model;
  // "1" when the row has no multiplier stored.
  std::string cost_multiplier;
  // Token counts are clamped to 32 bits when read: a negative one becomes 0 and one that is too
  // large becomes 4294967295.
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  std::string input_cost_usd;
  std::string output_cost_usd;
  std::string cache_read_cost_usd;
  std::string cache_creation_cost_usd;
  std::string total_cost_usd;
  bool is_streaming = false;
  // Has no way to say "not measured": a stored negative latency shows as 0, whereas the two times
  // below become absent.
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> first_token_ms;
  std::optional<std::uint64_t> duration_ms;
  std::uint16_t status_code = 0;
  std::optional<std::string> error_message;
  /// What the proxy judged of the failure, where it judged it, for the window to word.
  std::optional<FailureTold> error_told;
  std::int64_t created_at = 0;
  // "proxy" for rows written by `UsageRow`.
  std::optional<std::string> data_source;
  // The model name the price was looked up under, which may differ from both `model` and
  // `request_model`.
  std::optional<std::string> pricing_model;
  /// False for a request with tokens whose model has no price: its cost of zero means unknown, not free.
  bool priced = true;

  // `firstTokenMs` and `durationMs` are the optional entries without `omit_none()`; adding or
  // removing it changes the shape of the JSON that the front end reads.
  static constexpr auto fields =
      record("RequestLogDetail", required("requestId", &RequestLogDetail::request_id),
             required("providerId", &RequestLogDetail::provider_id),
             optional("providerName", &RequestLogDetail::provider_name).omit_none(),
             required("appType", &RequestLogDetail::app_type), required("model", &RequestLogDetail::model),
             optional("requestModel", &RequestLogDetail::request_model).omit_none(),
             required("costMultiplier", &RequestLogDetail::cost_multiplier),
             required("inputTokens", &RequestLogDetail::input_tokens),
             required("outputTokens", &RequestLogDetail::output_tokens),
             required("cacheReadTokens", &RequestLogDetail::cache_read_tokens),
             required("cacheCreationTokens", &RequestLogDetail::cache_creation_tokens),
             required("inputCostUsd", &RequestLogDetail::input_cost_usd),
             required("outputCostUsd", &RequestLogDetail::output_cost_usd),
             required("cacheReadCostUsd", &RequestLogDetail::cache_read_cost_usd),
             required("cacheCreationCostUsd", &RequestLogDetail::cache_creation_cost_usd),
             required("totalCostUsd", &RequestLogDetail::total_cost_usd),
             required("isStreaming", &RequestLogDetail::is_streaming),
             required("latencyMs", &RequestLogDetail::latency_ms),
             optional("firstTokenMs", &RequestLogDetail::first_token_ms),
             optional("durationMs", &RequestLogDetail::duration_ms),
             required("statusCode", &RequestLogDetail::status_code),
             optional("errorMessage", &RequestLogDetail::error_message).omit_none(),
             optional("errorTold", &RequestLogDetail::error_told).omit_none(),
             required("createdAt", &RequestLogDetail::created_at),
             optional("dataSource", &RequestLogDetail::data_source).omit_none(),
             optional("pricingModel", &RequestLogDetail::pricing_model).omit_none(),
             defaulted("priced", &RequestLogDetail::priced));
};

struct PaginatedLogs {
  std::vector<RequestLogDetail> data;
  // Counts the rows that match the filters, not those in `data`: with 120 matches and a page size
  // of 50, page 2 holds 20 rows and `total` is still 120.
  std::uint32_t total = 0;
  // Page and size are echoed as asked for. A page past the end has empty `data` and the true
  // `total`.
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;

  static constexpr auto fields = record(
      "PaginatedLogs", required("data", &PaginatedLogs::data), required("total", &PaginatedLogs::total),
      required("page", &PaginatedLogs::page), required("pageSize", &PaginatedLogs::page_size));
};

/// Newest first; `page` counts from 0.
Result<PaginatedLogs> get_request_logs(Database& database, const LogFilters& filters, std::uint32_t page,
                                       std::uint32_t page_size);
// Looks the row up by id alone, without the deduplication the list applies, so it can also return
// a row that the list leaves out.
Result<std::optional<RequestLogDetail>> get_request_detail(Database& database, std::string_view request_id);

// Spending for the current local day and calendar month. The amounts are formatted texts for
// display; the flags are worked out from the numbers before formatting.
struct ProviderLimitStatus {
  std::string provider_id;
  std::string daily_usage;
  // Two decimals, absent when the provider has no usable limit. A limit of 12.345 is still
  // compared in full, though shown shorter.
  std::optional<std::string> daily_limit;
  // True once spending equals the limit, not only beyond it; false without a limit.
  bool daily_exceeded = false;
  std::string monthly_usage;
  std::optional<std::string> monthly_limit;
  // Independent of the daily flag: a day within its limit can still take the month over its own.
  bool monthly_exceeded = false;

  static constexpr auto fields =
      record("ProviderLimitStatus", required("providerId", &ProviderLimitStatus::provider_id),
             required("dailyUsage", &ProviderLimitStatus::daily_usage),
             optional("dailyLimit", &ProviderLimitStatus::daily_limit),
             required("dailyExceeded", &ProviderLimitStatus::daily_exceeded),
             required("monthlyUsage", &ProviderLimitStatus::monthly_usage),
             optional("monthlyLimit", &ProviderLimitStatus::monthly_limit),
             required("monthlyExceeded", &ProviderLimitStatus::monthly_exceeded));
};

/// Only reports; nothing is blocked by a limit. A sum that cannot be read is the `Database` error, not 0.
/// The app is its id as stored: one this program does not know has no limits and spends what its rows hold.
Result<ProviderLimitStatus> check_provider_limits(Database& database, std::string_view provider_id,
                                                  std::string_view app);
// For callers that hold a known app; it passes on the app's stored id, so both overloads read the
// same rows.
inline Result<ProviderLimitStatus> check_provider_limits(Database& database, std::string_view provider_id,
                                                         AppType app) {
  return check_provider_limits(database, provider_id, app_id(app));
}

}  // namespace quilvane
