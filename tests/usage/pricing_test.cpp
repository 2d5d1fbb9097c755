// Finding a model's price from the names clients report, and the exact cost of a request.
#include "usage/pricing.h"

#include <gmock/gmock.h>

#include "store/database.h"
#include "store/sqlite.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

TEST(PricingTest, ExpandsReportedNamesIntoCandidates) {
  // Each name maps to the ids to try, in order. A vendor part before a slash is dropped, letters
  // are lowered, "@" becomes "-" and "[1m]" goes however often it repeats. Dates, versions and
  // effort words are stripped as further candidates: 250506 reads as a date, but 251306 does not,
  // having a month 13. "-high" stays, since stripping it would leave an empty name.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"anthropic/claude-sonnet-4-5-20250929", {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5"}},
      {"Claude-Opus-4.5[1m]", {"claude-opus-4.5", "claude-opus-4-5"}},
      {"claude-sonnet-4[1m][1m]", {"claude-sonnet-4"}},
      {"us.anthropic.claude-3-5-sonnet-20241022-v2:0",
       {"us.anthropic.claude-3-5-sonnet-20241022-v2", "us.anthropic.claude-3-5-sonnet-20241022",
        "us.anthropic.claude-3-5-sonnet", "claude-3-5-sonnet", "claude-3-5-sonnet-20241022",
        "claude-3-5-sonnet-20241022-v2"}},
      {"claude-opus-4-5@20251101", {"claude-opus-4-5-20251101", "claude-opus-4-5"}},
      {"OpenAI/GPT-5.6-High", {"gpt-5.6-high", "gpt-5.6"}},
      {"claude-deepseek-chat", {"claude-deepseek-chat", "deepseek-chat"}},
      {"moonshotai.kimi-k2-0905", {"moonshotai.kimi-k2-0905", "kimi-k2-0905"}},
      {"model-250506", {"model-250506", "model"}},
      {"model-251306", {"model-251306"}},
      {"model-v2-v3", {"model-v2-v3", "model-v2", "model"}},
      {"-high", {"-high"}},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_THAT(model_id_candidates(name), ElementsAreArray(expected)) << name;
  // Placeholder names are recognised after trimming and whatever their case, and give no
  // candidates, so no price can be looked up for them.
  for (const auto* unknown : {"", "  NULL  ", "none", "unknown"})
    EXPECT_THAT(model_id_candidates(unknown), IsEmpty());
}

// A short name may begin the id of another model: "claude-sonnet-4" also begins
// "claude-sonnet-4-5", so a prefix match could charge the wrong price.
TEST(PricingTest, AllowsPrefixMatchesOnlyForSpecificNames) {
  EXPECT_TRUE(allows_prefix_match("claude-sonnet-4-5"));
  EXPECT_FALSE(allows_prefix_match("claude-sonnet-4"));
  EXPECT_FALSE(allows_prefix_match("o3"));
  EXPECT_TRUE(allows_prefix_match("o4-mini"));
  EXPECT_TRUE(allows_prefix_match("gpt-5-codex"));
  EXPECT_FALSE(allows_prefix_match("qwen3-coder-480b-a35b-instruct"));
}

class PriceTableTest : public testing::Test {
 protected:
  // The table is emptied first, so just these three rows can match whatever a new database holds.
  // Their input prices all differ, which lets a test tell from the price which row was found. The
  // lock is released when the constructor ends, before input_price takes its own.
  PriceTableTest() : database_(test::must(Database::open(home_ / ".quilvane"))) {
    auto lock = database_->lock();
    test::must(lock->execute("DELETE FROM model_pricing"));
    for (const auto& [id, input] :
         std::vector<std::pair<std::string, std::string>>{{"claude-sonnet-4-5-20250929", "3"},
                                                          {"claude-sonnet-4-5-20250929-thinking", "4"},
                                                          {"gpt-5-mini-2025", "0.25"}}) {
      test::must(
          lock->execute("INSERT INTO model_pricing (model_id, display_name, input_cost_per_million, "
                        "output_cost_per_million, "
                        "cache_read_cost_per_million, cache_creation_cost_per_million) VALUES (?1, ?1, ?2, "
                        "'15', '0.3', '3.75')",
                        id, input));
    }
  }

