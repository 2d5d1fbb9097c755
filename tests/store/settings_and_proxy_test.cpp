/*
 * Checks the proxy configuration, the typed settings, the live backups and the rollup of old
 * request logs against a freshly opened database. The proxy configuration lies in four rows, one
 * per app, which share the listener's values but keep their own retry and circuit limits; some
 * functions write across the rows and others touch a single app. Much of the checking concerns
 * what a reader does with a missing or damaged value, since some readers fall back to a default
 * and others report an error.
 */
#include "base/time.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "store/usage_history.h"
#include "store_fixture.h"

namespace quilvane::test {
namespace {

class SettingsAndProxyTest : public StoreTest {
 protected:
  void SetUp() override { open(); }
};

TEST_F(SettingsAndProxyTest, TheListenerWriterLeavesEachAppsOwnValues) {
  Database& db = *database_;
  ProxyConfig config = must(load_proxy_config(db));
  // The combined configuration shows the same 6 retries as Claude's own seeded row, while Codex
  // has 3 and Gemini 5.
  EXPECT_EQ(config.max_retries, 6);
  EXPECT_EQ(config.streaming_first_byte_timeout, 90u);
  config.listen_port = 16000;
  config.max_retries = 9;
  // The config now carries 9 retries as well, but this writer must store the listener part alone:
  // Codex stays at 3 and Gemini at 5, while the new port reaches all four rows.
  must(save_proxy_listener(db, config));
  EXPECT_EQ(must(load_app_proxy_config(db, AppType::Codex)).max_retries, 3u);
  EXPECT_EQ(must(load_app_proxy_config(db, AppType::Gemini)).max_retries, 5u);
  EXPECT_EQ(must(load_global_proxy_config(db)).listen_port, 16000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_config WHERE listen_port = 16000"), 4);
  // The settings page sets everything at once.
  must(save_proxy_config(db, config));
  EXPECT_EQ(must(load_app_proxy_config(db, AppType::Codex)).max_retries, 9u);
}

TEST_F(SettingsAndProxyTest, AMissingRowGivesTheFallbackAndSeedsTheRows) {
  Database& db = *database_;
  {
    auto lock = db.lock();
    must(lock->execute_batch("DELETE FROM proxy_config"));
  }
  // With no row to read, this call returns the built-in fallback and also inserts the rows. The
  // seeded Claude row has other values, so the same call gives 3 retries and 0.6 first, then 6 and
  // 0.7.
  const AppProxyConfig first = must(load_app_proxy_config(db, AppType::Claude));
  EXPECT_EQ(first.max_retries, 3u);
  EXPECT_EQ(first.circuit_error_rate_threshold, 0.6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_config"), 4);
  const AppProxyConfig second = must(load_app_proxy_config(db, AppType::Claude));
  EXPECT_EQ(second.max_retries, 6u);
  EXPECT_EQ(second.circuit_error_rate_threshold, 0.7);

  AppProxyConfig changed = second;
  changed.enabled = true;
  changed.circuit_min_requests = 20;
  must(save_app_proxy_config(db, changed));
  // Comparing the whole struct catches a column that is not written or not read back.
  EXPECT_EQ(must(load_app_proxy_config(db, AppType::Claude)), changed);
  EXPECT_TRUE(any_app_taken_over(db));
  must(set_proxy_flags(db, AppType::Codex, true, true));
  EXPECT_TRUE(get_proxy_flags(db, AppType::Codex).auto_failover_enabled);
  // An app without a row reads as switched off and not as an error.
  EXPECT_FALSE(get_proxy_flags(db, AppType::OpenCode).enabled);
  // The row's check refuses other apps, and OR IGNORE quietly skips it.
  must(ensure_proxy_config_row(db, AppType::OpenCode));
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_config"), 4);

  {
    auto lock = db.lock();
    // SQLite stores text that is no number as text even in an integer column, which makes a value
    // of the wrong type possible here.
    must(lock->execute_batch(
        "UPDATE proxy_config SET streaming_idle_timeout = 'x' WHERE app_type = 'claude'"));
  }
  // The combined reader replaces the damaged value with 120, whereas the reader for one app
  // reports it.
  EXPECT_EQ(must(load_proxy_config(db)).streaming_idle_timeout, 120u);
  EXPECT_THAT(error_of(load_app_proxy_config(db, AppType::Claude)),
              testing::HasSubstr("Invalid column type Text"));
}

TEST_F(SettingsAndProxyTest, PricingValuesAreChecked) {
  // Surrounding blanks are trimmed, but case counts.
  EXPECT_EQ(must(parse_pricing_model_source(" response ")), "response");
  EXPECT_EQ(error_of(parse_pricing_model_source("Response")),
            "无效计费模式: Response (Invalid pricing mode: Response)");
  // Zero is a valid multiplier; blank, negative and non-numeric text are refused.
  EXPECT_TRUE(must(parse_cost_multiplier("0")).is_zero());
  EXPECT_EQ(parse_cost_multiplier(" ").error().key(), "error.multiplierEmpty");
  EXPECT_THAT(error_of(parse_cost_multiplier("-0.5")), testing::HasSubstr("multiplier cannot be negative"));
  EXPECT_EQ(parse_cost_multiplier("abc").error().key(), "error.invalidMultiplier");
  EXPECT_EQ(must(load_pricing_model_source(*database_, AppType::Codex)), "response");
  EXPECT_EQ(must(load_default_cost_multiplier(*database_, AppType::Codex)), "1");
}

TEST_F(SettingsAndProxyTest, TypedSettingsHaveDefaultsAndRefuseDamage) {
  Database& db = *database_;
  EXPECT_EQ(must(load_optimizer_config(db)), (OptimizerConfig{false, true, true}));
  EXPECT_EQ(must(load_rectifier_config(db)), RectifierConfig{});
  EXPECT_EQ(must(load_log_config(db)), LogConfig{});
  EXPECT_EQ(must(load_copilot_optimizer_config(db)).warmup_model, "gpt-5-mini");
  EXPECT_EQ(must(load_stream_check_config(db)), (StreamCheckConfig{8, 1, 6000}));
  // A default stands in for a setting that is absent, not for one that is damaged.
  must(set_setting(db, "optimizer_config", "nope"));
  EXPECT_THAT(error_of(load_optimizer_config(db)), testing::StartsWith("数据库错误: 解析优化器配置失败: "));
  must(set_setting(db, "stream_check_config", "nope"));
  // Unlike the optimizer's error, this one comes without the database prefix.
  EXPECT_THAT(error_of(load_stream_check_config(db)), testing::StartsWith("解析配置失败: "));
  must(write_rectifier_config_setting(db, RectifierConfig{false, true, true, true, false}));
  EXPECT_EQ(must(load_rectifier_config(db)), (RectifierConfig{false, true, true, true, false}));

  // Just "1" and lower-case "true" count as true; other text is false and not an error.
  const std::pair<const char*, bool> flags[] = {
      {"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}, {"0", false}};
  for (const auto& [value, expected] : flags) {
    must(set_setting(db, "flag", value));
    EXPECT_EQ(must(get_bool_setting(db, "flag")), expected) << value;
  }
  must(save_common_config_snippet(db, AppType::Codex, ""));
  // Saving an empty snippet still counts as having set one.
  EXPECT_FALSE(must(common_config_snippet_never_set(db, AppType::Codex)));
  EXPECT_TRUE(must(common_config_snippet_never_set(db, AppType::Gemini)));
  must(set_setting(db, "common_config_gemini_cleared", "1"));
  // Here "1" does not mean cleared, although get_bool_setting would take it as true.
  EXPECT_FALSE(must(is_common_config_snippet_cleared(db, AppType::Gemini)));
  must(save_global_proxy_url(db, "  http://127.0.0.1:8080  "));
  EXPECT_EQ(must(get_setting(db, "global_proxy_url")), "http://127.0.0.1:8080");
  // The address is trimmed before it is stored, and a blank one removes the setting.
  must(save_global_proxy_url(db, "   "));
  EXPECT_FALSE(must(get_setting(db, "global_proxy_url")));
  must(set_current_profile_id(db, "claude", "a"));
  must(set_current_profile_id(db, "codex", "b"));
  // Clearing one app's profile must leave the other app's in place.
  must(set_current_profile_id(db, "codex", std::nullopt));
  EXPECT_EQ(must(get_current_profile_id(db, "claude")), "a");
  EXPECT_FALSE(must(get_current_profile_id(db, "codex")));
}

TEST_F(SettingsAndProxyTest, LiveBackupsAreOnePerApp) {
  Database& db = *database_;
  EXPECT_FALSE(must(has_live_backups(db)));
  must(save_live_backup(db, AppType::Codex, "one"));
  must(save_live_backup(db, AppType::Codex, "two"));
  EXPECT_EQ(must(get_live_backup(db, AppType::Codex))->original_config, "two");
  EXPECT_FALSE(must(get_live_backup(db, AppType::Claude)));
  EXPECT_TRUE(must(has_live_backups(db)));
  must(delete_all_live_backups(db));
  EXPECT_FALSE(must(has_live_backups(db)));
}

TEST_F(SettingsAndProxyTest, OldRequestLogsAreRolledUpAndDeletedTogether) {
  int notices = 0;
  // The hooks are handed over when the database is opened, so the old one is closed, the hook set,
  // and the same file opened again.
  database_.reset();
  hooks_.usage_log_recorded = [&] { ++notices; };
  open();
  const std::int64_t old = now_unix_seconds() - 40 * 86400;
  {
    auto lock = database_->lock();
    // Rows a and b are proxied requests that belong together, as a NULL and an empty request_model
    // count alike. Row dup repeats a's token counts a minute later from the session log, with the
    // model in another case. Row new is too recent to be touched.
    must(lock->execute(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
        "input_tokens, "
        "cache_read_tokens, total_cost_usd, latency_ms, status_code, created_at, data_source) VALUES "
        "('a', 'p', 'codex', 'm', NULL, 100, 30, '0.5', 10, 200, ?1, 'proxy'), "
        "('b', 'p', 'codex', 'm', '', 50, 0, '0.25', 30, 500, ?1, 'proxy'), "
        "('dup', 'p', 'codex', 'M', NULL, 100, 30, '0.5', 10, 200, ?2, 'codex_session'), "
        "('new', 'p', 'codex', 'm', NULL, 1, 0, '0', 1, 200, ?3, 'proxy')",
        old, old + 60, now_unix_seconds()));
  }
  // The two proxied rows and dup are deleted, with one notice for the whole run.
  EXPECT_EQ(must(rollup_and_prune(*database_, 30)), 3u);
  EXPECT_EQ(notices, 1);
  // Held to the end of the test, so the counts below use this lock's connection instead of taking
  // the lock themselves.
  auto lock = database_->lock();
  EXPECT_EQ(count(lock.connection(), "SELECT COUNT(*) FROM usage_daily_rollups"), 1);
  // Row dup is the same request as a seen twice, so it is deleted but not counted.
  EXPECT_EQ(count(lock.connection(), "SELECT request_count FROM usage_daily_rollups"), 2);
  EXPECT_EQ(count(lock.connection(), "SELECT success_count FROM usage_daily_rollups"), 1);
  // Codex counts cached tokens inside its input tokens.
  EXPECT_EQ(count(lock.connection(), "SELECT input_tokens FROM usage_daily_rollups"), 120);
  // The failed request counts towards the average too: (10 + 30) / 2 = 20.
  EXPECT_EQ(count(lock.connection(), "SELECT avg_latency_ms FROM usage_daily_rollups"), 20);
  EXPECT_EQ(must(lock->query_text("SELECT total_cost_usd FROM usage_daily_rollups")),
            std::optional<std::string>("0.75"));
  EXPECT_EQ(count(lock.connection(), "SELECT COUNT(*) FROM proxy_request_logs"), 1);
}

TEST(RollupCutoff, IsTheLocalMidnightAfterTheDayThatIsOldEnough) {
  // The cutoff depends on the local time zone, so it is fixed here; tzset makes the C library take
  // up the change. It stays set for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  // 10:00 on 31 March 2025, retaining 30 days: requests from 1 March go, those from 2 March stay.
  const std::int64_t now = 1743415200;
  // Thirty days before now is 1 March at 10:00. Rounding up to the next midnight keeps the cutoff
  // from splitting a day between the rollup and the logs.
  EXPECT_EQ(must(rollup_cutoff(now, 30)), 1740873600);  // 2025-03-02T00:00:00Z
}

}  // namespace
}  // namespace quilvane::test
