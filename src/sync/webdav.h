// A snapshot kept on a WebDAV server: the client's five requests (PROPFIND, MKCOL, GET, PUT, HEAD) with Basic
// authentication and the remote folder layout, as the transport of the WebDAV remote.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "settings/sync_settings.h"
#include "sync/remote_target.h"

namespace quilvane {

struct WebDavCredentials {
  std::string username;
  std::string password;
};

Result<Url> parse_webdav_base_url(std::string_view text);
/// Each segment appended as one percent-encoded path segment.
Result<std::string> webdav_url_with_segments(std::string_view base, const std::vector<std::string>& segments);
std::optional<WebDavCredentials> webdav_credentials(const WebDavSyncSettings& settings);
std::vector<std::string> webdav_remote_segments(const WebDavSyncSettings& settings, bool legacy_layout);
std::string webdav_remote_dir_path(const WebDavSyncSettings& settings, bool legacy_layout);
AppError webdav_status_error(std::string_view method, unsigned status, std::string_view url);

/// The WebDAV remote, which also reads a snapshot in the legacy layout.
extern const RemoteKind<WebDavSyncSettings> kWebDavRemote;

}  // namespace quilvane
