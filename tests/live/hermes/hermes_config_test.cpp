/*
 * Checks the section-wise editing of the Hermes `config.yaml`, along with the providers, model,
 * memory and MCP settings stored in it and the separate memory files. Nearly every test points
 * Hermes at a folder in a temporary home, writes a YAML text, calls one operation and compares the
 * file or what is read back. A section write leaves the text outside its section alone and backs
 * up an existing file before changing it. The low-level section writer is called with the config
 * lock held, while the complete operations are called without it.
 */
#include <cstdlib>

#include "formats/yaml_sections.h"
#include "live/hermes/hermes_sections.h"
#include "platform/files.h"
#include "support/expect.h"
#include "support/no_plan.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

/// The tests write under no plan.
Files no_plan;

// The comments inside `model` and inside `terminal` fare differently when `model` is rewritten:
// the first is lost, the second stays.
constexpr std::string_view kConfig = R"(# Hermes, set up by hand
model:
  default: old-model   # the one I like
  provider: mine

terminal:
  backend: local   # keep
  timeout: 60
)";

/// Points Hermes at a folder of the temporary home.
struct HermesHome : TempHome {
  // The variable belongs to the whole process, so it is cleared again when the home goes out of
  // scope; otherwise a later test would look for its config in a deleted folder.
  HermesHome() { ::setenv("HERMES_HOME", path_text(*this / "hermes").c_str(), 1); }
  ~HermesHome() { ::unsetenv("HERMES_HOME"); }
  Path config() const { return *this / "hermes/config.yaml"; }
  std::string text() const { return read("hermes/config.yaml"); }
};

// A folder that cannot be listed counts as zero, so this also works before the first backup is
// made.
std::size_t backup_count(const TempHome& home) {
  const auto entries = list_folder(home / ".quilvane/backups/hermes");
  return entries ? entries->size() : 0;
}

TEST(HermesWriter, RewritesOneSectionAndKeepsTheRest) {
  const HermesHome home;
  home.write("hermes/config.yaml", kConfig);
  const auto backup =
      must(write_hermes_model_config(no_plan, HermesModelConfig{"new-model", "p", {}, {}, 4096, {}}));
  // The section is written anew from its values: fields left empty in the record get no line, and
  // the comment on the old default is gone. The blank line before `terminal` belongs to the rest
  // of the file and stays.
  EXPECT_EQ(home.text(),
            "# Hermes, set up by hand\nmodel:\n  default: new-model\n  provider: p\n  max_tokens: 4096\n\n"
            "terminal:\n  backend: local   # keep\n  timeout: 60\n");
  ASSERT_TRUE(backup);
  EXPECT_EQ(must(read_text_file(*backup)), kConfig);

  // The same value again changes nothing and makes no backup.
  EXPECT_FALSE(
      must(write_hermes_model_config(no_plan, HermesModelConfig{"new-model", "p", {}, {}, 4096, {}})));
  EXPECT_EQ(backup_count(home), 1u);
}

TEST(HermesWriter, FindsEveryKeyFormAndNeverAppendsASecondCopy) {
  const HermesHome home;
  // These are four spellings of one YAML key: a blank before the colon, both kinds of quotes, and
  // a CR at the line's end. A spelling the writer missed would leave the old section in place and
  // add a second `model`. The section comes back with the plain spelling.
  for (const std::string_view line : {"model :", "\"model\":", "'model':", "model:\r"}) {
    home.write("hermes/config.yaml", fmt::format("{}\n  default: a\nother: 1\n", line));
    const std::lock_guard guard(hermes_config_lock());
    must(under_no_plan(write_hermes_section, "model", JsonObject{{"default", "b"}}));
    EXPECT_EQ(home.text(), "model:\n  default: b\nother: 1\n") << line;
  }
}

