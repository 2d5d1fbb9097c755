#include <cstdlib>

#include <gmock/gmock.h>

#include "app/app_state_root.h"
#include "app/tray.h"
#include "app/tray_menu.h"
#include "app/tray_usage.h"
#include "commands/app_state.h"
#include "commands/command_call.h"
#include "platform/environment.h"
#include "shell/headless/headless_shell.h"
#include "store/library_store.h"
#include "store/provider_store.h"
#include "store/settings_store.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "tools/tool_facets.h"

namespace quilvane::test {
namespace {

const TrayMenuItem* find_item(const std::vector<TrayMenuItem>& items, std::string_view id) {
  for (const TrayMenuItem& item : items) {
    if (item.id == id) return &item;
    if (const TrayMenuItem* inner = find_item(item.children, id)) return inner;
  }
  return nullptr;
}

std::vector<std::string> ids_of(const TrayMenuItem& item) {
  std::vector<std::string> ids;
  for (const TrayMenuItem& child : item.children) ids.push_back(child.id);
  return ids;
}

// Each visible tool with profiles gets a group: the profiles, a separator, then "no project", ticked while
// the tool has none. The handler reads the same ids back.
TEST(TrayProjects, ListsTheProfilesUnderEachVisibleToolWithTheCurrentOneChecked) {
  TempHome home;
  auto database = must(Database::open(home / ".quilvane"));
  Database& db = *database;
  AppSettings settings;
  settings.language = "en";
  const TrayMenuSources sources{
      db, [](AppType) -> Result<std::optional<std::string>> { return std::nullopt; }, {}, {}, {}};
  EXPECT_EQ(find_item(must(create_tray_menu(settings, sources)).items, "submenu_profiles"), nullptr);

  must(save_profile(db, ProfileRow{"p_1", "Work", "{}", std::nullopt, 1, 1}));
  must(set_current_profile_id(db, "codex", "p_1"));
  const TrayMenu menu = must(create_tray_menu(settings, sources));
  const TrayMenuItem* projects = find_item(menu.items, "submenu_profiles");
  ASSERT_NE(projects, nullptr);
  EXPECT_EQ(projects->label, "Projects");
  EXPECT_THAT(ids_of(*projects),
              testing::ElementsAre("submenu_profiles_claude", "submenu_profiles_claude-desktop",
                                   "submenu_profiles_codex"));
  const TrayMenuItem* codex = find_item(menu.items, "submenu_profiles_codex");
  EXPECT_THAT(ids_of(*codex), testing::ElementsAre("profile_codex_p_1", "", "profile_none_codex"));
  EXPECT_EQ(find_item(menu.items, "profile_codex_p_1")->checked, true);
  EXPECT_EQ(find_item(menu.items, "profile_none_codex")->checked, false);
  EXPECT_EQ(find_item(menu.items, "profile_none_codex")->label, "No project");
  EXPECT_EQ(find_item(menu.items, "profile_claude_p_1")->checked, false);
  EXPECT_EQ(find_item(menu.items, "profile_none_claude")->checked, true);
  EXPECT_EQ(find_item(menu.items, "profile_claude_p_1")->label, "Work");

  settings.language = "zh-TW";
  EXPECT_EQ(find_item(must(create_tray_menu(settings, sources)).items, "profile_none_codex")->label,
            "不使用專案");

  // A hidden tool has no group; with every scope's tool hidden there is no projects submenu at all.
  VisibleApps visible;
  visible.set(AppType::Claude, false);
  settings.visible_apps = visible;
  EXPECT_EQ(find_item(must(create_tray_menu(settings, sources)).items, "submenu_profiles_claude"), nullptr);
  visible.set(AppType::ClaudeDesktop, false);
  visible.set(AppType::Codex, false);
  settings.visible_apps = visible;
  EXPECT_EQ(find_item(must(create_tray_menu(settings, sources)).items, "submenu_profiles"), nullptr);
}

TEST(TrayProjects, TheMenuHandlerAppliesOrClearsByTheItemsId) {
  TempHome home;
  auto database = must(Database::open(home / ".quilvane"));
  HeadlessShell shell(stdin, stdout);
  ManagedStates states;
  AppHandle app{shell, states};
  std::vector<std::string> done;
  TrayActions actions{
      .apply_profile = [&](std::string scope,
                           std::string id) { done.push_back(fmt::format("apply {} {}", scope, id)); },
      .clear_profile = [&](std::string scope) { done.push_back("clear " + scope); },
  };
  Tray tray(
      app,
      TrayMenuSources{
          *database, [](AppType) -> Result<std::optional<std::string>> { return std::nullopt; }, {}, {}, {}},
      std::move(actions));
  for (const char* id : {"profile_codex_p_1_b", "profile_claude-desktop_x", "profile_none_codex",
                         "profile_none_", "profile_none", "profile_gemini_x", "profile_claude_"}) {
    tray.handle_menu_item(id);
  }
  EXPECT_THAT(done, testing::ElementsAre("apply codex p_1_b", "apply claude-desktop x", "clear codex",
                                         "apply claude "));
}

// Under takeover an official provider cannot serve, except the one its tool still routes itself (Codex's own
// login), as the tool's takeover facet says.
TEST(TrayMenu, UnderTakeoverOnlyTheOfficialProvidersTheToolStillServesStayEnabled) {
  TempHome home;
  auto database = must(Database::open(home / ".quilvane"));
  AppSettings settings;
  settings.language = "en";
  for (const AppType app : {AppType::Claude, AppType::Codex}) {
    Provider official;
    official.id = std::string(app_id(app)) + "-official";
    official.name = "Official";
    official.category = "official";
    official.settings_config = JsonObject();
    must(save_provider(*database, app, official));
  }
  const TrayMenuSources sources{
      .database = *database,
      .current_provider = [](AppType) -> Result<std::optional<std::string>> { return std::nullopt; },
      .proxy_running = [] { return true; },
      .taken_over = [](AppType) { return true; },
      .serves_official =
          [](AppType app, const Provider& provider) {
            const TakeoverFacet* takeover = takeover_facet(app);
            return takeover && takeover->serves_official(provider);
          },
  };
  const TrayMenu menu = must(create_tray_menu(settings, sources));
  EXPECT_FALSE(find_item(menu.items, "claude_claude-official")->enabled);
  EXPECT_TRUE(find_item(menu.items, "codex_codex-official")->enabled);
}

// A section names its current provider; once that provider is gone it keeps the name it last showed rather
// than falling back to the bare tool name.
TEST(TrayMenu, ASectionWhoseCurrentProviderIsGoneKeepsItsLastTitle) {
  TempHome home;
  auto database = must(Database::open(home / ".quilvane"));
  AppSettings settings;
  settings.language = "en";
  for (const char* id : {"relay", "other"}) {
    Provider provider;
    provider.id = id;
    provider.name = id == std::string("relay") ? "Relay A" : "Other";
    provider.settings_config = JsonObject();
    must(save_provider(*database, AppType::Claude, provider));
  }
  std::optional<std::string> current = "relay";
  std::map<AppType, std::string> kept;
  const TrayMenuSources sources{
      .database = *database,
      .current_provider = [&](AppType app) -> Result<std::optional<std::string>> {
        if (app != AppType::Claude) return std::nullopt;
        return current;
      },
      .proxy_running = {},
      .taken_over = {},
      .serves_official = {},
      .usage_badge = {},
      .kept_titles = &kept,
  };
  const auto title = [&] {
    return find_item(must(create_tray_menu(settings, sources)).items, "submenu_claude")->label;
  };
  EXPECT_EQ(title(), "Claude · Relay A");
  must(delete_provider_row(*database, AppType::Claude, "relay"));
  EXPECT_EQ(title(), "Claude · Relay A");
  current = "other";
  EXPECT_EQ(title(), "Claude · Other");
}

// The tray speaks the window's language: the stored one where it names one of ours, any region, else the
// system's, else English, as the window falls back to English.
TEST(TrayMenu, SpeaksTheLanguageTheWindowShows) {
  struct Case {
    std::optional<std::string> stored;
    std::string_view locale;
    std::string_view open_main;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "en-US", "Open main window"},
      {std::nullopt, "C", "Open main window"},
      {std::nullopt, "", "Open main window"},
      {std::nullopt, "de-DE", "Open main window"},
      {"en-GB", "zh-CN", "Open main window"},
      {"en", "zh-CN", "Open main window"},
      {std::nullopt, "zh-CN", "打开主界面"},
      {"zh", "en-US", "打开主界面"},
      {"zh-CN", "en-US", "打开主界面"},
      {std::nullopt, "zh-Hant-HK", "開啟主介面"},
      {"zh-tw", "en-US", "開啟主介面"},
      {"ko", "en-US", "Open main window"},
      {std::nullopt, "ja-JP", "メインウィンドウを開く"},
  };
  TempHome home;
  auto database = must(Database::open(home / ".quilvane"));
  const TrayMenuSources sources{
      *database, [](AppType) -> Result<std::optional<std::string>> { return std::nullopt; }, {}, {}, {}};
  for (const Case& row : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", row.stored.value_or("unset"), row.locale));
    AppSettings settings;
    settings.language = row.stored;
    // The menu is built in the language worked out for this locale, whatever the test's own locale is.
    settings.language = tray_language(settings, row.locale);
    EXPECT_EQ(find_item(must(create_tray_menu(settings, sources)).items, "show_main")->label, row.open_main);
  }
}

// The desktop's language list comes first, as the window's web view reads it.
TEST(TrayMenu, TakesTheSystemLanguageFromTheFirstEntryOfLanguageBeforeTheLocale) {
  struct Restore {
    std::vector<std::pair<const char*, std::optional<std::string>>> kept;
    ~Restore() {
      for (const auto& [name, value] : kept) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
  } restore;
  for (const char* name : {"LANGUAGE", "LC_ALL"}) restore.kept.emplace_back(name, get_env(name));
  setenv("LANGUAGE", "zh_CN:en_US", 1);
  setenv("LC_ALL", "en_US.UTF-8", 1);
  EXPECT_EQ(system_locale_name(), "zh-CN");
  unsetenv("LANGUAGE");
  EXPECT_EQ(system_locale_name(), "en-US");
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// The badge of a section: a provider's own usage, or for an official subscription the app's quota; a
// provider that takes no part clears what is cached for it.
TEST(TrayBadge, FollowsTheProvidersUsageScriptAndPrunesWhatNoLongerApplies) {
  TempHome home;
  auto database = must(Database::open(home / ".quilvane"));
  const auto owned_state = make_app_state(*database);
  AppState& state = *owned_state;
  const auto quota = [] {
    quota::SubscriptionQuota five_and_seven;
    five_and_seven.success = true;
    five_and_seven.tiers = {{.name = "five_hour", .utilization = 92.4},
                            {.name = "seven_day", .utilization = 10},
                            {.name = "seven_day_sonnet", .utilization = std::nan("")}};
    return five_and_seven;
  };
  const auto official = [](bool enabled) {
    Provider provider;
    provider.id = "claude-official";
    provider.category = "official";
    provider.meta.emplace();
    provider.meta->usage_script.emplace();
    provider.meta->usage_script->enabled = enabled;
    provider.meta->usage_script->template_type = "official_subscription";
    return provider;
  };

  state.usage_cache.put_subscription_quota(AppType::Claude, quota());
  EXPECT_EQ(tray_title_badge(state, AppType::Claude, official(true)), " · 🔴 h92% w10%");

  // A disabled script takes no part, and the app's quota is dropped with it.
  EXPECT_EQ(tray_title_badge(state, AppType::Claude, official(false)), std::nullopt);
  EXPECT_EQ(tray_title_badge(state, AppType::Claude, official(true)), std::nullopt);

  // An official provider signed in with a ChatGPT account of its own does not read the subscription.
  state.usage_cache.put_subscription_quota(AppType::Codex, quota());
  Provider bound = official(true);
  bound.id = "codex-work";
  bound.meta->auth_binding = AuthBinding{
      .source = AuthBindingSource::ManagedAccount, .auth_provider = "codex_oauth", .account_id = "acct-1"};
  EXPECT_FALSE(uses_official_subscription_usage(bound));
  EXPECT_EQ(tray_title_badge(state, AppType::Codex, bound), std::nullopt);
  bound.id = "codex-official";
  EXPECT_TRUE(uses_official_subscription_usage(bound));
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// A menu that cannot be built is told as such: `update_tray_menu` answers false, not true.
TEST(TrayMenu, UpdateTrayMenuAnswersWhetherTheMenuWasBuilt) {
  TempHome home;
  HeadlessShell shell(stdin, stdout);
  ManagedStates states;
  AppHandle app{shell, states};
  app.refresh_tray_menu = [] {};
  for (const bool builds : {true, false}) {
    app.rebuild_tray_menu = [builds]() -> Result<> {
      if (!builds) return fail(AppError::database("disk I/O error"));
      return {};
    };
    EXPECT_EQ(call_command(app, "update_tray_menu"), (Answer{true, builds ? "true" : "false"}));
  }
}

}  // namespace
}  // namespace quilvane::test
