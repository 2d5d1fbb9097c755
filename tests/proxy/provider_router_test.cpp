// What the router keeps between requests: the settings and the providers it read hold only until the
// database changes, and its health updates reach the row before anyone reads it.
#include "proxy/routing/provider_router.h"

#include <thread>

#include "store/database.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::proxy {
namespace {

class ProviderRouterTest : public testing::Test {
 protected:
  ProviderRouterTest() : database_(test::must(Database::open(home_ / ".quilvane"))), router_(*database_) {
    for (const char* id : {"a", "b"}) {
      Provider provider;
      provider.id = id;
      provider.name = id;
      provider.settings_config =
          JsonObject{{"env", JsonObject{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}}}};
      test::must(save_provider(*database_, AppType::Claude, provider));
    }
    test::must(set_current_provider(*database_, AppType::Claude, "a"));
  }

  std::vector<std::string> chain() {
    std::vector<std::string> ids;
    for (const auto& provider : test::must(block_on(router_.select_providers_for_request(AppType::Claude))))
      ids.push_back(provider->id);
    return ids;
  }

  test::TempHome home_;
  std::unique_ptr<Database> database_;
  ProviderRouter router_;
};

TEST_F(ProviderRouterTest, WhatItKeepsFollowsEveryChangeOfTheDatabase) {
  EXPECT_EQ(chain(), std::vector<std::string>{"a"});
  EXPECT_EQ(chain(), std::vector<std::string>{"a"}) << "from what it kept";
  test::must(set_current_provider(*database_, AppType::Claude, "b"));
  EXPECT_EQ(chain(), std::vector<std::string>{"b"});

  // Failover on: the queue in its order, less what its breakers refuse at the moment of the request.
  test::must(set_proxy_flags(*database_, AppType::Claude, true, true));
  test::must(add_to_failover_queue_row(*database_, AppType::Claude, "a"));
  test::must(add_to_failover_queue_row(*database_, AppType::Claude, "b"));
  EXPECT_EQ(chain(), (std::vector<std::string>{"a", "b"}));
  // The queue's order is the providers' order: moved in the window, it holds for the next request.
  for (const auto& [id, place] : {std::pair{"a", 1u}, std::pair{"b", 0u}}) {
    Provider moved = *test::must(get_provider_by_id(*database_, id, AppType::Claude));
    moved.sort_index = place;
    test::must(save_provider(*database_, AppType::Claude, moved));
  }
  EXPECT_EQ(chain(), (std::vector<std::string>{"b", "a"}));
  auto breaker = block_on(router_.breaker(AppType::Claude, "a"));
  for (int i = 0; i < 20; ++i) breaker->record_failure(false);
  EXPECT_EQ(chain(), std::vector<std::string>{"b"});
  test::must(remove_from_failover_queue_row(*database_, AppType::Claude, "b"));
  auto refused = block_on(router_.select_providers_for_request(AppType::Claude));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::AllProvidersCircuitOpen);

  const RequestSettings before = test::must(block_on(router_.request_settings(AppType::Claude)));
  AppProxyConfig changed = before.app_config;
  changed.max_retries = 11;
  test::must(save_app_proxy_config(*database_, changed));
  test::must(write_rectifier_config_setting(*database_, RectifierConfig{.enabled = false}));
  const RequestSettings after = test::must(block_on(router_.request_settings(AppType::Claude)));
  EXPECT_EQ(after.app_config.max_retries, 11u);
  EXPECT_FALSE(after.rectifier.enabled);
}

TEST_F(ProviderRouterTest, HealthIsCountedInOrderBeforeItIsRead) {
  // The last failure's kind is kept with its text; one the proxy did not judge keeps none of an earlier
  // one's.
  const FailureTold quiet = failure_told(Told::ProxyStreamQuiet, {"7"});
  for (const auto& [success, told] : std::vector<std::pair<bool, std::optional<FailureTold>>>{
           {false, quiet}, {true, std::nullopt}, {false, std::nullopt}, {false, quiet}})
    test::must(
        block_on(router_.record_result(AppType::Claude, "a", false, success,
                                       success ? std::nullopt : std::optional<std::string>("boom"), told)));
  const auto stored = test::must(get_provider_health(*database_, "a", AppType::Claude));
  ASSERT_TRUE(stored);
  const ProviderHealth& health = *stored;
  EXPECT_EQ(health.consecutive_failures, 2u);
  EXPECT_EQ(health.last_error, "boom");
  EXPECT_EQ(health.last_error_told, quiet);
  // The window reads it by that name.
  EXPECT_NE(write_json(to_json(health))
                .find(R"("last_error_told":{"kind":"proxy_stream_quiet","params":{"seconds":"7"}})"),
            std::string::npos)
      << write_json(to_json(health));
  test::must(block_on(router_.record_result(AppType::Claude, "a", false, false, "boom")));
  EXPECT_EQ(test::must(get_provider_health(*database_, "a", AppType::Claude))->last_error_told, std::nullopt);
  EXPECT_TRUE(health.last_success_at);
  EXPECT_EQ(block_on(router_.breaker(AppType::Claude, "a"))->stats().consecutive_failures, 3u);
}

TEST_F(ProviderRouterTest, AFullDiskHoldsHealthUpdatesAndWritesThemWhenThereIsRoom) {
  database_->set_retry_interval(std::chrono::milliseconds(20));
  // The store allows no page beyond those it has, and those it has are full: an error text as long as this
  // one needs pages of its own.
  const std::string error(10000, 'e');
  {
    auto lock = database_->lock();
    test::must(lock->execute_batch("CREATE TABLE IF NOT EXISTS filler (bytes BLOB)"));
    const auto pages = test::must(lock->query_integer("PRAGMA page_count")).value_or(0);
    test::must(lock->execute_batch(fmt::format("PRAGMA max_page_count = {}", pages)));
  }
  for (int size = 4096; size > 0; size /= 2) {
    while (database_->lock()->execute("INSERT INTO filler VALUES (zeroblob(?1))", size)) {
    }
  }
  for (const bool success : {true, false, false})
    test::must(block_on(router_.record_result(AppType::Claude, "a", false, success,
                                              success ? std::nullopt : std::optional<std::string>(error))));
  database_->flush_deferred();
  EXPECT_GT(database_->held_writes().held, 0u);

  test::must(database_->lock()->execute_batch("PRAGMA max_page_count = 1073741823; DROP TABLE filler"));
  for (int wait = 0; wait < 500 && database_->held_writes().held > 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(database_->held_writes().held, 0u);
  const auto stored = test::must(get_provider_health(*database_, "a", AppType::Claude));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->consecutive_failures, 2u);
  EXPECT_EQ(stored->last_error, error);
  EXPECT_TRUE(stored->last_success_at);
}

}  // namespace
}  // namespace quilvane::proxy
