/*
 * Checks which prompt file belongs to each tool and that the path follows the tool's folder. The
 * lookup goes through a locator that has to be plugged in first, and the folders come from the
 * temporary home and the stored settings.
 */
#include <cstdlib>

#include "platform/thread_files.h"
#include "settings/tool_paths.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "tools/prompt_facet.h"

namespace quilvane::test {
namespace {

TEST(PromptFiles, EachToolsPromptFileIsWhereItsFolderSaysOnceTheLocatorIsPluggedIn) {
  const TempHome home;
  // Has to run before the locator is set: without one the lookup fails instead of guessing a path.
  EXPECT_FALSE(get_prompt_file_path(AppType::Claude));
  set_prompt_file_locator(&locate_prompt_file);

  const std::pair<AppType, Path> prompts[] = {
      {AppType::Claude, home / ".claude/CLAUDE.md"},
      {AppType::Codex, home / ".codex/AGENTS.md"},
      {AppType::Gemini, home / ".gemini/GEMINI.md"},
      {AppType::GrokBuild, home / ".grok/AGENTS.md"},
      {AppType::OpenCode, home / ".config/opencode/AGENTS.md"},
      {AppType::OpenClaw, home / ".openclaw/workspace/AGENTS.md"},
      {AppType::Hermes, home / ".hermes/SOUL.md"},
      {AppType::Pi, home / ".pi/agent/AGENTS.md"},
  };
  for (const auto& [app, path] : prompts) EXPECT_EQ(must(get_prompt_file_path(app)), path) << app_id(app);
  EXPECT_EQ(get_prompt_file_path(AppType::ClaudeDesktop).error().key(), "app.prompts_unsupported");

  // Claude's older settings file and an overridden folder move the prompt with them.
  home.write(".claude/claude.json", "{}");
  // The older settings file lies in the same folder, so the expected path stays as it was.
  EXPECT_EQ(must(get_prompt_file_path(AppType::Claude)), home / ".claude/CLAUDE.md");
  AppSettings settings;
  // The tilde stands for the temporary home, so the prompt is expected under its work/codex
  // folder.
  settings.codex_config_dir = "~/work/codex";
  must(with_thread_files([&](Files& files) { return settings_store().update_settings(files, settings); }));
  EXPECT_EQ(must(get_prompt_file_path(AppType::Codex)), home / "work/codex/AGENTS.md");
}

}  // namespace
}  // namespace quilvane::test
