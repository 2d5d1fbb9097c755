/*
 * Builds the tray menu as a plain model from the settings, the database and the callbacks in
 * TrayMenuSources. create_tray_menu picks the text column for the language, then adds the window
 * entries, one submenu per visible tool, the projects, lightweight mode and quit. A store read
 * that fails anywhere ends the whole build with its error, so no partial menu is returned. The one
 * thing written outside the result is the kept_titles map, which callers on several threads must
 * guard.
 */
#include "app/tray_menu.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "model/provider_kind.h"
#include "model/tool_traits.h"
#include "platform/environment.h"
#include "providers/profile_service.h"
#include "providers/switch_reach.h"
#include "shell/lightweight_mode.h"
#include "store/library_store.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"

namespace quilvane {

namespace {

// The constants below fill this by position, so a field added or moved here has to be added or
// moved in all four of them.
struct MenuTexts {
  std::string_view open_main;
  std::string_view open_website;
  std::string_view no_providers;
  std::string_view lightweight;
  std::string_view quit;
  std::string_view projects;
  std::string_view no_project;
};

constexpr MenuTexts kSimplified{"打开主界面", "打开官方网站", "(无供应商)", "轻量模式",
                                "退出",       "项目",         "不使用项目"};
constexpr MenuTexts kTraditional{"開啟主介面", "開啟官方網站", "(無供應商)", "輕量模式",
                                 "退出",       "專案",         "不使用專案"};
constexpr MenuTexts kEnglish{
    "Open main window", "Open Official Website", "(no providers)", "Lightweight Mode", "Quit", "Projects",
    "No project"};
constexpr MenuTexts kJapanese{
    "メインウィンドウを開く", "公式サイトを開く",        "(プロバイダーなし)", "軽量モード", "終了",
    "プロジェクト",           "プロジェクトを使用しない"};

// Takes the names tray_language returns; "zh" has no test of its own and reaches Simplified
// through the fallback. The reference is to a constant, so it stays valid.
const MenuTexts& texts_for(std::string_view language) {
  if (language == "zh-TW") return kTraditional;
  if (language == "en") return kEnglish;
  if (language == "ja") return kJapanese;
  return kSimplified;
}

struct AppSection {
  AppType app;
  std::string_view label;
};

/// The tray's sections are the tools the proxy can take over, named as the takeover names them.
const auto kSectionApps = tools_where([](const ToolTraits& tool) { return tool.takeover; });

// Without stored visibility settings every section is shown.
bool is_visible(const AppSettings& settings, const AppSection& section) {
  return !settings.visible_apps || settings.visible_apps->get(section.app);
}

// Lists the tool's providers under a title that names the current one. Each entry's id is the
// tool's id, "_" and the provider's id, which Tray::handle_menu_item takes apart again.
Result<TrayMenuItem> app_submenu(const AppSection& section, const TrayMenuSources& sources,
                                 bool proxy_running, const MenuTexts& texts) {
  const std::string id(app_id(section.app));
  const OrderedMap<Provider> providers = TRY(get_all_providers(sources.database, section.app));
  const std::optional<std::string> current = TRY(sources.current_provider(section.app));
  if (providers.empty()) {
    return TrayMenuItem{.id = id + "_empty",
                        .label = fmt::format("{} {}", section.label, texts.no_providers),
                        .enabled = false};
  }
  TrayMenuItem submenu{.id = "submenu_" + id, .label = std::string(section.label)};
  // The current id may name a provider that is no longer in the list, so chosen can be null even
  // when current is set.
  const Provider* chosen = current ? providers.find(*current) : nullptr;
  if (chosen) {
    const auto badge = sources.usage_badge ? sources.usage_badge(section.app, *chosen) : std::nullopt;
    submenu.label = fmt::format("{} · {}{}", section.label, chosen->name, badge.value_or(""));
    // The title is kept with its badge, for a later build that finds no current provider: "Codex ·
    // Work" then stays in place of plain "Codex". Before any title has been kept, the plain label
    // is used.
    if (sources.kept_titles) (*sources.kept_titles)[section.app] = submenu.label;
  } else if (sources.kept_titles) {
    if (const auto kept = sources.kept_titles->find(section.app); kept != sources.kept_titles->end()) {
      submenu.label = kept->second;
    }
  }
  // The app is asked about only while the proxy runs; an unset callback counts as not taken over.
  const bool taken_over = proxy_running && sources.taken_over && sources.taken_over(section.app);

  // These pointers, like chosen, refer into providers, which must outlive them and stay unchanged
  // until the loop below is done.
  std::vector<const Provider*> ordered;
  for (const auto& [provider_id, provider] : providers) ordered.push_back(&provider);
  sort_tray_providers(ordered);
  for (const Provider* provider : ordered) {
    // With no current provider the comparison is false for each id, and no entry is checked.
    TrayMenuItem item{
        .id = id + "_" + provider->id, .label = provider->name, .checked = current == provider->id};
    const bool official = has_category(*provider, ProviderCategory::Official);
    const bool exempt = sources.serves_official && sources.serves_official(section.app, *provider);
    // The two refusals share one chain so that an entry gets the mark once. An exempt official
    // provider is not waved through: it still goes to the reachability test.
    if (taken_over && official && !exempt) {
      // An official provider cannot serve through the proxy.
      item.label = provider->name + " ⛔";
      item.enabled = false;
    } else if (!check_format_reachable(section.app, *provider)) {
      // The switch would refuse it: the tool could reach it by no route.
      item.label = provider->name + " ⛔";
      item.enabled = false;
    }
    submenu.children.push_back(std::move(item));
  }
  return submenu;
}

/// The profiles under each visible tool that has them; the one current there is checked, or "no project".
/// Nothing when no tool's group was built.
Result<std::optional<TrayMenuItem>> projects_submenu(const AppSettings& settings,
                                                     const TrayMenuSources& sources, const MenuTexts& texts) {
  // Each scope is a tool's id, named as the window names the tool.
  struct Scope {
    std::string_view id;
    AppType app;
  };
  std::vector<Scope> scopes;
  for (const std::string_view scope : kProfileScopes) {
    // A scope that names no known tool is left out, since it has neither a visibility setting nor
    // a display name.
    if (auto app = parse_app_type(scope)) scopes.push_back({scope, *app});
  }
  const auto visible = [&](const Scope& scope) {
    return !settings.visible_apps || settings.visible_apps->get(scope.app);
  };
  // Settled before the database is read, so hidden tools cost no query and cannot fail the menu.
  if (std::ranges::none_of(scopes, visible)) return std::nullopt;
  const std::vector<ProfileRow> profiles = TRY(get_all_profiles(sources.database));
  TrayMenuItem submenu{.id = "submenu_profiles", .label = std::string(texts.projects)};
  for (const Scope& scope : scopes) {
    // With no profiles stored, each scope is skipped, and the check after the loop then drops the
    // submenu, "no project" entry included.
    if (!visible(scope) || profiles.empty()) continue;
    const auto current = TRY(get_current_profile_id(sources.database, scope.id));
    TrayMenuItem group{.id = fmt::format("submenu_profiles_{}", scope.id),
                       .label = std::string(tool_traits(scope.app).display_name)};
    for (const ProfileRow& profile : profiles) {
      // `current` holds a profile id; one that matches no listed profile leaves the whole group
      // unchecked, "no project" too.
      group.children.push_back({.id = fmt::format("profile_{}_{}", scope.id, profile.id),
                                .label = profile.name,
                                .checked = current == profile.id});
    }
    group.children.push_back(TrayMenuItem::separator());
    group.children.push_back({.id = fmt::format("profile_none_{}", scope.id),
                              .label = std::string(texts.no_project),
                              .checked = !current || current->empty()});
    submenu.children.push_back(std::move(group));
  }
  if (submenu.children.empty()) return std::nullopt;
  return submenu;
}

}  // namespace

std::string system_locale_name() {
  // The order the window's web view reads them in, so that both hear the same language: LANGUAGE's first
  // entry, then the locale.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = get_env(name);
    // A variable set to nothing counts as unset, and the next one is tried.
    if (!value || value->empty()) continue;
    // "zh_TW.UTF-8@euro" is named "zh-TW"; of "zh_CN:en" the first.
    std::string locale = value->substr(0, value->find_first_of(".@:"));
    // A value that starts with a separator, such as ":en", is cut to nothing; the search goes on
    // with the next variable instead of the second entry.
    if (locale.empty()) continue;
    // menu_language compares with hyphens: "zh_TW" left as it is would match only "zh" and bring
    // up the Simplified texts.
    std::ranges::replace(locale, '_', '-');
    // The first usable name wins even if the menu has no texts for it: LC_ALL=C with
    // LANG=ja_JP.UTF-8 returns "C", which tray_language turns into English.
    return locale;
  }
  return "";
}

