/*
 * Stores three Claude providers and copies them to Claude Desktop. One with a `claude-` model is
 * used directly, one with other models goes through the proxy with routes, and one without usable
 * settings is left out of the count.
 */
#include "providers/claude_desktop_import.h"

#include "provider_fixture.h"

namespace quilvane::test {
namespace {

TEST_F(ProviderServiceTest, ClaudeProvidersBecomeDirectOrRoutedClaudeDesktopProviders) {
  must(save_provider(
      *db_, AppType::Claude,
      provider("native", R"({"env":{"ANTHROPIC_BASE_URL":"https://n.example","ANTHROPIC_AUTH_TOKEN":"k",)"
                         R"("ANTHROPIC_MODEL":"claude-sonnet-4-5"}})")));
  must(save_provider(
      *db_, AppType::Claude,
      provider("routed", R"({"env":{"ANTHROPIC_BASE_URL":"https://r.example","ANTHROPIC_AUTH_TOKEN":"k",)"
                         R"("ANTHROPIC_DEFAULT_SONNET_MODEL":"glm-5[1M]","ANTHROPIC_MODEL":"glm-5"}})")));
  must(save_provider(*db_, AppType::Claude, provider("empty", R"({"other":1})")));
  EXPECT_EQ(must(import_claude_desktop_providers_from_claude(*db_)), 2u);
  EXPECT_EQ(stored(AppType::ClaudeDesktop, "native").meta->claude_desktop_mode, ClaudeDesktopMode::Direct);
  const Provider routed = stored(AppType::ClaudeDesktop, "routed");
  EXPECT_EQ(routed.meta->claude_desktop_mode, ClaudeDesktopMode::Proxy);
  // The value `glm-5[1M]` is split: `glm-5` becomes both model and label, and the suffix becomes
  // `supports_1m`.
  const ClaudeDesktopModelRoute* sonnet = routed.meta->claude_desktop_model_routes.find("claude-sonnet-5");
  ASSERT_NE(sonnet, nullptr);
  EXPECT_EQ(sonnet->model, "glm-5");
  EXPECT_EQ(sonnet->label_override, "glm-5");
  EXPECT_EQ(sonnet->supports_1m, true);
  // The official provider is present as well, though the 2 above does not count it.
  EXPECT_TRUE(must(get_provider_by_id(*db_, "claude-desktop-official", AppType::ClaudeDesktop)).has_value());
  // A second run finds both copies in place and adds none.
  EXPECT_EQ(must(import_claude_desktop_providers_from_claude(*db_)), 0u);
}

}  // namespace
}  // namespace quilvane::test
