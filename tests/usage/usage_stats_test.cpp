// Rows written as the proxy writes them, then read back through the statistics, the request log and the
// limits.
#include "usage/usage_stats.h"

#include <ranges>
#include <thread>

#include <gmock/gmock.h>

#include "base/log.h"
#include "model/provider.h"
#include "platform/files.h"
#include "store/database.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/sqlite.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "usage/model_pricing_service.h"
#include "usage/request_log.h"
#include "usage/request_logs.h"

namespace quilvane {
namespace {

using testing::HasSubstr;

/// A call of provider p1 for Claude Code with 1,000 tokens in and 500 out, which the upstream broke off where
/// `failed` says.
UsageRecord sonnet_call(std::string response_id, bool failed = false) {
  UsageRecord record;
  record.provider_id = "p1";
  record.app = AppType::Claude;
  record.model = record.request_model = record.upstream_model = "claude-sonnet-4-5-20250929";
  record.usage.response_id = std::move(response_id);
  record.usage.tokens = {1000, 500, 0, 0};
  record.status = failed ? 502 : 200;
  if (failed) record.error = "upstream broke off";
  return record;
}

class UsageStatsTest : public testing::Test {
 protected:
  UsageStatsTest() : database_(test::must(Database::open(home_ / ".quilvane"))) {
    Provider provider;
    provider.id = "p1";
    provider.name = "Relay";
    provider.settings_config = JsonObject{};
    provider.meta = ProviderMeta{};
    provider.meta->limit_daily_usd = "0.02";
    provider.meta->limit_monthly_usd = "10";
    test::must(save_provider(*database_, AppType::Claude, provider));
  }

  void write(AppType app, std::string model, std::uint32_t input, std::uint32_t output,
             std::optional<std::string> response_id = std::nullopt, unsigned status = 200) {
    UsageRecord record;
    record.provider_id = "p1";
    record.app = app;
    record.model = record.request_model = record.upstream_model = std::move(model);
    record.session_id = "same-session";
    record.usage.response_id = std::move(response_id);
    record.usage.tokens = {input, output, 0, 0};
    record.status = status;
    test::must(write_usage_row(*database_, record));
  }

  test::TempHome home_;
  std::unique_ptr<Database> database_;
};

TEST_F(UsageStatsTest, TotalsAddUpTheRows) {
  // Two requests of one session with equal counts are two requests.
  write(AppType::Claude, "claude-sonnet-4-5-20250929", 1000, 500);
  write(AppType::Claude, "claude-sonnet-4-5-20250929", 1000, 500);
  write(AppType::ClaudeDesktop, "claude-sonnet-4-5-20250929", 1000, 500, "msg_9");
  write(AppType::Codex, "gpt-5", 1000, 500, "resp_1", 429);

  const UsageSummary summary = test::must(get_usage_summary(*database_, {}));
  EXPECT_EQ(summary.total_requests, 4u);
  EXPECT_EQ(summary.total_input_tokens, 4000u);
  EXPECT_EQ(summary.total_output_tokens, 2000u);
  EXPECT_EQ(summary.total_cost, "0.037750");  // 3 x 0.0105 + 0.00625
  EXPECT_FLOAT_EQ(summary.success_rate, 75.0f);

  // Claude Desktop counts under Claude.
  const auto claude = test::must(get_usage_summary(*database_, {.app_type = "claude"}));
  EXPECT_EQ(claude.total_requests, 3u);
  const auto by_app = test::must(get_usage_summary_by_app(*database_, {}));
  ASSERT_EQ(by_app.size(), 2u);
  EXPECT_EQ(by_app[0].app_type, "claude");

  const auto models = test::must(get_model_stats(*database_, {}));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].model, "claude-sonnet-4-5-20250929");
  EXPECT_EQ(models[0].request_count, 3u);
  EXPECT_EQ(models[0].total_cost, "0.031500");
  EXPECT_EQ(models[0].avg_cost_per_request, "0.010500");

  const auto providers = test::must(get_provider_stats(*database_, {.provider_name = "Relay"}));
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].request_count, 2u);  // Only the Claude rows join the provider of that app.

  const auto trends = test::must(get_usage_trends(*database_, {}));
  std::uint64_t trend_requests = 0;
  for (const auto& bucket : trends) trend_requests += bucket.request_count;
  EXPECT_EQ(trend_requests, 4u);
  EXPECT_EQ(trends.size(), 24u);

  const auto sources = test::must(get_usage_data_sources(*database_));
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].data_source, "proxy");
  EXPECT_EQ(sources[0].request_count, 4u);
}