  // A failed query stops at must, so an empty result means that no row matched.
  std::optional<std::string> input_price(std::string_view model) {
    auto lock = database_->lock();
    auto row = test::must(find_model_pricing(lock.connection(), model));
    return row ? std::optional(row->input) : std::nullopt;
  }

  // Declared before the database, whose opening needs this folder; members are destroyed in
  // reverse, so the database goes before its folder.
  test::TempHome home_;
  std::unique_ptr<Database> database_;
};

TEST_F(PriceTableTest, FindsExactThenShortestExtendingRow) {
  // The full id has a row of its own, so the longer "-thinking" row priced at 4 is not considered.
  EXPECT_EQ(input_price("anthropic/claude-sonnet-4-5-20250929"), "3");
  EXPECT_EQ(input_price("claude-sonnet-4-5"), "3");  // the shorter of two extending ids
  // Two rows begin with this name, but it is too general for a prefix match and has no exact row.
  EXPECT_EQ(input_price("claude-sonnet-4"), std::nullopt);
  EXPECT_EQ(input_price("unknown"), std::nullopt);
}

TEST_F(PriceTableTest, WildcardsInAReportedNameMatchOnlyThemselves) {
  // "_" and "%" would match any character in a LIKE pattern and price another model.
  EXPECT_EQ(input_price("gpt_5-mini"), std::nullopt);
  EXPECT_EQ(input_price("gpt-%-mini"), std::nullopt);
  // As a LIKE pattern followed by "%", this would match the claude-sonnet-4-5 rows.
  EXPECT_EQ(input_price("claude-sonnet-4-_"), std::nullopt);
  // The same table does answer the literal name, through gpt-5-mini-2025, so the empty results
  // above come from the wildcards and not from a missing row.
  EXPECT_EQ(input_price("gpt-5-mini"), "0.25");
}

TEST(PricingTest, CostsAreExactDecimals) {
  // Prices are parsed from text because a double cannot hold a value such as 0.3 exactly.
  const ModelPrices prices{*Decimal::parse("3"), *Decimal::parse("15"), *Decimal::parse("0.3"),
                           *Decimal::parse("3.75")};
  const UsageCost cost = calculate_usage_cost({1000, 500, 0, 0}, prices, *Decimal::parse("1.5"), false);
  EXPECT_EQ(cost.input_cost, *Decimal::parse("0.003"));
  EXPECT_EQ(cost.output_cost, *Decimal::parse("0.0075"));
  // Prices are per million tokens: 1000 at 3 is 0.003 and 500 at 15 is 0.0075. The factor 1.5
  // applies to their sum, 0.0105, giving 0.01575, while the single costs stay without it.
  EXPECT_EQ(cost.total_cost, *Decimal::parse("0.01575"));

  // Cached tokens are taken off an input that includes them, never below zero.
  const UsageCost cached = calculate_usage_cost({100, 0, 80, 50}, prices, Decimal(1), true);
  // 100 input tokens less 80 read and 50 written to the cache would be -30, so the input is held
  // at zero. The cached tokens are still charged in full: 80 at 0.3 and 50 at 3.75 per million.
  EXPECT_TRUE(cached.input_cost.is_zero());
  EXPECT_EQ(cached.cache_read_cost, *Decimal::parse("0.000024"));
  EXPECT_EQ(cached.cache_creation_cost, *Decimal::parse("0.0001875"));

  EXPECT_TRUE(calculate_usage_cost({}, prices, Decimal(1), false).total_cost.is_zero());
}

}  // namespace
}  // namespace quilvane
