/*
 * Covers reading the older single-file configuration, upgrading it and writing it back. The first
 * tests work on JSON in memory through read_multi_app_config and to_json. The rest place files in
 * a TempHome and call load_multi_app_config, which reads the file or builds a default, applies the
 * upgrades and saves the result if something changed. They then look at both the returned record
 * and the files left on disk, because a settled or refused file must stay as it was.
 */
#include "platform/environment.h"
#include "settings/app_directory.h"
#include "settings/legacy_config_loader.h"
#include "settings/tool_paths.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

// Relative to the temporary home, as its read, write and has calls expect.
constexpr const char* kConfig = ".quilvane/config.json";

/// A file that needs no upgrade.
constexpr const char* kSettled =
    R"({"version":2,"claude":{"providers":{"p1":{"id":"p1","name":"One","settingsConfig":{"env":{}}}},"current":"p1"},)"
    R"("gemini":{"providers":{},"current":""},"mcp":{"servers":{}},)"
    R"("prompts":{"codex":{"prompts":{"x":{"id":"x","name":"n","content":"c"}}}},"skills":{"skills":{},"repos":[]}})";

MultiAppConfig read(std::string_view text) { return must(read_multi_app_config(json(text))); }

TEST(LegacyConfig, ReadsEveryGenerationsShapeAndWritesItSorted) {
  // With no `version` the record counts as 2, and with no `mcp` section it starts with an empty
  // unified server list.
  const MultiAppConfig minimal = read(R"({"claude":{"providers":{},"current":""}})");
  EXPECT_EQ(minimal.version, 2u);
  EXPECT_TRUE(minimal.mcp.servers && minimal.mcp.servers->empty());
  EXPECT_EQ(minimal.skills, default_skill_store());
  // The repositories the build offers, as the database is first given them.
  EXPECT_EQ(default_skill_store().repos, default_skill_repos());
  EXPECT_EQ(read(R"({"version":7})").version, 7u);
  // A null list, or an `mcp` object without one, leaves the list unset rather than empty. The
  // difference matters: the folding test further down starts from a file with no list.
  EXPECT_FALSE(read(R"({"mcp":{"servers":null}})").mcp.servers);
  EXPECT_FALSE(read(R"({"mcp":{}})").mcp.servers);

  // `claudeDesktop` is an accepted spelling of the section name. `pi` has no place among the
  // snippets and is dropped without an error.
  const MultiAppConfig aliased = read(R"({"mcp":{"claudeDesktop":{"servers":{"s":{}}}},)"
                                      R"("common_config_snippets":{"pi":"x","codex":"c"}})");
  const Json written = to_json(aliased);
  // The unset server list and the empty sections of the other apps are left out.
  EXPECT_EQ(JsonView(written)["mcp"].copy(), json(R"({"claude-desktop":{"servers":{"s":{}}}})"));
  EXPECT_EQ(JsonView(written)["common_config_snippets"].copy(), json(R"({"codex":"c"})"));
  // Here the list is present, so it is written although empty, and `opencode` is kept for its one
  // server.
  const Json sections = to_json(read(R"({"mcp":{"servers":{},"opencode":{"servers":{"o":{}}},"pi":{}}})"));
  EXPECT_EQ(write_json(JsonView(sections)["mcp"].copy()),
            R"({"servers":{},"opencode":{"servers":{"o":{}}}})");
  // Prompts follow the opposite rule: their sections are written even when empty, in the order of
  // the apps and not of the alphabet. There is none for `pi`.
  EXPECT_EQ(write_json(JsonView(sections)["prompts"].copy()),
            R"({"claude":{"prompts":{}},"claude-desktop":{"prompts":{}},"codex":{"prompts":{}},)"
            R"("gemini":{"prompts":{}},"grokbuild":{"prompts":{}},"opencode":{"prompts":{}},)"
            R"("openclaw":{"prompts":{}},"hermes":{"prompts":{}}})");

  // Unknown apps may be ignored, but a known section with a wrong type or a missing required field
  // fails the whole read. Both hyphen and underscore spellings of one section count as a
  // duplicate.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"claude":"text"})", "invalid type"},
      {R"({"claude":{"providers":{}}})", "missing field `current`"},
      {R"({"mcp":null})", "invalid type: null"},
      {R"({"mcp":{"claude-desktop":{},"claude_desktop":{}}})", "duplicate field `claude-desktop`"},
      {R"({"mcp":{"servers":{"s":{"id":"s","name":"n","server":{}}}}})", "missing field `apps`"},
      {R"({"skills":{"repos":[]}})", "missing field `skills`"},
      {R"({"skills":{"skills":{"k":{"installed":true,"installedAt":"yesterday"}},"repos":[]}})", "RFC 3339"},
      {R"({"version":-1})", "expected u32"},
  };
  for (const auto& [input, message] : refused) {
    EXPECT_THAT(error_of(read_multi_app_config(json(input))), testing::HasSubstr(message)) << input;
  }

  std::vector<std::string> keys;
  // The alphabetical order comes from sort_json_keys, not from to_json.
  for (const JsonMember& entry : sort_json_keys(to_json(default_multi_app_config())).as_object()) {
    keys.emplace_back(entry.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "claude-desktop", "codex", "common_config_snippets",
                                            "gemini", "grokbuild", "hermes", "mcp", "openclaw", "opencode",
                                            "prompts", "skills", "version"}));
}

