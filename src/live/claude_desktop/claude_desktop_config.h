// Claude Desktop's files: the first- and third-party `claude_desktop_config.json` and the configuration
// library with Quilvane's one profile entry. Writing a provider switches Claude Desktop between its own
// service and the gateway; a failure half way puts all four files back.
#pragma once

#include "live/claude_desktop/claude_desktop_routes.h"
#include "platform/write_plan.h"

namespace quilvane {

inline constexpr std::string_view kClaudeDesktopProfileId = "fbd03087-bfa7-4b05-9592-bd87e3bb3627";

struct ClaudeDesktopPaths {
  Path first_party_config;
  Path third_party_config;
  Path library_dir;
  Path entry_file;
  Path meta_file;
};

/// Below `LOCALAPPDATA` when that is set, else below the user's configuration folder.
Result<ClaudeDesktopPaths> get_claude_desktop_paths();
Result<Path> get_claude_desktop_library_dir();

/// An empty object for a missing file or a value that is not an object.
Result<JsonObject> read_json_object_file(Files& files, const Path& path);
Result<> set_claude_desktop_deployment_mode(Files& files, const Path& path, std::string_view mode);
/// Lists Quilvane's entry last and applies it, or (without an id) takes it out.
Result<> update_claude_desktop_library_meta(Files& files, const Path& meta_path,
                                            std::optional<std::string_view> applied_id);
Json build_claude_desktop_profile_entry(std::string_view base_url, std::string_view key,
                                        const std::optional<std::vector<ClaudeDesktopModelEntry>>& models);

/// Writes a Claude Desktop provider whose settings are already resolved for the live write: the official
/// provider puts Claude Desktop back on its own service, any other writes and applies Quilvane's entry.
Result<> write_claude_desktop_live(Files& files, Database& database, const Provider& provider);

struct ClaudeDesktopStatus {
  bool supported = true;
  bool configured = false;
  std::optional<std::string> applied_id;
  std::string profile_path;
  std::string config_library_path;
  std::optional<std::string> mode;
  std::optional<std::string> expected_base_url;
  std::optional<std::string> actual_base_url;
  bool proxy_running = false;
  bool stale_raw_models = false;
  bool missing_route_mappings = false;
  bool gateway_token_configured = false;

  static constexpr auto fields =
      record("ClaudeDesktopStatus", required("supported", &ClaudeDesktopStatus::supported),
             required("configured", &ClaudeDesktopStatus::configured),
             optional("appliedId", &ClaudeDesktopStatus::applied_id),
             required("profilePath", &ClaudeDesktopStatus::profile_path),
             required("configLibraryPath", &ClaudeDesktopStatus::config_library_path),
             optional("mode", &ClaudeDesktopStatus::mode),
             optional("expectedBaseUrl", &ClaudeDesktopStatus::expected_base_url),
             optional("actualBaseUrl", &ClaudeDesktopStatus::actual_base_url),
             required("proxyRunning", &ClaudeDesktopStatus::proxy_running),
             required("staleRawModels", &ClaudeDesktopStatus::stale_raw_models),
             required("missingRouteMappings", &ClaudeDesktopStatus::missing_route_mappings),
             required("gatewayTokenConfigured", &ClaudeDesktopStatus::gateway_token_configured));
};

Result<ClaudeDesktopStatus> build_claude_desktop_status(Files& files, Database& database, bool proxy_running);

}  // namespace quilvane
