// What each tool is, in one table: the constant traits that the services, the proxy and the window ask of a
// tool instead of naming it. The tools' own code (their facets) lives in src/tools/<tool>/.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "model/api_format.h"
#include "model/app_type.h"

namespace quilvane {

/// How a tool holds its providers: one current provider, or several listed in its file at once.
enum class ProviderMode { Current, Additive };

/// Where the shared common config snippet goes in a provider's settings: nowhere, merged into the settings
/// (a JSON snippet), into their `env` (a JSON snippet of variables), or into their `config` text (TOML).
enum class CommonSnippet { None, Json, JsonEnv, Toml };

/// The language of a tool's main live file, which the raw-settings editor speaks.
enum class LiveLanguage { Json, Toml, Json5, Yaml };

/// What the proxy's settings row of a tool it takes over holds until the user changes it.
struct ProxyRowDefaults {
  std::uint32_t max_retries = 3;
  std::uint32_t streaming_first_byte_timeout = 60;
  std::uint32_t streaming_idle_timeout = 120;
  std::uint32_t circuit_failure_threshold = 4;
  std::uint32_t circuit_success_threshold = 2;
  std::uint32_t circuit_timeout_seconds = 60;
  double circuit_error_rate_threshold = 0.6;
  std::uint32_t circuit_min_requests = 10;
};

struct ToolTraits {
  AppType app;
  /// As the window shows it: "Claude Code".
  std::string_view display_name;
  /// As messages that speak of the tool's kind name it: "Claude", "GrokBuild".
  std::string_view variant_name;
  /// As the takeover's messages name it, where that differs from the variant name: "Grok Build".
  std::string_view message_name = {};
  ProviderMode provider_mode = ProviderMode::Current;
  /// The current provider is also kept in the device's settings (not only in the database).
  bool keeps_current = false;
  /// Switches and live-file writes are serialised by the tool's switch lock.
  bool takes_switch_lock = false;
  /// At the first start, what the tool is configured with becomes its first provider.
  bool imports_live_config = false;
  /// The local proxy can take the tool over, and keep a failover queue for it. Such a tool has a row of the
  /// proxy's settings (`proxy_config`), made with `proxy_row`.
  bool takeover = false;
  ProxyRowDefaults proxy_row = {};
  /// MCP servers can be turned on for the tool, and a switch writes them again.
  bool mcp = false;
  /// A server saved for another tool "with the other side" is turned on for this one as well.
  bool mcp_other_side = false;
  /// Skills can be turned on for the tool.
  bool skills = false;
  /// A skill's flag for the tool is a column of the skill's row (rather than read back from the tool's
  /// folder).
  bool skill_flag_stored = false;
  /// The window lists the tool until the user hides it.
  bool shown_at_first = true;
  /// The tool reads a prompt file that the user's prompts are written to.
  bool prompt_file = true;
  /// The configuration file of the versions before the database has the tool's sections.
  bool legacy_sections = true;
  /// That file's MCP section of the tool, from before the one list of servers, is moved into the list.
  bool legacy_mcp_section = false;
  /// The section stays after the move, because the tool's live file is still read from it.
  bool keeps_legacy_mcp_section = false;
  LiveLanguage live_language = LiveLanguage::Json;
  /// The tool's official provider is reached directly: the proxy never routes a request there.
  bool official_bypasses_proxy = false;
  /// The format the tool's own client speaks to its provider, where it has one.
  std::optional<ApiFormat> client_format;

  /// Providers that use the shared common config snippet have it merged into the tool's live settings, here.
  CommonSnippet common_snippet = CommonSnippet::None;
  /// Where a provider keeps its own address and key, in the snippet's shape (dotted paths): a snippet never
  /// sets them, whatever it holds.
  std::span<const std::string_view> snippet_never_sets = {};
  /// The tool sizes its context from two variables, which the live write sets for providers that need
  /// other sizes (and a read-back takes out again).
  bool context_from_env = false;
  /// A provider may be an official login bound to a signed-in account, whose tokens the live write fills in.
  bool account_bound_live = false;

  /// The local proxy has an upstream adapter for the tool's requests (the one its client format calls for).
  bool proxy_routes = true;
  /// The proxy keeps no settings row (cost multiplier, pricing mode) of the tool's own: its requests are
  /// priced with the row of the tool the proxy takes over that speaks the same client format
  /// (`proxy_settings_app`).
  bool borrows_proxy_settings = false;
  /// A universal provider (one address and key shared by several tools) can be turned on for the tool.
  bool universal = false;
  /// Variables in the user's start-up files can override what the live write sets (ANTHROPIC_*, OPENAI_*,
  /// ...); the Tools screen looks for them.
  bool env_overrides = false;

  bool additive() const { return provider_mode == ProviderMode::Additive; }
  bool merges_common_config() const { return common_snippet != CommonSnippet::None; }
};

/// Every tool's traits, in the order of `kAllApps`.
std::span<const ToolTraits> all_tool_traits();
const ToolTraits& tool_traits(AppType app);
/// The tool whose proxy settings row prices the tool's requests: its own, or the one it borrows.
AppType proxy_settings_app(AppType app);
/// The tool as the takeover's messages name it: "Claude", "Grok Build".
std::string_view message_name(AppType app);

/// The tools that have a trait, in the order of `kAllApps`.
template <class Predicate>
auto tools_where(Predicate predicate) {
  std::array<AppType, kAllApps.size()> found{};
  std::size_t count = 0;
  for (const ToolTraits& traits : all_tool_traits()) {
    if (predicate(traits)) found[count++] = traits.app;
  }
  struct List {
    std::array<AppType, kAllApps.size()> apps;
    std::size_t size;
    const AppType* begin() const { return apps.data(); }
    const AppType* end() const { return apps.data() + size; }
    bool contains(AppType app) const {
      for (const AppType each : *this) {
        if (each == app) return true;
      }
      return false;
    }
  };
  return List{found, count};
}

}  // namespace quilvane