TEST(LegacyConfig, WritesSkillAppsCompactOrInsideAnIndentedDocument) {
  // Each app in the skill list is written with true or false, so one that is switched off is still
  // named. `claude-desktop` and `openclaw` are not part of this list.
  const SkillApps apps{AppType::Claude, AppType::Pi};
  EXPECT_EQ(write_skill_apps(apps), R"({"claude":true,"codex":false,"gemini":false,"grokbuild":false,)"
                                    R"("opencode":false,"hermes":false,"pi":true})");
  // Level 1 puts the entries at four spaces and the closing brace at two. The opening brace has no
  // indent because it follows a key on the same line, as in the document built below.
  const std::string nested = write_skill_apps_indented(apps, 1);
  EXPECT_THAT(nested, testing::StartsWith("{\n    \"claude\": true,\n    \"codex\": false,"));
  EXPECT_THAT(nested, testing::EndsWith("\"pi\": true\n  }"));
  const std::string document = "{\n  \"apps\": " + nested + "\n}";
  EXPECT_EQ(json(document), json(R"({"apps":)" + write_skill_apps(apps) + "}"));
}

TEST(LegacyConfig, AMissingFileBecomesTheDefaultWithTheToolsPrompts) {
  const TempHome home;
  home.write(".claude/CLAUDE.md", "\n be brief \n");
  // Only whitespace, so no prompt may come of it.
  home.write(".gemini/GEMINI.md", " \n\t");
  // The tools' own folders say where their prompt files lie; two of them stand in here.
  set_prompt_file_locator(+[](AppType app) -> Result<Path> {
    if (app == AppType::Claude) return get_claude_config_dir() / "CLAUDE.md";
    if (app == AppType::Gemini) return get_gemini_dir() / "GEMINI.md";
    // Nothing is written at this path, so the remaining apps have no prompt to import.
    return get_home_dir() / "none.md";
  });
  const MultiAppConfig config = must(load_multi_app_config());
  // ASSERT stops the test here if nothing was imported, before begin() is dereferenced on an empty
  // map.
  ASSERT_EQ(config.prompts[AppType::Claude].prompts.size(), 1u);
  const Prompt& prompt = config.prompts[AppType::Claude].prompts.begin()->second;
  // Whitespace decides only whether a file counts as blank; the text itself is stored untrimmed.
  EXPECT_EQ(prompt.content, "\n be brief \n");
  EXPECT_TRUE(prompt.enabled);
  EXPECT_THAT(prompt.id, testing::StartsWith("auto-imported-"));
  EXPECT_TRUE(config.prompts[AppType::Gemini].prompts.empty());
  EXPECT_TRUE(home.has(kConfig));
  // There was no earlier file to keep, so the default is saved without a backup.
  EXPECT_FALSE(home.has(".quilvane/config.json.bak"));
}

TEST(LegacyConfig, RefusesTheFirstGenerationAndLeavesItAlone) {
  const TempHome home;
  // Providers at the top level, with a string in `current`, mark the first generation.
  const std::string first = R"({"providers":{"a":{}},"current":"a"})";
  home.write(kConfig, first);
  EXPECT_EQ(load_multi_app_config().error().key(), "config.unsupported_v1");
  EXPECT_EQ(home.read(kConfig), first);

  // With a number in `current` the text no longer passes for the first generation and ends in a
  // plain JSON error.
  home.write(kConfig, R"({"providers":{"a":{}},"current":1})");
  EXPECT_EQ(load_multi_app_config().error().kind(), AppError::Kind::Json);
  // For broken JSON the message has to name the file, so that the user can find it.
  home.write(kConfig, "{");
  EXPECT_THAT(error_of(load_multi_app_config()), testing::HasSubstr("config.json"));
}

