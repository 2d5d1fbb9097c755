/*
 * Checks the editor for the JSON5 file `openclaw.json` and the typed sections built on it. A write
 * parses the file, replaces or appends one root member as text and saves the previous text as a
 * backup when something changed. That is why the results are compared as whole texts, comments and
 * number notation included. Other tests cover refused writes, backup retention, the health
 * warnings, and how the section records keep keys they do not know. Each test that touches files
 * has its own temporary home.
 */
#include "live/openclaw/openclaw_sections.h"
#include "platform/files.h"
#include "settings/settings_store.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;

// Unquoted keys, single quotes, trailing commas, comments and a hex number are JSON5 notation that
// a parse followed by a plain JSON dump would lose.
constexpr std::string_view kHandWritten = R"(// my OpenClaw setup
{
  models: {
    mode: 'merge', // keep theirs too
    providers: {
      local: { baseUrl: 'http://127.0.0.1:9', apiKey: 'k', },
    },
  },
  /* the tools I allow */
  tools: { profile: 'coding' },
  gateway: { port: 0x1F90 }, // hex stays hex
}
)";

// Counts each entry of the folder, including files that are no backups; a folder that cannot be
// listed counts as zero.
std::size_t backup_count(const TempHome& home) {
  const auto entries = list_folder(home / ".quilvane/backups/openclaw");
  return entries ? entries->size() : 0;
}

TEST(OpenClawWriter, ReplacesOneSectionAndKeepsEveryOtherByte) {
  const TempHome home;
  home.write(".openclaw/openclaw.json", kHandWritten);
  OpenClawToolsConfig tools;
  tools.profile = "full";
  tools.allow = {"read"};
  const OpenClawWriteOutcome outcome = must(set_openclaw_tools(no_plan, tools));

  std::string expected(kHandWritten);
  // 21 is the length of the old `tools` value. The new one is plain JSON with quoted keys,
  // indented to the depth of the member it replaces; the key `tools` itself keeps its notation.
  expected.replace(expected.find("{ profile: 'coding' }"), 21,
                   "{\n    \"profile\": \"full\",\n    \"allow\": [\n      \"read\"\n    ]\n  }");
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), expected);
  ASSERT_TRUE(outcome.backup_path);
  // The backup holds the text from before the write, not the new one.
  EXPECT_EQ(must(read_text_file(*outcome.backup_path)), kHandWritten);
  EXPECT_TRUE(outcome.warnings.empty());

  // The same section again: nothing written, no backup.
  const OpenClawWriteOutcome again = must(set_openclaw_tools(no_plan, tools));
  EXPECT_FALSE(again.backup_path);
  EXPECT_EQ(backup_count(home), 1u);
}

// A provider added, changed or removed is the only change of `models`: the user's comments and notation
// around the others stay.
TEST(OpenClawWriter, AProviderAddedChangedOrRemovedKeepsTheRestOfModelsAsWritten) {
  const TempHome home;
  home.write(".openclaw/openclaw.json", kHandWritten);
  must(upsert_openclaw_provider(no_plan, "added", json(R"({"baseUrl":"u"})")));
  const std::string added = home.read(".openclaw/openclaw.json");
  // These pieces lie inside `models`, around the inserted provider, as well as in other members.
  // The first four hold comments or notation that reformatting would change, and the last is the
  // hex number.
  for (const std::string_view kept :
       {"// my OpenClaw setup", "mode: 'merge', // keep theirs too",
        "local: { baseUrl: 'http://127.0.0.1:9', apiKey: 'k', },", "/* the tools I allow */", "0x1F90"}) {
    EXPECT_THAT(added, testing::HasSubstr(kept));
  }
  EXPECT_EQ(must(read_openclaw_providers(no_plan)),
            json(R"({"local":{"baseUrl":"http://127.0.0.1:9","apiKey":"k"},
                                                      "added":{"baseUrl":"u"}})")
                .as_object());
  // The second call with the same id updates the provider instead of adding one.
  must(upsert_openclaw_provider(no_plan, "added", json(R"({"baseUrl":"v"})")));
  EXPECT_THAT(home.read(".openclaw/openclaw.json"), testing::HasSubstr("mode: 'merge', // keep theirs too"));
  EXPECT_TRUE(must(remove_openclaw_provider(no_plan, "added")));
  // Back to what the user wrote, but for the comma after the last provider, which went with the one removed.
  std::string back(kHandWritten);
  // In the text searched for, the closing brace is at offset 5 and the comma after it at offset 6,
  // so one character is erased.
  back.erase(back.find("'k', },") + 6, 1);
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), back);
}

