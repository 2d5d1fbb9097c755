/*
 * Saves providers, their health, the failover queue and universal providers through the store's
 * functions, then checks both what those functions return and what the tables hold. A database is
 * opened in a temporary home before each test, so a test builds the rows it needs itself. States
 * such as damaged JSON or a NULL value are written with SQL under the database lock, in a block
 * that gives the lock back before the next store call. An unexpected failure throws through must,
 * while error_of turns an expected one into text to compare.
 */
#include "store/provider_store.h"

#include "store/proxy_store.h"
#include "store/universal_provider_store.h"
#include "store_fixture.h"

namespace quilvane::test {
namespace {

class ProviderStoreTest : public StoreTest {
 protected:
  void SetUp() override { open(); }

  // The extra text is pasted straight after settingsConfig, so it must be empty or begin with a
  // comma and hold further members. The id doubles as the name and is not escaped. B stands before
  // A in env, which lets a test see whether the order of keys survives.
  static Provider provider(std::string_view id, std::string_view extra = "") {
    return must(from_json_text<Provider>(fmt::format(
        R"({{"id":"{}","name":"{}","settingsConfig":{{"env":{{"B":1,"A":2}}}}{}}})", id, id, extra)));
  }
  // Keeps the order in which the store lists the providers, so a test can check order as well as
  // content.
  std::vector<std::string> ids(AppType app = AppType::Claude) {
    std::vector<std::string> out;
    for (const auto& [id, p] : must(get_all_providers(*database_, app))) out.push_back(id);
    return out;
  }
};

TEST_F(ProviderStoreTest, SavingKeepsEndpointsInTheirTableAndTheFlagsOfTheRow) {
  Database& db = *database_;
  // Endpoint b, added at 2, is given before endpoint a, added at 1. The listing further down must
  // return a first, so the order of the input does not decide.
  must(save_provider(
      db, AppType::Claude,
      provider("p", R"(,"meta":{"custom_endpoints":{"https://b":{"url":"https://b","addedAt":2},)"
                    R"("https://a":{"url":"https://a","addedAt":1,"lastUsed":9}}},"inFailoverQueue":true)")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_endpoints"), 2);
  {
    auto lock = db.lock();
    // The outer optional tells whether there was a row, the inner one whether its value was NULL.
    // The column holds an empty object because the endpoints, the sole content of this meta, went
    // to their own table.
    EXPECT_EQ(must(lock->query_text("SELECT meta FROM providers")), std::optional<std::string>("{}"));
  }
  const Provider listed = must(get_all_providers(db, AppType::Claude)).find("p")[0];
  EXPECT_EQ(write_json(to_json(*listed.meta)),
            R"({"custom_endpoints":{"https://a":{"url":"https://a","addedAt":1,"lastUsed":9},)"
            R"("https://b":{"url":"https://b","addedAt":2}}})");
  // Sorted keys would give A before B, so this fails if saving or reading reorders the settings.
  EXPECT_EQ(write_json(listed.settings_config), R"({"env":{"B":1,"A":2}})");
  // Reading one provider by id leaves the endpoints out; the listing above is what joins them back
  // into the meta.
  EXPECT_TRUE(must(get_provider_by_id(db, "p", AppType::Claude))->meta->custom_endpoints.empty());

  // An update takes every column from the record except the current flag and the queue membership.
  must(set_current_provider(db, AppType::Claude, "p"));
  // This record has neither meta nor inFailoverQueue. Queue membership, the current flag and both
  // endpoint rows must still be there afterwards, while the notes are taken over.
  must(save_provider(db, AppType::Claude, provider("p", R"(,"notes":"n")")));
  const Provider updated = *must(get_provider_by_id(db, "p", AppType::Claude));
  EXPECT_EQ(updated.notes, "n");
  EXPECT_TRUE(updated.in_failover_queue);
  EXPECT_EQ(must(get_current_provider_id(db, AppType::Claude)), "p");
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_endpoints"), 2);
}

TEST_F(ProviderStoreTest, ListsBySortIndexThenCreationThenId) {
  Database& db = *database_;
  must(save_provider(db, AppType::Claude, provider("two", R"(,"sortIndex":2)")));
  must(save_provider(db, AppType::Claude, provider("none-b", R"(,"createdAt":5)")));
  must(save_provider(db, AppType::Claude, provider("none-a", R"(,"createdAt":5)")));
  must(save_provider(db, AppType::Claude, provider("none-old")));
  must(save_provider(db, AppType::Claude, provider("zero", R"(,"sortIndex":0)")));
  must(save_provider(db, AppType::Codex, provider("elsewhere")));
  // Those with a sort index come first, 0 before 2. Of the rest, none-old has no creation time and
  // precedes the two created at 5, and between those the id decides, although none-b was saved
  // first. The Codex provider is not listed for Claude.
  EXPECT_THAT(ids(), testing::ElementsAre("zero", "two", "none-old", "none-a", "none-b"));
  // One more than the highest index in use: 2 gives 3, and the three providers without an index do
  // not count. An app with no index in use starts at 0.
  EXPECT_EQ(must(get_next_sort_index(db, AppType::Claude)), 3u);
  EXPECT_EQ(must(get_next_sort_index(db, AppType::Gemini)), 0u);
}

TEST_F(ProviderStoreTest, DamagedJsonInARowIsReadAsDefaults) {
  Database& db = *database_;
  {
    auto lock = db.lock();
    // The settings are not JSON at all, while the meta is well-formed but has a number as
    // costMultiplier. Category and current flag are set so that the lookup by category below finds
    // the same row.
    must(lock->execute_batch(
        "INSERT INTO providers (id, app_type, name, settings_config, category, meta, is_current) VALUES "
        "('p', 'opencode', 'P', 'not json', 'omo', '{\"costMultiplier\":1}', 1)"));
  }
  const Provider read = must(get_all_providers(db, AppType::OpenCode)).find("p")[0];
  EXPECT_TRUE(read.settings_config.is_null());
  // The meta falls back as a whole; nothing of the stored object is kept.
  EXPECT_EQ(read.meta, ProviderMeta{});
  // The lookup by category is stricter than the listing: the settings that were read as null there
  // are an error here, with the provider named. What follows the prefix is left open, as it
  // depends on the parser.
  EXPECT_THAT(
      error_of(get_current_provider_in_category(db, AppType::OpenCode, "omo")),
      testing::StartsWith("数据库错误: Failed to parse omo provider settings_config (provider_id=p): "));
}

TEST_F(ProviderStoreTest, MakingAnUnknownProviderCurrentFailsAndChangesNothing) {
  Database& db = *database_;
  must(save_provider(db, AppType::Claude, provider("a")));
  must(set_current_provider(db, AppType::Claude, "a"));
  EXPECT_EQ(error_of(set_current_provider(db, AppType::Claude, "ghost")),
            "数据库错误: Failed to set current provider: provider 'ghost' not found in app 'claude'");
  // A change that fails must not leave the app without a current provider, so the flag of the old
  // one has to survive.
  EXPECT_EQ(must(get_current_provider_id(db, AppType::Claude)), "a");
  // The same holds for the plugin categories, which share one current provider.
  must(save_provider(db, AppType::OpenCode, provider("full", R"(,"category":"omo")")));
  must(save_provider(db, AppType::OpenCode, provider("slim", R"(,"category":"omo-slim")")));
  must(set_current_omo_provider(db, AppType::OpenCode, "full", "omo"));
  must(set_current_omo_provider(db, AppType::OpenCode, "slim", "omo-slim"));
  // Making slim current in omo-slim took the flag from full, although full belongs to the other
  // category.
  EXPECT_FALSE(must(is_current_in_category(db, AppType::OpenCode, "full", "omo")));
  // The provider full does exist, but under omo. Asked for under omo-slim it counts as not found,
  // and slim must remain current.
  EXPECT_EQ(
      error_of(set_current_omo_provider(db, AppType::OpenCode, "full", "omo-slim")),
      "数据库错误: Failed to set omo-slim provider current: provider 'full' not found in app 'opencode'");
  EXPECT_EQ(must(get_current_provider_in_category(db, AppType::OpenCode, "omo-slim"))->id, "slim");
}

TEST_F(ProviderStoreTest, OfficialProvidersAreSeededOnce) {
  Database& db = *database_;
  // Index 4 is the highest for Codex, so the official provider seeded next gets 5. Claude has no
  // provider yet, hence the 0 expected for its seed below.
  must(save_provider(db, AppType::Codex, provider("mine", R"(,"sortIndex":4)")));
  EXPECT_EQ(must(seed_official_providers(db)), 5u);
  EXPECT_EQ(must(seed_official_providers(db)), 0u);
  const Provider codex = *must(get_provider_by_id(db, "codex-official", AppType::Codex));
  EXPECT_EQ(codex.category, "official");
  EXPECT_EQ(codex.sort_index, 5u);
  EXPECT_EQ(write_json(codex.settings_config), R"({"auth":{},"config":""})");
  EXPECT_EQ(must(get_provider_by_id(db, "claude-official", AppType::Claude))->sort_index, 0u);
  must(delete_provider_row(db, AppType::Codex, "codex-official"));
  // A seed the user deleted does not come back: the seeding remembers that it ran and does not go
  // by which rows are present.
  EXPECT_EQ(must(seed_official_providers(db)), 0u);
  // Asking for one official provider by id does restore it. The result tells whether a row was
  // added, so the second call gives false.
  EXPECT_TRUE(must(ensure_official_provider(db, "codex-official", AppType::Codex)));
  EXPECT_FALSE(must(ensure_official_provider(db, "codex-official", AppType::Codex)));
  // Id and app must match as a pair; a known id under another app is refused.
  EXPECT_EQ(error_of(ensure_official_provider(db, "codex-official", AppType::Claude)),
            "数据库错误: unknown official seed: id=codex-official, app_type=claude");
  EXPECT_FALSE(must(has_non_official_provider(db, AppType::Gemini)));
  // The provider mine, saved without a category, is what makes this true for Codex.
  EXPECT_TRUE(must(has_non_official_provider(db, AppType::Codex)));
}

TEST_F(ProviderStoreTest, TheFailoverQueueFollowsSortIndexThenId) {
  Database& db = *database_;
  for (const auto& [id, extra] :
       std::vector<std::pair<const char*, const char*>>{{"five", R"(,"sortIndex":5,"inFailoverQueue":true)"},
                                                        {"b", R"(,"inFailoverQueue":true)"},
                                                        {"a", R"(,"inFailoverQueue":true,"notes":"n")"},
                                                        {"one", R"(,"sortIndex":1)"},
                                                        {"out", ""}}) {
    must(save_provider(db, AppType::Claude, provider(id, extra)));
  }
  // A provider saved outside the queue can join later, and its sort index then puts it at the
  // head.
  must(add_to_failover_queue_row(db, AppType::Claude, "one"));
  // An id without a provider is no error and adds nothing, as the four entries below show.
  must(add_to_failover_queue_row(db, AppType::Claude, "ghost"));
  const auto queue = must(get_failover_queue_entries(db, AppType::Claude));
  std::vector<std::string> written;
  for (const auto& item : queue) written.push_back(write_json(to_json(item)));
  // A missing sort index is written as null and sorts last, with a before b by id. Missing notes
  // are left out of the JSON altogether.
  EXPECT_THAT(written, testing::ElementsAre(
                           R"({"providerId":"one","providerName":"one","sortIndex":1})",
                           R"({"providerId":"five","providerName":"five","sortIndex":5})",
                           R"({"providerId":"a","providerName":"a","sortIndex":null,"providerNotes":"n"})",
                           R"({"providerId":"b","providerName":"b","sortIndex":null})"));
  // Gives a health row to the provider that leaves the queue next; leaving must delete that row,
  // so old failures do not follow the provider back in.
  must(update_provider_health(db, "a", AppType::Claude, false, "boom", 3));
  must(remove_from_failover_queue_row(db, AppType::Claude, "a"));
  EXPECT_FALSE(must(get_provider_health(db, "a", AppType::Claude)));
  // Available means not yet queued: with one, five and b still in the queue, a and out remain, in
  // listing order.
  const auto available = must(get_available_failover_providers(db, AppType::Claude));
  ASSERT_EQ(available.size(), 2u);
  EXPECT_EQ(available[0].id, "a");
}

TEST_F(ProviderStoreTest, HealthCountsFailuresInARow) {
  Database& db = *database_;
  must(save_provider(db, AppType::Claude, provider("p")));
  std::vector<std::pair<bool, std::uint32_t>> seen;
  for (const bool success : {false, false, false, true}) {
    must(update_provider_health(db, "p", AppType::Claude, success,
                                success ? std::nullopt : std::optional("e"), 3));
    const ProviderHealth health = *must(get_provider_health(db, "p", AppType::Claude));
    seen.emplace_back(health.is_healthy, health.consecutive_failures);
  }
  // With a threshold of 3, the first two failures raise the count but leave the provider healthy,
  // and the third makes it unhealthy. A single success sets the count back to 0 and restores
  // health at once.
  EXPECT_THAT(seen, testing::ElementsAre(std::pair(true, 1u), std::pair(true, 2u), std::pair(false, 3u),
                                         std::pair(true, 0u)));
  const ProviderHealth health = *must(get_provider_health(db, "p", AppType::Claude));
  // A success clears the error text but keeps the time of the last failure.
  EXPECT_TRUE(health.last_success_at && health.last_failure_at);
  EXPECT_FALSE(health.last_error);
  EXPECT_THAT(health.updated_at, testing::EndsWith("+00:00"));
}

TEST_F(ProviderStoreTest, OutcomesCountedInOneWriteLeaveTheRowOfOneByOne) {
  Database& db = *database_;
  for (const char* id : {"single", "merged"}) must(save_provider(db, AppType::Claude, provider(id)));
  // Compares whether the two times are set and not their values, since the two rows are written at
  // different moments.
  const auto state = [&](std::string_view id) {
    const ProviderHealth health = *must(get_provider_health(db, id, AppType::Claude));
    return std::tuple(health.is_healthy, health.consecutive_failures, health.last_error,
                      health.last_success_at.has_value(), health.last_failure_at.has_value());
  };
  // In the second run the count goes from 1 to 2, to 0, to 1 and to 2, so the provider stays
  // healthy; adding up its failures would give 4 and cross the threshold of 3. The first run has
  // no success, so the earlier failure counts too: 1 + 2 makes 3, unhealthy.
  const std::vector<std::vector<bool>> runs = {
      {false, false}, {false, true, false, false}, {true}, {false, false, false, false}, {true, false}};
  for (const std::vector<bool>& run : runs) {
    // Without this, a success time from an earlier run would remain and hide a difference.
    must(clear_all_provider_health(db));
    // One failure before the run, so that the runs start from a count of one.
    for (const char* id : {"single", "merged"})
      must(update_provider_health(db, id, AppType::Claude, false, "before", 3));
    HealthOutcomes outcomes;
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::optional<std::string> error =
          run[i] ? std::nullopt : std::optional(fmt::format("error {}", i));
      must(update_provider_health(db, "single", AppType::Claude, run[i], error, 3));
      // Outcomes must be added in the order they happened, because a success cancels the failures
      // before it.
      outcomes.add(run[i], error);
    }
    {
      auto lock = db.lock();
      // This overload works on the connection of a lock the caller already holds, so the whole run
      // is stored by one call.
      must(update_provider_health(lock.connection(), "merged", AppType::Claude, outcomes, 3));
    }
    EXPECT_EQ(state("merged"), state("single")) << testing::PrintToString(run);
  }
}

class UniversalStoreTest : public ProviderStoreTest {
 protected:
  static UniversalProvider universal(std::string_view id) {
    return must(from_json_text<UniversalProvider>(fmt::format(
        R"({{"id":"{}","name":"U","providerType":"t","apps":{{"claude":true}},"baseUrl":"b","apiKey":"k"}})",
        id)));
  }
  // Reads the raw value past the store's own parsing. A missing row and a NULL value both come
  // back as nullopt.
  std::optional<std::string> stored() {
    auto lock = database_->lock();
    return must(lock->query_text("SELECT value FROM settings WHERE key = 'universal_providers'"))
        .value_or(std::nullopt);
  }
};

TEST_F(UniversalStoreTest, SavesReplacesAndRemoves) {
  Database& db = *database_;
  EXPECT_TRUE(must(load_universal_providers(db)).empty());
  EXPECT_FALSE(must(remove_universal_provider(db, "x")));
  // Removing from an empty store must not create the settings row.
  EXPECT_FALSE(stored());
  must(save_universal_provider(db, universal("a")));
  must(save_universal_provider(db, universal("b")));
  // Saving an id that exists replaces its entry, so the size stays 2.
  must(save_universal_provider(db, universal("a")));
  EXPECT_EQ(must(load_universal_providers(db)).size(), 2u);
  EXPECT_EQ(must(find_universal_provider(db, "b"))->id, "b");
  EXPECT_TRUE(must(remove_universal_provider(db, "a")));
  EXPECT_TRUE(must(remove_universal_provider(db, "b")));
  // Removing the last provider leaves the row in place with an empty object.
  EXPECT_EQ(stored(), "{}");
  // A NULL value counts as none.
  {
    auto lock = db.lock();
    must(lock->execute_batch("UPDATE settings SET value = NULL WHERE key = 'universal_providers'"));
  }
  EXPECT_TRUE(must(load_universal_providers(db)).empty());
}

TEST_F(UniversalStoreTest, AValueThatCannotBeReadIsNeverWrittenOver) {
  Database& db = *database_;
  must(save_universal_provider(db, universal("a")));
  {
    auto lock = db.lock();
    // Well-formed JSON, but the id is a number, so the entry cannot be read as a provider.
    must(lock->execute_batch(
        "UPDATE settings SET value = '{\"a\":{\"id\":1}}' WHERE key = 'universal_providers'"));
  }
  EXPECT_THAT(error_of(load_universal_providers(db)),
              testing::StartsWith("数据库错误: 解析统一供应商数据失败: "));
  // Saving and removing both read the stored map first and stop when that fails. Starting from an
  // empty map instead would wipe out the providers that are there.
  EXPECT_THAT(error_of(save_universal_provider(db, universal("b"))),
              testing::HasSubstr("解析统一供应商数据失败"));
  EXPECT_THAT(error_of(remove_universal_provider(db, "a")), testing::HasSubstr("解析统一供应商数据失败"));
  EXPECT_EQ(stored(), R"({"a":{"id":1}})");
  // Nor is a value that is not text.
  {
    auto lock = db.lock();
    // SQLite keeps a blob literal as a blob, so reading the value as text fails on its type before
    // any parsing.
    must(lock->execute_batch("UPDATE settings SET value = X'7B7D' WHERE key = 'universal_providers'"));
  }
  EXPECT_THAT(error_of(save_universal_provider(db, universal("b"))),
              testing::HasSubstr("Invalid column type"));
}

}  // namespace
}  // namespace quilvane::test