namespace {

/// The menu column a language tag names ("zh-Hant-HK", "en-GB", "ja"), if it names one.
std::optional<std::string> menu_language(std::string_view tag) {
  const std::string name = to_lower(tag);
  // The Traditional tags go first because they also begin with "zh". "zh-Hant-HK" gives "zh-TW",
  // while "zh-Hans-HK" passes this loop and gives "zh".
  for (const std::string_view traditional : {"zh-tw", "zh-hk", "zh-mo", "zh-hant"}) {
    if (name.starts_with(traditional)) return "zh-TW";
  }
  for (const std::string_view language : {"zh", "ja", "en"}) {
    if (name.starts_with(language)) return std::string(language);
  }
  return std::nullopt;
}

}  // namespace

// A stored language the menu has no texts for does not force English: with "fr" stored and the
// locale "ja-JP" the result is "ja".
std::string tray_language(const AppSettings& settings, std::string_view locale) {
  // The window's rule: the stored language where it names one, else the system's, else English ("C",
  // "POSIX", a language without texts of its own).
  if (settings.language) {
    if (auto chosen = menu_language(*settings.language)) return *chosen;
  }
  return menu_language(locale).value_or("en");
}

// Sorts in place. Take A with index 2, B with index 1, C with neither value and D with only a
// creation time: the order becomes B, A, C, D.
void sort_tray_providers(std::vector<const Provider*>& providers) {
  const auto before = [](const Provider* a, const Provider* b) {
    if (a->sort_index.has_value() != b->sort_index.has_value()) return a->sort_index.has_value();
    // Past the test above, both have an index or both lack one. Equal indexes return here without
    // a look at creation time or name, so the stored position decides.
    if (a->sort_index) return *a->sort_index < *b->sort_index;
    if (a->created_at.has_value() != b->created_at.has_value()) return !a->created_at.has_value();
    if (!a->created_at) return a->name < b->name;
    return *a->created_at < *b->created_at;
  };
  // Stable by the stored position (the library's stable sort warns with this compiler).
  std::vector<std::pair<const Provider*, std::size_t>> placed;
  for (std::size_t i = 0; i < providers.size(); ++i) placed.emplace_back(providers[i], i);
  // The comparison has to ask both ways, since two false answers mean a tie, and only a tie may
  // fall to the position.
  std::ranges::sort(placed, [&](const auto& a, const auto& b) {
    if (before(a.first, b.first)) return true;
    if (before(b.first, a.first)) return false;
    return a.second < b.second;
  });
  for (std::size_t i = 0; i < providers.size(); ++i) providers[i] = placed[i].first;
}