TEST_F(UsageStatsTest, PagesTheRequestLog) {
  for (int i = 0; i < 5; ++i) write(AppType::Claude, "claude-sonnet-4-5-20250929", 10, 5);
  const auto first = test::must(get_request_logs(*database_, {}, 0, 2));
  EXPECT_EQ(first.total, 5u);
  EXPECT_EQ(first.data.size(), 2u);
  EXPECT_EQ(test::must(get_request_logs(*database_, {}, 2, 2)).data.size(), 1u);
  EXPECT_TRUE(test::must(get_request_logs(*database_, {}, 0, 0)).data.empty());
  // page x pageSize past 32 bits would wrap to a small offset and show rows again.
  const auto far = test::must(get_request_logs(*database_, {}, 65536, 65536));
  EXPECT_TRUE(far.data.empty());
  EXPECT_EQ(far.total, 5u);

  const auto filtered = test::must(get_request_logs(*database_, {.status_code = 429}, 0, 20));
  EXPECT_EQ(filtered.total, 0u);
  const auto id = first.data[0].request_id;
  const auto detail = test::must(get_request_detail(*database_, id));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->provider_name, "Relay");
  EXPECT_FALSE(test::must(get_request_detail(*database_, "nope")));
  EXPECT_FALSE(to_json(*detail).as_object().contains("errorMessage"));

  // A time the writer could not measure is stored as -1: no time, not 2^64 - 1; counts are never wrapped.
  {
    auto lock = database_->lock();
    test::must(
        lock->execute("UPDATE proxy_request_logs SET latency_ms = -1, first_token_ms = -1, duration_ms = -5, "
                      "input_tokens = "
                      "-3, output_tokens = 5000000000 WHERE request_id = ?1",
                      id));
  }
  const auto listed = test::must(get_request_logs(*database_, {}, 0, 20)).data;
  const auto in_list = std::ranges::find(listed, id, &RequestLogDetail::request_id);
  ASSERT_NE(in_list, listed.end());
  for (const Json& shown : {to_json(*test::must(get_request_detail(*database_, id))), to_json(*in_list)}) {
    const JsonView row(shown);
    EXPECT_EQ(row["latencyMs"].u64(), 0u) << write_json(shown);
    EXPECT_TRUE(row["firstTokenMs"].is_null());
    EXPECT_TRUE(row["durationMs"].is_null());
    EXPECT_EQ(row["inputTokens"].u64(), 0u);
    EXPECT_EQ(row["outputTokens"].u64(), 4294967295u);
  }
}

