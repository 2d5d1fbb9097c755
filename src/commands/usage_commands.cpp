/*
 * Exposes usage statistics, request logs, provider limits and model pricing as commands on the
 * database. The statistics commands receive their filter as separate arguments, which filters_of
 * gathers into the one UsageFilters value the queries take. The small adapters do similar work for
 * other calls, and functions whose parameters already suit the table are registered directly.
 */
#include "commands/command_groups.h"
#include "model/app_type.h"
#include "store/database.h"
#include "usage/model_pricing_service.h"
#include "usage/request_log.h"
#include "usage/request_logs.h"
#include "usage/usage_stats.h"

namespace quilvane {

namespace {

// The braces fill UsageFilters by position, so this order must follow the struct's member order.
// App, provider and model have the same type, and a swap among them would compile and filter by
// the wrong column.
UsageFilters filters_of(std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                        std::optional<std::string> app, std::optional<std::string> provider,
                        std::optional<std::string> model) {
  return {start, end, std::move(app), std::move(provider), std::move(model)};
}

// Makes one command function per query from a single body. The query is a template argument, not a
// runtime one, so each instantiation is an ordinary function whose address can be registered, with
// the result type taken from the query.
template <auto Query>
auto filtered(Database& database, std::optional<std::int64_t> start, std::optional<std::int64_t> end,
              std::optional<std::string> app, std::optional<std::string> provider,
              std::optional<std::string> model) {
  return Query(database, filters_of(start, end, std::move(app), std::move(provider), std::move(model)));
}

Result<std::vector<AppUsageSummary>> summary_by_app(Database& database, std::optional<std::int64_t> start,
                                                    std::optional<std::int64_t> end,
                                                    std::optional<std::string> provider,
                                                    std::optional<std::string> model) {
  // The app filter is left empty because the answer is split by app; that is why this query has
  // its own four-argument adapter instead of using filtered.
  return get_usage_summary_by_app(
      database, filters_of(start, end, std::nullopt, std::move(provider), std::move(model)));
}

Result<ProviderLimitStatus> provider_limits(Database& database, std::string provider_id, std::string app) {
  return check_provider_limits(database, provider_id, app);
}

Result<> update_pricing(Database& database, std::string model_id, std::string display_name, std::string input,
                        std::string output, std::string cache_read, std::string cache_creation) {
  // Six strings are placed by position, so their order must match both the pricing entry and the
  // names at registration. Costs stay text here, so this step cannot round them.
  return update_model_pricing(
      database, {std::move(model_id), std::move(display_name), std::move(input), std::move(output),
                 std::move(cache_read), std::move(cache_creation)});
}

// The two layers say different things: a failed Result means the lookup broke, an empty optional
// means it worked but had no detail to give.
Result<std::optional<RequestLogDetail>> request_detail(Database& database, std::string request_id) {
  return get_request_detail(database, request_id);
}

Result<> delete_pricing(Database& database, std::string model_id) {
  return delete_model_pricing(database, model_id);
}

}  // namespace

void register_usage_commands(CommandTable& table) {
  // The five names follow filtered's parameters after the database. The queries registered through
  // filtered share this list, so a new filter has to be added to each of them.
  table.sync("get_usage_summary", &filtered<&get_usage_summary>, "startDate", "endDate", "appType",
             "providerName", "model");
  table.sync("get_usage_summary_by_app", &summary_by_app, "startDate", "endDate", "providerName", "model");
  table.sync("get_usage_trends", &filtered<&get_usage_trends>, "startDate", "endDate", "appType",
             "providerName", "model");
  table.sync("get_model_stats", &filtered<&get_model_stats>, "startDate", "endDate", "appType",
             "providerName", "model");
  table.sync("get_provider_stats", &filtered<&get_provider_stats>, "startDate", "endDate", "appType",
             "providerName", "model");
  table.sync("get_usage_data_sources", &get_usage_data_sources);
  table.sync("get_request_logs", &get_request_logs, "filters", "page", "pageSize");
  table.sync("get_request_detail", &request_detail, "requestId");
  table.sync("check_provider_limits", &provider_limits, "providerId", "appType");
  table.sync("get_usage_recording_status", &usage_recording_status);

  table.sync("get_model_pricing", &get_model_pricing);
  table.sync("update_model_pricing", &update_pricing, "modelId", "displayName", "inputCost", "outputCost",
             "cacheReadCost", "cacheCreationCost");
  table.sync("update_model_pricing_batch", &update_model_pricing_batch, "entries");
  table.sync("delete_model_pricing", &delete_pricing, "modelId");
  table.sync("get_models_dev_sync_config", &get_models_dev_sync_config);
  table.sync("save_models_dev_sync_config", &save_models_dev_sync_config, "config");
  table.sync("record_models_dev_sync_result", &record_models_dev_sync_result, "syncedAt", "error");
}

}  // namespace quilvane