Result<TrayMenu> create_tray_menu(const AppSettings& settings, const TrayMenuSources& sources) {
  const MenuTexts& texts = texts_for(tray_language(settings, system_locale_name()));
  TrayMenu menu{.tooltip = "Quilvane"};
  menu.items.push_back({.id = "show_main", .label = std::string(texts.open_main)});
  menu.items.push_back({.id = "open_website", .label = std::string(texts.open_website)});
  menu.items.push_back(TrayMenuItem::separator());

  // Read once, so that all sections of one menu are judged by the same proxy state.
  const bool proxy_running = sources.proxy_running && sources.proxy_running();
  for (const AppType app : kSectionApps) {
    const AppSection section{app, message_name(app)};
    // Skipped before its separator is added, so a hidden tool leaves no double line.
    if (!is_visible(settings, section)) continue;
    menu.items.push_back(TRY(app_submenu(section, sources, proxy_running, texts)));
    menu.items.push_back(TrayMenuItem::separator());
  }

  if (auto projects = TRY(projects_submenu(settings, sources, texts))) {
    menu.items.push_back(std::move(*projects));
    menu.items.push_back(TrayMenuItem::separator());
  }
  menu.items.push_back({.id = "lightweight_mode",
                        .label = std::string(texts.lightweight),
                        .checked = lightweight_mode_flag().load()});
  menu.items.push_back(TrayMenuItem::separator());
  menu.items.push_back({.id = "quit", .label = std::string(texts.quit)});
  return menu;
}

}  // namespace quilvane
