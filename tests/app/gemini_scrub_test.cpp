/*
 * Runs the Gemini credential scrub against a real database and files in a temporary home, then
 * reads back everything it may touch: the snippet, the providers' env, the live backup, the .env
 * file, the audit and the flag. Tests seed the stores first, since one successful run sets the
 * flag and later runs then change nothing. A credential goes from a provider only where both name
 * and value match the snippet, and the current provider keeps its own.
 */
#include <gmock/gmock.h>

#include "platform/write_plan.h"
#include "providers/provider_rules.h"
#include "settings/settings_store.h"
#include "store/database.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "tools/gemini/common_config_scrub.h"

namespace quilvane {
namespace {

using test::json;
using test::must;

// The scrub stores "true" here when it succeeds, even if it found nothing to remove. A stored "1"
// counts as done too.
constexpr std::string_view kFlag = "gemini_common_config_credentials_scrubbed_v1";
constexpr std::string_view kAudit = "gemini_common_config_scrub_audit_v1";
// The scrub runs here under no plan.
Files no_plan;

/// A database whose Gemini snippet once took in credentials that belong in a provider.
class GeminiScrubTest : public testing::Test {
 protected:
  GeminiScrubTest() : db(must(Database::open(home / ".quilvane"))) {}

  void add_provider(std::string id, std::string_view settings) {
    Provider provider;
    provider.id = id;
    provider.name = id;
    provider.settings_config = json(settings);
    must(save_provider(*db, AppType::Gemini, provider));
  }
  // The id must already be saved, because the lookup result is dereferenced unchecked. The env is
  // copied out since the provider map dies with this call.
  Json env_of(std::string_view id) {
    const auto all = must(get_all_providers(*db, AppType::Gemini));
    return JsonView(all.find(std::string(id))->settings_config)["env"].copy();
  }
  std::optional<std::string> setting(std::string_view key) { return must(get_setting(*db, key)); }

