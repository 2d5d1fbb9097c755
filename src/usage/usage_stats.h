// The usage dashboards: totals, per app, per model, per provider, a time series and the data sources, each
// the sum of the raw request rows and the daily rollups they were folded into, without counting a request
// twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/result.h"

namespace quilvane {

class Database;

struct UsageFilters {
  std::optional<std::int64_t> start_date;
  std::optional<std::int64_t> end_date;
  std::optional<std::string> app_type;
  std::optional<std::string> provider_name;
  std::optional<std::string> model;
};

struct UsageSummary {
  std::uint64_t total_requests = 0;
  std::string total_cost = "0.000000";
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_creation_tokens = 0;
  std::uint64_t total_cache_read_tokens = 0;
  float success_rate = 0;
  std::uint64_t real_total_tokens = 0;
  double cache_hit_rate = 0;

  static constexpr auto fields =
      record("UsageSummary", required("totalRequests", &UsageSummary::total_requests),
             required("totalCost", &UsageSummary::total_cost),
             required("totalInputTokens", &UsageSummary::total_input_tokens),
             required("totalOutputTokens", &UsageSummary::total_output_tokens),
             required("totalCacheCreationTokens", &UsageSummary::total_cache_creation_tokens),
             required("totalCacheReadTokens", &UsageSummary::total_cache_read_tokens),
             required("successRate", &UsageSummary::success_rate),
             required("realTotalTokens", &UsageSummary::real_total_tokens),
             required("cacheHitRate", &UsageSummary::cache_hit_rate));
};

struct AppUsageSummary {
  std::string app_type;
  UsageSummary summary;

  static constexpr auto fields = record("AppUsageSummary", required("appType", &AppUsageSummary::app_type),
                                        required("summary", &AppUsageSummary::summary));
};

struct DailyStats {
  std::string date;
  std::uint64_t request_count = 0;
  std::string total_cost = "0.000000";
  std::uint64_t total_tokens = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_creation_tokens = 0;
  std::uint64_t total_cache_read_tokens = 0;

  static constexpr auto fields = record(
      "DailyStats", required("date", &DailyStats::date), required("requestCount", &DailyStats::request_count),
      required("totalCost", &DailyStats::total_cost), required("totalTokens", &DailyStats::total_tokens),
      required("totalInputTokens", &DailyStats::total_input_tokens),
      required("totalOutputTokens", &DailyStats::total_output_tokens),
      required("totalCacheCreationTokens", &DailyStats::total_cache_creation_tokens),
      required("totalCacheReadTokens", &DailyStats::total_cache_read_tokens));
};

struct ModelStats {
  std::string model;
  std::uint64_t request_count = 0;
  std::uint64_t total_tokens = 0;
  std::string total_cost;
  std::string avg_cost_per_request;
  /// False for a model without a price, whose cost of zero means unknown, not free.
  bool priced = true;

  static constexpr auto fields = record("ModelStats", required("model", &ModelStats::model),
                                        required("requestCount", &ModelStats::request_count),
                                        required("totalTokens", &ModelStats::total_tokens),
                                        required("totalCost", &ModelStats::total_cost),
                                        required("avgCostPerRequest", &ModelStats::avg_cost_per_request),
                                        defaulted("priced", &ModelStats::priced));
};

struct ProviderStats {
  std::string provider_id;
  std::string provider_name;
  std::uint64_t request_count = 0;
  std::uint64_t total_tokens = 0;
  std::string total_cost;
  float success_rate = 0;
  std::uint64_t avg_latency_ms = 0;
  /// The tool whose provider it is: two tools may each have a provider of the same name.
  std::string app_type;
  /// False where a model of its requests has no price, so that a cost of zero means unknown, not free.
  bool priced = true;

  static constexpr auto fields =
      record("ProviderStats", required("providerId", &ProviderStats::provider_id),
             required("providerName", &ProviderStats::provider_name),
             required("requestCount", &ProviderStats::request_count),
             required("totalTokens", &ProviderStats::total_tokens),
             required("totalCost", &ProviderStats::total_cost),
             required("successRate", &ProviderStats::success_rate),
             required("avgLatencyMs", &ProviderStats::avg_latency_ms),
             required("appType", &ProviderStats::app_type), defaulted("priced", &ProviderStats::priced));
};

struct DataSourceSummary {
  std::string data_source;
  std::uint32_t request_count = 0;
  std::string total_cost_usd;

  static constexpr auto fields =
      record("DataSourceSummary", required("dataSource", &DataSourceSummary::data_source),
             required("requestCount", &DataSourceSummary::request_count),
             required("totalCostUsd", &DataSourceSummary::total_cost_usd));
};

Result<UsageSummary> get_usage_summary(Database& database, const UsageFilters& filters);
Result<std::vector<AppUsageSummary>> get_usage_summary_by_app(Database& database,
                                                              const UsageFilters& filters);
Result<std::vector<DailyStats>> get_usage_trends(Database& database, const UsageFilters& filters);
Result<std::vector<ModelStats>> get_model_stats(Database& database, const UsageFilters& filters);
Result<std::vector<ProviderStats>> get_provider_stats(Database& database, const UsageFilters& filters);
Result<std::vector<DataSourceSummary>> get_usage_data_sources(Database& database);

// The pieces of SQL that the request log shares.
std::string app_type_group_sql(std::string_view column);
std::string provider_display_name_sql(std::string_view provider_alias, std::string_view row_alias);
std::string model_key_sql(std::string_view row_alias);
/// "0.000000".
std::string format_cost(double cost);

}  // namespace quilvane