TEST(OpenClawWriter, CreatesTheFileFromTheSkeleton) {
  const TempHome home;
  // Without a file the readers return empty results and the health scan finds nothing; none of
  // them fails.
  EXPECT_TRUE(must(get_openclaw_env(no_plan)).other.empty());
  EXPECT_FALSE(must(get_openclaw_default_model(no_plan)));
  EXPECT_TRUE(must(scan_openclaw_config_health(no_plan)).empty());

  OpenClawEnvConfig env;
  env.other["vars"] = JsonObject{{"A", "1"}};
  const OpenClawWriteOutcome outcome = must(set_openclaw_env(no_plan, env));
  EXPECT_FALSE(outcome.backup_path);
  // The skeleton brings the `models` section, and the section being written is appended after it.
  // No file existed, so there is no backup.
  EXPECT_EQ(home.read(".openclaw/openclaw.json"),
            "{\n  models: {\n    mode: 'merge',\n    providers: {},\n  },\n"
            "  env: {\n    \"vars\": {\n      \"A\": \"1\"\n    }\n  }\n}\n");
}

TEST(OpenClawWriter, AppendsAfterACommentOnTheLastMember) {
  const TempHome home;
  // The new member goes directly after the last value, ahead of the comment, so `// mine` ends up
  // behind `env`. Put after the comment without a line break, the member would become part of it.
  home.write(".openclaw/openclaw.json", "{\n  models: {} // mine\n}\n");
  must(write_openclaw_config(no_plan, "env", JsonObject{}));
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), "{\n  models: {},\n  env: {} // mine\n}\n");

  // An empty root on one line, and a block comment that ends the leading text: the indentation is blanks
  // only.
  home.write(".openclaw/openclaw.json", "{}");
  must(write_openclaw_config(no_plan, "env", JsonObject{{"a", 1}}));
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), "{\n  env: {\n    \"a\": 1\n  }\n}");
  home.write(".openclaw/openclaw.json", "{\n  /* a\n  b */ x: 1,\n}");
  must(write_openclaw_config(no_plan, "y", JsonObject{{"a", 1}}));
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), "{\n  /* a\n  b */ x: 1,\n  y: {\n    \"a\": 1\n  }\n}");
}

TEST(OpenClawWriter, ReplacesTheLastOfADuplicatedKey) {
  const TempHome home;
  // The parser takes the last of two equal keys, so the writer has to change that one. Changing
  // the first would leave the value in force as it was.
  home.write(".openclaw/openclaw.json", "{\n  env: { a: 1 },\n  env: { a: 2 },\n}\n");
  must(write_openclaw_config(no_plan, "env", JsonObject{{"a", 3}}));
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), "{\n  env: { a: 1 },\n  env: {\n    \"a\": 3\n  },\n}\n");
  const Json parsed = must(parse_openclaw_config(no_plan));
  EXPECT_EQ(JsonView(parsed)["env"]["a"].i64(), 3);
}

