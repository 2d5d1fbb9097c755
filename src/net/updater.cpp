/*
 * Finds a newer release in a JSON manifest, downloads its package into memory and puts it in the
 * executable's place. `check_for_update` gives the `AvailableUpdate` that `download_update` takes,
 * and the bytes that one returns are what `install_update` writes. The signature is checked in
 * `download_update` alone, so `install_update` must be given nothing but its result. Versions are
 * compared twice: first as the manifest names them, then as the signed comment does.
 */
#include "net/updater.h"

#include <limits>

#include "base/json.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/saturating.h"
#include "base/semantic_version.h"
#include "base/text.h"
#include "base/url.h"
#include "net/global_client.h"
#include "net/minisign.h"
#include "platform/files.h"
#include "platform/own_files.h"

namespace quilvane::net {

namespace {

/// A manifest is small; a package is limited so that a broken server cannot fill memory.
constexpr std::size_t kManifestLimit = 1 << 20;
// 512 MiB. The package is held whole, since its signature is checked over all of its bytes at
// once.
constexpr std::size_t kPackageLimit = std::size_t{512} << 20;

std::optional<std::uint64_t> number(std::string_view text) {
  // Eighteen digits at most: the largest such number, 10^18 - 1, fits in 64 bits, so the sum below
  // cannot overflow. A sign, a space or a stray letter gives nothing rather than the part read so
  // far.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

/// A release's version as the manifest and the signature write it, a leading "v" allowed.
std::optional<SemanticVersion> parse_version(std::string_view text) {
  text = trim(text);
  // One lower-case "v" is dropped: "v3.21.0" is parsed as "3.21.0", but "vv3.21.0" reaches the
  // parser as "v3.21.0".
  if (text.starts_with('v')) text.remove_prefix(1);
  return parse_semantic_version(text);
}

Task<Result<std::string, std::string>> fetch_manifest(const HttpClient& client, const std::string& endpoint) {
  HttpRequest request;
  request.url = endpoint;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = std::chrono::seconds(30);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(fmt::format("{}", response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return fail(fmt::format("the manifest request answered {}", response->status));
  }
  auto body = co_await read_body(*response->body, kManifestLimit);
  if (!body) co_return fail(fmt::format("{}", body.error()));
  co_return std::move(*body);
}

}  // namespace

Result<void, std::string> check_updater_config(const UpdaterConfig& config) {
  if (config.endpoints.empty()) return fail(std::string("no update address is configured in this build"));
  if (trim(config.public_key).empty())
    return fail(std::string("no update signing key is configured in this build"));
  // Parsed here only to test it, so that a malformed key is told before any request goes out.
  if (auto key = parse_minisign_public_key_setting(config.public_key); !key) return fail(key.error());
  // Each address must pass, though one that answers would do for the check: a single bad one
  // refuses the whole configuration.
  for (const std::string& endpoint : config.endpoints) {
    // Read as the request will be: "http://localhost.example" or "http://localhost@host" are not local.
    const auto url = Url::parse_for_request(endpoint);
    if (!url) return fail(fmt::format("the update address {} is invalid: {}", endpoint, url.error()));
    if (url->scheme != "https" && !(url->scheme == "http" && is_loopback_host(url->bare_host())))
      return fail(fmt::format("the update address {} is not https", endpoint));
  }
  return {};
}

// The first field with a valid version wins; one whose version does not parse is passed over.
// "version:3.21.0" gives "3.21.0", as the prefix is 8 characters long. The result is a view into
// `trusted_comment`, so that text must outlive it, and a leading "v" stays in it.
std::optional<std::string_view> signed_release_version(std::string_view trusted_comment) {
  for (const std::string_view field : split(trusted_comment, "\t")) {
    const std::string_view value = trim(field);
    if (value.starts_with("version:") && parse_version(value.substr(8))) return value.substr(8);
  }
  return std::nullopt;
}

// Two texts that are no versions compare as 0, which callers testing for `<= 0` take as nothing
// newer. "3.21.0" against "dev" gives 1.
int compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_version(a);
  const auto right = parse_version(b);
  // What is no version is older than any version.
  if (!left || !right) return left ? 1 : right ? -1 : 0;
  const std::strong_ordering order = compare_semantic_versions(*left, *right);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Only a failed fetch moves on to the next address. The first manifest that arrives decides, even
// when it is no JSON, names no valid version or lacks this platform.
Task<Result<std::optional<AvailableUpdate>, std::string>> check_for_update(const HttpClient& client,
                                                                           const UpdaterConfig& config) {
  if (auto usable = check_updater_config(config); !usable) co_return fail(usable.error());
  std::string failures;
  for (const std::string& endpoint : config.endpoints) {
    auto manifest_text = co_await fetch_manifest(client, endpoint);
    if (!manifest_text) {
      log::warn("Update manifest at {} failed: {}", redact_url_for_log(endpoint), manifest_text.error());
      failures += (failures.empty() ? "" : "; ") + manifest_text.error();
      continue;
    }
    auto manifest = parse_json(*manifest_text);
    if (!manifest) co_return fail(fmt::format("the update manifest is no JSON: {}", manifest.error()));
    const JsonView root(*manifest);
    const std::string_view version = root["version"].text();
    if (!parse_version(version)) co_return fail(std::string("the update manifest names no valid version"));
    // An older release is answered like the same one, with nothing. This comes before the platform
    // is looked up, so a missing package is an error only in a newer release.
    if (compare_versions(version, config.current_version) <= 0) co_return std::optional<AvailableUpdate>();
    const JsonView platform = root["platforms"][config.platform];
    if (!platform["url"].is_string() || !platform["signature"].is_string()) {
      co_return fail(fmt::format("the update manifest has no package for {}", config.platform));
    }
    // The views point into `manifest`, which ends with this call, so each text is copied.
    co_return AvailableUpdate{std::string(version), std::string(platform["url"].text()),
                              std::string(platform["signature"].text()), std::string(root["notes"].text())};
  }
  // The configuration check refused an empty list, so the loop ends here only when every fetch
  // failed.
  co_return fail(failures);
}

Task<Result<std::string, std::string>> download_update(const HttpClient& client, const UpdaterConfig& config,
                                                       const AvailableUpdate& update,
                                                       DownloadProgress progress) {
  // Read before the request, so that an unusable key costs no download.
  auto key = parse_minisign_public_key_setting(config.public_key);
  if (!key) co_return fail(key.error());
  HttpRequest request;
  request.url = update.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(fmt::format("{}", response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return fail(fmt::format("Download request failed with status: {}", response->status));
  }
  // Serves the progress report alone: a missing or unreadable length leaves it empty and the
  // download goes on. The limit counts the bytes that really come.
  std::optional<std::uint64_t> total;
  if (const auto length = find_header(response->headers, "Content-Length")) total = number(trim(*length));

  std::string package;
  std::uint64_t downloaded = 0;
  for (;;) {
    auto chunk = co_await response->body->next();
    if (!chunk) co_return fail(fmt::format("{}", chunk.error()));
    // A chunk that holds nothing is the body's end; a broken transfer was an error just above.
    if (!*chunk) break;
    // Tested before the append, so `package` never grows past the limit; exactly 512 MiB still
    // passes.
    if (package.size() + (*chunk)->size() > kPackageLimit)
      co_return fail(std::string("the package is too large"));
    package += **chunk;
    downloaded = saturating_add(downloaded, static_cast<std::uint64_t>((*chunk)->size()));
    // Runs before the signature is checked, so reaching `total` does not yet mean that the package
    // is accepted.
    if (progress) progress(downloaded, total);
  }
  // Success gives the trusted comment, from which the version is read next.
  const auto verified = verify_minisign(*key, update.signature, package);
  if (!verified) co_return fail(fmt::format("the package's signature is not valid: {}", verified.error()));
  // The manifest is not signed: only the version the signature names tells which release the package is.
  const std::optional<std::string_view> signed_version = signed_release_version(*verified);
  if (!signed_version) co_return fail(std::string("the package's signature names no version"));
  // Compared as text, more strictly than `compare_versions`: a signed "v3.21.0" does not match a
  // manifest's "3.21.0".
  if (*signed_version != update.version) {
    co_return fail(fmt::format("the package is release {}, not the {} the manifest names", *signed_version,
                               update.version));
  }
  // With 3.21.0 running, a properly signed 3.20.0 that the manifest also calls 3.20.0 passes the
  // test above and is refused here.
  if (compare_versions(*signed_version, config.current_version) <= 0) {
    co_return fail(fmt::format("the package is release {}, not newer than this one ({})", *signed_version,
                               config.current_version));
  }
  co_return package;
}

Result<void, std::string> install_update(const std::string& package, const Path& executable) {
  if (executable.empty()) return fail(std::string("the running program's file is not known"));
  // The running process keeps its old file open; the new one takes its name in one step.
  if (auto written = own_files::write_file_atomically(executable, package); !written)
    return fail(written.error().text());
  std::error_code error;
  // Set after the swap, since the path now names the new file. The bits are replaced, not added
  // to: rwxr-xr-x, whatever mode the write left.
  std::filesystem::permissions(executable,
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec,
                               error);
  if (error) return fail(fmt::format("the new program could not be made executable: {}", error.message()));
  return {};
}

}  // namespace quilvane::net
