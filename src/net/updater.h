// Updating the program itself: the release manifest, a verified download, and the swap of the executable.
//
// `latest.json`:
//   {"version": "3.21.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../quilvane", "signature": "<the .minisig file, or
//    Base64>"}}}
//
// The manifest is not signed; the package's signature is, with its trusted comment, which names the release:
// `minisign -S -t "version:3.21.0" -m quilvane` (a field among others, separated by tabs). A package whose
// signed version is not the manifest's, or not newer than the running one, is refused, so that an older
// signed release never comes back in a newer one's name.
//
// The manifest addresses and the minisign key are build settings (`QUILVANE_UPDATE_ENDPOINTS`,
// `QUILVANE_UPDATE_PUBLIC_KEY`). Only the driver takes others, from `updater.json` in its test home
// (`app/driver_main.cpp`); the program a user starts has no way to replace them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/path.h"
#include "base/result.h"
#include "net/http_client.h"

namespace quilvane::net {

struct UpdaterConfig {
  /// The manifest's addresses, tried in order until one answers.
  std::vector<std::string> endpoints;
  /// The minisign public key, as its file's text or the Base64 of it.
  std::string public_key;
  std::string current_version;
  /// The manifest's platform key of this build.
  std::string platform = "linux-x86_64";
};

struct AvailableUpdate {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
};

/// Fails when no endpoint or no key is configured: nothing unverified is ever installed.
Result<void, std::string> check_updater_config(const UpdaterConfig& config);

/// The release a signature's trusted comment names in its `version:` field, when it names a valid one.
std::optional<std::string_view> signed_release_version(std::string_view trusted_comment);

/// Negative, zero or positive as `a` is older than, the same as or newer than `b` (semantic versions).
int compare_versions(std::string_view a, std::string_view b);

/// The newer release the manifest names, or nothing when this one is current.
Task<Result<std::optional<AvailableUpdate>, std::string>> check_for_update(const HttpClient& client,
                                                                           const UpdaterConfig& config);

/// Bytes received so far, and the announced size when the server gave one.
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

/// Downloads the package and checks its signature; only a verified package is answered.
Task<Result<std::string, std::string>> download_update(const HttpClient& client, const UpdaterConfig& config,
                                                       const AvailableUpdate& update,
                                                       DownloadProgress progress);

/// Replaces `executable` by the verified package in one step, keeping it executable.
Result<void, std::string> install_update(const std::string& package, const Path& executable);

}  // namespace quilvane::net
