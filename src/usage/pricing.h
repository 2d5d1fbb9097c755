// What a model costs: finding its row in the price table from the many spellings clients report, and the
// exact cost of one request's tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/record.h"
#include "base/result.h"

namespace quilvane {

namespace sql {
class Connection;
}

/// One price row as the front end and the price file see it; prices in US dollars per million tokens.
struct ModelPricingInfo {
  std::string model_id;
  std::string display_name;
  std::string input_cost_per_million;
  std::string output_cost_per_million;
  std::string cache_read_cost_per_million;
  std::string cache_creation_cost_per_million;

  bool operator==(const ModelPricingInfo&) const = default;

  static constexpr auto fields =
      record("ModelPricingInfo", required("modelId", &ModelPricingInfo::model_id),
             required("displayName", &ModelPricingInfo::display_name),
             required("inputCostPerMillion", &ModelPricingInfo::input_cost_per_million),
             required("outputCostPerMillion", &ModelPricingInfo::output_cost_per_million),
             required("cacheReadCostPerMillion", &ModelPricingInfo::cache_read_cost_per_million),
             required("cacheCreationCostPerMillion", &ModelPricingInfo::cache_creation_cost_per_million));
};

/// The four price texts of a row, in the order input, output, cache read, cache creation.
struct PriceTexts {
  std::string input, output, cache_read, cache_creation;
};

struct ModelPrices {
  Decimal input, output, cache_read, cache_creation;
};

/// The four parts before the multiplier; only the total includes it.
struct UsageCost {
  Decimal input_cost, output_cost, cache_read_cost, cache_creation_cost, total_cost;
};

struct TokenCounts {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::uint32_t cache_read = 0;
  std::uint32_t cache_creation = 0;
};

/// Empty, "null", "none" or "unknown", ignoring case and surrounding space.
bool is_unknown_model(std::string_view model);
/// The table ids a reported name may stand for, most specific first.
std::vector<std::string> model_id_candidates(std::string_view model);
/// Whether a candidate is specific enough to be matched by a longer table id.
bool allows_prefix_match(std::string_view candidate);

/// The row that prices `model`: an exact id first, then the shortest id that extends an eligible candidate
/// by "-...". The caller holds the database lock.
Result<std::optional<PriceTexts>> find_model_pricing(sql::Connection& connection, std::string_view model);
Result<ModelPrices> parse_model_prices(const PriceTexts& texts);
/// Never fails: an error reads as no price.
std::optional<ModelPrices> lookup_model_prices(sql::Connection& connection, std::string_view model);

/// `input_includes_cache`: the input count includes the cache reads and writes, which are taken off first.
UsageCost calculate_usage_cost(const TokenCounts& tokens, const ModelPrices& prices, Decimal multiplier,
                               bool input_includes_cache);

/// The apps whose upstreams count cached tokens into the input.
bool input_includes_cache_for_app(std::string_view app);

}  // namespace quilvane