TEST(OpenClawWriter, RefusesBrokenFilesAndEditsMadeSinceTheRead) {
  const TempHome home;
  const std::string broken = "{ models: { ";
  home.write(".openclaw/openclaw.json", broken);
  // The reader and the writer report the broken file in the same way, and both messages name it.
  for (const auto& error :
       {error_of(write_openclaw_config(no_plan, "env", JsonObject{})), error_of(get_openclaw_env(no_plan))}) {
    EXPECT_THAT(error, testing::HasSubstr("Failed to parse OpenClaw config"));
    EXPECT_THAT(error, testing::HasSubstr("openclaw.json"));
  }
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), broken);
  // For the health scan a broken file is a finding, not a failure: the call succeeds with one
  // warning that carries the path and the parser's message.
  const auto health = must(scan_openclaw_config_health(no_plan));
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].kind, Told::Json);
  EXPECT_EQ(health[0].params.at("path"), path_text(home / ".openclaw/openclaw.json"));
  EXPECT_THAT(health[0].detail, testing::HasSubstr("could not be parsed as JSON5"));

  // An array is valid JSON5, so parsing returns it, but there is no member to replace and the
  // write is refused.
  home.write(".openclaw/openclaw.json", "[1]");
  EXPECT_THAT(error_of(write_openclaw_config(no_plan, "env", JsonObject{})),
              testing::HasSubstr("OpenClaw config root must be a JSON5 object"));
  EXPECT_EQ(must(parse_openclaw_config(no_plan)), json("[1]"));

  // A section built from an earlier read never replaces what was written since.
  home.write(".openclaw/openclaw.json", kHandWritten);
  // The state taken with the read is handed to the write, which compares it with the file. The
  // added comment changes no value, yet it is enough to refuse the write.
  const OpenClawSnapshot snapshot = must(read_openclaw_snapshot(no_plan));
  const std::string edited = std::string(kHandWritten) + "// edited\n";
  home.write(".openclaw/openclaw.json", edited);
  EXPECT_THAT(error_of(write_openclaw_config(no_plan, snapshot.state, "env", JsonObject{})),
              testing::HasSubstr("OpenClaw config changed on disk. Please reload and try again."));
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), edited);

  std::filesystem::remove(home / ".openclaw/openclaw.json");
  // The state can also record that there was no file. One that appeared in the meantime counts as
  // a change, even though it holds only an empty object.
  const OpenClawSnapshot absent = must(read_openclaw_snapshot(no_plan));
  home.write(".openclaw/openclaw.json", "{}");
  EXPECT_FALSE(write_openclaw_config(no_plan, absent.state, "env", JsonObject{}));
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), "{}");
}

TEST(OpenClawWriter, KeepsOnlyTheNewestBackups) {
  const TempHome home;
  must(settings_store().mutate_settings(no_plan, [](AppSettings& settings) -> Result<> {
    settings.backup_retain_count = 3;
    return {};
  }));
  // A file that is not a backup must neither be pruned nor take one of the three retained places.
  home.write(".quilvane/backups/openclaw/notes.txt", "mine");
  home.write(".openclaw/openclaw.json", "{}");
  std::vector<std::string> names;
  // The value differs on each pass because an unchanged section makes no backup, and the path read
  // here would then be empty. Five writes make five backups, of which three remain.
  for (int i = 0; i < 5; ++i) {
    names.push_back(*must(write_openclaw_config(no_plan, "n", i)).backup_path);
  }
  EXPECT_EQ(backup_count(home), 4u);  // three backups and the foreign file
  EXPECT_TRUE(home.has(".quilvane/backups/openclaw/notes.txt"));
  EXPECT_NE(names[0], names[1]);
  // Two backups within one second of the clock take "_1" rather than one name.
  if (names[1].starts_with(names[0].substr(0, names[0].size() - std::string_view(".json5").size())))
    EXPECT_THAT(names[1], testing::EndsWith("_1.json5"));
}

TEST(OpenClawHealth, ReportsEachProblemOnceInOrder) {
  // One config holds four problems: an unknown profile in the wrong case, an old `timeout` beside
  // its replacement, `vars` as a string, and a null `shellEnv`. The warnings come in the order
  // tools, agents, env.
  const Json config =
      json(R"({"tools":{"profile":"Coding"},"agents":{"defaults":{"timeout":5,"timeoutSeconds":5}},
                               "env":{"vars":"{\"A\":1}","shellEnv":null}})");
  const auto warnings = collect_openclaw_health_warnings(config);
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0], warning(Told::SettingValueUnsupported, {"tools.profile", "Coding"},
                                 "tools.profile uses unsupported value 'Coding'."));
  EXPECT_EQ(warnings[1].kind, Told::SettingRenamed);
  EXPECT_EQ(warnings[1].params,
            (std::map<std::string, std::string>{{"setting", "agents.defaults.timeout"},
                                                {"replacement", "agents.defaults.timeoutSeconds"}}));
  EXPECT_EQ(warnings[2],
            warning(Told::SettingNotAnObject, {"env.vars"},
                    "env.vars should be an object. The current value looks stringified or malformed."));
  EXPECT_EQ(warnings[3].kind, Told::SettingNotAnObject);
  EXPECT_EQ(warnings[3].params.at("setting"), "env.shellEnv");
  // A profile that is not a string gives no warning here, whereas an empty string is reported as
  // an unsupported value with an empty `value`. A root that is not an object gives none.
  EXPECT_TRUE(collect_openclaw_health_warnings(json(R"({"tools":{"profile":3},"env":{}})")).empty());
  EXPECT_EQ(collect_openclaw_health_warnings(json(R"({"tools":{"profile":""}})"))[0].params.at("value"), "");
  EXPECT_TRUE(collect_openclaw_health_warnings(json("[]")).empty());
  // An outcome without backup and warnings has no members in its JSON form.
  EXPECT_EQ(write_json(to_json(OpenClawWriteOutcome{})), "{}");
}