  // Must stay declared before db: the constructor builds the database path from it, and members
  // are destroyed in reverse, so the database closes before its directory goes.
  test::TempHome home;
  std::unique_ptr<Database> db;
};

TEST_F(GeminiScrubTest, LeakedCredentialsLeaveTheSnippetTheProvidersTheBackupAndEnvOnce) {
  // API_TOKEN holds a number, so its removal shows that the name decides, whatever the type of the
  // value.
  must(save_common_config_snippet(
      *db, AppType::Gemini, R"({"GEMINI_API_KEY": "leaked", "GEMINI_MODEL": "gemini-3", "API_TOKEN": 7})"));
  add_provider("shares", R"({"env": {"GEMINI_API_KEY": "leaked", "GOOGLE_GEMINI_BASE_URL": "https://a"}})");
  add_provider("own-key", R"({"env": {"GEMINI_API_KEY": "own", "GEMINI_MODEL": "gemini-3"}})");
  // With no env object there is nothing to compare, so this provider must neither fail the run nor
  // appear in the audit.
  add_provider("no-env", R"({"config": {}})");
  must(save_live_backup(*db, AppType::Gemini,
                        R"({"env": {"GEMINI_API_KEY": "leaked", "A": "1"}, "config": {}})"));
  home.write(".gemini/.env", "GEMINI_API_KEY=leaked\nGEMINI_MODEL=gemini-3\n");

  ASSERT_TRUE(scrub_gemini_common_config_credentials(no_plan, *db, is_credential_env_key));

  EXPECT_EQ(setting("common_config_gemini"), "{\n  \"GEMINI_MODEL\": \"gemini-3\"\n}");
  EXPECT_EQ(env_of("shares"), json(R"({"GOOGLE_GEMINI_BASE_URL": "https://a"})"));
  // The same name with another value is that provider's own.
  EXPECT_EQ(env_of("own-key"), json(R"({"GEMINI_API_KEY": "own", "GEMINI_MODEL": "gemini-3"})"));
  // API_TOKEN is listed for the snippet alone, as no provider carried it. Providers that lost
  // nothing get no entry.
  EXPECT_EQ(
      setting(kAudit),
      R"({"removedFromSnippet":["GEMINI_API_KEY","API_TOKEN"],"providers":[{"id":"shares","removedKeys":["GEMINI_API_KEY"]}]})");
  EXPECT_EQ(json(must(get_live_backup(*db, AppType::Gemini))->original_config),
            json(R"({"env": {"A": "1"}, "config": {}})"));
  EXPECT_EQ(home.read(".gemini/.env"), "GEMINI_MODEL=gemini-3\n");
  EXPECT_EQ(setting(kFlag), "true");

  // Once done, a snippet that leaks again is left to the user.
  must(save_common_config_snippet(*db, AppType::Gemini, R"({"GEMINI_API_KEY": "again"})"));
  ASSERT_TRUE(scrub_gemini_common_config_credentials(no_plan, *db, is_credential_env_key));
  EXPECT_EQ(setting("common_config_gemini"), R"({"GEMINI_API_KEY": "again"})");
}

TEST_F(GeminiScrubTest, TheCurrentProvidersOwnKeyStaysInItInTheBackupAndInEnv) {
  // The snippet was taken from the live files of the provider current then: its key is the real one.
  must(save_common_config_snippet(*db, AppType::Gemini,
                                  R"({"GEMINI_API_KEY": "real", "GOOGLE_API_KEY": "stray"})"));
  add_provider("owner", R"({"env": {"GEMINI_API_KEY": "real", "GOOGLE_API_KEY": "mine"}})");
  add_provider("copy", R"({"env": {"GEMINI_API_KEY": "real", "GOOGLE_API_KEY": "stray"}})");
  // This sets the two providers apart: both hold "real", but only the current one keeps it.
  must(set_current_provider(*db, AppType::Gemini, "owner"));
  must(save_live_backup(*db, AppType::Gemini,
                        R"({"env": {"GEMINI_API_KEY": "real", "GOOGLE_API_KEY": "stray"}})"));
  home.write(".gemini/.env", "GEMINI_API_KEY=real\nGOOGLE_API_KEY=stray\n");

  ASSERT_TRUE(scrub_gemini_common_config_credentials(no_plan, *db, is_credential_env_key));

  // Both keys are credentials, so nothing is left and the setting itself is removed instead of
  // being stored as "{}".
  EXPECT_EQ(setting("common_config_gemini"), std::nullopt);
  EXPECT_EQ(env_of("owner"), json(R"({"GEMINI_API_KEY": "real", "GOOGLE_API_KEY": "mine"})"));
  EXPECT_EQ(env_of("copy"), json("{}"));
  // The backup is measured against the current provider: "real" equals the owner's value and
  // stays, while "stray" differs from the owner's "mine" and goes.
  EXPECT_EQ(json(must(get_live_backup(*db, AppType::Gemini))->original_config),
            json(R"({"env": {"GEMINI_API_KEY": "real"}})"));
  EXPECT_EQ(home.read(".gemini/.env"), "GEMINI_API_KEY=real\n");
  EXPECT_EQ(
      setting(kAudit),
      R"({"removedFromSnippet":["GEMINI_API_KEY","GOOGLE_API_KEY"],"providers":[{"id":"copy","removedKeys":["GEMINI_API_KEY","GOOGLE_API_KEY"]}]})");
}

TEST_F(GeminiScrubTest, ASnippetOfCredentialsOnlyIsDeletedAndOneWithoutAnyOnlySetsTheFlag) {
  struct Case {
    std::optional<std::string> snippet;
    std::optional<std::string> after;
  };
  // Text that is not a JSON object comes through unchanged, and the run still counts as done.
  const Case cases[] = {
      {R"({"GEMINI_API_KEY": "k", "GOOGLE_API_KEY": "g"})", std::nullopt},
      {R"({"GEMINI_MODEL": "m"})", R"({"GEMINI_MODEL": "m"})"},
      {"not json", "not json"},
      {R"(["GEMINI_API_KEY"])", R"(["GEMINI_API_KEY"])"},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet.value_or("<none>"));
    // The round before set the flag. Left in place, it would make this run return early and leave
    // a leaking snippet as it was.
    must(delete_setting(*db, kFlag));
    must(save_common_config_snippet(*db, AppType::Gemini, c.snippet));
    ASSERT_TRUE(scrub_gemini_common_config_credentials(no_plan, *db, is_credential_env_key));
    EXPECT_EQ(setting("common_config_gemini"), c.after);
    EXPECT_EQ(setting(kFlag), "true");
  }
}

TEST_F(GeminiScrubTest, AFlagStoredAsOneCountsAsDoneAndAFailedRunLeavesItUnset) {
  must(save_common_config_snippet(*db, AppType::Gemini, R"({"GEMINI_API_KEY": "k"})"));
  must(set_setting(*db, kFlag, "1"));
  ASSERT_TRUE(scrub_gemini_common_config_credentials(no_plan, *db, is_credential_env_key));
  EXPECT_EQ(setting("common_config_gemini"), R"({"GEMINI_API_KEY": "k"})");

  // A backup that cannot be read stops the scrub before the snippet changes; the next start tries again.
  must(delete_setting(*db, kFlag));
  must(save_live_backup(*db, AppType::Gemini, "{broken"));
  const auto failed = scrub_gemini_common_config_credentials(no_plan, *db, is_credential_env_key);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), testing::HasSubstr("解析 Gemini 代理接管备份失败"));
  // Flag and snippet both stay as they were, so a later run still has the leaked values to compare
  // with.
  EXPECT_EQ(setting(kFlag), std::nullopt);
  EXPECT_EQ(setting("common_config_gemini"), R"({"GEMINI_API_KEY": "k"})");
}

}  // namespace
}  // namespace quilvane
