/*
 * Runs the provider service between the tools' own files in the test's home folder and the
 * provider rows of the database, in both directions. Import tests write a tool's file, call the
 * service and look at the stored rows; switch, update and sync tests save a row first and then
 * read the tool's file. Where a store failure is needed, a database trigger aborts updates of
 * `providers`, which leaves reads and inserts working, and the test then checks that the tool's
 * file holds what it held before. The tests share one `undone` collector and never look at what it
 * gathers.
 */
#include <filesystem>

#include "base/left_undone.h"
#include "base/log.h"
#include "platform/files.h"
#include "provider_fixture.h"
#include "store/provider_store.h"
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

TEST_F(ProviderServiceTest, ALiveFileTakenOverByTheProxyIsNotImportedAsAProvider) {
  home_.write(
      ".claude/settings.json",
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"PROXY_MANAGED","ANTHROPIC_BASE_URL":"http://127.0.0.1:15721"}})");
  // The token in the file is the proxy's placeholder, not a key of the user, so an import would
  // store a provider that cannot sign in by itself. The refusal has its own key, which lets a
  // caller tell it from other failures.
  const auto imported = service_.import_default_config(files_, AppType::Claude);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().key(), "provider.import.live_taken_over");
  EXPECT_THAT(
      imported.error().text(),
      testing::HasSubstr("The live config is currently taken over by the proxy (contains placeholders)"));
  EXPECT_TRUE(must(get_provider_ids(*db_, AppType::Claude)).empty());
}

