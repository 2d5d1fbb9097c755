// Taking each tool over, switching under takeover, releasing, quitting and crashing: the tools always end
// with the current provider's own key and address, and no real key is ever lost.
#include <gtest/gtest.h>

#include "base/left_undone.h"
#include "base/log.h"
#include "live/codex/codex_config_queries.h"
#include "live/grok/grok_config.h"
#include "platform/files.h"
#include "projection/live_settings.h"
#include "settings/tool_paths.h"
#include "store/settings_store.h"
#include "takeover_fixture.h"

namespace quilvane::test {
namespace {

/// The tests write under no plan.
Files no_plan;

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

std::string codex_config(std::string_view url) {
  return fmt::format(
      "# mine\nmodel_provider = \"relay\"\nmodel = \"gpt-5\"\n\n[model_providers.relay]\nname = "
      "\"relay\"\nbase_url = "
      "\"{}\"\nwire_api = \"responses\"\n",
      url);
}

std::string grok_config(std::string_view key, std::string_view url) {
  return fmt::format(
      "[models]\ndefault = \"fast\"\n\n[model.fast]\nmodel = \"grok-code\"\nbase_url = \"{}\"\nname = "
      "\"Fast\"\n"
      "api_key = \"{}\"\napi_backend = \"responses\"\ncontext_window = 256000\n",
      url, key);
}

/// One tool: its files as the user set them up, a provider's settings for a key and URL, and what the live
/// files say now.
struct Tool {
  AppType app;
  std::function<void(const TempHome&)> set_up;
  std::function<Json(std::string_view key, std::string_view url)> settings;
  std::function<std::pair<std::string, std::string>(const TempHome&)> live;  ///< key, URL
};

std::vector<Tool> tools() {
  return {
      {AppType::Claude,
       [](const TempHome& home) {
         home.write(
             ".claude/settings.json",
             R"({"env":{"ANTHROPIC_AUTH_TOKEN":"key-a","ANTHROPIC_BASE_URL":"https://a.example"},"permissions":{"allow":["Bash"]}})");
       },
       [](std::string_view key, std::string_view url) {
         return Json(
             JsonObject{{"env", JsonObject{{"ANTHROPIC_AUTH_TOKEN", key}, {"ANTHROPIC_BASE_URL", url}}}});
       },
       [](const TempHome& home) {
         const Json settings = json(home.read(".claude/settings.json"));
         return std::pair{std::string(JsonView(settings)["env"]["ANTHROPIC_AUTH_TOKEN"].text()),
                          std::string(JsonView(settings)["env"]["ANTHROPIC_BASE_URL"].text())};
       }},
      {AppType::Codex,
       [](const TempHome& home) {
         home.write(".codex/auth.json", R"({"OPENAI_API_KEY":"key-a"})");
         home.write(".codex/config.toml", codex_config("https://a.example/v1"));
       },
       [](std::string_view key, std::string_view url) {
         return Json(
             JsonObject{{"auth", JsonObject{{"OPENAI_API_KEY", key}}}, {"config", codex_config(url)}});
       },
       [](const TempHome& home) {
         const std::string config = home.read(".codex/config.toml");
         const Json auth = home.has(".codex/auth.json") ? json(home.read(".codex/auth.json")) : Json();
         std::string key(JsonView(auth)["OPENAI_API_KEY"].text());
         if (auto bearer = extract_codex_bearer_token(config)) key = *bearer;
         return std::pair{key, extract_codex_base_url(config).value_or("")};
       }},
      {AppType::Gemini,
       [](const TempHome& home) {
         home.write(".gemini/.env", "GEMINI_API_KEY=key-a\nGOOGLE_GEMINI_BASE_URL=https://a.example\n");
       },
       [](std::string_view key, std::string_view url) {
         return Json(
             JsonObject{{"env", JsonObject{{"GEMINI_API_KEY", key}, {"GOOGLE_GEMINI_BASE_URL", url}}}});
       },
       [](const TempHome& home) {
         const std::string env = home.read(".gemini/.env");
         const auto value = [&](std::string_view name) {
           const auto at = env.find(fmt::format("{}=", name));
           if (at == std::string::npos) return std::string();
           const auto start = at + name.size() + 1;
           return env.substr(start, env.find('\n', start) - start);
         };
         return std::pair{value("GEMINI_API_KEY"), value("GOOGLE_GEMINI_BASE_URL")};
       }},
      {AppType::GrokBuild,
       [](const TempHome& home) {
         home.write(".grok/config.toml", grok_config("key-a", "https://a.example/v1"));
       },
       [](std::string_view key, std::string_view url) {
         return Json(JsonObject{{"config", grok_config(key, url)}});
       },
       [](const TempHome& home) {
         const auto entry = parse_grok_model_config(home.read(".grok/config.toml"));
         return std::pair{entry ? entry->api_key.value_or("") : std::string(),
                          entry ? entry->base_url : std::string()};
       }},
  };
}

std::string live_text(const TempHome& home, AppType app) {
  switch (app) {
    case AppType::Claude: return home.read(".claude/settings.json");
    case AppType::Codex: return home.read(".codex/auth.json") + home.read(".codex/config.toml");
    case AppType::Gemini: return home.read(".gemini/.env");
    default: return home.read(".grok/config.toml");
  }
}

class EveryTool : public TakeoverTest, public testing::WithParamInterface<Tool> {
 protected:
  void SetUp() override {
    GetParam().set_up(home_);
    add_provider(app(), "a", GetParam().settings("key-a", "https://a.example/v1"), true);
    add_provider(app(), "b", GetParam().settings("key-b", "https://b.example/v1"), false);
    if (app() != AppType::Codex && app() != AppType::GrokBuild) {
      // Claude and Gemini read their URL without "/v1"; the stored ones say what the files held.
      must(update_provider_settings_config(db(), app(), "a",
                                           GetParam().settings("key-a", "https://a.example")));
    }
  }
  AppType app() const { return GetParam().app; }
  std::string id() const { return std::string(app_id(app())); }
  std::pair<std::string, std::string> live() const { return GetParam().live(home_); }
  bool taken_over() const { return live_text(home_, app()).find("PROXY_MANAGED") != std::string::npos; }
};

TEST_P(EveryTool, AnMcpServerDeletedUnderTakeoverStaysDeletedWhenTheFilesAreGivenBack) {
  const auto in_file = [&](std::string_view id) {
    return must(make_mcp_projection(app())->read_servers(no_plan)).contains(id);
  };
  const auto add = [&](std::string_view id) {
    must(services_->mcp.upsert_server(no_plan,
                                      {.id = std::string(id),
                                       .name = std::string(id),
                                       .server = json(R"({"command":"uvx"})"),
                                       .apps = {app()}},
                                      undone));
  };
  add("gone");
  ASSERT_TRUE(in_file("gone"));
  // Given back by Stop after a hot switch, which carries the kept servers into the new backup.
  must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
  EXPECT_TRUE(must(services_->mcp.delete_server(no_plan, "gone", undone)));
  add("new");
  EXPECT_TRUE(must(takeover().hot_switch(no_plan, id(), "b", undone)));
  must(takeover().set_takeover_for_app(no_plan, id(), false, undone));
  EXPECT_FALSE(in_file("gone")) << live_text(home_, app());
  EXPECT_TRUE(in_file("new")) << live_text(home_, app());

  // Given back by the start after a kill.
  add("gone");
  must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
  EXPECT_TRUE(must(services_->mcp.delete_server(no_plan, "gone", undone)));
  restart_after_kill();
  takeover().recover_from_abnormal_exit(no_plan, undone);
  EXPECT_FALSE(in_file("gone")) << live_text(home_, app());
  EXPECT_TRUE(in_file("new")) << live_text(home_, app());
}

TEST_P(EveryTool, TakeoverOffThatTheDatabaseCannotRecordLeavesTheToolTakenOverAndSaysSo) {
  // Each table the end of the takeover writes: its backup, and its providers' health.
  for (const std::string_view table : {"proxy_live_backup", "provider_health"}) {
    SCOPED_TRACE(table);
    must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
    must(update_provider_health(db(), "a", app(), false, std::string_view("down"), 1));
    const std::string taken = live_text(home_, app());
    // What a full disk does to the step that ends the takeover in the database.
    const auto full = [&](bool on) {
      auto lock = db().lock();
      must(lock->execute_batch(on ? fmt::format("CREATE TRIGGER full BEFORE DELETE ON {} BEGIN "
                                                "SELECT RAISE(ABORT, 'database or disk is full'); END;",
                                                table)
                                  : std::string("DROP TRIGGER full")));
    };
    full(true);
    EXPECT_THAT(error_of(takeover().set_takeover_for_app(no_plan, id(), false, undone)),
                testing::HasSubstr("disk is full"));
    full(false);
    EXPECT_EQ(live_text(home_, app()), taken);
    EXPECT_TRUE(must(load_app_proxy_config(db(), app())).enabled);
    EXPECT_TRUE(must(get_live_backup(db(), app())).has_value());
    EXPECT_TRUE(must(get_provider_health(db(), "a", app())).has_value());
    // Once there is room, the same request gives the files back.
    must(takeover().set_takeover_for_app(no_plan, id(), false, undone));
    EXPECT_FALSE(taken_over());
    EXPECT_EQ(live().first, "key-a");
    EXPECT_FALSE(must(load_app_proxy_config(db(), app())).enabled);
    EXPECT_FALSE(must(get_provider_health(db(), "a", app())).has_value());
  }
}

TEST_P(EveryTool, TakeOverSwitchAndReleaseLeavesTheCurrentProvidersOwnKey) {
  must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
  EXPECT_TRUE(taken_over());
  EXPECT_TRUE(proxy().is_running());
  EXPECT_TRUE(live().second.starts_with("http://127.0.0.1:")) << live().second;
  EXPECT_TRUE(must(get_live_backup(db(), app())).has_value());

  EXPECT_TRUE(must(takeover().hot_switch(no_plan, id(), "b", undone)));
  EXPECT_TRUE(taken_over());
  EXPECT_EQ(must(get_current_provider_id(db(), app())), "b");

  must(takeover().set_takeover_for_app(no_plan, id(), false, undone));
  EXPECT_FALSE(taken_over()) << live_text(home_, app());
  EXPECT_EQ(live().first, "key-b");
  EXPECT_EQ(live().second, "https://b.example/v1");
  EXPECT_FALSE(must(get_live_backup(db(), app())).has_value());
  EXPECT_FALSE(must(load_app_proxy_config(db(), app())).enabled);
  EXPECT_FALSE(proxy().is_running()) << "the last app's release stops the proxy";
}

TEST_P(EveryTool, QuitGivesTheFilesBackAndTheNextStartTakesOverAgain) {
  must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
  takeover().cleanup_before_exit(no_plan, undone);
  EXPECT_FALSE(taken_over());
  EXPECT_EQ(live().first, "key-a");
  EXPECT_FALSE(must(get_live_backup(db(), app())).has_value());
  EXPECT_TRUE(must(load_app_proxy_config(db(), app())).enabled) << "the flag stays for the next start";

  restart_after_kill();
  takeover().recover_from_abnormal_exit(no_plan, undone);
  takeover().restore_proxy_takeover_on_startup(no_plan, undone);
  EXPECT_TRUE(taken_over());
  must(takeover().set_takeover_for_app(no_plan, id(), false, undone));
  EXPECT_EQ(live().first, "key-a");
}

TEST_P(EveryTool, AQuitBeforeTheStartTookTheAppOverAgainLeavesNoFilePointingAtTheProxy) {
  must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
  restart_after_kill();
  takeover().recover_from_abnormal_exit(no_plan, undone);
  // The start takes flagged apps over on a worker, which a Quit can come before.
  takeover().cleanup_before_exit(no_plan, undone);
  takeover().restore_proxy_takeover_on_startup(no_plan, undone);
  EXPECT_FALSE(taken_over()) << live_text(home_, app());
  EXPECT_EQ(live().first, "key-a");
  EXPECT_FALSE(proxy().is_running());
  EXPECT_TRUE(must(load_app_proxy_config(db(), app())).enabled) << "the flag stays for the next start";
}

TEST_P(EveryTool, AKillUnderTakeoverOrAfterASwitchIsRecoveredAtTheNextStart) {
  must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
  restart_after_kill();
  takeover().recover_from_abnormal_exit(no_plan, undone);
  EXPECT_FALSE(taken_over());
  EXPECT_EQ(live().first, "key-a");

  takeover().restore_proxy_takeover_on_startup(no_plan, undone);
  must(takeover().hot_switch(no_plan, id(), "b", undone));
  restart_after_kill();
  takeover().recover_from_abnormal_exit(no_plan, undone);
  EXPECT_FALSE(taken_over());
  EXPECT_EQ(live().first, "key-b");
  EXPECT_EQ(live().second, "https://b.example/v1");
}

TEST_P(EveryTool, AHotSwitchCutShortBeforeTheCurrentMarksIsUndoneAtTheNextStart) {
  must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
  const auto before = must(get_live_backup(db(), app()));
  ASSERT_TRUE(before.has_value());
  // What a kill after the backup and the files took b, before the current marks did, leaves behind.
  must(takeover().hot_switch(no_plan, id(), "b", undone));
  const Json note = JsonObject{{"current", "a"}, {"local", nullptr}, {"backup", before->original_config}};
  must(set_setting(db(), fmt::format("hot_switch_in_progress_{}", id()), write_json(note)));
  must(set_current_provider(db(), app(), "a"));
  must(settings_store().set_local_current_provider_id(no_plan, app(), std::nullopt));

  restart_after_kill();
  takeover().undo_interrupted_hot_switches(no_plan, undone);
  takeover().recover_from_abnormal_exit(no_plan, undone);
  EXPECT_FALSE(taken_over());
  EXPECT_EQ(must(get_current_provider_id(db(), app())), "a");
  EXPECT_EQ(live().first, "key-a");
  EXPECT_FALSE(must(get_setting(db(), fmt::format("hot_switch_in_progress_{}", id()))).has_value());
}

TEST_P(EveryTool, AKeptCopyThatCannotBeReadIsNeverWrittenOverBySwitchesOrAnEdit) {
  must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
  constexpr std::string_view damaged = R"({"env": {"ANTHROPIC_AUTH_TOKEN": "key-a")";
  must(save_live_backup(db(), app(), std::string(damaged)));
  const std::string files = live_text(home_, app());
  const Provider current = *must(get_provider_by_id(db(), "a", app()));
  // The user's switch, the failover's, and an edit of the current provider.
  const std::vector<std::pair<std::string_view, std::function<Result<bool>()>>> commands = {
      {"switch", [&] { return takeover().hot_switch(no_plan, id(), "b", undone); }},
      {"automatic switch", [&] { return takeover().automatic_switch(no_plan, id(), "b", undone); }},
      {"edit", [&] { return takeover().sync_taken_over_live(no_plan, app(), current, undone); }},
  };
  for (const auto& [what, command] : commands) {
    SCOPED_TRACE(what);
    const auto refused = command();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().told(), Told::KeptCopyDamaged) << refused.error().text();
    EXPECT_EQ(must(get_live_backup(db(), app()))->original_config, damaged);
    EXPECT_EQ(live_text(home_, app()), files);
    EXPECT_EQ(must(get_current_provider_id(db(), app())), "a");
    EXPECT_FALSE(must(get_setting(db(), fmt::format("hot_switch_in_progress_{}", id()))).has_value());
  }
}

TEST_P(EveryTool, AHotSwitchUndoneAtTheNextStartKeepsWhatWasChangedInTheFilesWhileTheProgramWasDown) {
  // Gemini CLI's taken-over files name no provider: its hot switch writes none of them.
  if (app() == AppType::Gemini) return;
  must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
  // A kill just after the switch renamed its rewrite of the tool's file into place: the note as it stood
  // then, with the marks and the kept copy as the switch left them.
  const Path relative = app() == AppType::Claude  ? ".claude/settings.json"
                        : app() == AppType::Codex ? ".codex/config.toml"
                                                  : ".grok/config.toml";
  const Path file = home_ / relative;
  const std::string note_key = fmt::format("hot_switch_in_progress_{}", id());
  const std::string written_key = fmt::format("takeover_written_{}", id());
  std::optional<std::optional<std::string>> note;
  std::optional<std::string> written;
  set_write_step_hook([&](WriteStep step, const Path& target) {
    if (step != WriteStep::Rename || target != file || note) return;
    note = must(get_setting(db(), note_key));
    written = must(get_setting(db(), written_key));
  });
  must(takeover().hot_switch(no_plan, id(), "b", undone));
  set_write_step_hook(nullptr);
  ASSERT_TRUE(note && *note && written);
  must(set_setting(db(), note_key, **note));
  must(set_setting(db(), written_key, *written));
  must(set_current_provider(db(), app(), "a"));
  must(settings_store().set_local_current_provider_id(no_plan, app(), std::string("a")));
  restart_after_kill();

  // The user's edit while the program is down, then the start and the Quit that gives the files back.
  const std::string text = home_.read(relative);
  home_.write(relative, app() == AppType::Claude ? text.substr(0, text.rfind('}')) + R"(,"down":"kept"})"
                                                 : "down = \"kept\"\n" + text);
  takeover().undo_interrupted_hot_switches(no_plan, undone);
  takeover().recover_from_abnormal_exit(no_plan, undone);
  EXPECT_EQ(must(get_current_provider_id(db(), app())), "a");
  EXPECT_EQ(live().first, "key-a");
  EXPECT_NE(live_text(home_, app()).find("kept"), std::string::npos) << live_text(home_, app());
}

// A provider switched to whose text holds none of the user's comments (an account's login keeps none) and
// one of its own: the switch undone at the start gives the user's back, keeps the one added while the
// program was down, and leaves none of the other provider's behind.
TEST_F(TakeoverTest, AHotSwitchUndoneAtTheNextStartKeepsTheCommentsOfTheFilesItLeft) {
  const auto settings = [](std::string_view key, std::string config) {
    return Json(JsonObject{{"auth", JsonObject{{"OPENAI_API_KEY", key}}}, {"config", std::move(config)}});
  };
  home_.write(".codex/auth.json", R"({"OPENAI_API_KEY":"key-a"})");
  home_.write(".codex/config.toml", codex_config("https://a.example/v1"));
  add_provider(AppType::Codex, "a", settings("key-a", codex_config("https://a.example/v1")), true);
  std::string other = codex_config("https://c.example/v1");
  other.replace(0, std::string_view("# mine").size(), "# notes of c");
  add_provider(AppType::Codex, "c", settings("key-c", other), false);
  must(takeover().set_takeover_for_app(no_plan, "codex", true, undone));
  // A kill just after the switch renamed its rewrite of config.toml into place.
  const Path file = home_ / ".codex/config.toml";
  std::optional<std::optional<std::string>> note;
  std::optional<std::string> written;
  set_write_step_hook([&](WriteStep step, const Path& target) {
    if (step != WriteStep::Rename || target != file || note) return;
    note = must(get_setting(db(), "hot_switch_in_progress_codex"));
    written = must(get_setting(db(), "takeover_written_codex"));
  });
  must(takeover().hot_switch(no_plan, "codex", "c", undone));
  set_write_step_hook(nullptr);
  ASSERT_TRUE(note && *note && written);
  must(set_setting(db(), "hot_switch_in_progress_codex", **note));
  must(set_setting(db(), "takeover_written_codex", *written));
  must(set_current_provider(db(), AppType::Codex, "a"));
  must(settings_store().set_local_current_provider_id(no_plan, AppType::Codex, std::string("a")));
  restart_after_kill();

  home_.write(".codex/config.toml", "# added while down\n" + home_.read(".codex/config.toml"));
  takeover().undo_interrupted_hot_switches(no_plan, undone);
  takeover().recover_from_abnormal_exit(no_plan, undone);
  const std::string config = home_.read(".codex/config.toml");
  EXPECT_NE(config.find("# mine"), std::string::npos) << config;
  EXPECT_NE(config.find("# added while down"), std::string::npos) << config;
  EXPECT_EQ(config.find("# notes of c"), std::string::npos) << config;
  EXPECT_NE(config.find("https://a.example/v1"), std::string::npos) << config;
}

TEST_P(EveryTool, AKillBetweenBackupAndFlagLeavesNothingLost) {
  // Killed after the files were rewritten but before the flag was stored: a backup and the placeholder.
  must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
  AppProxyConfig row = must(load_app_proxy_config(db(), app()));
  row.enabled = false;
  must(save_app_proxy_config(db(), row));
  restart_after_kill();
  takeover().recover_from_abnormal_exit(no_plan, undone);
  EXPECT_EQ(live().first, "key-a");
  EXPECT_FALSE(taken_over());

  // Killed with the files rewritten and no backup at all: the current provider rebuilds them.
  must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
  must(delete_all_live_backups(db()));
  restart_after_kill();
  takeover().recover_from_abnormal_exit(no_plan, undone);
  EXPECT_FALSE(taken_over()) << live_text(home_, app());
  EXPECT_EQ(live().first, "key-a");
}

TEST_P(EveryTool, FilesGivenBackOrNotYetTakenKeepWhatWasChangedWhileTheProgramWasDown) {
  // The provider's address on the internet, and on this machine (a model server of the user's own), which
  // is no proxy: each at the two kill points where the files are the tool's own while a backup stands.
  const bool slash_v1 = app() == AppType::Codex || app() == AppType::GrokBuild;
  for (const std::string_view host : {"https://a.example", "http://127.0.0.1:11434"}) {
    for (const bool given_back : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", host, given_back ? "given back" : "not yet taken over"));
      const std::string url = fmt::format("{}{}", host, slash_v1 ? "/v1" : "");
      must(update_provider_settings_config(db(), app(), "a", GetParam().settings("key-a", url)));
      const auto row = must(get_provider_by_id(db(), "a", app()));
      Files files;
      must(write_provider_live_config(files, Projection{db(), services_->projectors, nullptr}, app(), *row,
                                      undone));
      // The kept copy and the note of what the takeover wrote, as a takeover makes them; then the files given
      // back.
      must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
      const auto backup = must(get_live_backup(db(), app()));
      const auto written = must(get_setting(db(), fmt::format("takeover_written_{}", id())));
      ASSERT_TRUE(backup && written);
      must(takeover().set_takeover_for_app(no_plan, id(), false, undone));
      must(save_live_backup(db(), app(), backup->original_config));
      if (given_back) {
        // Killed after the files were given back, before the end was stored: the flag and the note stand too.
        must(set_setting(db(), fmt::format("takeover_written_{}", id()), *written));
        AppProxyConfig flag = must(load_app_proxy_config(db(), app()));
        flag.enabled = true;
        must(save_app_proxy_config(db(), flag));
      }
      // Otherwise killed after the files were kept, before the takeover pointed them at the proxy.
      ASSERT_FALSE(taken_over());
      const Path relative = app() == AppType::Claude   ? ".claude/settings.json"
                            : app() == AppType::Codex  ? ".codex/config.toml"
                            : app() == AppType::Gemini ? ".gemini/.env"
                                                       : ".grok/config.toml";
      const std::string text = home_.read(relative);
      home_.write(relative, app() == AppType::Claude ? text.substr(0, text.rfind('}')) + R"(,"down":"kept"})"
                            : app() == AppType::Gemini ? text + "DOWN=kept\n"
                                                       : "down = \"kept\"\n" + text);
      restart_after_kill();
      takeover().recover_from_abnormal_exit(no_plan, undone);
      takeover().restore_proxy_takeover_on_startup(no_plan, undone);
      must(takeover().set_takeover_for_app(no_plan, id(), false, undone));
      EXPECT_FALSE(taken_over());
      EXPECT_NE(live_text(home_, app()).find("kept"), std::string::npos) << live_text(home_, app());
      EXPECT_EQ(live(), (std::pair<std::string, std::string>("key-a", url)));
    }
  }
}

TEST_P(EveryTool, APortInUseIsAClearErrorAndTheFilesStayAsTheyWere) {
  ProxyConfig taken;
  taken.listen_port = 0;
  LoopbackListener holder(taken);
  const std::uint16_t port = must(holder.start()).port;
  ProxyConfig config = must(load_proxy_config(db()));
  config.listen_port = port;
  must(save_proxy_listener(db(), config));
  const std::string before = live_text(home_, app());

  const auto refused = takeover().set_takeover_for_app(no_plan, id(), true, undone);
  EXPECT_THAT(error_of(refused), testing::StartsWith("启动代理服务器失败: "));
  EXPECT_THAT(error_of(refused), testing::HasSubstr("in use"));
  EXPECT_EQ(live_text(home_, app()), before);
  EXPECT_FALSE(must(get_live_backup(db(), app())).has_value());
  EXPECT_FALSE(must(load_app_proxy_config(db(), app())).enabled);
}

TEST_P(EveryTool, HandEditsMadeBeforeTheTakeoverComeBackWithTheirProvider) {
  // The user's own line in the files of provider a, which its stored row does not hold.
  std::string mark;
  switch (app()) {
    case AppType::Claude: mark = "Bash"; break;  // in the files SetUp wrote
    case AppType::Codex:
      home_.write(".codex/config.toml", codex_config("https://a.example/v1") + "model_verbosity = \"low\"\n");
      mark = "model_verbosity";
      break;
    case AppType::Gemini:
      home_.write(".gemini/.env",
                  "GEMINI_API_KEY=key-a\nGOOGLE_GEMINI_BASE_URL=https://a.example\nGEMINI_MODEL=pro-hand\n");
      mark = "GEMINI_MODEL=pro-hand";
      break;
    default: GTEST_SKIP() << "the tool's files hold nothing but the provider's entry";
  }
  ASSERT_THAT(live_text(home_, app()), testing::HasSubstr(mark));
  must(takeover().set_takeover_for_app(no_plan, id(), true, undone));
  must(takeover().hot_switch(no_plan, id(), "b", undone));
  const std::string_view word = app() == AppType::Claude  ? "Bash"
                                : app() == AppType::Codex ? "verbosity"
                                                          : "pro-hand";
  EXPECT_THAT(write_json(must(get_provider_by_id(db(), "a", app()))->settings_config),
              testing::HasSubstr(word))
      << "the provider left holds the kept files";
  must(takeover().hot_switch(no_plan, id(), "a", undone));
  must(takeover().set_takeover_for_app(no_plan, id(), false, undone));
  EXPECT_THAT(live_text(home_, app()), testing::HasSubstr(mark));
  EXPECT_EQ(live().first, "key-a");
}

INSTANTIATE_TEST_SUITE_P(Takeover, EveryTool, testing::ValuesIn(tools()),
                         [](const testing::TestParamInfo<Tool>& info) {
                           return std::string(app_variant_name(info.param.app));
                         });

// ---- Faults mended

TEST_F(TakeoverTest, QuitKeepsEachAppsOwnTimeOutsAndAChosenPortWritesOnlyThePort) {
  gemini_at_a();
  const AppProxyConfig codex_before = must(load_app_proxy_config(db(), AppType::Codex));
  const AppProxyConfig claude_before = must(load_app_proxy_config(db(), AppType::Claude));
  ASSERT_NE(codex_before.max_retries, claude_before.max_retries);

  must(takeover().set_takeover_for_app(no_plan, "gemini", true, undone));
  EXPECT_NE(must(load_proxy_config(db())).listen_port, 0) << "the chosen port is kept";
  takeover().cleanup_before_exit(no_plan, undone);
  EXPECT_EQ(must(load_app_proxy_config(db(), AppType::Codex)), codex_before);
  EXPECT_EQ(must(load_app_proxy_config(db(), AppType::Claude)).max_retries, claude_before.max_retries);
}

TEST_F(TakeoverTest, ABackupIsKeptWhileAFailedTakeoverLeavesThePlaceholderInTheFiles) {
  // An earlier run's backup with the real key, and files a crash left taken over; no current provider, so
  // the rewrite fails and the rollback puts the taken-over files back.
  home_.write(".codex/auth.json", R"({"OPENAI_API_KEY":"PROXY_MANAGED"})");
  home_.write(".codex/config.toml", codex_config("http://127.0.0.1:9/v1"));
  must(save_live_backup(db(), AppType::Codex,
                        write_json(Json(JsonObject{{"auth", JsonObject{{"OPENAI_API_KEY", "real-key"}}},
                                                   {"config", codex_config("https://a.example/v1")}}))));
  EXPECT_THAT(error_of(takeover().set_takeover_for_app(no_plan, "codex", true, undone)),
              testing::HasSubstr("当前供应商不存在"));
  const auto backup = must(get_live_backup(db(), AppType::Codex));
  ASSERT_TRUE(backup.has_value()) << "the only copy of the real key";
  EXPECT_THAT(backup->original_config, testing::HasSubstr("real-key"));
}

TEST_F(TakeoverTest, AnUnreadableBackupIsAnErrorNotARestore) {
  {
    auto lock = db().lock();
    must(lock->execute_batch("DROP TABLE proxy_live_backup"));
  }
  EXPECT_THAT(error_of(takeover().restore_live_from_backup(no_plan, AppType::Claude, undone)),
              testing::HasSubstr("获取 claude Live 备份失败"));
}

TEST_F(TakeoverTest, AnEmptyAuthInTheBackupKeepsAKeySetDuringTakeover) {
  home_.write(".codex/auth.json", R"({"OPENAI_API_KEY":"typed-during-takeover"})");
  home_.write(".codex/config.toml", codex_config("http://127.0.0.1:9/v1"));
  must(save_live_backup(db(), AppType::Codex,
                        write_json(Json(JsonObject{{"auth", JsonObject()},
                                                   {"config", codex_config("https://a.example/v1")}}))));
  must(takeover().restore_live_config_for_app(no_plan, AppType::Codex, undone));
  EXPECT_THAT(home_.read(".codex/auth.json"), testing::HasSubstr("typed-during-takeover"));
  EXPECT_THAT(home_.read(".codex/config.toml"), testing::HasSubstr("https://a.example/v1"));
}

TEST_F(TakeoverTest, ClearingPlaceholdersRemovesAnAuthFileOfNothingButThePlaceholder) {
  home_.write(".codex/auth.json", R"({"OPENAI_API_KEY":"PROXY_MANAGED"})");
  home_.write(
      ".codex/config.toml",
      "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"http://127.0.0.1:15721/v1\"\n"
      "experimental_bearer_token = \" PROXY_MANAGED \"\nwire_api = \"responses\"\n");
  must(takeover().clear_takeover_placeholders(no_plan, AppType::Codex, undone));
  EXPECT_FALSE(home_.has(".codex/auth.json"));
  const std::string config = home_.read(".codex/config.toml");
  EXPECT_THAT(config, testing::Not(testing::HasSubstr("PROXY_MANAGED")));
  EXPECT_THAT(config, testing::Not(testing::HasSubstr("127.0.0.1")));
  EXPECT_THAT(config, testing::HasSubstr("[model_providers.relay]"));
}

TEST(LocalProxyUrl, TheWholeHostIsCompared) {
  struct Case {
    std::string_view url;
    bool local;
  };
  for (const Case& c : std::initializer_list<Case>{{"http://127.0.0.1:15721/v1", true},
                                                   {" http://localhost:3000/ ", true},
                                                   {"http://localhost", true},
                                                   {"http://[::1]:15721", true},
                                                   {"http://0.0.0.0:1", true},
                                                   {"http://localhost.example.com", false},
                                                   {"http://127.0.0.1.example.com:80", false},
                                                   {"http://127.0.0.2:15721", false},
                                                   {"https://127.0.0.1:15721", false}}) {
    EXPECT_EQ(is_local_proxy_url(c.url), c.local) << c.url;
  }
}

TEST_F(TakeoverTest, AnUnusableAddressPutsThePreviousListenerBack) {
  gemini_at_a();
  must(takeover().set_takeover_for_app(no_plan, "gemini", true, undone));
  const ProxyConfig before = must(load_proxy_config(db()));
  const std::string env = home_.read(".gemini/.env");

  // An address that is no IP address is refused as it is saved, in both languages; one that is, but not
  // this machine's, fails at the restart.
  ProxyConfig bad = before;
  for (const std::string_view address : {"not-an-address", "999.1.1.1", "[::1]", ""}) {
    bad.listen_address = address;
    const auto refused = proxy().apply_config_change(
        no_plan, bad, [&] { return takeover().reproject_taken_over_live_configs(no_plan, undone); });
    EXPECT_THAT(error_of(refused), testing::HasSubstr("不是 IP 地址")) << address;
    GlobalProxyConfig global = must(load_global_proxy_config(db()));
    global.listen_address = address;
    EXPECT_THAT(
        error_of(proxy().save_global_config(
            no_plan, global, [&] { return takeover().reproject_taken_over_live_configs(no_plan, undone); })),
        testing::HasSubstr("不是 IP 地址"))
        << address;
    EXPECT_EQ(must(load_proxy_config(db())), before);
  }
  bad.listen_address = "192.0.2.1";
  const auto refused = proxy().apply_config_change(
      no_plan, bad, [&] { return takeover().reproject_taken_over_live_configs(no_plan, undone); });
  EXPECT_THAT(error_of(refused), testing::StartsWith("重启代理服务器失败: "));
  EXPECT_EQ(must(load_proxy_config(db())), before);
  ASSERT_TRUE(proxy().is_running());
  EXPECT_EQ(proxy().status().port, before.listen_port);
  EXPECT_EQ(home_.read(".gemini/.env"), env) << "the tool still points at a proxy that serves";
}

TEST_F(TakeoverTest, AMovedProxyRepointsEveryAppAndReportsEachFailure) {
  gemini_at_a();
  must(takeover().set_takeover_for_app(no_plan, "gemini", true, undone));
  // Codex flagged with no current provider: its step fails, Gemini's after it still runs.
  AppProxyConfig codex = must(load_app_proxy_config(db(), AppType::Codex));
  codex.enabled = true;
  must(save_app_proxy_config(db(), codex));
  home_.write(".codex/config.toml", codex_config("https://a.example/v1"));

  ProxyConfig moved = must(load_proxy_config(db()));
  const std::uint16_t old_port = moved.listen_port;
  moved.listen_port = 0;
  const auto result = proxy().apply_config_change(
      no_plan, moved, [&] { return takeover().reproject_taken_over_live_configs(no_plan, undone); });
  EXPECT_THAT(error_of(result), testing::HasSubstr("Codex 当前供应商不存在"));
  const std::uint16_t new_port = proxy().status().port;
  EXPECT_NE(new_port, old_port);
  EXPECT_THAT(home_.read(".gemini/.env"), testing::HasSubstr(fmt::format("127.0.0.1:{}", new_port)));
}

// A listen address saved by the listener form while the proxy runs moves the listener there, as the full
// settings' save does, and the tools taken over, before and after, are pointed where it now listens; one it
// cannot bind is refused and the previous listener and settings stay.
TEST_F(TakeoverTest, AnAddressSavedWhileTheProxyRunsMovesItsListenerAndTheTools) {
  gemini_at_a();
  must(takeover().set_takeover_for_app(no_plan, "gemini", true, undone));
  const auto reproject = [&] { return takeover().reproject_taken_over_live_configs(no_plan, undone); };
  GlobalProxyConfig global = must(load_global_proxy_config(db()));
  global.listen_address = "127.0.0.2";
  must(proxy().save_global_config(no_plan, global, reproject));
  ASSERT_TRUE(proxy().is_running());
  EXPECT_EQ(proxy().status().address, "127.0.0.2");
  const std::string moved = fmt::format("127.0.0.2:{}", proxy().status().port);
  EXPECT_THAT(home_.read(".gemini/.env"), testing::HasSubstr(moved));
  const auto urls = must(proxy().takeover_urls());
  EXPECT_EQ(urls.first, "http://" + moved);

  const GlobalProxyConfig before = must(load_global_proxy_config(db()));
  GlobalProxyConfig unbound = before;
  unbound.listen_address = "192.0.2.1";
  EXPECT_THAT(error_of(proxy().save_global_config(no_plan, unbound, reproject)),
              testing::StartsWith("重启代理服务器失败: "));
  EXPECT_EQ(must(load_global_proxy_config(db())), before);
  ASSERT_TRUE(proxy().is_running());
  EXPECT_EQ(proxy().status().address, "127.0.0.2");
  EXPECT_THAT(home_.read(".gemini/.env"), testing::HasSubstr(moved));
}

TEST(ProxyAppType, OnlyTheRoutedAppsByTheirCanonicalId) {
  EXPECT_EQ(must(parse_proxy_app_type(" Grok ")), AppType::GrokBuild);
  EXPECT_EQ(error_of(parse_proxy_app_type("claude_desktop")), "claude-desktop 不支持本地路由");
  EXPECT_THAT(error_of(parse_proxy_app_type("nope")), testing::StartsWith("无效的应用类型: "));
}

// The status the window reads has a member for every tool that can be taken over: a tool added to the table
// without one would be taken over while the window said it was not.
TEST(ProxyTakeoverStatusTest, HasAMemberForEveryToolThatCanBeTakenOver) {
  for (const AppType app : tools_where([](const ToolTraits& traits) { return traits.takeover; })) {
    ProxyTakeoverStatus status;
    status.set(app, true);
    const Json json = to_json(status);
    EXPECT_TRUE(status.any()) << app_id(app);
    const auto* member = json.as_object().if_contains(app_id(app));
    ASSERT_NE(member, nullptr) << app_id(app) << " has no member";
    EXPECT_TRUE(member->as_bool()) << app_id(app);
  }
}

}  // namespace
}  // namespace quilvane::test
