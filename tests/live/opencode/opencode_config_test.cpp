/*
 * Checks the edits made to OpenCode's configuration and to the OMO files beside it, using real
 * files in a temporary home. The first tests cover `opencode.json` itself: providers, the plugin
 * list and the data directory. The OMO tests then follow writes that touch two places, the
 * settings file (shared or the variant's own) and the plugin list in `opencode.json`, so a failure
 * in the second must leave the first as it was. Exact text is compared where formatting and
 * comments must survive, parsed JSON where only the content matters.
 */
#include "live/opencode/opencode_config.h"

#include <cstdlib>

#include "live/opencode/omo_config.h"
#include "platform/files.h"
#include "store/provider_store.h"
#include "support/expect.h"
#include "support/no_plan.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;
constexpr std::string_view kConfigFile = ".config/opencode/opencode.json";

TEST(OpenCodeConfig, UpsertsAndRemovesProvidersKeepingOtherKeys) {
  const TempHome home;
  // With no file yet, the write creates one with a `$schema` key, two-space indentation and no
  // final newline.
  must(upsert_opencode_provider(no_plan, "p", json(R"({"npm":"x"})")));
  EXPECT_EQ(home.read(kConfigFile),
            "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"provider\": {\n    \"p\": {\n"
            "      \"npm\": \"x\"\n    }\n  }\n}");

  // A `provider` that is not an object is replaced by one instead of failing the call, while
  // `theme` and `mcp` survive. No `$schema` is added to a file that already exists.
  home.write(kConfigFile, R"({"theme":"x","provider":"oops","mcp":{"s":{}}})");
  must(upsert_opencode_provider(no_plan, "p", json(R"({"npm":"y"})")));
  EXPECT_EQ(json(home.read(kConfigFile)),
            json(R"({"mcp":{"s":{}},"provider":{"p":{"npm":"y"}},"theme":"x"})"));
  // Removing the last provider leaves an empty `provider` object rather than dropping the key.
  must(remove_opencode_provider(no_plan, "p"));
  EXPECT_EQ(json(home.read(kConfigFile)), json(R"({"mcp":{"s":{}},"provider":{},"theme":"x"})"));

  // This file is read as strict JSON, so a comment makes it unparseable. The write must then stop
  // before touching it; starting from an empty object would wipe out the user's configuration.
  const std::string broken = "{ // comment\n}";
  home.write(kConfigFile, broken);
  EXPECT_THAT(error_of(upsert_opencode_provider(no_plan, "p", JsonObject{})),
              testing::HasSubstr("opencode.json"));
  EXPECT_EQ(home.read(kConfigFile), broken);
  // Valid JSON, but an array has no keys to hold providers, so the root type is checked separately
  // from the parse.
  home.write(kConfigFile, "[]");
  EXPECT_THAT(error_of(under_no_plan(read_opencode_config)), testing::HasSubstr("根节点必须是 JSON 对象"));
}

TEST(OpenCodeConfig, ProviderRecordNormalisesAndRefusesBadEntries) {
  // Reading and serialising again drops unknown keys at the top level (`extra`) and inside `limit`
  // (`x`), while `timeout` inside `options` is carried through.
  const auto config = must(from_json<OpenCodeProviderConfig>(json(
      R"({"npm":"n","extra":1,"options":{"baseURL":"u","timeout":5},"models":{"m":{"name":"M","limit":{"context":9,"x":1}}}})")));
  EXPECT_EQ(
      serialize_opencode_provider_config(config),
      json(
          R"({"npm":"n","options":{"baseURL":"u","timeout":5},"models":{"m":{"name":"M","limit":{"context":9}}}})"));
  // `npm` is required, and limits must be whole numbers that are not negative. A single bad limit
  // deep in one model refuses the whole record.
  EXPECT_FALSE(from_json<OpenCodeProviderConfig>(json(R"({"name":"no npm"})")));
  EXPECT_FALSE(from_json<OpenCodeProviderConfig>(
      json(R"({"npm":"n","models":{"m":{"name":"M","limit":{"context":-1}}}})")));
  EXPECT_FALSE(from_json<OpenCodeProviderConfig>(
      json(R"({"npm":"n","models":{"m":{"name":"M","limit":{"output":1.5}}}})")));
}

