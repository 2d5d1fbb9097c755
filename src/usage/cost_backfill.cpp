#include "usage/cost_backfill.h"

#include <algorithm>

#include "base/log.h"
#include "base/told_kinds.h"
#include "store/database.h"
#include "store/sqlite.h"

namespace quilvane {
namespace {

Result<std::optional<ModelPrices>> cached_model_prices(sql::Connection& connection, PriceCache& cache,
                                                       std::string_view model) {
  if (const auto found = cache.find(model); found != cache.end()) return found->second;
  const auto row = TRY(find_model_pricing(connection, model));
  if (!row) return std::nullopt;
  const auto parse = [&](std::string_view text, std::string_view what) -> Result<Decimal> {
    if (auto value = Decimal::parse(text)) return *value;
    return fail(AppError::database(fmt::format("解析{}价格失败: {}", what, text))
                    .told_as(Told::StoredPriceNotANumber, {model, text}));
  };
  const ModelPrices prices{TRY(parse(row->input, "输入")), TRY(parse(row->output, "输出")),
                           TRY(parse(row->cache_read, "缓存读取")),
                           TRY(parse(row->cache_creation, "缓存写入"))};
  cache.emplace(std::string(model), prices);
  return prices;
}

/// The fresh input tokens a stored row is billed for, by what its writer said the count includes.
std::uint32_t billable_input(const RequestLogDetail& row, std::int64_t semantics) {
  if (semantics == 2 || !input_includes_cache_for_app(row.app_type)) return row.input_tokens;
  std::uint32_t input =
      row.input_tokens > row.cache_read_tokens ? row.input_tokens - row.cache_read_tokens : 0;
  if (semantics == 1) input = input > row.cache_creation_tokens ? input - row.cache_creation_tokens : 0;
  return input;
}

Result<std::optional<ModelPrices>> price_for(sql::Connection& connection, const RequestLogDetail& row,
                                             PriceCache& cache) {
  if (row.pricing_model && !is_unknown_model(*row.pricing_model)) {
    return cached_model_prices(connection, cache, *row.pricing_model);
  }
  auto prices = TRY(cached_model_prices(connection, cache, row.model));
  if (!prices && is_unknown_model(row.model) && row.request_model && *row.request_model != row.model) {
    prices = TRY(cached_model_prices(connection, cache, *row.request_model));
  }
  return prices;
}

struct Candidate {
  RequestLogDetail row;
  std::int64_t semantics = 0;
};

}  // namespace

Result<bool> recompute_request_cost(sql::Connection& connection, RequestLogDetail& row,
                                    std::int64_t semantics, PriceCache& cache) {
  const Decimal total = Decimal::parse(row.total_cost_usd).value_or(Decimal());
  const bool has_tokens =
      row.input_tokens || row.output_tokens || row.cache_read_tokens || row.cache_creation_tokens;
  if (!has_tokens || (!total.is_zero() && !total.is_negative())) return false;
  const auto prices = TRY(price_for(connection, row, cache));
  if (!prices) {
    row.priced = false;
    return false;
  }
  auto multiplier = Decimal::parse(row.cost_multiplier);
  if (!multiplier) {
    log::warn("历史用量倍率解析失败 request_id={}: {} - {}", row.request_id, row.cost_multiplier,
              "无效的十进制数");
    multiplier = Decimal(1);
  }
  const TokenCounts tokens{billable_input(row, semantics), row.output_tokens, row.cache_read_tokens,
                           row.cache_creation_tokens};
  const UsageCost cost = calculate_usage_cost(tokens, *prices, *multiplier, false);
  row.input_cost_usd = cost.input_cost.to_string();
  row.output_cost_usd = cost.output_cost.to_string();
  row.cache_read_cost_usd = cost.cache_read_cost.to_string();
  row.cache_creation_cost_usd = cost.cache_creation_cost.to_string();
  row.total_cost_usd = cost.total_cost.to_string();
  auto updated = connection.execute(
      "UPDATE proxy_request_logs SET input_cost_usd = ?1, output_cost_usd = ?2, cache_read_cost_usd = ?3, "
      "cache_creation_cost_usd = ?4, total_cost_usd = ?5 WHERE request_id = ?6",
      row.input_cost_usd, row.output_cost_usd, row.cache_read_cost_usd, row.cache_creation_cost_usd,
      row.total_cost_usd, row.request_id);
  if (!updated)
    return fail(AppError::database(fmt::format("更新请求成本失败: {}", updated.error().detail())));
  return true;
}

Result<std::uint64_t> backfill_usage_costs(sql::Connection& connection,
                                           std::optional<std::string_view> model) {
  std::vector<Candidate> candidates;
  {
    auto statement = TRY(connection.prepare(
        "SELECT request_id, app_type, model, request_model, pricing_model, cost_multiplier, input_tokens, "
        "output_tokens, cache_read_tokens, cache_creation_tokens, total_cost_usd, input_token_semantics FROM "
        "proxy_request_logs WHERE (input_tokens > 0 OR output_tokens > 0 OR cache_read_tokens > 0 OR "
        "cache_creation_tokens > 0) AND CAST(total_cost_usd AS REAL) <= 0"));
    while (TRY(statement.step())) {
      Candidate candidate;
      RequestLogDetail& row = candidate.row;
      row.request_id = TRY(statement.text(0));
      row.app_type = TRY(statement.text(1));
      row.model = TRY(statement.text(2));
      row.request_model = TRY(statement.optional_text(3));
      row.pricing_model = TRY(statement.optional_text(4));
      row.cost_multiplier = TRY(statement.optional_text(5)).value_or("1");
      row.input_tokens = static_cast<std::uint32_t>(TRY(statement.integer(6)));
      row.output_tokens = static_cast<std::uint32_t>(TRY(statement.integer(7)));
      row.cache_read_tokens = static_cast<std::uint32_t>(TRY(statement.integer(8)));
      row.cache_creation_tokens = static_cast<std::uint32_t>(TRY(statement.integer(9)));
      row.total_cost_usd = TRY(statement.text(10));
      candidate.semantics = TRY(statement.optional_integer(11)).value_or(0);
      candidates.push_back(std::move(candidate));
    }
  }
  if (model) {
    const auto wanted = model_id_candidates(*model);
    // A row stays when one of its names could be priced by the model: the same id, or an id that the lookup's
    // prefix pass would reach from the row's name.
    const auto priced_by_wanted = [&](const std::string& name) {
      return std::ranges::any_of(model_id_candidates(name), [&](const std::string& one) {
        return std::ranges::any_of(wanted, [&](const std::string& id) {
          return one == id || (allows_prefix_match(one) && id.size() > one.size() && id.starts_with(one) &&
                               id[one.size()] == '-');
        });
      });
    };
    std::erase_if(candidates, [&](const Candidate& candidate) {
      const auto& row = candidate.row;
      return !priced_by_wanted(row.model) && !(row.request_model && priced_by_wanted(*row.request_model)) &&
             !(row.pricing_model && priced_by_wanted(*row.pricing_model));
    });
  }
  if (candidates.empty()) return 0;
  auto savepoint = sql::Savepoint::begin(connection, "usage_cost_backfill");
  if (!savepoint) {
    return fail(AppError::database(fmt::format("启动用量成本回填事务失败: {}", savepoint.error().detail())));
  }
  PriceCache cache;
  std::uint64_t updated = 0;
  for (auto& candidate : candidates) {
    if (TRY(recompute_request_cost(connection, candidate.row, candidate.semantics, cache))) ++updated;
  }
  if (auto committed = savepoint->release(); !committed)
    return fail(AppError::database(fmt::format("提交用量成本回填事务失败: {}", committed.error().detail())));
  if (updated > 0) log::info("已回填 {} 条缺失的用量成本", updated);
  return updated;
}

Result<std::uint64_t> backfill_all_usage_costs(Database& database) {
  auto lock = database.lock_flushed();
  return backfill_usage_costs(lock.connection());
}

Result<std::uint64_t> backfill_usage_costs_for_model(Database& database, std::string_view model) {
  auto lock = database.lock_flushed();
  return backfill_usage_costs(lock.connection(), model);
}

}  // namespace quilvane
