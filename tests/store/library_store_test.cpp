/*
 * Checks how the library's tables (MCP servers, skills, skill repositories, prompts and profiles)
 * are written and read back, along with the import of the legacy configuration and the refresh of
 * the price list. Tests save through the store's functions and look at the raw columns, or change
 * the columns with SQL and read through the functions, so that both directions are held to the
 * same format. Damaged values are put in by SQL as well, as the typed functions would not produce
 * them.
 */
#include "store/library_store.h"

#include "store/legacy_import.h"
#include "store/provider_store.h"
#include "store/schema.h"
#include "store/settings_store.h"
#include "store_fixture.h"

namespace quilvane::test {
namespace {

class LibraryStoreTest : public StoreTest {
 protected:
  void SetUp() override { open(); }

  std::string query_text(std::string_view sql) {
    auto lock = database_->lock();
    return must(lock->query_text(sql)).value_or(std::nullopt).value_or("<none>");
  }
};

// The flags lie in one column a tool, `enabled_<id>`, as older versions wrote them.
TEST_F(LibraryStoreTest, FlagsKeepTheirColumns) {
  Database& db = *database_;
  must(save_mcp_server(
      db,
      McpServer{.id = "m", .name = "M", .server = json("{}"), .apps = {AppType::Codex, AppType::Hermes}}));
  must(save_skill(
      db,
      InstalledSkill{.id = "s", .name = "S", .directory = "d", .apps = {AppType::GrokBuild, AppType::Pi}}));
  // The digits follow the order of the columns in the query: Codex is second and Hermes sixth,
  // hence 010001.
  EXPECT_EQ(query_text("SELECT printf('%d%d%d%d%d%d', enabled_claude, enabled_codex, enabled_gemini, "
                       "enabled_grokbuild, enabled_opencode, enabled_hermes) FROM mcp_servers"),
            "010001");
  // GrokBuild is fourth, hence 000100. Pi was given too but has no column here, so it leaves no
  // trace and is missing from the set read back below.
  EXPECT_EQ(query_text("SELECT printf('%d%d%d%d%d%d', enabled_claude, enabled_codex, enabled_gemini, "
                       "enabled_grokbuild, enabled_opencode, enabled_hermes) FROM skills"),
            "000100");
  {
    auto lock = db.lock();
    must(lock->execute_batch(
        "UPDATE mcp_servers SET enabled_gemini = 1; UPDATE skills SET enabled_claude = 1"));
  }
  EXPECT_EQ(must(get_all_mcp_servers(db)).find("m")->apps,
            (McpApps{AppType::Codex, AppType::Gemini, AppType::Hermes}));
  EXPECT_EQ(must(get_skill_by_id(db, "s"))->apps, (SkillApps{AppType::Claude, AppType::GrokBuild}));
  // The given set replaces the old one and is not added to it: Claude and GrokBuild are off
  // afterwards.
  EXPECT_TRUE(must(update_skill_app_flags(db, "s", SkillApps{AppType::OpenCode})));
  EXPECT_EQ(must(get_skill_by_id(db, "s"))->apps, SkillApps{AppType::OpenCode});
}

TEST_F(LibraryStoreTest, SkillsKeepSixAppFlagsAndTheirOwnInstallation) {
  Database& db = *database_;
  InstalledSkill skill = must(from_json_text<InstalledSkill>(
      R"({"id":"s","name":"Beta","directory":"d","apps":{"codex":true,"pi":true},"installedAt":5})"));
  must(save_skill(db, skill));
  must(save_skill(db, must(from_json_text<InstalledSkill>(
                          R"({"id":"t","name":"alpha","directory":"e","apps":{},"installedAt":1})"))));
  const InstalledSkill read = *must(get_skill_by_id(db, "s"));
  EXPECT_TRUE(read.apps.get(AppType::Codex));
  EXPECT_FALSE(read.apps.get(AppType::Pi));
  EXPECT_FALSE(read.repo_branch);
  std::vector<std::string> order;
  // Capitals come before small letters, so "Beta" precedes "alpha"; an order blind to case would
  // turn them round.
  for (const auto& [id, s] : must(get_all_installed_skills(db))) order.push_back(s.name);
  EXPECT_THAT(order, testing::ElementsAre("Beta", "alpha"));

  skill.name = "Renamed";
  // The time of installation works as a guard. The row holds 5, so an update that carries 6
  // belongs to another installation: it changes nothing and returns false. With 5 again it goes
  // through.
  skill.installed_at = 6;
  EXPECT_FALSE(must(update_skill_metadata(db, skill)));
  skill.installed_at = 5;
  EXPECT_TRUE(must(update_skill_metadata(db, skill)));
  EXPECT_EQ(must(get_skill_by_id(db, "s"))->name, "Renamed");
  EXPECT_TRUE(must(get_skill_by_id(db, "s"))->apps.get(AppType::Codex));
  // An unknown id is reported as false, not as an error.
  EXPECT_FALSE(must(update_skill_content_hash(db, "ghost", "h", 1)));
  {
    auto lock = db.lock();
    // SQLite accepts a text here although the field is read as a number. Such a value must come
    // back as 0 and not make the skill unreadable.
    must(lock->execute_batch("UPDATE skills SET updated_at = 'x' WHERE id = 's'"));
  }
  EXPECT_EQ(must(get_skill_by_id(db, "s"))->updated_at, 0);
}

TEST_F(LibraryStoreTest, DefaultRepositoriesAreSeededOnlyIntoAnEmptyList) {
  Database& db = *database_;
  // The two built in, and those the build names.
  const std::size_t offered = default_skill_repos().size();
  ASSERT_GE(offered, 2u);
  // The call returns how many repositories it added: all of them the first time, none the second.
  EXPECT_EQ(must(init_default_skill_repos(db)), offered);
  EXPECT_EQ(must(init_default_skill_repos(db)), 0u);
  const std::vector<SkillRepo> repos = must(load_skill_repos(db));
  ASSERT_EQ(repos.size(), offered);
  EXPECT_EQ(repos[0].owner, "ComposioHQ");

  database_.reset();
  // The whole folder goes, so that the next database has not been seeded yet.
  std::filesystem::remove_all(config_dir());
  open();
  must(save_skill_repo(*database_, {"me", "mine", "main", true}));
  EXPECT_EQ(must(init_default_skill_repos(*database_)), 0u);
  // The seeding is marked as done even though the user's own entry kept it from adding anything.
  EXPECT_TRUE(must(get_bool_setting(*database_, "default_skill_repos_initialized")));
  EXPECT_EQ(must(load_skill_repos(*database_)).size(), 1u);
}

TEST_F(LibraryStoreTest, McpServersStoreCompactJsonAndForgiveDamage) {
  Database& db = *database_;
  McpServer server = must(from_json_text<McpServer>(
      R"({"id":"b","name":"Same","server":{"type":"stdio","command":"x"},"apps":{"claude":true},"tags":["a","b"]})"));
  must(save_mcp_server(db, server));
  // The same server is saved again under a second id, without tags. That gives two rows of equal
  // name and shows that an empty list is stored as "[]", not as NULL.
  server.id = "a";
  server.tags.clear();
  must(save_mcp_server(db, server));
  EXPECT_EQ(query_text("SELECT tags FROM mcp_servers WHERE id = 'b'"), R"(["a","b"])");
  EXPECT_EQ(query_text("SELECT tags FROM mcp_servers WHERE id = 'a'"), "[]");
  std::vector<std::string> order;
  for (const auto& [id, s] : must(get_all_mcp_servers(db))) order.push_back(id);
  // The names are equal, so the id decides: "a" comes first although "b" was saved earlier.
  EXPECT_THAT(order, testing::ElementsAre("a", "b"));

  // An unknown server gives an empty result, while a known one comes back with its flags after the
  // change.
  EXPECT_FALSE(must(update_mcp_app_flag(db, "ghost", AppType::Claude, true)));
  // Servers have no column for Pi. The call still succeeds and returns the server with its other
  // flags intact.
  EXPECT_TRUE(must(update_mcp_app_flag(db, "a", AppType::Pi, true))->apps.get(AppType::Claude));
  EXPECT_TRUE(must(update_mcp_app_flag(db, "a", AppType::Hermes, true))->apps.get(AppType::Hermes));
  {
    auto lock = db.lock();
    // The configuration is no JSON, and the tags are valid JSON but hold a number where texts
    // belong. Each damaged field falls back to null or an empty list, and the server still loads.
    must(lock->execute_batch("UPDATE mcp_servers SET server_config = 'x', tags = '[1]' WHERE id = 'b'"));
  }
  const McpServer damaged = must(get_all_mcp_servers(db)).find("b")[0];
  EXPECT_TRUE(damaged.server.is_null());
  EXPECT_TRUE(damaged.tags.empty());
  EXPECT_FALSE(must(is_mcp_table_empty(db)));
}

TEST_F(LibraryStoreTest, PromptsAndProfilesListInTheirOrder) {
  Database& db = *database_;
  must(save_prompt(db, AppType::Claude, {"b", "B", "text", std::nullopt, true, 1, std::nullopt}));
  must(save_prompt(db, AppType::Claude, {"a", "A", "text", std::nullopt, false, std::nullopt, std::nullopt}));
  // The same id as one of Claude's prompts. The tool is part of a prompt's identity, so deleting
  // Claude's "b" further down must leave this one alone.
  must(save_prompt(db, AppType::Codex, {"b", "B", "other", "d", false, 0, 0}));
  std::vector<std::string> order;
  for (const auto& [id, p] : must(get_prompts_for_app(db, AppType::Claude))) order.push_back(id);
  // "a" was saved after "b" and is listed before it, so the order is not that of saving.
  EXPECT_THAT(order, testing::ElementsAre("a", "b"));
  must(delete_prompt_row(db, AppType::Claude, "b"));
  EXPECT_EQ(must(get_prompts_for_app(db, AppType::Codex)).find("b")->description, "d");

  must(save_profile(db, {"none", "N", "not json", std::nullopt, 1, 1}));
  must(save_profile(db, {"two", "T", "{}", 2, 1, 1}));
  must(save_profile(db, {"one", "O", "{}", 1, 1, 1}));
  std::vector<std::string> profiles;
  for (const ProfileRow& row : must(get_all_profiles(db))) profiles.push_back(row.id);
  // Saved in the opposite order. The profiles with a position come first, by that position, and
  // the one without comes last.
  EXPECT_THAT(profiles, testing::ElementsAre("one", "two", "none"));
  // The payload is kept as given and is not checked for being JSON.
  EXPECT_EQ(must(get_profile_by_id(db, "none"))->payload, "not json");
  EXPECT_FALSE(must(delete_profile_row(db, "ghost")));
}

// Provider "b" is the current one and carries two endpoints in its metadata, which lets the tests
// follow both into their new places. The rest covers each kind of data the import handles,
// including a snippet that is absent.
LegacyConfigData legacy_data() {
  LegacyConfigData legacy;
  legacy.providers["claude"] = must(from_json_text<ProviderManager>(
      R"({"providers":{"a":{"id":"a","name":"A","settingsConfig":{"env":{}}},)"
      R"("b":{"id":"b","name":"B","settingsConfig":{},"meta":{"custom_endpoints":{)"
      R"("https://1":{"url":"https://1","addedAt":1},"https://2":{"url":"https://2","addedAt":2}}}}},"current":"b"})"));
  legacy.mcp_servers.emplace();
  (*legacy.mcp_servers)["m"] = must(from_json_text<McpServer>(
      R"({"id":"m","name":"M","server":{"type":"stdio"},"apps":{"opencode":true,"grokbuild":true,"hermes":true}})"));
  legacy.prompts["hermes"]["p"] = {"p", "P", "soul", std::nullopt, true, 1, 2};
  legacy.prompts["claude"]["q"] = {"q", "Q", "md", std::nullopt, false, std::nullopt, std::nullopt};
  legacy.skill_repos.push_back({"o", "n", "main", true});
  legacy.common_config_snippets["claude"] = "";
  legacy.common_config_snippets["codex"] = std::nullopt;
  return legacy;
}

TEST_F(LibraryStoreTest, TheLegacyFileIsImportedWhole) {
  Database& db = *database_;
  EXPECT_TRUE(must(legacy_config_import_needed(db)));
  must(import_legacy_config_into_database(db, legacy_data()));
  EXPECT_FALSE(must(legacy_config_import_needed(db)));
  EXPECT_EQ(must(get_current_provider_id(db, AppType::Claude)), "b");
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_endpoints WHERE provider_id = 'b'"), 2);
  // The endpoints were the only metadata. They now have rows of their own in provider_endpoints,
  // so an empty object is left.
  EXPECT_EQ(query_text("SELECT meta FROM providers WHERE id = 'b'"), "{}");
  const McpApps apps = must(get_all_mcp_servers(db)).find("m")->apps;
  EXPECT_TRUE(apps.get(AppType::OpenCode) && apps.get(AppType::GrokBuild) && apps.get(AppType::Hermes));
  EXPECT_EQ(must(get_prompts_for_app(db, AppType::Hermes)).find("p")->content, "soul");
  EXPECT_EQ(must(load_common_config_snippet(db, AppType::Claude)), "");
  EXPECT_FALSE(must(load_common_config_snippet(db, AppType::Codex)));
}

TEST_F(LibraryStoreTest, AFailedLegacyImportLeavesNothingAndIsTriedAgain) {
  Database& db = *database_;
  {
    auto lock = db.lock();
    // The trigger refuses only the second of the two endpoints, so the import breaks off part way
    // and not at its first statement.
    must(lock->execute_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON provider_endpoints WHEN NEW.url = 'https://2' "
        "BEGIN SELECT RAISE(ABORT, 'no room'); END;"));
  }
  EXPECT_EQ(error_of(import_legacy_config_into_database(db, legacy_data())),
            "数据库错误: Migrate endpoint failed: no room");
  // No provider may remain, not even "a", which has no endpoint and nothing to do with the
  // failure. The import takes effect as a whole or not at all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_endpoints"), 0);
  // Because nothing was kept, the import still counts as due, and with the trigger gone the same
  // call succeeds.
  EXPECT_TRUE(must(legacy_config_import_needed(db)));
  {
    auto lock = db.lock();
    must(lock->execute_batch("DROP TRIGGER refuse"));
  }
  must(import_legacy_config_into_database(db, legacy_data()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers"), 2);
}

// Five models are put into different states before the refresh: an earlier price the seed knows,
// for two of them, a price it does not know, a deleted row, and a model of the user's own.
TEST_F(LibraryStoreTest, PriceCorrectionsTouchOnlyKnownEarlierPrices) {
  Database& db = *database_;
  {
    auto lock = db.lock();
    must(lock->execute_batch(
        "UPDATE model_pricing SET input_cost_per_million = '0.27', output_cost_per_million = '1.10', "
        "cache_read_cost_per_million = '0.07', cache_creation_cost_per_million = '0' WHERE model_id = "
        "'deepseek-chat';"
        "UPDATE model_pricing SET display_name = 'Mine', input_cost_per_million = '3', "
        "output_cost_per_million = '15', "
        "cache_read_cost_per_million = '0.30', cache_creation_cost_per_million = '3.75' WHERE model_id = "
        "'claude-sonnet-5';"
        "UPDATE model_pricing SET input_cost_per_million = '0.390' WHERE model_id = 'glm-4.7';"
        "DELETE FROM model_pricing WHERE model_id = 'gpt-5';"
        "INSERT INTO model_pricing VALUES ('my-model', 'Mine', '1', '2', '0', '0');"));
    must(refresh_model_pricing_seed(lock.connection()));
  }
  const auto prices = [&](std::string_view model) {
    return query_text(
        fmt::format("SELECT display_name || ' ' || input_cost_per_million || ' ' || "
                    "output_cost_per_million || ' ' || cache_read_cost_per_million || ' ' || "
                    "cache_creation_cost_per_million FROM model_pricing WHERE model_id = '{}'",
                    model));
  };
  EXPECT_EQ(prices("deepseek-chat"), "DeepSeek Chat 0.44 1.32 0.014 0");
  // The row's prices are ones the seed knows as outdated, so all four are replaced, and the
  // changed name goes back to the built-in one.
  EXPECT_EQ(prices("claude-sonnet-5"), "Claude Sonnet 5 2 10 0.20 2.50");
  // 0.390 is not among the known earlier prices. It counts as the user's choice and stays, down to
  // its last zero.
  EXPECT_EQ(prices("glm-4.7"), "GLM-4.7 0.390 2.2 0.11 0");
  // A seeded model that was deleted is added again.
  EXPECT_EQ(prices("gpt-5"), "GPT-5 1.25 10 0.125 0");
  // A model the seed does not know is left as it is.
  EXPECT_EQ(prices("my-model"), "Mine 1 2 0 0");
  EXPECT_EQ(prices("claude-mythos-5"), "<none>");
}

}  // namespace
}  // namespace quilvane::test