TEST(OpenClawSections, ReadAndWriteTheAgentsAndProviders) {
  const TempHome home;
  home.write(".openclaw/openclaw.json",
             "{ models: 'x', tools: 'all', agents: { defaults: { model: 'gpt' } } }");
  // Sections of the wrong type are errors for the readers, with the section named in the message.
  // The writes below can still replace such a value: the model string becomes an object, and
  // `models: 'x'` makes room for the provider map.
  EXPECT_THAT(error_of(get_openclaw_tools(no_plan)), testing::HasSubstr("Failed to parse tools config: "));
  EXPECT_THAT(error_of(get_openclaw_default_model(no_plan)),
              testing::HasSubstr("Failed to parse agents.defaults.model: "));
  must(set_openclaw_default_model(no_plan, OpenClawDefaultModel{"openai/gpt", {"b"}, {}}));
  EXPECT_EQ(must(get_openclaw_default_model(no_plan))->primary, "openai/gpt");

  must(upsert_openclaw_provider(no_plan, "p", json(R"({"baseUrl":"u"})")));
  EXPECT_EQ(must(read_openclaw_providers(no_plan)), json(R"({"p":{"baseUrl":"u"}})").as_object());
  // An unknown id gives a null value, not an error.
  EXPECT_EQ(must(get_openclaw_live_provider(no_plan, "q")), Json());
  EXPECT_TRUE(must(remove_openclaw_provider(no_plan, "p")));
  EXPECT_FALSE(must(remove_openclaw_provider(no_plan, "p")));

  OpenClawAgentsDefaults defaults = *must(get_openclaw_agents_defaults(no_plan));
  defaults.other["timeout"] = 3;
  defaults.other["timeoutSeconds"] = 3;
  // Both names of the timeout are set, and writing the defaults drops the old `timeout` and keeps
  // `timeoutSeconds`. The fallback `b` stored earlier has to survive this second write to the same
  // section.
  must(set_openclaw_agents_defaults(no_plan, defaults));
  const Json stored = must(parse_openclaw_config(no_plan));
  EXPECT_FALSE(JsonView(stored)["agents"]["defaults"]["timeout"].exists());
  EXPECT_EQ(JsonView(stored)["agents"]["defaults"]["timeoutSeconds"].i64(), 3);
  EXPECT_EQ(JsonView(stored)["agents"]["defaults"]["model"]["fallbacks"][0].text(), "b");

  // Keys the records do not name survive a round trip.
  const OpenClawProviderConfig provider = must(from_json<OpenClawProviderConfig>(
      json(R"({"models":[{"id":"m","cost":{"input":1,"output":2,"cache":3},"x":1}],"extra":true})")));
  // The known costs come back as 1.0 and 2.0 because the record holds them as floating-point
  // numbers. `cache`, `x` and `extra` have no field there and return as they were given.
  EXPECT_EQ(
      openclaw_provider_to_json(provider),
      json(R"({"models":[{"id":"m","cost":{"input":1.0,"output":2.0,"cache":3},"x":1}],"extra":true})"));
  // `primary` is required: a list of fallbacks alone does not make a default model.
  EXPECT_FALSE(from_json<OpenClawDefaultModel>(json(R"({"fallbacks":[]})")));
}

}  // namespace
}  // namespace quilvane::test
