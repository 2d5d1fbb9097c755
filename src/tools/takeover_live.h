// One view of each taken-over tool's live files (Claude Code, Codex, Gemini CLI, Grok Build) as a JSON value
// shaped like that app's provider settings, with the test for the proxy's placeholder key and the lookups of
// an app's current provider that takeover, restore and the switch under takeover share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/told.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "model/tool_traits.h"
#include "settings/settings_store.h"
#include "store/database.h"

namespace quilvane {

/// Takeover operations fail with the text the front end is shown, and tell the window the kind of the failure
/// behind it.
template <class T = void>
using Outcome = Result<T, AppError>;

/// The error's display text behind a fixed message, e.g. `with_text(read(), "读取 Claude 配置失败: {}")`; the
/// window is told the error's own kind and parameters, where it has more than a plain text.
template <class T, class Error>
Outcome<T> with_text(Result<T, Error> result, std::string_view format) {
  if (!result) {
    if constexpr (std::is_same_v<Error, AppError>) {
      return fail(told_as_cause(AppError::message(fmt::format(fmt::runtime(format), result.error().text())),
                                result.error()));
    } else {
      return fail(AppError::message(fmt::format(fmt::runtime(format), std::string(result.error()))));
    }
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

/// A failure whose text heads the text of the one that caused it, told to the window as that one is.
template <class... Args>
[[nodiscard]] std::unexpected<AppError> fail_after(const AppError& cause, fmt::format_string<Args...> format,
                                                   Args&&... args) {
  return fail(told_as_cause(AppError::message(fmt::format(format, std::forward<Args>(args)...)), cause));
}

template <class T>
Outcome<T> as_text(Result<T> result) {
  return result;
}

inline constexpr std::string_view kProxyPlaceholder = "PROXY_MANAGED";
inline constexpr std::string_view kCodexOfficialRoute = "quilvane-official";

/// The four apps the proxy can take over, in the order every "all apps" loop visits them.
/// The apps the proxy can take over, in the order of `kAllApps`.
inline auto takeover_apps() {
  return tools_where([](const ToolTraits& tool) { return tool.takeover; });
}
bool is_takeover_app(AppType app);
/// The name in messages that speak of the app's kind: "Claude", "Codex", "Gemini", "GrokBuild".
std::string_view app_variant_name(AppType app);

Outcome<Json> read_claude_live_config(Files& files);
/// `read_claude_live_config` for a reader that only looks, sharing the reading (`read_json_file_shared`).
Outcome<std::shared_ptr<const Json>> look_at_claude_live_config(Files& files);
Outcome<Json> read_codex_live_config(Files& files);
Outcome<Json> read_gemini_live_config(Files& files);
Outcome<Json> read_grokbuild_live_config(Files& files);
Outcome<Json> read_takeover_live_config(Files& files, AppType app);

Outcome<> write_claude_live_config(Files& files, const Json& value);
Outcome<> write_gemini_live_config(Files& files, const Json& value);
Outcome<> write_grokbuild_live_config(Files& files, const Json& value);

bool claude_config_has_proxy_placeholder(const Json& value);
bool codex_config_has_proxy_placeholder(const Json& value);
bool gemini_config_has_proxy_placeholder(const Json& value);
bool grokbuild_config_has_proxy_placeholder(const Json& value);
bool value_has_proxy_placeholder(AppType app, const Json& value);
/// Unreadable files count as free of the placeholder.
bool live_config_has_proxy_placeholder(Files& files, AppType app);
bool any_live_config_has_proxy_placeholder(Files& files);

/// Copies into TOML settings (`{"config": "..."}`) the `mcp_servers` of the existing ones that they lack.
Outcome<> merge_toml_mcp_servers(Json& settings, const Json& existing);
/// Writes a server's table into kept TOML settings (`{"config": "..."}`), or takes it out when `spec` is
/// none; false when the settings hold no such text or nothing changed.
Outcome<bool> change_toml_mcp_server(Json& settings, std::string_view id, const Json* spec);

/// An address on this machine over plain http: the host must be one of the loopback or wildcard hosts as a
/// whole, so `http://localhost.example.com` is somebody else's server.
bool is_local_proxy_url(std::string_view url);

/// The app's current provider, from the device's settings and the database; none when there is none.
Outcome<std::optional<Provider>> find_current_provider(Files& files, Database& db, SettingsStore& settings,
                                                       AppType app);
/// As above, with none an error: takeover needs a provider.
Outcome<Provider> current_provider_for_takeover(Files& files, Database& db, SettingsStore& settings,
                                                AppType app);
/// True when there is no current Codex provider, or it is the official one.
Outcome<bool> current_codex_provider_is_official(Files& files, Database& db, SettingsStore& settings);

}  // namespace quilvane