TEST_F(UsageStatsTest, PricesAnUnpricedRowOnceItsModelHasAPrice) {
  write(AppType::Claude, "my-model", 1000, 0);
  EXPECT_EQ(test::must(get_request_logs(*database_, {}, 0, 1)).data[0].total_cost_usd, "0");
  test::must(update_model_pricing(*database_, {" my-model ", "Mine", "2", "0", "0", "0"}));
  {
    // Priced in the table by the change itself, not only when shown.
    auto lock = database_->lock();
    auto stored = test::must(lock->prepare("SELECT total_cost_usd FROM proxy_request_logs"));
    ASSERT_TRUE(test::must(stored.step()));
    EXPECT_EQ(*Decimal::parse(test::must(stored.text(0))), *Decimal::parse("0.002"));
  }
  const auto priced = test::must(get_request_logs(*database_, {}, 0, 1)).data[0];
  EXPECT_EQ(*Decimal::parse(priced.total_cost_usd), *Decimal::parse("0.002"));

  // The user's price lives in its own file and survives in the table; deleting it removes both.
  EXPECT_THAT(home_.read(".quilvane/model-pricing.json"), HasSubstr("\"my-model\""));
  test::must(delete_model_pricing(*database_, "my-model"));
  const auto prices = test::must(get_model_pricing(*database_));
  EXPECT_TRUE(std::ranges::none_of(prices, [](const auto& price) { return price.model_id == "my-model"; }));
  EXPECT_THAT(home_.read(".quilvane/model-pricing.json"), HasSubstr("deletedModelIds"));

  auto refused = update_model_pricing(*database_, {"m", "M", "-1", "0", "0", "0"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key(), "usage.invalidPrice");
}

TEST_F(UsageStatsTest, OneModelsPriceBackfillsOnlyTheRowsThatModelCanPrice) {
  write(AppType::Claude, "claude-sonnet-4", 1000, 0);
  write(AppType::Claude, "other-model", 1000, 0);
  write(AppType::Claude, "unknown", 1000, 0);
  {
    // Prices that arrived without a backfill of their own, and rows recorded before them.
    auto lock = database_->lock();
    test::must(lock->execute("DELETE FROM model_pricing"));
    for (const char* id : {"claude-sonnet-4", "other-model"}) {
      test::must(
          lock->execute("INSERT INTO model_pricing (model_id, display_name, input_cost_per_million, "
                        "output_cost_per_million) VALUES (?1, ?1, '1', '0')",
                        id));
    }
    test::must(lock->execute("UPDATE proxy_request_logs SET total_cost_usd = '0', pricing_model = NULL"));
    test::must(lock->execute(
        "UPDATE proxy_request_logs SET request_model = 'claude-sonnet-4-5' WHERE model = 'unknown'"));
  }
  const auto cost_of = [&](std::string_view model) {
    auto lock = database_->lock();
    const auto text =
        test::must(lock->query_text("SELECT total_cost_usd FROM proxy_request_logs WHERE model = ?1", model));
    return *Decimal::parse(text.value_or(std::nullopt).value_or("x"));
  };

  // One model's price: the unknown row is priced through the model it asked for; claude-sonnet-4 is no prefix
  // of the new id (too few hyphens) and other-model is another model, so both wait.
  test::must(update_model_pricing(*database_, {"claude-sonnet-4-5-20250929", "Sonnet", "3", "0", "0", "0"}));
  EXPECT_EQ(cost_of("unknown"), *Decimal::parse("0.003"));
  EXPECT_TRUE(cost_of("claude-sonnet-4").is_zero());
  EXPECT_TRUE(cost_of("other-model").is_zero());

  // A batch backfills every row a price is known for.
  EXPECT_EQ(test::must(update_model_pricing_batch(*database_, {{"gpt-x", "X", "1", "0", "0", "0"}})), 1u);
  EXPECT_EQ(cost_of("claude-sonnet-4"), *Decimal::parse("0.001"));
  EXPECT_EQ(cost_of("other-model"), *Decimal::parse("0.001"));
}

TEST_F(UsageStatsTest, ABoundTheCalendarCannotShowIsRefusedNotLeftOpen) {
  // Left open, the rollup side of a far-future range would count every rolled-up day.
  const std::int64_t far = 9'000'000'000'000'000'000;
  const std::string text = "无法解析本地时间戳: 9000000000000000000";
  EXPECT_THAT(test::error_of(get_usage_summary(*database_, {.start_date = far})), HasSubstr(text));
  EXPECT_THAT(test::error_of(get_provider_stats(*database_, {.end_date = far})), HasSubstr(text));
  EXPECT_THAT(test::error_of(get_usage_trends(*database_, {.end_date = far})),
              HasSubstr("无法解析本地时间戳: "));
  EXPECT_THAT(test::error_of(get_usage_trends(*database_, {.start_date = 0, .end_date = far})),
              HasSubstr(text));
}

TEST_F(UsageStatsTest, WithRecordingOffOnlyFailuresAreWrittenWithWhatTheyUsed) {
  bool recording = false;
  UsageLog log(*database_, [&] { return recording; });
  const auto submit = [&](std::string id, bool failed) {
    log.submit(sonnet_call(std::move(id), failed));
    log.flush();
  };
  const auto rows = [&] {
    return test::must(
               database_->lock()->query_text(
                   "SELECT group_concat(status_code || ':' || input_tokens || ':' || output_tokens || ':' "
                   "|| total_cost_usd, ' ') FROM proxy_request_logs"))
        .value_or(std::nullopt)
        .value_or("");
  };
  submit("msg_1", false);
  submit("msg_2", true);
  EXPECT_EQ(rows(), "502:1000:500:0.0105");
  recording = true;
  submit("msg_3", false);
  EXPECT_THAT(rows(), HasSubstr("200:1000:500:"));
}

// As the program opens its database: the built-in prices, then the user's own file over them.
std::unique_ptr<Database> open_as_at_start(const Path& config_dir) {
  StoreHooks hooks;
  hooks.apply_model_pricing_file = [](Database& database) -> Result<> {
    TRY(refresh_model_pricing(database));
    return {};
  };
  return test::must(Database::open(config_dir, std::move(hooks)));
}

bool has_price_row(Database& database, std::string_view model_id) {
  auto lock = database.lock();
  return test::must(
             lock->query_integer("SELECT COUNT(*) FROM model_pricing WHERE model_id = ?1", model_id)) == 1;
}

TEST_F(UsageStatsTest, APriceFileThatCannotBeLoadedIsToldAndADeletedBuiltInStaysDeleted) {
  database_.reset();
  const Path config = home_ / ".quilvane";
  database_ = open_as_at_start(config);
  ASSERT_TRUE(has_price_row(*database_, "minimax-m2"));
  EXPECT_THAT(test::error_of(delete_model_pricing(*database_, " \t")), HasSubstr("Model ID is required"));
  test::must(delete_model_pricing(*database_, "minimax-m2"));
  database_.reset();
  database_ = open_as_at_start(config);
  EXPECT_FALSE(has_price_row(*database_, "minimax-m2"));

  const std::string deleted = R"("deletedModelIds": ["minimax-m2"])";
  const struct {
    std::string text;
    std::string error;
  } unreadable[] = {
      {"{\"version\": 2, " + deleted + "}", "version 2 is newer than supported version 1"},
      {R"({"models": [{"modelId": "m", "displayName": "M", "inputCostPerMillion": "-1", "outputCostPerMillion": "0",
           "cacheReadCostPerMillion": "0", "cacheCreationCostPerMillion": "0"}], )" +
           deleted + "}",
       "input_cost price must be non-negative: -1"},
      {"{" + deleted, "model-pricing.json"},
  };
  for (const auto& file : unreadable) {
    SCOPED_TRACE(file.text);
    home_.write(".quilvane/model-pricing.json", file.text);
    EXPECT_THAT(test::error_of(get_model_pricing(*database_)), HasSubstr(file.error));
    EXPECT_THAT(test::error_of(delete_model_pricing(*database_, "gpt-5")), HasSubstr(file.error));
    EXPECT_THAT(test::error_of(update_model_pricing(*database_, {"m", "M", "1", "0", "0", "0"})),
                HasSubstr(file.error));
    EXPECT_THAT(test::error_of(get_models_dev_sync_config(*database_)), HasSubstr(file.error));
    // A start meanwhile puts back no built-in price the user deleted, and leaves the file as it is.
    database_.reset();
    database_ = open_as_at_start(config);
    EXPECT_FALSE(has_price_row(*database_, "minimax-m2"));
    EXPECT_TRUE(has_price_row(*database_, "gpt-5"));
    EXPECT_EQ(home_.read(".quilvane/model-pricing.json"), file.text);
  }
  home_.write(".quilvane/model-pricing.json", "{" + deleted + "}");
  const auto prices = test::must(get_model_pricing(*database_));
  EXPECT_TRUE(std::ranges::none_of(prices, [](const auto& price) { return price.model_id == "minimax-m2"; }));
  EXPECT_TRUE(std::ranges::any_of(prices, [](const auto& price) { return price.model_id == "gpt-5"; }));
}

