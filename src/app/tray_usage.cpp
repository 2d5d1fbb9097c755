#include "app/tray_usage.h"

#include <chrono>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "commands/usage_refresh.h"
#include "model/tool_traits.h"
#include "settings/settings_store.h"
#include "store/provider_store.h"

namespace quilvane {

namespace {

using Clock = std::chrono::steady_clock;

/// Whether the settings show the tool; by its stored id, as the settings file keys it.
bool is_visible(const AppSettings& settings, AppType app) {
  if (!settings.visible_apps) return true;
  return settings.visible_apps->get(app);
}

struct Section {
  AppType app;
  std::string_view label;
};

std::mutex clock_mutex;
std::optional<Clock::time_point> last_refresh;

/// One run in 10 s; the clock is set before anything is read, so a run that finds nothing still counts.
bool pass_throttle() {
  const std::lock_guard lock(clock_mutex);
  const Clock::time_point now = Clock::now();
  if (last_refresh && now - *last_refresh < std::chrono::seconds(10)) return false;
  last_refresh = now;
  return true;
}

Task<> refresh_one(AppHandle& app, AppType type, std::string_view label, std::string provider_id) {
  auto result = co_await query_provider_usage(app, type, provider_id);
  if (!result) log::debug("[Tray] 刷新{}供应商 {} 用量失败: {}", label, provider_id, result.error());
}

const UsageScript* enabled_script(const Provider& provider) {
  if (!provider.meta || !provider.meta->usage_script || !provider.meta->usage_script->enabled) return nullptr;
  return &*provider.meta->usage_script;
}

}  // namespace

bool uses_official_subscription_usage(const Provider& provider) {
  // An official provider signed in with a ChatGPT account of its own reads that account's quota instead.
  if (provider.category == "official" && provider.id != "codex-official" && provider.meta) {
    const auto account = get_bound_account_id(*provider.meta, "codex_oauth");
    if (account && !trim(*account).empty()) return false;
  }
  const UsageScript* script = enabled_script(provider);
  return script && script->template_type == "official_subscription";
}

std::optional<std::string> tray_title_badge(AppState& state, AppType app, const Provider& provider) {
  const bool subscription = uses_official_subscription_usage(provider);
  const bool takes_part =
      enabled_script(provider) != nullptr && (provider.category != "official" || subscription);
  if (!takes_part) {
    // No query of its own any more: what is cached for it is stale.
    state.usage_cache.forget_provider_usage(app, provider.id);
    if (!subscription) state.usage_cache.forget_subscription_quota(app);
    return std::nullopt;
  }
  std::optional<std::string> label = state.usage_cache.provider_usage_label(app, provider.id);
  if (!label && subscription) label = state.usage_cache.subscription_quota_label(app);
  if (!label) {
    if (!subscription) state.usage_cache.forget_subscription_quota(app);
    return std::nullopt;
  }
  return " · " + *label;
}

void refresh_tray_usage(AppHandle& app, AppState& state,
                        std::function<Result<std::optional<std::string>>(AppType)> current_provider) {
  if (!pass_throttle()) return;
  post_blocking([&app, &state, current_provider = std::move(current_provider)] {
    const AppSettings settings = settings_store().get_app_settings();
    // The tray's sections are the tools the proxy can take over, named as the takeover names them.
    for (const AppType tool : tools_where([](const ToolTraits& traits) { return traits.takeover; })) {
      const Section section{tool, message_name(tool)};
      if (!is_visible(settings, tool)) continue;
      const auto current = current_provider(section.app);
      if (!current) {
        log::warn("[Tray] 读取{}当前供应商失败: {}", section.label, current.error().text());
        continue;
      }
      if (!*current) continue;
      const auto provider = get_provider_by_id(state.db, **current, section.app);
      if (!provider) {
        log::warn("[Tray] 读取{}当前供应商失败: {}", section.label, provider.error().text());
        continue;
      }
      if (!*provider || !enabled_script(**provider)) continue;
      if ((*provider)->category == "official" && !uses_official_subscription_usage(**provider)) continue;
      spawn(refresh_one(app, section.app, section.label, **current));
    }
  });
}

}  // namespace quilvane
