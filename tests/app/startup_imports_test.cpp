// The start's imports of the tools' providers: the official providers are seeded after the single-provider
// tools' files and before the files of the tools that hold many are read, and a user who had providers before
// and has not confirmed the first-run notice is told of it.
#include "app/startup_imports.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "app/app_state_root.h"
#include "base/log.h"
#include "platform/files.h"
#include "settings/app_directory.h"
#include "store/provider_store.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane {
namespace {

using test::must;

class StartupImports : public testing::Test {
 protected:
  StartupImports() {
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    setenv("HOME", home_.path().c_str(), 1);
    db_ = must(Database::open(get_app_config_dir()));
    state_ = make_app_state(*db_);
    must(log::open_file(home_ / "logs"));
  }
  ~StartupImports() override {
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
  }

  /// The log's lines since the last call.
  std::string new_log() {
    log::flush();
    const std::string text = read_text_file(home_ / "logs" / "quilvane.log").value_or("");
    return text.substr(std::exchange(read_, text.size()));
  }

  test::TempHome home_;
  std::optional<std::string> saved_home_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<AppState> state_;
  std::size_t read_ = 0;
};

TEST_F(StartupImports, TheOfficialProvidersComeBetweenTheTwoKindsOfToolAndTheNoticeIsNamedOnce) {
  home_.write(".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example"}})");
  home_.write(
      ".config/opencode/opencode.json",
      R"({"provider":{"relay":{"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"https://r.example"}}}})");
  // A first start: no providers before it, so no notice to tell of.
  import_live_providers(*state_, *db_, false);
  const std::string first = new_log();
  const std::size_t imported = first.find("✓ Imported live config for claude as default provider");
  const std::size_t seeded = first.find("✓ Seeded ");
  const std::size_t synced = first.find("✓ Synced 1 OpenCode provider(s) from live config");
  ASSERT_NE(imported, std::string::npos) << first;
  ASSERT_NE(seeded, std::string::npos) << first;
  ASSERT_NE(synced, std::string::npos) << first;
  EXPECT_LT(imported, seeded);
  EXPECT_LT(seeded, synced);
  EXPECT_THAT(first, testing::Not(testing::HasSubstr("First-run welcome notice pending")));
  EXPECT_TRUE(must(app_has_providers(*db_, AppType::Gemini)));

  // Later starts: the notice is pending until the user confirms it.
  import_live_providers(*state_, *db_, false);
  EXPECT_THAT(new_log(), testing::HasSubstr("✓ First-run welcome notice pending"));
  import_live_providers(*state_, *db_, true);
  EXPECT_THAT(new_log(), testing::Not(testing::HasSubstr("First-run welcome notice pending")));
}

}  // namespace
}  // namespace quilvane
