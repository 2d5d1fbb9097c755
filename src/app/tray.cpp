#include "app/tray.h"

#include "base/log.h"
#include "base/text.h"
#include "settings/settings_store.h"
#include "shell/lightweight_mode.h"

namespace quilvane {

namespace {

struct TraySection {
  std::string_view prefix;
  AppType app;
  std::string_view label;
};

constexpr TraySection kTraySections[] = {
    {"claude_", AppType::Claude, "Claude"},
    {"codex_", AppType::Codex, "Codex"},
    {"gemini_", AppType::Gemini, "Gemini"},
    {"grokbuild_", AppType::GrokBuild, "Grok Build"},
};

}  // namespace

Tray::Tray(AppHandle& app, TrayMenuSources sources, TrayActions actions)
    : app_(app), sources_(std::move(sources)), actions_(std::move(actions)) {}

void Tray::refresh() {
  auto menu = create_tray_menu(settings_store().get_app_settings(), sources_);
  if (!menu) return;
  app_.shell.set_tray_menu(std::move(*menu));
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
  if (auto profile = strip_prefix(id, "profile:")) {
    if (auto parts = split_once(*profile, ":"); parts && actions_.apply_profile) {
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
  for (const TraySection& section : kTraySections) {
    if (!id.starts_with(section.prefix)) continue;
    const std::string rest(id.substr(section.prefix.size()));
    if (rest == "auto") {
      log::info("切换到{} Auto模式", section.label);
      if (actions_.auto_mode) actions_.auto_mode(section.app);
    } else {
      log::info("切换到{}供应商: {}", section.label, rest);
      if (actions_.switch_provider) actions_.switch_provider(section.app, rest);
    }
    return;
  }
  log::warn("未处理的菜单事件: {}", id);
}

}  // namespace quilvane
