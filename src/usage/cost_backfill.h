// Pricing again the request rows that were logged before their model had a price. Rows that already carry a
// positive cost are never touched, so a price change does not rewrite history.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "usage/pricing.h"
#include "usage/request_logs.h"

namespace quilvane {

class Database;
namespace sql {
class Connection;
}

/// The prices found so far in one run, by the name looked up.
using PriceCache = std::map<std::string, ModelPrices, std::less<>>;

/// Fills in the five costs of a row with tokens and no positive cost, in the record and in the table. True
/// when it did. `input_token_semantics` says what the row's input count includes.
Result<bool> recompute_request_cost(sql::Connection& connection, RequestLogDetail& row,
                                    std::int64_t input_token_semantics, PriceCache& cache);

/// On a connection the caller holds; all or nothing. `model`: only rows that model's price applies to.
Result<std::uint64_t> backfill_usage_costs(sql::Connection& connection,
                                           std::optional<std::string_view> model = {});
Result<std::uint64_t> backfill_all_usage_costs(Database& database);
Result<std::uint64_t> backfill_usage_costs_for_model(Database& database, std::string_view model);

}  // namespace quilvane
