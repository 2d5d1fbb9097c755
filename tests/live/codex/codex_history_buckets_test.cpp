#include "live/codex/codex_history_buckets.h"

#include "codex_fixture.h"
#include "platform/files.h"
#include "platform/thread_files.h"
#include "store/database.h"
#include "store/provider_store.h"
#include "store/sqlite.h"

namespace quilvane::test {
namespace {

Files no_plan;

struct BucketTest : testing::Test {
  TempHome home;
  std::unique_ptr<Database> database = must(Database::open(home / ".quilvane"));

  void add(std::string_view id, std::string_view config, std::optional<std::string> category = std::nullopt,
           std::optional<std::string> type = std::nullopt) {
    Provider provider;
    provider.id = id;
    provider.name = id;
    provider.settings_config = JsonObject{{"auth", JsonObject()}, {"config", config}, {"after", 1}};
    provider.category = std::move(category);
    if (type) {
      provider.meta.emplace();
      provider.meta->provider_type = std::move(type);
    }
    must(save_provider(*database, AppType::Codex, provider));
  }
  std::string config_of(std::string_view id) {
    const auto provider = must(get_provider_by_id(*database, id, AppType::Codex));
    return std::string(JsonView(provider->settings_config)["config"].text());
  }
};

TEST_F(BucketTest, FindsTheBucketsOfThirdPartyProvidersAndMovesTheirHistory) {
  add("OpenRouter", "");
  add("mine", "model_provider = \"custom\"\n[model_providers.custom]\nname = \" DeepSeek \"\n");
  add("flow", "model_provider = \"quilvane\"\n[model_providers.quilvane]\nname = \"E-FlowCode\"\n");
  add("kimi-cfg",
      "model_provider = \"kimi\"\nmodel_providers = { kimi = { name = \"k\" } }\n");  // inline: no table
  add("codex-official", "model_provider = \"openrouter\"\n[model_providers.openrouter]\n");
  add("official-ish", "model_provider = \"stepfun\"\n[model_providers.stepfun]\n", "official");
  add("oauth", "model_provider = \"minimax\"\n[model_providers.minimax]\n", std::nullopt, "codex_oauth");
  add("broken", "model_provider = ");

  home.write(".codex/sessions/a.jsonl",
             R"({"type":"session_meta","payload":{"id":"1","model_provider":"deepseek"}})");
  {
    sql::Connection connection = must(sql::Connection::open(home / ".codex/state_5.sqlite"));
    must(connection.execute_batch(
        "CREATE TABLE threads (id TEXT, model_provider TEXT);"
        "INSERT INTO threads VALUES ('1','deepseek'),('2','OpenRouter'),('3','stepfun')"));
  }
  const CodexHistoryMigrationReport report =
      must(migrate_codex_third_party_history_buckets(no_plan, *database));
  EXPECT_EQ(report.source_ids, (std::vector<std::string>{"OpenRouter", "deepseek", "eflowcode", "quilvane"}));
  EXPECT_EQ(report.files, 1u);
  EXPECT_EQ(report.rows, 2u);
  const auto record =
      settings_store().get_app_settings().local_migrations->codex_third_party_history_provider_bucket_v1;
  EXPECT_TRUE(record->scanned_history_files);
  EXPECT_EQ(must(migrate_codex_third_party_history_buckets(no_plan, *database)).status, "already_migrated");
}

TEST_F(BucketTest, WithoutThirdPartyIdsItRecordsThatItLooked) {
  add("codex-official", "");
  EXPECT_EQ(must(migrate_codex_third_party_history_buckets(no_plan, *database)).status,
            "no_third_party_provider_ids");
  EXPECT_EQ(must(migrate_codex_third_party_history_buckets(no_plan, *database)).status, "already_migrated");
  // An older record that did not scan the history makes it run again.
  must(with_thread_files([&](Files& files) {
    return settings_store().mutate_settings(files, [](AppSettings& settings) -> Result<> {
      settings.local_migrations->codex_third_party_history_provider_bucket_v1->scanned_history_files = false;
      return {};
    });
  }));
  EXPECT_EQ(must(migrate_codex_third_party_history_buckets(no_plan, *database)).status,
            "no_third_party_provider_ids");
}

TEST_F(BucketTest, RenamesThePresetTableAndOnlyTheReferencesToIt) {
  const std::string config =
      "# mine\nmodel_provider = \"deepseek\"\nmodel = \"m\"\n\n[model_providers.deepseek] # ds\nname = "
      "\"DS\"\n"
      "[model_providers.openrouter]\nname = \"OR\"\n\n[profiles.fast]\nmodel_provider = \"deepseek\"\n"
      "[profiles.other]\nmodel_provider = \"openrouter\"\n";
  add("a/b c", config);
  // The user's own `custom` table stays, and nothing is pointed at it.
  const std::string own_custom =
      "model_provider = \"deepseek\"\n[model_providers.deepseek]\nname = \"DS\"\n[model_providers.custom]\n"
      "base_url = \"https://mine\"\n[profiles.p]\nmodel_provider = "
      "\"openrouter\"\n[model_providers.openrouter]\n";
  add("own", own_custom);
  const std::string profile_custom =
      "[model_providers.kimi]\nname = \"k\"\n[profiles.a]\nmodel_provider = \"kimi\"\n[profiles.b]\n"
      "model_provider = \"custom\"\n";
  add("profile", profile_custom);
  add("plain", "model = \"gpt\"\n");

  const CodexHistoryMigrationReport report = must(migrate_codex_provider_templates(no_plan, *database));
  EXPECT_EQ(report.source_ids, std::vector<std::string>{"a/b c"});
  EXPECT_EQ(
      config_of("a/b c"),
      "# mine\nmodel_provider = \"custom\"\nmodel = \"m\"\n\n[model_providers.custom] # ds\nname = \"DS\"\n"
      "[model_providers.openrouter]\nname = \"OR\"\n\n[profiles.fast]\nmodel_provider = \"custom\"\n"
      "[profiles.other]\nmodel_provider = \"openrouter\"\n");
  EXPECT_EQ(config_of("own"), own_custom);
  EXPECT_EQ(config_of("profile"), profile_custom);
  const auto stored = must(get_provider_by_id(*database, "a/b c", AppType::Codex));
  EXPECT_EQ(JsonView(stored->settings_config)["after"].i64(), 1);

  const auto runs = list_folder(home / ".quilvane/backups/codex-history-provider-migration-v1");
  ASSERT_TRUE(runs && runs->size() == 1u);
  const Path backup = runs->front() / "providers" / codex_provider_backup_file_name("a/b c");
  EXPECT_THAT(backup.filename().string(),
              testing::MatchesRegex("a_b_c-[0-9a-f]{16}\\.settings_config\\.json"));
  const Json saved = must(parse_json(must(read_file(backup))));
  EXPECT_EQ(JsonView(saved)["settingsConfig"]["config"], config);
  EXPECT_EQ(must(migrate_codex_provider_templates(no_plan, *database)).status, "already_migrated");
}

TEST_F(BucketTest, AnUnreadableConfigStopsTheTemplateMigrationUnrecorded) {
  add("a-first", "model_provider = \"kimi\"\n[model_providers.kimi]\n");
  add("b-broken", "model_provider = ");
  EXPECT_THAT(error_of(migrate_codex_provider_templates(no_plan, *database)),
              testing::StartsWith("Invalid Codex config.toml: "));
  EXPECT_THAT(config_of("a-first"), testing::HasSubstr("[model_providers.custom]"));
  EXPECT_FALSE(settings_store().get_app_settings().local_migrations.has_value());
}

}  // namespace
}  // namespace quilvane::test
