// The database's writer: deferred writes land in order, many to a transaction, readers that ask for them
// wait for them, nothing is lost when a write fails or the database closes, and the generation that caches
// compare moves with every commit but the writer's.
#include <latch>

#include <fmt/format.h>

#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "store_fixture.h"

namespace quilvane::test {
namespace {

/// Inserts one numbered row, optionally after waiting, or fails on a table that does not exist.
class NumberedRow final : public DeferredWrite {
 public:
  NumberedRow(int number, std::latch* wait = nullptr, bool broken = false)
      : number_(number), wait_(wait), broken_(broken) {}
  void prepare(Database&) override {
    if (wait_) wait_->wait();
  }
  void write(sql::Connection& connection) override {
    (void)connection.execute(
        broken_ ? "INSERT INTO nowhere (n) VALUES (?1)" : "INSERT INTO numbers (n) VALUES (?1)", number_);
  }

 private:
  int number_;
  std::latch* wait_;
  bool broken_;
};

class DeferredWritesTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    auto lock = database_->lock();
    must(lock->execute_batch("CREATE TABLE numbers (n INTEGER NOT NULL)"));
  }
};

TEST_F(DeferredWritesTest, ABurstLandsInOrderAndReadersWaitForIt) {
  Database& db = *database_;
  // The first write holds the writer until the rest have come, so that they make one batch.
  std::latch go(1);
  db.defer(std::make_unique<NumberedRow>(0, &go));
  for (int n = 1; n < 50; ++n) db.defer(std::make_unique<NumberedRow>(n, nullptr, n == 25));
  const std::uint64_t before = db.generation();
  go.count_down();
  {
    auto lock = db.lock_flushed();
    // All but the broken one: its failure costs the batch nothing.
    EXPECT_EQ(must(lock->query_integer("SELECT COUNT(*) FROM numbers")), 49);
    EXPECT_EQ(must(lock->query_integer("SELECT COUNT(*) FROM numbers WHERE n = 25")), 0);
    std::string expected;
    for (int n = 0; n < 50; ++n) {
      if (n != 25) expected += fmt::format("{}{}", expected.empty() ? "" : ",", n);
    }
    EXPECT_EQ(
        must(lock->query_text("SELECT group_concat(n, ',') FROM (SELECT n FROM numbers ORDER BY rowid)")),
        std::optional<std::string>(expected));
  }
  EXPECT_EQ(db.generation(), before) << "the writer's commits leave the caches valid";

  // Any other commit moves it; a read does not.
  EXPECT_EQ(count("SELECT COUNT(*) FROM numbers"), 49);
  EXPECT_EQ(db.generation(), before);
  must(write_optimizer_config_setting(db, OptimizerConfig{.enabled = true}));
  EXPECT_GT(db.generation(), before);
}

TEST_F(DeferredWritesTest, ClosingTheDatabaseWritesWhatIsPending) {
  std::latch go(1);
  database_->defer(std::make_unique<NumberedRow>(1, &go));
  database_->defer(std::make_unique<NumberedRow>(2));
  go.count_down();
  database_.reset();
  open();
  EXPECT_EQ(count("SELECT COUNT(*) FROM numbers"), 2);
}

TEST_F(DeferredWritesTest, HealthUpdatesComeBeforeTheReadsAndClearsAfterThem) {
  Database& db = *database_;
  // The proxy's path: deferred updates on the held connection, counted in order.
  class Outcome final : public DeferredWrite {
   public:
    explicit Outcome(bool success) : success_(success) {}
    void write(sql::Connection& connection) override {
      (void)update_provider_health(connection, "p", AppType::Claude, success_,
                                   success_ ? std::nullopt : std::optional<std::string_view>("down"), 2);
    }

   private:
    bool success_;
  };
  Provider provider;
  provider.id = provider.name = "p";
  must(save_provider(db, AppType::Claude, provider));
  db.defer(std::make_unique<Outcome>(true));
  db.defer(std::make_unique<Outcome>(false));
  db.defer(std::make_unique<Outcome>(false));
  const auto stored = must(get_provider_health(db, "p", AppType::Claude));
  ASSERT_TRUE(stored);
  const ProviderHealth& health = *stored;
  EXPECT_EQ(health.consecutive_failures, 2u);
  EXPECT_FALSE(health.is_healthy);
  EXPECT_EQ(health.last_error, "down");
  EXPECT_TRUE(health.last_success_at);

  db.defer(std::make_unique<Outcome>(false));
  must(clear_provider_health_for_app(db, AppType::Claude));
  EXPECT_FALSE(must(get_provider_health(db, "p", AppType::Claude)))
      << "an update handed over first is cleared too";
}

}  // namespace
}  // namespace quilvane::test