TEST_F(UsageStatsTest, TheWriterPricesEachRowWithTheSettingsOfItsMoment) {
  // The writer keeps what it read until the database changes; a changed multiplier prices the next row.
  UsageLog log(*database_, [] { return true; });
  const auto submit = [&](std::string id) {
    log.submit(sonnet_call(std::move(id)));
    log.flush();
  };
  const auto cost = [&](std::string_view id) {
    return test::must(database_->lock()->query_text(
                          "SELECT total_cost_usd FROM proxy_request_logs WHERE upstream_id = ?1",
                          fmt::format("session:{}", id)))
        .value_or(std::nullopt)
        .value_or("missing");
  };
  submit("msg_1");
  submit("msg_2");
  Provider provider = test::must(get_provider_by_id(*database_, "p1", AppType::Claude)).value();
  provider.meta->cost_multiplier = "2";
  test::must(save_provider(*database_, AppType::Claude, provider));
  submit("msg_3");
  EXPECT_EQ(cost("msg_1"), cost("msg_2"));
  EXPECT_EQ(Decimal::parse(cost("msg_3")).value(), Decimal::parse(cost("msg_1")).value() * Decimal(2));
}

TEST_F(UsageStatsTest, AFullDiskHoldsTheRowsInMemoryAndWritesThemWhenThereIsRoom) {
  // Tried again only when a new row goes in, so that the test sees that path.
  database_->set_retry_interval(std::chrono::hours(1));
  UsageLog log(*database_, [] { return true; });
  int submitted = 0;
  const auto submit = [&](bool failed = false) {
    log.submit(sonnet_call(fmt::format("msg_{}", submitted++), failed));
    log.flush();
  };
  const auto rows = [&] {
    return test::must(database_->lock()->query_integer("SELECT COUNT(*) FROM proxy_request_logs"))
        .value_or(0);
  };
  EXPECT_EQ(to_json(usage_recording_status(*database_)),
            test::json(R"({"recording":true,"heldRows":0,"lostRows":0})"));

  // The store allows no page beyond those it has: rows go in until the last page is full.
  {
    auto lock = database_->lock();
    const auto pages = test::must(lock->query_integer("PRAGMA page_count")).value_or(0);
    test::must(lock->execute_batch(fmt::format("PRAGMA max_page_count = {}", pages)));
  }
  while (database_->held_writes().held == 0 && submitted < 5000) submit();
  ASSERT_EQ(database_->held_writes().held, 1u);
  const std::int64_t written = rows();
  EXPECT_EQ(written, submitted - 1);
  submit();
  submit(true);  // A failure row is kept as well.
  const UsageRecordingStatus full = usage_recording_status(*database_);
  EXPECT_FALSE(full.recording);
  EXPECT_EQ(full.held_rows, 3u);
  EXPECT_THAT(full.error.value_or(""), HasSubstr("full"));
  EXPECT_TRUE(full.since);
  EXPECT_EQ(rows(), written);

  // Room again: the next row goes in, and with it those held, under the ids of their requests.
  test::must(database_->lock()->execute_batch("PRAGMA max_page_count = 1073741823"));
  submit();
  for (int wait = 0; wait < 500 && database_->held_writes().held > 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(to_json(usage_recording_status(*database_)),
            test::json(R"({"recording":true,"heldRows":0,"lostRows":0})"));
  EXPECT_EQ(rows(), submitted);
  EXPECT_EQ(test::must(database_->lock()->query_integer(
                "SELECT status_code FROM proxy_request_logs WHERE error_message = 'upstream broke off'")),
            502);
  EXPECT_EQ(test::must(database_->lock()->query_integer(
                "SELECT COUNT(*) FROM proxy_request_logs WHERE upstream_id = ?1",
                fmt::format("session:msg_{}", submitted - 4))),
            1);
}

TEST_F(UsageStatsTest, ReportsLimitsAndAFailedSumAsAnError) {
  write(AppType::Claude, "claude-sonnet-4-5-20250929", 1000, 500);
  write(AppType::Claude, "claude-sonnet-4-5-20250929", 1000, 500);
  write(AppType::ClaudeDesktop, "claude-sonnet-4-5-20250929", 1000, 500, "other-app");
  const auto status = test::must(check_provider_limits(*database_, "p1", AppType::Claude));
  EXPECT_EQ(status.daily_usage, "0.021000");
  EXPECT_EQ(status.daily_limit, "0.02");
  EXPECT_TRUE(status.daily_exceeded);
  EXPECT_EQ(status.monthly_limit, "10.00");
  EXPECT_FALSE(status.monthly_exceeded);

  const auto unknown = test::must(check_provider_limits(*database_, "nobody", AppType::Claude));
  EXPECT_FALSE(unknown.daily_limit);
  EXPECT_EQ(unknown.daily_usage, "0.000000");

  // A sum that cannot be read must not pass for a spend of zero under the limit.
  {
    auto lock = database_->lock();
    test::must(lock->execute("ALTER TABLE usage_daily_rollups RENAME TO usage_daily_rollups_gone"));
  }
  auto failed = check_provider_limits(*database_, "p1", AppType::Claude);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Database);
}

