// The tray's menu: the window, each visible tool's providers, lightweight mode and quit, in the user's
// language. Built from what is stored as a plain model, on any thread; the shell shows it.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "model/app_type.h"
#include "model/provider.h"
#include "settings/app_settings.h"
#include "shell/shell.h"
#include "store/database.h"

namespace quilvane {

/// What the menu asks of the services above the store.
struct TrayMenuSources {
  Database& database;
  /// The current provider as the front end sees it.
  std::function<Result<std::optional<std::string>>(AppType)> current_provider;
  /// Whether the local proxy serves; false until there is one.
  std::function<bool()> proxy_running;
  /// Whether the app's live files point at the proxy.
  std::function<bool(AppType)> taken_over;
  /// An official provider that the tool still serves under takeover (Codex's own login).
  std::function<bool(AppType, const Provider&)> serves_official;
  /// The usage badge after the current provider's name (" · 🟢 h12%"), or nothing.
  std::function<std::optional<std::string>(AppType, const Provider&)> usage_badge;
  /// The title each section last showed, kept across menus: a section whose current provider cannot be read
  /// or is gone keeps its last title rather than losing the provider's name. Unset keeps nothing.
  std::map<AppType, std::string>* kept_titles = nullptr;
};

/// The menu's language, by the window's rule: the stored one where it names Chinese, Japanese or English
/// (any region), else the system's locale (`locale`, e.g. "zh-Hant-HK") where it does, else English.
std::string tray_language(const AppSettings& settings, std::string_view locale);

/// The locale as the desktop gives it (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), in the form "zh-TW".
std::string system_locale_name();

Result<TrayMenu> create_tray_menu(const AppSettings& settings, const TrayMenuSources& sources);

/// Order of providers in a submenu: by `sortIndex`, then those without `createdAt` by name, then by
/// `createdAt`; ties keep the stored order.
void sort_tray_providers(std::vector<const Provider*>& providers);

}  // namespace quilvane