TEST(HermesWriter, RefusesAnEditThatWouldBreakTheFile) {
  const HermesHome home;
  // `fallback` refers to the anchor `&m` on the section to be replaced. A new section would not
  // carry the anchor and the alias would point at nothing, so the edit is refused before a backup
  // is made.
  const std::string anchored = "model: &m\n  default: a\nfallback: *m\n";
  home.write("hermes/config.yaml", anchored);
  const std::lock_guard guard(hermes_config_lock());
  const auto refused = under_no_plan(write_hermes_section, "model", JsonObject{{"default", "b"}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), testing::HasSubstr("config.yaml"));
  EXPECT_EQ(home.text(), anchored);
  EXPECT_EQ(backup_count(home), 0u);

  // A file that does not read is named by the reader's error.
  home.write("hermes/config.yaml", "model: [\n");
  EXPECT_THAT(error_of(under_no_plan(read_hermes_config_yaml)),
              testing::HasSubstr("Failed to parse Hermes config as YAML: "));
  EXPECT_THAT(error_of(under_no_plan(read_hermes_config_yaml)), testing::HasSubstr("config.yaml"));
}

TEST(HermesWriter, DuplicateSectionsCollapseOntoTheFirstPlace) {
  const HermesHome home;
  home.write("hermes/config.yaml", "model:\n  default: first\nx: 1\nmodel:\n  default: second\n");
  // With the key given twice, the reader takes the last one. The writer puts the new value in the
  // first place and drops the other copy, so afterwards a single section is left to read.
  EXPECT_EQ(must(read_hermes_model_config(no_plan))->default_model, "second");
  const std::lock_guard guard(hermes_config_lock());
  must(under_no_plan(write_hermes_section, "model", JsonObject{{"default", "third"}}));
  EXPECT_EQ(home.text(), "model:\n  default: third\nx: 1\n");
}

TEST(HermesWriter, CreatesAMissingFileWithoutBackup) {
  const HermesHome home;
  // A missing file reads as an empty object, not as an error.
  EXPECT_EQ(must(under_no_plan(read_hermes_config_yaml)), Json(JsonObject{}));
  // There is no earlier text to save, so the outcome has no backup path. The `User` kind maps to
  // `user_profile_enabled`.
  EXPECT_FALSE(must(set_hermes_memory_flags(no_plan, HermesMemoryKind::User, false)).backup_path);
  EXPECT_EQ(home.text(), "memory:\n  user_profile_enabled: false\n");
  EXPECT_EQ(backup_count(home), 0u);
}