// A missing price is worth a warning only for a row that used tokens under a model's real name.
TEST_F(UsageStatsTest, WarnsOfAMissingPriceOnlyWhereACostWasDue) {
  ASSERT_TRUE(log::open_file(home_ / "logs"));
  write(AppType::Claude, "no-such-model-a", 10, 0);
  write(AppType::Claude, "unknown", 10, 0);
  write(AppType::Claude, " ", 10, 0);
  write(AppType::Claude, "no-such-model-b", 0, 0);
  const std::string text = read_text_file(home_ / "logs" / "quilvane.log").value_or("");
  EXPECT_THAT(text, HasSubstr("模型定价未找到，成本将记录为 0: no-such-model-a"));
  EXPECT_EQ(std::ranges::distance(std::views::split(text, std::string_view("[USG-002]"))) - 1, 1) << text;
}

// Claude Desktop's rows take Claude Code's multiplier and pricing mode; its provider is still its own.
TEST_F(UsageStatsTest, ClaudeDesktopIsPricedWithClaudeCodesSettings) {
  test::must(save_default_cost_multiplier(*database_, AppType::Claude, "3"));
  test::must(save_pricing_model_source(*database_, AppType::Claude, "request"));
  const CostSettings settings = resolve_cost_settings(*database_, "p1", AppType::ClaudeDesktop);
  EXPECT_EQ(settings.multiplier, Decimal(3));
  EXPECT_EQ(settings.pricing_mode, "request");
}

}  // namespace
}  // namespace quilvane