TEST(OpenCodeConfig, PluginListKeepsOneOfTheFamily) {
  const TempHome home;
  const Path path = home / kConfigFile;
  must(add_opencode_plugin(no_plan, path, "p"));
  EXPECT_EQ(json(home.read(kConfigFile)),
            json(R"({"$schema":"https://opencode.ai/config.json","plugin":["p"]})"));

  // One member of the family replaces another: the slim entry goes despite its version suffix,
  // "other" keeps its place, and the requested "oh-my-opencode" is stored under the name
  // "oh-my-openagent".
  home.write(kConfigFile, R"({"plugin":["oh-my-opencode-slim@1.0","other"]})");
  must(add_opencode_plugin(no_plan, path, "oh-my-opencode"));
  EXPECT_EQ(json(home.read(kConfigFile)), json(R"({"plugin":["other","oh-my-openagent"]})"));

  // The uneven spacing is deliberate. Adding a plugin that is already listed must leave the file
  // byte for byte, and a needless rewrite would normalise the spaces and fail the comparison.
  const std::string once = R"({"plugin":["a"], "z": 1})";
  home.write(kConfigFile, once);
  must(add_opencode_plugin(no_plan, path, "a"));
  EXPECT_EQ(home.read(kConfigFile), once);
  // Here the list does change: the repeated "a" is reduced to its first occurrence, while the
  // entry that is not a string stays.
  home.write(kConfigFile, R"({"plugin":["a",3,"a"]})");
  must(add_opencode_plugin(no_plan, path, "a"));
  EXPECT_EQ(json(home.read(kConfigFile)), json(R"({"plugin":["a",3]})"));

  constexpr std::string_view names[] = {"oh-my-opencode"};
  // A version after "@" is ignored, but a longer name that merely begins the same way is a
  // different plugin; otherwise disabling one would take the slim one along.
  EXPECT_TRUE(opencode_plugin_matches("oh-my-opencode@2", names));
  EXPECT_FALSE(opencode_plugin_matches("oh-my-opencode-slim", names));
}

TEST(OpenCodeConfig, DataDirFollowsXdgUnlessEmpty) {
  const TempHome home;
  ::setenv("XDG_DATA_HOME", "", 1);
  // An empty variable counts as unset and falls back to the home directory; used literally it
  // would give "/opencode". The variable belongs to the process, so the test unsets it at the end
  // for the tests that follow.
  EXPECT_EQ(get_opencode_data_dir(), home / ".local/share/opencode");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(get_opencode_data_dir(), Path("/data/opencode"));
  ::unsetenv("XDG_DATA_HOME");
}

// The shared file: other programs' sections and the user's comments must survive every write.
constexpr std::string_view kShared = R"(// shared by several tools
{
  editor: { tabs: 2 },   // not ours
  '[opencode]': {
    agents: { oracle: { model: 'a' } }, // my favourite
    categories: { quick: { temp: 0.1 } },
  },
}
)";

TEST(OmoConfig, EditsOnlyTheChangedValueInTheSharedFile) {
  const TempHome home;
  home.write(".omo/omo.jsonc", kShared);
  // Both the shared file and the variant's own file exist. The shared one takes the write, and
  // this one must still read "{}" at the end.
  home.write(".config/opencode/oh-my-openagent.jsonc", "{}");
  OmoProviderSettings settings;
  settings.agents = json(R"({"oracle":{"model":"a"}})");
  settings.categories = json(R"({"quick":{"temp":0.1}})");
  must(write_omo_config(no_plan, kOmoVariant, settings));
  // The settings equal what the section already holds, so the shared file keeps its exact text,
  // but the plugin is still registered in `opencode.json`.
  EXPECT_EQ(home.read(".omo/omo.jsonc"), kShared);
  EXPECT_EQ(json(home.read(kConfigFile)).as_object()["plugin"], json(R"(["oh-my-openagent@latest"])"));

  settings.agents = json(R"({"oracle":{"model":"b"}})");
  must(write_omo_config(no_plan, kOmoVariant, settings));
  std::string expected(kShared);
  // `model: 'a'` is 10 characters long. Only the value is replaced, and it comes back in double
  // quotes; the unquoted key, the other quotes and the comments stay.
  expected.replace(expected.find("model: 'a'"), 10, "model: \"b\"");
  EXPECT_EQ(home.read(".omo/omo.jsonc"), expected);
  EXPECT_EQ(home.read(".config/opencode/oh-my-openagent.jsonc"), "{}");

  const OmoLocalFileData data = must(read_omo_local_config(no_plan, kOmoVariant));
  EXPECT_EQ(data.agents, json(R"({"oracle":{"model":"b"}})"));
  // Null rather than an empty object: the section has nothing beyond agents and categories, and
  // `editor` outside it is not reported.
  EXPECT_EQ(data.other_fields, Json());
  EXPECT_TRUE(data.last_modified);
}

TEST(OmoConfig, RefusesASharedFileChangedOrBroken) {
  const TempHome home;
  home.write(".omo/omo.jsonc", kShared);
  // The parsed document remembers the state it was read from. The edit on the next line makes it
  // stale, so the checked write refuses and the added comment survives.
  OmoDocument parsed = must(parse_omo_document(no_plan, home / ".omo/omo.jsonc"));
  home.write(".omo/omo.jsonc", std::string(kShared) + "// edited\n");
  EXPECT_THAT(error_of(write_omo_document_checked(no_plan, parsed)),
              testing::HasSubstr("OMO config changed on disk. Please reload and try again."));
  EXPECT_EQ(home.read(".omo/omo.jsonc"), std::string(kShared) + "// edited\n");

  // The two spellings differ only in their quotes and name the same key. Picking one could edit
  // the section the other tool ignores, so the write is refused.
  home.write(".omo/omo.jsonc", "{ '[opencode]': {}, \"[opencode]\": {} }");
  EXPECT_THAT(error_of(write_omo_config(no_plan, kOmoVariant, std::nullopt)),
              testing::HasSubstr("duplicate [opencode] sections"));
  home.write(".omo/omo.jsonc", "{ broken");
  EXPECT_THAT(error_of(read_omo_local_config(no_plan, kOmoVariant)), testing::HasSubstr("omo.jsonc"));
  EXPECT_EQ(home.read(".omo/omo.jsonc"), "{ broken");

  // Without a section, reading finds none and writing appends one.
  home.write(".omo/omo.jsonc", "{\n  editor: {},\n}\n");
  // The file parses but has no section, which is reported as not found, a different kind of error
  // from a broken file.
  EXPECT_EQ(read_omo_local_config(no_plan, kOmoVariant).error().kind(), AppError::Kind::OmoConfigNotFound);
  // Writing without settings still creates the section, empty. It goes after the existing trailing
  // comma, so no second comma is added.
  must(write_omo_config(no_plan, kOmoVariant, std::nullopt));
  EXPECT_EQ(home.read(".omo/omo.jsonc"), "{\n  editor: {},\n  \"[opencode]\": {}\n}\n");
}

TEST(OmoConfig, SlimKeepsCategoriesAmongItsOtherFields) {
  const TempHome home;
  const std::string own = "// mine\n{\"agents\":{\"a\":1},\"categories\":{\"c\":2},\"theme\":\"x\"}";
  home.write(".config/opencode/oh-my-opencode-slim.json", own);
  const OmoLocalFileData data = must(read_omo_local_config(no_plan, kOmoSlimVariant));
  // The slim variant has no categories of its own, so the key is kept among the other fields
  // instead of being lost.
  EXPECT_EQ(data.categories, Json());
  EXPECT_EQ(data.other_fields, json(R"({"categories":{"c":2},"theme":"x"})"));

  auto database = must(Database::open(home / ".quilvane"));
  const Provider imported = must(import_omo_providers(no_plan, *database, kOmoSlimVariant));
  EXPECT_EQ(imported.settings_config,
            json(R"({"agents":{"a":1},"otherFields":{"categories":{"c":2},"theme":"x"}})"));
  EXPECT_THAT(imported.id, testing::StartsWith("omo-slim-"));
  // Writing back what the file already holds leaves it, comments and all.
  EXPECT_EQ(home.read(".config/opencode/oh-my-opencode-slim.json"), own);
  // Importing also makes the new provider the current one of its category, not just a stored
  // record.
  EXPECT_EQ(must(get_current_provider_in_category(*database, AppType::OpenCode, "omo-slim"))->id,
            imported.id);

  Provider changed = imported;
  // The record replaces the file's content: `theme` is absent from `otherFields` and so vanishes,
  // while the contents of `otherFields` are written at the top level, not under that name.
  changed.settings_config = json(R"({"agents":{"a":3},"otherFields":{"categories":{"c":2}}})");
  must(write_omo_provider_live(no_plan, changed, kOmoSlimVariant));
  EXPECT_EQ(json(home.read(".config/opencode/oh-my-opencode-slim.json")),
            json(R"({"agents":{"a":3},"categories":{"c":2}})"));
}

TEST(OmoConfig, APluginFailureUndoesTheFileWrite) {
  const TempHome home;
  // An unparseable `opencode.json` makes the plugin step fail. The settings file did not exist
  // before, so undoing means it must not exist afterwards.
  home.write(kConfigFile, "{ not json");
  OmoProviderSettings settings;
  settings.agents = json(R"({"a":1})");
  EXPECT_THAT(error_of(write_omo_config(no_plan, kOmoVariant, settings)),
              testing::HasSubstr("opencode.json"));
  EXPECT_FALSE(home.has(".config/opencode/oh-my-openagent.jsonc"));

  // The same failure with a file under the older name already present: its former text must be
  // there unchanged.
  home.write(".config/opencode/oh-my-opencode.json", "{\"old\":true}");
  EXPECT_FALSE(write_omo_config(no_plan, kOmoVariant, settings));
  EXPECT_EQ(home.read(".config/opencode/oh-my-opencode.json"), "{\"old\":true}");
}

TEST(OmoConfig, DisableRemovesFilesAndPluginsOrPutsThemBack) {
  const TempHome home;
  home.write(".config/opencode/oh-my-openagent.json", "{\"a\":1}");
  home.write(".config/opencode/oh-my-opencode.json", "{\"b\":1}");
  home.write(".omo/omo.jsonc", kShared);
  home.write(kConfigFile, R"({"plugin":["oh-my-openagent@latest","oh-my-opencode","oh-my-opencode-slim"]})");
  // Both file names of the variant are deleted, both its plugin entries are removed with or
  // without a version, and only the `[opencode]` section leaves the shared file. The slim plugin
  // belongs to the other variant and stays.
  must(disable_omo_in_opencode(no_plan, kOmoVariant));
  EXPECT_FALSE(home.has(".config/opencode/oh-my-openagent.json"));
  EXPECT_FALSE(home.has(".config/opencode/oh-my-opencode.json"));
  EXPECT_EQ(json(home.read(kConfigFile)), json(R"({"plugin":["oh-my-opencode-slim"]})"));
  EXPECT_EQ(home.read(".omo/omo.jsonc").find("[opencode]"), std::string::npos);
  EXPECT_NE(home.read(".omo/omo.jsonc").find("editor: { tabs: 2 },   // not ours"), std::string::npos);

  must(disable_omo_in_opencode(no_plan, kOmoSlimVariant));
  // When the last plugin goes, the `plugin` key goes with it instead of leaving an empty list.
  EXPECT_EQ(json(home.read(kConfigFile)), json(R"({})"));

  // opencode.json does not parse: the deleted file comes back.
  home.write(".config/opencode/oh-my-openagent.json", "{\"a\":1}");
  home.write(kConfigFile, "{ broken");
  EXPECT_FALSE(disable_omo_in_opencode(no_plan, kOmoVariant));
  EXPECT_EQ(home.read(".config/opencode/oh-my-openagent.json"), "{\"a\":1}");
}

}  // namespace
}  // namespace quilvane::test