// The imported provider takes the name the tool's own entry gives it; Codex's own provider has none.
TEST_F(ProviderServiceTest, AnImportedProviderTakesTheNameItsToolGivesIt) {
  struct Case {
    AppType app;
    std::string file;
    std::string text;
    std::string name;
  };
  // In the first case `other` comes first and has a name too, but `model_provider` points at
  // `relay`, so the name is "Active relay". The second has no provider table to take a name from
  // and falls back to "default". In the third, `default = "r"` leads to `[model.r]` and its name.
  const Case cases[] = {
      {AppType::Codex, ".codex/config.toml",
       "model_provider = \"relay\"\n[model_providers.other]\nname = \"Other\"\n"
       "[model_providers.relay]\nname = \"Active relay\"\nbase_url = \"https://relay.example/v1\"\n"
       "experimental_bearer_token = \"sk-r\"\n",
       "Active relay"},
      {AppType::Codex, ".codex/config.toml", "model = \"gpt-5\"\n", "default"},
      {AppType::GrokBuild, ".grok/config.toml",
       "[models]\ndefault = \"r\"\n[model.r]\nmodel = \"grok-4\"\nbase_url = \"https://g.example\"\n"
       "name = \"Grok relay\"\napi_backend = \"responses\"\napi_key = \"xai-1\"\n",
       "Grok relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each import lands under the id `default`, and two cases are for Codex, so the rows of the
    // case before are deleted to give every case a fresh start.
    for (const std::string& id : must(get_provider_ids(*db_, c.app)))
      must(delete_provider_row(*db_, c.app, id));
    home_.write(c.file, c.text);
    ASSERT_TRUE(must(service_.import_default_config(files_, c.app)));
    EXPECT_EQ(stored(c.app, "default").name, c.name);
  }
}

TEST_F(ProviderServiceTest, AdditiveImportsLeaveOutEntriesTheToolCouldNotUse) {
  // `bare` lists no models and `broken` has a model without an id; either is enough to be left
  // out, so one of the three entries is imported.
  home_.write(".openclaw/openclaw.json", R"({"models":{"providers":{
    "bare":{"baseUrl":"https://bare.example","api":"openai-completions"},
    "broken":{"baseUrl":"https://broken.example","models":[{"name":"no id"}]},
    "good":{"baseUrl":"https://good.example","api":"openai-completions","models":[{"id":"m1"}]}}}})");
  // Here `npm` is a number where a package name is needed, so `nonpm` is passed over while `ok`
  // comes in.
  home_.write(".config/opencode/opencode.json", R"({"provider":{
    "nonpm":{"options":{"baseURL":"https://nonpm.example"}, "npm": 7},
    "ok":{"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"https://ok.example"}}}})");

  EXPECT_EQ(must(service_.import_additive_providers(files_, AppType::OpenClaw)), 1u);
  EXPECT_EQ(must(get_provider_ids(*db_, AppType::OpenClaw)), std::set<std::string>{"good"});
  EXPECT_EQ(stored(AppType::OpenClaw, "good").name, "good");
  EXPECT_EQ(must(service_.import_additive_providers(files_, AppType::OpenCode)), 1u);
  EXPECT_EQ(must(get_provider_ids(*db_, AppType::OpenCode)), std::set<std::string>{"ok"});
}

// The import's log lines name the tool as people know it and what it calls an entry's key.
TEST_F(ProviderServiceTest, TheAdditiveImportsLogEachEntryInTheToolsOwnWords) {
  struct Case {
    AppType app;
    std::string file;
    // Builds the whole file around the given address, so the same entry can be written twice with
    // one value changed.
    std::string (*text)(std::string_view url);
    std::string_view tool, blank;
  };
  const Case cases[] = {
      {AppType::Hermes, ".hermes/config.yaml",
       [](std::string_view url) {
         return fmt::format(
             "custom_providers:\n- name: '  '\n  base_url: https://b.example\n- name: good\n  base_url: {}\n"
             "  model: m\n",
             url);
       },
       "Hermes", "Skipping Hermes provider with empty name"},
      {AppType::OpenClaw, ".openclaw/openclaw.json",
       [](std::string_view url) {
         // Doubled braces are how fmt writes a single one; the lone `{}` takes the address.
         return fmt::format(
             R"({{"models":{{"providers":{{"  ":{{"baseUrl":"https://b.example","api":"openai-completions",)"
             R"("models":[{{"id":"m"}}]}},"good":{{"baseUrl":"{}","api":"openai-completions",)"
             R"("models":[{{"id":"m"}}]}}}}}}}})",
             url);
       },
       "OpenClaw", "Skipping OpenClaw provider with empty id"},
      {AppType::OpenCode, ".config/opencode/opencode.json",
       [](std::string_view url) {
         return fmt::format(
             R"({{"provider":{{"  ":{{"npm":"@ai-sdk/openai-compatible","options":{{}}}},)"
             R"("good":{{"npm":"@ai-sdk/openai-compatible","options":{{"baseURL":"{}"}}}}}}}})",
             url);
       },
       "OpenCode", "Skipping OpenCode provider with empty id"},
  };
  ASSERT_TRUE(log::open_file(home_ / "logs"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    home_.write(c.file, c.text("https://one.example"));
    // The entry with the blank name or id is skipped and does not count, which leaves 1 for
    // `good`.
    EXPECT_EQ(must(service_.import_additive_providers(files_, c.app)), 1u);
    home_.write(c.file, c.text("https://two.example"));
    // `good` is already stored now but its address differs, so it counts again, this time as an
    // update.
    EXPECT_EQ(must(service_.import_additive_providers(files_, c.app)), 1u);
    // The log is read back from disk below, so lines still held in memory must be written out
    // first.
    log::flush();
    // The file keeps growing from case to case; the tool's name in each expected line keeps an
    // earlier case from satisfying a later one.
    const std::string text = read_text_file(home_ / "logs" / "quilvane.log").value_or("");
    EXPECT_THAT(text, testing::HasSubstr(std::string(c.blank)));
    EXPECT_THAT(text,
                testing::HasSubstr(fmt::format("Imported {} provider 'good' from live config", c.tool)));
    EXPECT_THAT(text, testing::HasSubstr(fmt::format("Updated {} provider 'good' from live config", c.tool)));
  }
}

TEST_F(ProviderServiceTest, ASwitchWhoseMarkCannotBeStoredTakesTheEntryOutOfTheFileAgain) {
  const std::string file = R"({"provider":{"mine":{"npm":"@ai-sdk/openai-compatible","options":{}}}})";
  home_.write(".config/opencode/opencode.json", file);
  must(save_provider(
      *db_, AppType::OpenCode,
      provider("new", R"({"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"https://n.example"}})")));
  {
    auto lock = db_->lock();
    // `new` was saved before this trigger exists. From here on its row can be read but not
    // updated, so the switch gets as far as writing the file and then fails to store its mark.
    must(lock.connection().execute_batch(
        "CREATE TRIGGER keep_rows BEFORE UPDATE ON providers BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  }
  EXPECT_THAT(
      error_of(service_.switch_provider(files_, AppType::OpenCode, "new", undone)),
      testing::StartsWith("Failed to persist live_config_managed for 'new' after writing live config; live "
                          "changes were rolled back: "));
  // Both sides are parsed before they are compared, so a change of layout does not matter: `mine`
  // is still there and `new` is gone.
  EXPECT_EQ(json(home_.read(".config/opencode/opencode.json")), json(file));
}

TEST_F(ProviderServiceTest, ThePluginFileFollowsEditsOfItsCurrentProviderAndItsRemovalFromTheLiveFiles) {
  home_.write(".config/opencode/opencode.json", "{}");
  // Gives the same provider id with another model each time, so the model found in the plugin's
  // file tells which version was written last.
  const auto slim = [](std::string_view model) {
    Provider p = provider("slim", fmt::format(R"({{"agents":{{"oracle":{{"model":"{}"}}}}}})", model));
    p.category = "omo-slim";
    return p;
  };
  const auto agent_model = [&] {
    const Json file = json(home_.read(".config/opencode/oh-my-opencode-slim.jsonc"));
    // The text is copied into a string because `file` ends with this lambda.
    return std::string(JsonView(file)["agents"]["oracle"]["model"].text());
  };
  must(save_provider(*db_, AppType::OpenCode, slim("first")));
  must(service_.switch_provider(files_, AppType::OpenCode, "slim", undone));
  ASSERT_EQ(agent_model(), "first");

  EXPECT_TRUE(
      must(service_.update_provider(files_, AppType::OpenCode, std::nullopt, slim("second"), undone)));
  EXPECT_EQ(agent_model(), "second");

  {
    // The lock lives only inside this block, so it is released before the service needs the
    // database again.
    auto lock = db_->lock();
    must(lock.connection().execute_batch(
        "CREATE TRIGGER keep_rows BEFORE UPDATE ON providers BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  }
  // The row cannot be updated, so the edit as a whole fails and the plugin's file must still say
  // "second", not "third".
  EXPECT_THAT(
      error_of(service_.update_provider(files_, AppType::OpenCode, std::nullopt, slim("third"), undone)),
      testing::HasSubstr("kept"));
  EXPECT_EQ(agent_model(), "second");
  {
    // The removal below has to store a mark in the row, which the trigger would refuse.
    auto lock = db_->lock();
    must(lock.connection().execute_batch("DROP TRIGGER keep_rows;"));
  }

  // Taken out of the live files, the plugin is turned off and the provider kept.
  must(service_.remove_provider_from_live(files_, AppType::OpenCode, "slim"));
  EXPECT_FALSE(home_.has(".config/opencode/oh-my-opencode-slim.jsonc"));
  EXPECT_FALSE(must(opencode_plugin_providers().is_current(*db_, stored(AppType::OpenCode, "slim"))));
  EXPECT_EQ(stored(AppType::OpenCode, "slim").meta->live_config_managed, false);
}

TEST_F(ProviderServiceTest, TakingAProviderOutOfAToolThatIsNotThereCreatesNothing) {
  for (const AppType app : kAllApps) {
    LiveProjector* projector = projectors_.find(app);
    // Left for the check are tools with an additive projector whose providers are not mirrored;
    // the others are passed over.
    if (!projector || !projector->additive() || mirrored_providers(app)) continue;
    // No provider `gone` was saved and no tool file exists, yet the removal has to succeed as
    // having nothing to do.
    const auto removed = service_.remove_provider_from_live(files_, app, "gone");
    EXPECT_TRUE(removed) << app_id(app) << " " << (removed ? "" : removed.error().text());
  }
  std::vector<std::string> made;
  // `.quilvane` is the one entry allowed in the home folder; anything else would be a folder made
  // for a tool that is not there.
  for (const auto& entry : std::filesystem::directory_iterator(home_.path()))
    if (entry.path().filename() != ".quilvane") made.push_back(entry.path().filename().string());
  EXPECT_THAT(made, testing::IsEmpty());
}

TEST_F(ProviderServiceTest, EveryProviderNotTakenOutOnPurposeIsWrittenBackToTheToolsFile) {
  home_.write(".openclaw/openclaw.json", R"({"models":{"providers":{}}})");
  const auto entry = [](std::string_view id) {
    return provider(id, fmt::format(R"({{"baseUrl":"https://{}.example","models":[{{"id":"m"}}]}})", id));
  };
  Provider left_out = entry("left-out");
  // An explicit `false` is what keeps a provider out of the file. `bare` is given no mark here and
  // counts as one to write, so the sync yields just that id.
  left_out.meta.emplace().live_config_managed = false;
  for (const Provider& p : {entry("bare"), left_out}) must(save_provider(*db_, AppType::OpenClaw, p));
  must(service_.sync_live_managed_providers(files_, AppType::OpenClaw, undone));
  EXPECT_EQ(must(service_.live_provider_ids(files_, AppType::OpenClaw)), std::vector<std::string>{"bare"});
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// OpenCode lists an entry by its `name`: one written without it takes the provider's own name, and one that
// has a name keeps it.
TEST_F(ProviderServiceTest, AnOpenCodeEntryWrittenWithoutANameTakesTheProvidersName) {
  home_.write(".config/opencode/opencode.json", "{}");
  Provider unnamed =
      provider("relay", R"({"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"https://r.test/v1"}})");
  unnamed.name = "My Relay";
  Provider named = provider("own", R"({"npm":"@ai-sdk/openai-compatible","name":"Kept","options":{}})");
  for (const Provider& entry : {unnamed, named}) {
    must(save_provider(*db_, AppType::OpenCode, entry));
    must(service_.switch_provider(files_, AppType::OpenCode, entry.id, undone));
  }
  const Json file = json(home_.read(".config/opencode/opencode.json"));
  EXPECT_EQ(JsonView(file)["provider"]["relay"]["name"].string(), "My Relay");
  EXPECT_EQ(JsonView(file)["provider"]["own"]["name"].string(), "Kept");
  // The name is filled in on the way to the file only; the stored settings stay as the user gave
  // them.
  EXPECT_FALSE(stored(AppType::OpenCode, "relay").settings_config.as_object().contains("name"));
}

}  // namespace
}  // namespace quilvane::test