TEST(HermesProviders, UpsertNormalisesAndMergesWithTheOldEntry) {
  const HermesHome home;
  // Providers come from two places: the `custom_providers` list, which can be edited here, and the
  // `providers` dict, which is only read. The padded key ` hosted ` is there to be trimmed.
  home.write("hermes/config.yaml",
             "# providers\ncustom_providers:\n  - name: p\n    model: keep\n    models:\n      keep: {}\n"
             "    note: mine\nproviders:\n  ' hosted ':\n    base_url: https://h\n  owned:\n    base_url: "
             "https://o\n");
  // The camel-case names become `base_url` and `api_key`, and the two bookkeeping members
  // `_qvl_source` and `provider_key` are not stored. What the new value does not mention (`model`,
  // `models`, `note`) is carried over from the old entry.
  must(upsert_hermes_custom_provider(
      no_plan, "p",
      json(R"({"baseUrl":"https://u","apiKey":"k","_qvl_source":"custom_providers","provider_key":"x"})")));
  Json document = must(under_no_plan(read_hermes_config_yaml));
  EXPECT_EQ(
      JsonView(document)["custom_providers"][0].copy(),
      json(
          R"({"base_url":"https://u","api_key":"k","name":"p","model":"keep","models":{"keep":{}},"note":"mine"})"));
  // Twelve characters are the first comment line with its line break, so the text above the edited
  // section is still there.
  EXPECT_EQ(home.text().substr(0, 12), "# providers\n");

  // The list becomes a map keyed by the trimmed id: ` m1 ` turns into `m1` with `ctx` as its body,
  // and the element with an empty id is dropped. The map replaces the old one, so `keep` is gone,
  // and `model` moves to `m1`.
  must(upsert_hermes_custom_provider(no_plan, "p", json(R"({"models":[{"id":" m1 ","ctx":1},{"id":""}]})")));
  document = must(under_no_plan(read_hermes_config_yaml));
  EXPECT_EQ(JsonView(document)["custom_providers"][0]["models"].copy(), json(R"({"m1":{"ctx":1}})"));
  EXPECT_EQ(JsonView(document)["custom_providers"][0]["model"], "m1");

  // Reading goes the other way: the stored map is handed out as a list again, each body with its
  // id. `_qvl_source` tells which of the two places an entry came from.
  const JsonObject providers = must(read_hermes_providers(no_plan));
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(member(providers, "p")["models"].copy(), json(R"([{"ctx":1,"id":"m1"}])"));
  EXPECT_EQ(member(providers, "p")["_qvl_source"], "custom_providers");
  EXPECT_EQ(member(providers, "hosted")["provider_key"], "hosted");
  EXPECT_EQ(member(providers, "hosted")["_qvl_source"], "providers_dict");

  EXPECT_THAT(error_of(upsert_hermes_custom_provider(no_plan, "owned", JsonObject{})),
              testing::HasSubstr("managed by Hermes' 'providers:' dict — edit via Hermes Web UI"));
  EXPECT_THAT(error_of(remove_hermes_custom_provider(no_plan, "owned")), testing::HasSubstr("— remove via"));
  const std::string before = home.text();
  // An unknown name gives false and no write, while an entry of the `providers` dict is an error,
  // as seen above.
  EXPECT_FALSE(must(remove_hermes_custom_provider(no_plan, "nobody")));
  EXPECT_EQ(home.text(), before);
  EXPECT_TRUE(must(remove_hermes_custom_provider(no_plan, "p")));
  document = must(under_no_plan(read_hermes_config_yaml));
  EXPECT_TRUE(JsonView(document)["custom_providers"].items().empty());
}

TEST(HermesModel, PointsAtTheProviderAndKeepsTheOtherKeys) {
  const HermesHome home;
  home.write("hermes/config.yaml", "model:\n  default: d\n  base_url: https://b\n  extra: 1\n");
  // The listed model has no id, so there is nothing to make the default: `provider` changes to `p`
  // and `d` stays. Further down, the id ` m ` is trimmed and does replace it.
  must(write_hermes_model_from_provider(no_plan, "p", json(R"({"models":[{"name":"no id"}]})")));
  HermesModelConfig config = *must(read_hermes_model_config(no_plan));
  EXPECT_EQ(config.default_model, "d");
  EXPECT_EQ(config.provider, "p");
  EXPECT_EQ(config.base_url, "https://b");
  // Keys without a field of their own are collected in `other`, which lets them survive the
  // rewrite.
  EXPECT_EQ(write_json(config.other), R"({"extra":1})");
  must(write_hermes_model_from_provider(no_plan, "q", json(R"({"models":[{"id":" m "}]})")));
  EXPECT_EQ(must(read_hermes_model_config(no_plan))->default_model, "m");

  // A plain string where a mapping is expected is an error for the reader and the writer alike;
  // the user's value is not overwritten.
  home.write("hermes/config.yaml", "model: plain\n");
  EXPECT_THAT(error_of(read_hermes_model_config(no_plan)),
              testing::HasSubstr("Failed to parse Hermes model config: "));
  EXPECT_FALSE(write_hermes_model_from_provider(no_plan, "p", JsonObject{}));
  EXPECT_EQ(home.text(), "model: plain\n");
}

TEST(HermesMemory, ReadsDefaultsFlagsAndFiles) {
  const HermesHome home;
  home.write("hermes/config.yaml",
             "memory:\n  memory_char_limit: -1\n  memory_enabled: 'yes'\n  user_char_limit: 9\n");
  const HermesMemoryLimits limits = must(read_hermes_memory_settings(no_plan));
  // A limit of -1 is not usable and falls back to 2200, whereas the valid limit of 9 is taken.
  EXPECT_EQ(limits.memory, 2200u);
  EXPECT_TRUE(limits.memory_enabled);
  EXPECT_EQ(limits.user, 9u);
  must(set_hermes_memory_flags(no_plan, HermesMemoryKind::Memory, false));
  EXPECT_FALSE(must(read_hermes_memory_settings(no_plan)).memory_enabled);
  EXPECT_EQ(must(read_hermes_memory_settings(no_plan)).user, 9u);

  // A missing memory file is not an error: the result is empty, with `exists` false, and its
  // revision is what the first save below has to present.
  const EditedFile none = must(read_hermes_memory_file(no_plan, HermesMemoryKind::User));
  EXPECT_FALSE(none.exists);
  EXPECT_EQ(none.content, "");
  must(write_hermes_memory_file(no_plan, HermesMemoryKind::User, none.revision, "likes tea"));
  EXPECT_EQ(home.read("hermes/memories/USER.md"), "likes tea");
  // A save based on a text the agent has since added to is refused, and the agent's line stays.
  const EditedFile read = must(read_hermes_memory_file(no_plan, HermesMemoryKind::User));
  home.write("hermes/memories/USER.md", "likes tea\nprefers green\n");
  const Result<> stale =
      write_hermes_memory_file(no_plan, HermesMemoryKind::User, read.revision, "likes coffee");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().told(), Told::FileChangedOutside);
  EXPECT_EQ(home.read("hermes/memories/USER.md"), "likes tea\nprefers green\n");
  // The revision of the absent file no longer fits either, as the file exists by now. A save
  // therefore needs the revision of the present text.
  EXPECT_FALSE(write_hermes_memory_file(no_plan, HermesMemoryKind::User, none.revision, "likes coffee"));
}

// A flag is one line of the section: the comments of its other lines, and its own, stay.
TEST(HermesMemory, AFlagChangesOnlyItsOwnLine) {
  const HermesHome home;
  const std::string before =
      "memory:\n  # how much Hermes keeps\n  memory_char_limit: 3000  # chars\n  memory_enabled: true   # on "
      "for work\n  # the profile follows\nother: 1\n";
  home.write("hermes/config.yaml", before);
  must(set_hermes_memory_flags(no_plan, HermesMemoryKind::Memory, false));
  // Only the word `true` is exchanged; the three blanks and the comment behind it stay.
  EXPECT_EQ(
      home.text(),
      "memory:\n  # how much Hermes keeps\n  memory_char_limit: 3000  # chars\n  memory_enabled: false   # "
      "on for work\n  # the profile follows\nother: 1\n");
  must(set_hermes_memory_flags(no_plan, HermesMemoryKind::User, false));
  // The section has no line for this flag yet. The new line goes after the last setting and before
  // the comment that closes the section.
  EXPECT_EQ(
      home.text(),
      "memory:\n  # how much Hermes keeps\n  memory_char_limit: 3000  # chars\n  memory_enabled: false   # "
      "on for work\n  user_profile_enabled: false\n  # the profile follows\nother: 1\n");
  const HermesMemoryLimits limits = must(read_hermes_memory_settings(no_plan));
  EXPECT_FALSE(limits.memory_enabled);
  EXPECT_FALSE(limits.user_enabled);
  EXPECT_EQ(limits.memory, 3000u);
}

TEST(HermesMcp, KeepsTheKeysHermesOwns) {
  const HermesHome home;
  home.write("hermes/config.yaml", "mcp_servers:\n  s:\n    command: old\n    timeout: 30\n    note: x\n");
  must(upsert_hermes_mcp_server(no_plan, "s", json(R"({"command":"new","timeout":5,"args":["a"]})")));
  // `timeout` stays at the stored 30 although the update brings 5, while `command` and `args` come
  // from the update. The unknown `note` does not appear in what is read.
  EXPECT_EQ(member(must(read_hermes_mcp_servers(no_plan)), "s").copy(),
            json(R"({"timeout":30,"command":"new","args":["a"]})"));

  home.write("hermes/config.yaml", "x: 1\n");
  // Removing a server from a file without the section still writes an empty `mcp_servers`.
  must(remove_hermes_mcp_server(no_plan, "s"));
  EXPECT_EQ(home.text(), "x: 1\nmcp_servers: {}\n");
}

TEST(HermesHomeDir, IgnoresABlankHermesHome) {
  // A plain temporary home is used, since the Hermes one would set the variable this test has to
  // control. Three blanks count as not set, so the path falls back to the default folder.
  const TempHome home;
  ::setenv("HERMES_HOME", "   ", 1);
  EXPECT_EQ(get_hermes_config_path(), home / ".hermes/config.yaml");
  ::unsetenv("HERMES_HOME");
}

}  // namespace
}  // namespace quilvane::test
