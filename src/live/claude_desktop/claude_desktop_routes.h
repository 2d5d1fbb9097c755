// Claude Desktop providers: which settings are accepted in direct and proxy mode, how a provider's model
// routes become the model names Claude Desktop sees, the local gateway's address and token, and the rewrite
// of the requests Claude Desktop sends to the gateway.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/provider.h"
#include "store/database.h"

namespace quilvane {

inline constexpr std::string_view kClaudeDesktopOfficialProviderId = "claude-desktop-official";

struct ClaudeDesktopModelEntry {
  std::string id;
  std::optional<std::string> label;
  bool supports_1m = false;
  bool operator==(const ClaudeDesktopModelEntry&) const = default;
};

struct ClaudeDesktopResolvedRoute {
  std::string id;     ///< the name Claude Desktop sees and sends back
  std::string model;  ///< the upstream model
  std::optional<std::string> label;
  bool supports_1m = false;
  bool operator==(const ClaudeDesktopResolvedRoute&) const = default;
};

struct ClaudeDesktopDefaultRoute {
  std::string_view route_id;
  std::string_view env_key;
  bool supports_1m = true;

  static constexpr auto fields =
      record("ClaudeDesktopDefaultRoute", required("routeId", &ClaudeDesktopDefaultRoute::route_id),
             required("envKey", &ClaudeDesktopDefaultRoute::env_key),
             required("supports1m", &ClaudeDesktopDefaultRoute::supports_1m));
};

inline constexpr std::array<ClaudeDesktopDefaultRoute, 4> kClaudeDesktopDefaultRoutes = {{
    {"claude-sonnet-5", "ANTHROPIC_DEFAULT_SONNET_MODEL", true},
    {"claude-opus-5", "ANTHROPIC_DEFAULT_OPUS_MODEL", true},
    {"claude-haiku-4-5", "ANTHROPIC_DEFAULT_HAIKU_MODEL", true},
    {"claude-fable-5", "ANTHROPIC_DEFAULT_FABLE_MODEL", true},
}};

bool is_claude_family_model(std::string_view name);
std::optional<std::string_view> claude_desktop_model_family(std::string_view name);
bool is_mimo_model(std::string_view name);
bool is_claude_desktop_proxy_mode(const Provider& provider);

Result<> validate_claude_desktop_provider(const Provider& provider);
Result<> validate_claude_desktop_direct_settings(const Provider& provider);
/// The trimmed `ANTHROPIC_BASE_URL` and `ANTHROPIC_AUTH_TOKEN` of `env`.
Result<std::pair<std::string, std::string>> get_claude_desktop_direct_credentials(const Provider& provider);
Result<std::vector<ClaudeDesktopModelEntry>> build_claude_desktop_direct_models(const Provider& provider);
/// Sorted by id; never empty when it succeeds.
Result<std::vector<ClaudeDesktopResolvedRoute>> build_claude_desktop_proxy_routes(const Provider& provider);
std::vector<ClaudeDesktopModelEntry> route_model_entries(
    const std::vector<ClaudeDesktopResolvedRoute>& routes);

/// `http://<listener>:<port>/claude-desktop`; a port of 0 is refused.
Result<std::string> get_claude_desktop_gateway_base_url(Database& database);
/// The stored token, trimmed; a new one ("qvl-" and 32 hex digits) is made and stored when there is none.
Result<std::string> get_claude_desktop_gateway_token(Database& database);

/// Puts the provider's upstream model into a request that Claude Desktop sent, and repairs thinking blocks
/// for MiMo upstreams.
Result<Json> route_claude_desktop_request(Json body, const Provider& provider);
/// The body of the gateway's model list.
Result<Json> claude_desktop_models_response(const Provider& provider);

}  // namespace quilvane
