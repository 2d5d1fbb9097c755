/*
 * Hands a freshly built menu to the shell and turns a clicked entry's id into a call on the shell
 * or on one of the TrayActions callbacks. The ids are the strings written by create_tray_menu, so
 * the two must change together. handle_menu_item tries the fixed ids, the "profile_" forms and
 * then the tool prefixes, returns at the first match, and logs an id that none of them takes.
 */
#include "app/tray.h"

#include "base/log.h"
#include "base/text.h"
#include "model/tool_traits.h"
#include "providers/profile_service.h"
#include "settings/settings_store.h"
#include "shell/lightweight_mode.h"

namespace quilvane {

Tray::Tray(AppHandle& app, TrayMenuSources sources, TrayActions actions)
    : app_(app), sources_(std::move(sources)), actions_(std::move(actions)) {
  // The menu builder writes the titles through this pointer into the Tray itself. The mutex member
  // keeps a Tray from being copied or moved, so the pointer holds as long as the object does.
  sources_.kept_titles = &titles_;
}

Result<> Tray::rebuild() {
  Result<TrayMenu> menu = [this] {
    // The lock spans the whole build because create_tray_menu reads and writes titles_; it is
    // released before the shell is called.
    std::lock_guard lock(building_);
    return create_tray_menu(settings_store().get_app_settings(), sources_);
  }();
  if (!menu) return fail(std::move(menu).error());
  app_.shell.set_tray_menu(std::move(*menu));
  return {};
}

void Tray::handle_menu_item(std::string_view id) {
  log::info("处理托盘菜单事件: {}", id);
  const auto refresh = [this] { this->refresh(); };
  if (id == "quit") {
    log::info("退出应用");
    if (actions_.quit) actions_.quit();
    return;
  }
  if (id == "show_main") {
    if (app_.shell.main_window_exists()) {
      app_.shell.set_skip_taskbar(false);
      app_.shell.show_main_window();
    } else if (lightweight_mode_flag()) {
      if (auto shown = stop_lightweight_mode(app_.shell, refresh); !shown) {
        log::error("退出轻量模式重建窗口失败: {}", shown.error());
      }
    }
    return;
  }
  if (id == "open_website") {
    if (actions_.home_page.empty()) {
      log::error("打开官方网站失败: {}", "this build names no home page");
    } else if (auto opened = app_.shell.open_url(actions_.home_page); !opened) {
      log::error("打开官方网站失败: {}", opened.error());
    }
    return;
  }
  // "profile_none_" and a scope clears that scope's project; "profile_", a scope, "_" and a profile id
  // applies it (the id may hold further "_").
  if (auto profile = strip_prefix(id, "profile_")) {
    // This must be tested before the split below, which would read "none_codex" as scope "none"
    // with profile id "codex".
    if (auto scope = strip_prefix(*profile, "none_")) {
      if (!parse_profile_scope(*scope)) {
        log::error("未知的项目分组托盘事件: {}", id);
      } else if (actions_.clear_profile) {
        actions_.clear_profile(std::string(*scope));
      }
      return;
    }
    const auto parts = split_once(*profile, "_");
    if (!parts) {
      log::error("无法解析项目托盘事件: {}", id);
    } else if (!parse_profile_scope(parts->first)) {
      log::error("未知的项目分组托盘事件: {}", id);
    } else {
      log::info("应用项目: {}（{} 组）", parts->second, parts->first);
      if (actions_.apply_profile)
        actions_.apply_profile(std::string(parts->first), std::string(parts->second));
    }
    return;
  }
  if (id == "lightweight_mode") {
    if (lightweight_mode_flag()) {
      if (auto left = stop_lightweight_mode(app_.shell, refresh); !left)
        log::error("退出轻量模式失败: {}", left.error());
    } else if (auto entered = start_lightweight_mode(app_.shell, refresh); !entered) {
      log::error("进入轻量模式失败: {}", entered.error());
    }
    return;
  }
  // The tray's sections are the tools the proxy can take over; an item's id is the tool's id, "_" and the
  // provider's id (or "auto").
  for (const AppType app : tools_where([](const ToolTraits& tool) { return tool.takeover; })) {
    // The "_" belongs to the prefix so that a tool whose id begins another's does not take its
    // clicks: "ab_" does not match "abc_x". Any further "_" stays in the rest, so "codex_my_id"
    // gives "my_id".
    const std::string prefix = fmt::format("{}_", app_id(app));
    if (!id.starts_with(prefix)) continue;
    const std::string rest(id.substr(prefix.size()));
    if (rest == "auto") {
      log::info("切换到{} Auto模式", message_name(app));
      if (actions_.auto_mode) actions_.auto_mode(app);
    } else {
      log::info("切换到{}供应商: {}", message_name(app), rest);
      if (actions_.switch_provider) actions_.switch_provider(app, rest);
    }
    return;
  }
  log::warn("未处理的菜单事件: {}", id);
}

}  // namespace quilvane
