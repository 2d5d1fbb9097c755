/*
 * Checks where the tools' configuration files are looked for, from the defaults in the home
 * through overrides in the settings to environment variables. Overrides are written through
 * settings_store(), the store the path functions consult, so each lookup after a change must see
 * it at once.
 */
#include "settings/tool_paths.h"

#include <cstdlib>

#include "platform/write_plan.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;

// update_settings takes a whole record, so the current one is read first and only this field is
// changed.
void set_claude_dir(std::optional<std::string> directory) {
  AppSettings settings = settings_store().get_app_settings();
  settings.claude_config_dir = std::move(directory);
  must(settings_store().update_settings(no_plan, settings));
}

TEST(ToolPaths, DefaultsLieInTheHomeAndFollowTheOverrides) {
  const TempHome home;
  EXPECT_EQ(get_claude_settings_path(), home / ".claude/settings.json");
  EXPECT_EQ(read_claude_config_status(), (ConfigStatus{false, path_text(home / ".claude/settings.json")}));
  // claude.json is used here because it exists and settings.json does not.
  home.write(".claude/claude.json", "{}");
  EXPECT_EQ(get_claude_settings_path(), home / ".claude/claude.json");

  AppSettings settings;
  settings.codex_config_dir = "~/work/codex";
  // A relative override is an error, not a path below the working directory.
  settings.pi_config_dir = "relative/pi";
  must(settings_store().update_settings(no_plan, settings));
  EXPECT_EQ(get_codex_auth_path(), home / "work/codex/auth.json");
  EXPECT_EQ(get_pi_agent_dir().error().detail(),
            "Pi settings override must resolve to an absolute directory: relative/pi");

  settings.pi_config_dir.reset();
  must(settings_store().update_settings(no_plan, settings));
  // With the Pi override gone and none set for Hermes, the variables decide; "~" is expanded here
  // too.
  setenv("PI_CODING_AGENT_DIR", "~/pi-agent", 1);
  setenv("HERMES_HOME", (home / "hermes-home").c_str(), 1);
  EXPECT_EQ(must(get_pi_agent_dir()), home / "pi-agent");
  EXPECT_EQ(get_hermes_dir(), home / "hermes-home");
  // The environment belongs to the process, so leftovers would redirect later tests.
  unsetenv("PI_CODING_AGENT_DIR");
  unsetenv("HERMES_HOME");
}

TEST(ToolPaths, ClaudesUserFileLiesBesideAWslHomesClaudeFolder) {
  const TempHome home;
  EXPECT_EQ(get_claude_mcp_path(), home / ".claude.json");
  // The file goes beside the folder for the default folder and for .claude directly in a WSL
  // user's home or root's. Otherwise it goes inside: with no user name after home, with "..", or
  // on a server that is not WSL. A "." part and a trailing backslash are dropped.
  const std::pair<std::string, Path> cases[] = {
      {path_text(home / ".claude/"), home / ".claude.json"},
      {"/srv/claude", "/srv/claude/.claude.json"},
      {R"(\\wsl.localhost\Ubuntu\home\alice\.claude)", R"(\\wsl.localhost\Ubuntu\home\alice\.claude.json)"},
      {R"(\\WSL$\Debian\home\.\alice\.claude\)", R"(\\WSL$\Debian\home\alice\.claude.json)"},
      {R"(\\?\UNC\wsl$\Ubuntu\root\.claude)", R"(\\?\UNC\wsl$\Ubuntu\root\.claude.json)"},
      {R"(\\wsl$\Ubuntu\home\.claude)", R"(\\wsl$\Ubuntu\home\.claude/.claude.json)"},
      {R"(\\wsl$\Ubuntu\home\alice\..\.claude)", R"(\\wsl$\Ubuntu\home\alice\..\.claude/.claude.json)"},
      {R"(\\server\share\home\alice\.claude)", R"(\\server\share\home\alice\.claude/.claude.json)"},
  };
  for (const auto& [directory, file] : cases) {
    set_claude_dir(directory);
    EXPECT_EQ(get_claude_mcp_path(), file) << directory;
  }
}

}  // namespace
}  // namespace quilvane::test
