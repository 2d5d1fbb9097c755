#include "provider_fixture.h"
#include "store/universal_provider_store.h"

namespace quilvane::test {
namespace {

UniversalProvider universal() {
  return must(from_json_text<UniversalProvider>(
      R"({"id":"u","name":"U","providerType":"newapi","apps":{"claude":true,"codex":false,"gemini":true},)"
      R"("baseUrl":"https://u.example","apiKey":"k"})"));
}

TEST_F(ProviderServiceTest, AUniversalProviderIsProjectedAndItsRowsLeaveWithIt) {
  must(service_.save_universal_provider(universal()));
  EXPECT_TRUE(must(service_.sync_universal_provider("u")));
  EXPECT_TRUE(must(get_provider_by_id(*db_, "universal-claude-u", AppType::Claude)).has_value());
  EXPECT_TRUE(must(get_provider_by_id(*db_, "universal-gemini-u", AppType::Gemini)).has_value());
  EXPECT_FALSE(must(get_provider_by_id(*db_, "universal-codex-u", AppType::Codex)).has_value());

  // The user's own extra key in a projected provider survives the next sync.
  Provider claude = stored(AppType::Claude, "universal-claude-u");
  claude.settings_config.as_object()["env"].as_object()["EXTRA"] = "mine";
  must(save_provider(*db_, AppType::Claude, claude));
  must(service_.sync_universal_provider("u"));
  EXPECT_EQ(stored_at(AppType::Claude, "universal-claude-u", {"env", "EXTRA"}), "mine");

  EXPECT_TRUE(must(service_.delete_universal_provider("u")));
  EXPECT_FALSE(must(get_provider_by_id(*db_, "universal-claude-u", AppType::Claude)).has_value());
  EXPECT_FALSE(must(get_provider_by_id(*db_, "universal-gemini-u", AppType::Gemini)).has_value());
  EXPECT_EQ(error_of(service_.sync_universal_provider("u")), "统一供应商 u 不存在");
}

TEST_F(ProviderServiceTest, AFailedDeleteOfAProjectedRowIsReported) {
  must(service_.save_universal_provider(universal()));
  must(service_.sync_universal_provider("u"));
  {
    auto lock = db_->lock();
    must(lock.connection().execute_batch(
        "CREATE TRIGGER keep_rows BEFORE DELETE ON providers BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  }
  EXPECT_THAT(error_of(service_.delete_universal_provider("u")), testing::HasSubstr("kept"));
}

}  // namespace
}  // namespace quilvane::test