TEST(LegacyConfig, WritesBackOnlyWhenAnUpgradeChangedSomething) {
  const TempHome home;
  home.write(kConfig, kSettled);
  const MultiAppConfig settled = must(load_multi_app_config());
  EXPECT_EQ(settled.apps.find("claude")->providers.find("p1")->name, "One");
  // Compared as text, so even a rewrite with the same meaning but another key order or layout
  // would fail.
  EXPECT_EQ(home.read(kConfig), kSettled);
  EXPECT_FALSE(home.has(".quilvane/config.json.bak"));

  // No `gemini` section, and the Claude snippet in its old place.
  const std::string older =
      R"({"claude":{"providers":{},"current":""},"mcp":{"servers":{}},)"
      R"("prompts":{"codex":{"prompts":{"x":{"id":"x","name":"n","content":"c"}}}},)"
      R"("common_config_snippets":{"claude":"old"},"claude_common_config_snippet":"moved"})";
  home.write(kConfig, older);
  const MultiAppConfig upgraded = must(load_multi_app_config());
  EXPECT_TRUE(upgraded.apps.contains("gemini"));
  // Only the missing `gemini` section is added; `hermes` is not, so code using the apps must
  // expect gaps.
  EXPECT_FALSE(upgraded.apps.contains("hermes"));
  // Both places held a snippet, and the one from the old top-level key replaces `old`.
  EXPECT_EQ(upgraded.common_config_snippets.claude, "moved");
  // The backup holds the exact text from before the upgrade.
  EXPECT_EQ(home.read(".quilvane/config.json.bak"), older);
  const Json written = json(home.read(kConfig));
  EXPECT_FALSE(JsonView(written)["claude_common_config_snippet"].exists());
  EXPECT_EQ(JsonView(written)["gemini"].copy(), json(R"({"current":"","providers":{}})"));
}

TEST(LegacyConfig, FoldsThePerAppServersIntoOneListWithTheFirstDefinition) {
  const TempHome home;
  // Two apps define `fs`: Claude with command `a`, Codex with command `b` and switched off. `web`
  // has a string where a boolean belongs and no definition at all, and one tag is a number.
  home.write(
      kConfig,
      R"({"gemini":{"providers":{},"current":""},"prompts":{"codex":{"prompts":{"x":{"id":"x","name":"n","content":"c"}}}},)"
      R"("mcp":{"claude":{"servers":{"fs":{"name":"Files","server":{"command":"a"},"tags":["x",1]}}},)"
      R"("codex":{"servers":{"fs":{"enabled":false,"server":{"command":"b"}},"web":{"enabled":"no"}}},)"
      R"("opencode":{"servers":{"oc":{}}},"hermes":{"servers":{"h":{}}}}})");
  MultiAppConfig config = must(load_multi_app_config());
  const OrderedMap<McpServer>& servers = *config.mcp.servers;
  // Three servers: `fs`, `web` and `oc`. The Hermes entry `h` is not folded in.
  ASSERT_EQ(servers.size(), 3u);
  const McpServer& fs = *servers.find("fs");
  EXPECT_EQ(fs.name, "Files");
  EXPECT_EQ(fs.server, json(R"({"command":"a"})"));
  // The number among the tags is skipped, without failing the load.
  EXPECT_EQ(fs.tags, std::vector<std::string>{"x"});
  // Codex had `fs` disabled, so it is not listed as a user of the merged server.
  EXPECT_EQ(fs.apps, (McpApps{AppType::Claude}));
  // An `enabled` that is not a boolean counts as enabled, and the missing definition becomes an
  // empty object.
  EXPECT_EQ(servers.find("web")->apps, McpApps{AppType::Codex});
  EXPECT_EQ(servers.find("web")->server, json("{}"));
  EXPECT_EQ(servers.find("oc")->apps, McpApps{AppType::OpenCode});
  EXPECT_TRUE(config.mcp.sections[AppType::Claude].servers.empty());
  // The OpenCode section keeps its entry although `oc` was copied into the list, whereas the
  // Claude section is emptied.
  EXPECT_FALSE(config.mcp.sections[AppType::OpenCode].servers.empty());
  EXPECT_FALSE(config.mcp.sections[AppType::Hermes].servers.empty());
  // A second run finds the list in place and reports no change, so repeated loads do not trigger
  // another write.
  EXPECT_FALSE(migrate_legacy_mcp_to_unified(config));
}

TEST(LegacyConfig, TakesSkillsFromTheOlderFileOnlyWhenTheConfigHasNone) {
  const TempHome home;
  home.write(".quilvane/skills.json",
             R"({"skills":{"k":{"installed":true,"installedAt":"2024-01-02T03:04:05+08:00"}},"repos":[]})");
  // There is no `skills` key here, which is what lets the older file in.
  home.write(kConfig, R"({"gemini":{"providers":{},"current":""},"mcp":{"servers":{}},)"
                      R"("prompts":{"codex":{"prompts":{"x":{"id":"x","name":"n","content":"c"}}}}})");
  const MultiAppConfig imported = must(load_multi_app_config());
  ASSERT_TRUE(imported.skills.skills.contains("k"));
  // Times are written in UTC: 03:04:05 at +08:00 is 19:04:05 on the day before.
  EXPECT_EQ(write_json(to_json(imported.skills.skills.at("k"))),
            R"({"installed":true,"installedAt":"2024-01-01T19:04:05+00:00"})");

  // This text has a `skills` section that is empty. Its presence is what counts, so `k` is not
  // taken from the older file again.
  home.write(kConfig, kSettled);
  EXPECT_TRUE(must(load_multi_app_config()).skills.skills.empty());
}

}  // namespace
}  // namespace quilvane::test
