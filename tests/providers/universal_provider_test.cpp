#include <tuple>

#include <fmt/format.h>

#include "base/left_undone.h"
#include "base/text.h"
#include "formats/toml_document.h"
#include "provider_fixture.h"
#include "store/universal_provider_store.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

using namespace std::literals;

UniversalProvider universal() {
  return must(from_json_text<UniversalProvider>(
      R"({"id":"u","name":"U","providerType":"newapi","apps":{"claude":true,"codex":false,"gemini":true},)"
      R"("baseUrl":"https://u.example","apiKey":"k"})"));
}

TEST_F(ProviderServiceTest, AUniversalProviderIsProjectedAndItsRowsLeaveWithIt) {
  must(service_.save_universal_provider(universal()));
  // No tool uses it yet: its rows are stored, and no file is written.
  const auto claude_file = [&] {
    return path_exists(home_ / ".claude/settings.json") ? home_.read(".claude/settings.json") : "";
  };
  const std::string before = claude_file();
  EXPECT_FALSE(must(service_.sync_universal_provider(files_, "u", undone)));
  EXPECT_EQ(claude_file(), before);
  EXPECT_TRUE(must(get_provider_by_id(*db_, "universal-claude-u", AppType::Claude)).has_value());
  EXPECT_TRUE(must(get_provider_by_id(*db_, "universal-gemini-u", AppType::Gemini)).has_value());
  EXPECT_FALSE(must(get_provider_by_id(*db_, "universal-codex-u", AppType::Codex)).has_value());

  // The user's own extra key in a projected provider survives the next sync.
  Provider claude = stored(AppType::Claude, "universal-claude-u");
  claude.settings_config.as_object()["env"].as_object()["EXTRA"] = "mine";
  must(save_provider(*db_, AppType::Claude, claude));
  must(service_.sync_universal_provider(files_, "u", undone));
  EXPECT_EQ(stored_at(AppType::Claude, "universal-claude-u", {"env", "EXTRA"}), "mine");
  // Once a tool uses it, a sync writes that tool's files, and says so.
  must(service_.switch_provider(files_, AppType::Claude, "universal-claude-u", undone));
  EXPECT_TRUE(must(service_.sync_universal_provider(files_, "u", undone)));
  EXPECT_THAT(claude_file(), testing::HasSubstr("u.example"));

  EXPECT_TRUE(must(service_.delete_universal_provider("u")));
  EXPECT_FALSE(must(get_provider_by_id(*db_, "universal-claude-u", AppType::Claude)).has_value());
  EXPECT_FALSE(must(get_provider_by_id(*db_, "universal-gemini-u", AppType::Gemini)).has_value());
  EXPECT_EQ(error_of(service_.sync_universal_provider(files_, "u", undone)), "统一供应商 u 不存在");
}

// Every member of a projected row's meta that the user set on the row itself, and that the record does not
// hold, survives the next sync (a usage script, the request overrides, an account binding, ...); a member the
// record holds is the record's.
TEST_F(ProviderServiceTest, TheMembersOfAProjectedRowsMetaTheRecordDoesNotHoldSurviveTheNextSync) {
  const Json own = json(
      R"({"custom_endpoints":{"https://e.test":{"url":"https://e.test","addedAt":1}},"commonConfigEnabled":true,)"
      R"("claudeDesktopMode":"proxy","claudeDesktopModelRoutes":{"r":{"model":"m"}},)"
      R"js("usage_script":{"enabled":true,"language":"javascript","code":"({request:{url:'https://u.example/usage'}})"},)js"
      R"("endpointAutoSelect":true,"isPartner":true,"partnerPromotionKey":"k","costMultiplier":"2",)"
      R"("pricingModelSource":"request","limitDailyUsd":"1","limitMonthlyUsd":"2","apiFormat":"anthropic",)"
      R"("authBinding":{"source":"provider_config"},"apiKeyField":"ANTHROPIC_API_KEY","isFullUrl":true,)"
      R"("promptCacheKey":"k","promptCacheRouting":"r","codexFastMode":true,"codexChatReasoning":{"thinkingParam":"t"},)"
      R"("impersonateClaudeCode":true,"maxOutputTokens":5,"customUserAgent":"ua",)"
      R"("localProxyRequestOverrides":{"headers":{"x":"1"}},"liveConfigManaged":true,"providerType":"custom",)"
      R"("githubAccountId":"g"})");
  // The row reads every member back as it was written: none of them is left out of the table.
  ASSERT_EQ(to_json(must(from_json<ProviderMeta>(own))), own);
  UniversalProvider record = universal();
  record.meta = must(from_json_text<ProviderMeta>(R"({"costMultiplier":"3"})"));
  must(service_.save_universal_provider(record));
  must(service_.sync_universal_provider(files_, "u", undone));
  Provider row = stored(AppType::Claude, "universal-claude-u");
  row.meta = must(from_json<ProviderMeta>(own));
  must(save_provider(*db_, AppType::Claude, row));
  // The endpoints live in a table of their own, added as the window adds them.
  must(insert_provider_endpoint(*db_, AppType::Claude, row.id, "https://e.test"));

  must(service_.sync_universal_provider(files_, "u", undone));
  const Json synced = to_json(stored(AppType::Claude, "universal-claude-u").meta.value_or(ProviderMeta{}));
  for (const auto& member : own.as_object()) {
    SCOPED_TRACE(std::string(member.key()));
    const Json* kept = synced.as_object().if_contains(member.key());
    if (member.key() == "custom_endpoints") {
      auto lock = db_->lock();
      EXPECT_EQ(must(lock->query_text("SELECT url FROM provider_endpoints WHERE provider_id = ?1", row.id)),
                "https://e.test");
    } else {
      EXPECT_EQ(kept ? *kept : Json(), member.key() == "costMultiplier" ? Json("3") : member.value());
    }
  }
}

// Codex's settings hold its config.toml as text: the user's own keys in it stay as well, the projection's
// keys taking the projection's values, at the root and inside its tables.
TEST_F(ProviderServiceTest, TheUsersOwnKeysInAProjectedConfigTextSurviveTheNextSync) {
  UniversalProvider codex = universal();
  codex.apps.codex = true;
  must(service_.save_universal_provider(codex));
  must(service_.sync_universal_provider(files_, "u", undone));
  Provider row = stored(AppType::Codex, "universal-codex-u");
  std::string config(row.settings_config.as_object()["config"].as_string());
  config = "model_verbosity = \"low\"\n" + config +
           "\nenv_key = \"MINE\"\n\n[profiles.hand]\nmodel = \"gpt-5-mini\"\n";
  config = replace_all(config, "wire_api = \"responses\"", "wire_api = \"chat\"");
  row.settings_config.as_object()["config"] = config;
  must(save_provider(*db_, AppType::Codex, row));

  codex.base_url = "https://v.example";
  must(service_.save_universal_provider(codex));
  must(service_.sync_universal_provider(files_, "u", undone));
  const std::string synced(
      stored(AppType::Codex, "universal-codex-u").settings_config.as_object()["config"].as_string());
  const auto document = must(toml::Document::parse(synced));
  EXPECT_EQ(document.value_text({"model_verbosity"}).value_or(""), R"("low")"sv);
  EXPECT_EQ(document.value_text({"profiles", "hand", "model"}).value_or(""), R"("gpt-5-mini")"sv);
  EXPECT_EQ(document.value_text({"model_providers", "custom", "env_key"}).value_or(""), R"("MINE")"sv);
  EXPECT_EQ(document.value_text({"model_providers", "custom", "wire_api"}).value_or(""), R"("responses")"sv);
  EXPECT_THAT(synced, testing::HasSubstr("https://v.example"));
  EXPECT_THAT(synced, testing::Not(testing::HasSubstr("https://u.example")));
}

// A universal provider without a key would leave each tool it reaches sending the user's own (Claude Code's
// environment key or claude.ai sign-in, Codex's ChatGPT sign-in, Gemini CLI's variable) to its address: the
// sync refuses it for every tool, and stores none of its rows.
TEST_F(ProviderServiceTest, AUniversalProviderWithoutAKeyIsProjectedNowhere) {
  std::size_t cells = 0;
  for (const std::string_view key : {"", " ", "k"}) {
    for (const auto& [claude, codex, gemini] :
         {std::tuple{true, false, false}, std::tuple{false, true, false}, std::tuple{false, false, true}}) {
      SCOPED_TRACE(testing::Message() << '"' << key << "\" " << claude << codex << gemini);
      UniversalProvider provider = universal();
      provider.api_key = std::string(key);
      provider.apps = {claude, codex, gemini};
      must(service_.save_universal_provider(provider));
      const auto synced = service_.sync_universal_provider(files_, "u", undone);
      const AppType app = claude ? AppType::Claude : codex ? AppType::Codex : AppType::Gemini;
      const std::string id = fmt::format("universal-{}-u", app_id(app));
      if (key == "k") {
        EXPECT_TRUE(synced.has_value());
        EXPECT_TRUE(must(get_provider_by_id(*db_, id, app)).has_value());
      } else {
        EXPECT_FALSE(synced.has_value());
        if (!synced) EXPECT_EQ(synced.error().key(), "provider.would_use_own_key") << error_of(synced);
        EXPECT_FALSE(must(get_provider_by_id(*db_, id, app)).has_value());
      }
      must(service_.delete_universal_provider("u"));
      ++cells;
    }
  }
  EXPECT_EQ(cells, 9u);
}

TEST_F(ProviderServiceTest, AFailedDeleteOfAProjectedRowIsReported) {
  must(service_.save_universal_provider(universal()));
  must(service_.sync_universal_provider(files_, "u", undone));
  {
    auto lock = db_->lock();
    must(lock.connection().execute_batch(
        "CREATE TRIGGER keep_rows BEFORE DELETE ON providers BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  }
  EXPECT_THAT(error_of(service_.delete_universal_provider("u")), testing::HasSubstr("kept"));
}

}  // namespace
}  // namespace quilvane::test
