/*
 * Turns WebDAV settings into addresses and HTTP requests, and packs both into the transport that
 * `kWebDavRemote` hands out. An address starts from the base URL, which is checked again each time
 * one is built, and grows by the folder segments and then the file's own. Answers come back as
 * results: a missing file is an empty value when reading, while other statuses outside 200–299
 * become an error worded in Chinese and English. Folders have to exist before a file is put in
 * them, so `prepare` (which `test` also ends with) comes before `put`. The transport holds its own
 * copy of the settings and shares no changing state between calls.
 */
#include "sync/webdav.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/time.h"
#include "net/global_client.h"
#include "settings/settings_store.h"
#include "sync/http_text.h"
#include "sync/sync_service.h"

namespace quilvane {
namespace {

// For HEAD, MKCOL and PROPFIND, which carry no file content; GET and PUT get the longer limit
// below.
constexpr std::chrono::seconds kMetadataTimeout{30};
constexpr std::chrono::seconds kTransferTimeout{300};
/// The WebDAV service whose quirks get hints of their own.
constexpr std::string_view kJianguoyunDomain = "jianguoyun.com";

// Addresses in this code's error texts and log lines pass through here and are not printed as
// configured.
std::string shown(std::string_view url) { return redact_url_for_log(url); }

// Looks at the host alone, in lower case, so the name appearing in a path does not count. An
// address that does not parse, or has no host, is simply not this service: the callers are already
// wording an error and must not fail here.
bool is_jianguoyun(std::string_view url) {
  const auto parsed = Url::parse(url);
  if (!parsed || parsed->host.empty()) return false;
  const std::string host = ascii_lower(parsed->host);
  return host.find(kJianguoyunDomain) != std::string::npos || host.find("nutstore") != std::string::npos;
}

// For requests that got no answer at all; an answer with a bad status goes to
// `webdav_status_error` instead.
AppError request_error(std::string_view key, std::string_view zh_operation, std::string_view en_operation,
                       std::string_view url, const net::HttpError& error) {
  const RequestReason reason = classify_request_error(error);
  AppError said =
      AppError::localized(key, fmt::format("WebDAV {}失败（{}）: {}", zh_operation, reason.zh, shown(url)),
                          fmt::format("WebDAV {} failed ({}): {}", en_operation, reason.en, shown(url)));
  // No way to the server, or no answer in time, is told as such: the request's verb says nothing to the user.
  if (const auto told = error.told()) return std::move(said).told_as(*told);
  return said;
}

// The shift turns bytes into whole mebibytes, rounding down: 20971520 is told as 20 MB, and a
// limit under 1048576 would be told as 0 MB.
AppError too_large(std::string_view url, std::uint64_t limit) {
  return AppError::localized(
      "webdav.response_too_large", fmt::format("WebDAV 响应体超过上限（{} MB）: {}", limit >> 20, shown(url)),
      fmt::format("WebDAV response body exceeds limit ({} MB): {}", limit >> 20, shown(url)));
}

// Redirects are left at the client's default here; a caller that must not be redirected sets
// `max_redirects` on what it gets back.
net::HttpRequest request(std::string method, std::string url,
                         const std::optional<WebDavCredentials>& credentials, std::chrono::seconds timeout) {
  net::HttpRequest out;
  out.method = std::move(method);
  out.url = std::move(url);
  out.timeout = timeout;
  // Basic credentials go with the first request; the client drops them on a redirect to another origin.
  if (credentials) {
    // The pair is joined by a colon and encoded as one text: user `a` with password `b` sends
    // `YTpi`. Without credentials no header is added and the request goes out anonymous.
    out.headers.push_back(
        {"Authorization", "Basic " + base64_encode(credentials->username + ":" + credentials->password)});
  }
  return out;
}

Task<Result<net::HttpResponse, net::HttpError>> send(net::HttpRequest request) {
  co_return co_await net::get_global_http_client().send(std::move(request));
}

// Address and credentials are taken by value because a coroutine may outlive its caller's
// temporaries; the address is copied into the request since the error texts need it afterwards.
Task<Result<std::optional<std::string>>> head_etag(std::string url,
                                                   std::optional<WebDavCredentials> credentials) {
  auto answer = co_await send(request("HEAD", url, credentials, kMetadataTimeout));
  if (!answer)
    co_return fail(request_error("webdav.head_failed", "HEAD 请求", "HEAD request", url, answer.error()));
  // A file that is not there yet is an ordinary answer, so it has to be picked out before the
  // range check below would make it an error.
  if (answer->status == 404) co_return std::nullopt;
  if (answer->status < 200 || answer->status > 299)
    co_return fail(webdav_status_error("HEAD", answer->status, url));
  co_return visible_header(answer->headers, "etag");
}

// A file name may itself hold folders: `/a//b/` adds `a` and `b`. Splitting comes first because a
// slash left inside a segment would not act as a separator once the segment is encoded.
Result<std::string> build_webdav_url(const WebDavSyncSettings& settings, bool legacy, std::string_view file) {
  std::vector<std::string> segments = webdav_remote_segments(settings, legacy);
  for (const std::string_view piece : split(trim_start(trim_end(file, "/"), "/"), "/")) {
    if (!piece.empty()) segments.emplace_back(piece);
  }
  return webdav_url_with_segments(settings.base_url, segments);
}

}  // namespace

// Blank text is caught before parsing so that it gets a message of its own. Surrounding white
// space is dropped, so callers can pass the setting as it was typed.
Result<Url> parse_webdav_base_url(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) {
    return fail(
        AppError::localized("webdav.base_url.required", "WebDAV 地址不能为空", "WebDAV URL is required."));
  }
  // Read as the client that sends the credentials reads it.
  auto parsed = Url::parse_for_request(trimmed);
  if (!parsed) {
    return fail(AppError::localized("webdav.base_url.invalid",
                                    fmt::format("WebDAV 地址无效: {}", parsed.error()),
                                    fmt::format("Invalid WebDAV URL: {}", parsed.error())));
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(AppError::localized("webdav.base_url.scheme_invalid", "WebDAV 仅支持 http/https 地址",
                                    "WebDAV URL must use http or https."));
  }
  return std::move(*parsed);
}

Result<std::string> webdav_url_with_segments(std::string_view base,
                                             const std::vector<std::string>& segments) {
  Url url = TRY(parse_webdav_base_url(base));
  if (url.path.empty() || url.path[0] != '/') {
    return fail(AppError::localized("webdav.base_url.unusable", "WebDAV 地址格式不支持追加路径",
                                    "WebDAV URL format does not support appending path segments."));
  }
  // One closing slash goes, since each segment brings its own leading one: `/dav/` with `a b`
  // gives `/dav/a%20b`. A bare `/` becomes empty here, and is put back below if no segment
  // follows.
  if (url.path.ends_with('/')) url.path.pop_back();
  for (const std::string& segment : segments) url.path += "/" + percent_encode(segment, "!$&'()*+,;=:@");
  if (url.path.empty()) url.path = "/";
  return url.to_string();
}

// The name is trimmed, the password is kept exactly as entered. A blank name means anonymous
// access, even if a password is set.
std::optional<WebDavCredentials> webdav_credentials(const WebDavSyncSettings& settings) {
  const std::string_view user = trim(settings.username);
  if (user.empty()) return std::nullopt;
  return WebDavCredentials{std::string(user), settings.password};
}

// The order is the nesting on the server, outermost first, and `ensure_webdav_remote_dirs` relies
// on it. Root `/x//y/` and profile `p` give `x`, `y`, the protocol folder, the `db-v` folder and
// `p`; the legacy layout lacks the `db-v` one. Changing an entry moves where snapshots are looked
// for.
std::vector<std::string> webdav_remote_segments(const WebDavSyncSettings& settings, bool legacy_layout) {
  std::vector<std::string> segments;
  const auto add = [&](std::string_view text) {
    for (const std::string_view piece : split(trim_start(trim_end(text, "/"), "/"), "/")) {
      if (!piece.empty()) segments.emplace_back(piece);
    }
  };
  add(settings.remote_root);
  segments.push_back(fmt::format("v{}", kSyncProtocolVersion));
  if (!legacy_layout) segments.push_back(fmt::format("db-v{}", kSyncDbCompatVersion));
  add(settings.profile);
  return segments;
}

// Not percent-encoded and without the base address's own path, so it names the folder but cannot
// be requested as it stands.
std::string webdav_remote_dir_path(const WebDavSyncSettings& settings, bool legacy_layout) {
  return "/" + join(webdav_remote_segments(settings, legacy_layout), "/");
}

// The order of the branches picks the hint: refused access comes first whatever the method, then
// the service's own redirect and 404 cases, then a 409 to MKCOL. Any other status is told without
// a hint.
AppError webdav_status_error(std::string_view method, unsigned status, std::string_view url) {
  std::string zh = fmt::format("WebDAV {} 失败: {} ({})", method, status_with_reason(status), shown(url));
  std::string en = fmt::format("WebDAV {} failed: {} ({})", method, status_with_reason(status), shown(url));
  const bool jianguoyun = is_jianguoyun(url);
  if (status == 401 || status == 403) {
    if (jianguoyun) {
      zh += "。坚果云请使用「第三方应用密码」，并确认地址指向 /dav/ 下的目录。";
      en += ". For Jianguoyun, use an app-specific password and ensure the URL points under /dav/.";
    } else {
      zh += "。请检查 WebDAV 用户名、密码及目录读写权限。";
      en += ". Please check WebDAV username/password and directory permissions.";
    }
  } else if (jianguoyun && ((status >= 300 && status <= 399) || status == 404)) {
    zh += "。坚果云常见原因：地址不在 /dav/ 可写目录下。";
    en += ". Common Jianguoyun cause: URL is outside a writable /dav/ directory.";
  } else if (method == "MKCOL" && status == 409) {
    if (jianguoyun) {
      zh += "。坚果云不允许自动创建顶层文件夹，请先在网页端手动创建后重试。";
      en += ". Jianguoyun does not allow creating top-level folders automatically; create it manually first.";
    } else {
      zh += "。请确认上级目录存在。";
      en += ". Please ensure the parent directory exists.";
    }
  }
  return AppError::localized("webdav.http.status", zh, en);
}

namespace {

Task<Result<>> ensure_webdav_remote_dirs(std::string base, std::vector<std::string> segments,
                                         std::optional<WebDavCredentials> credentials) {
  // MKCOL makes one folder and not its parents, so each prefix is requested in turn: `a/`, `a/b/`,
  // `a/b/c/`. The first failure ends the walk and leaves the folders made so far; a later run
  // passes over them.
  for (std::size_t depth = 1; depth <= segments.size(); ++depth) {
    std::string url = CO_TRY(webdav_url_with_segments(
        base,
        std::vector<std::string>(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(depth))));
    if (!url.ends_with('/')) url += '/';
    net::HttpRequest mkcol = request("MKCOL", url, credentials, kMetadataTimeout);
    // A redirect has to come back as a status, for the check below to judge, and not be followed.
    mkcol.max_redirects = 0;
    auto made = co_await send(std::move(mkcol));
    if (!made)
      co_return fail(request_error("webdav.mkcol_failed", "MKCOL 请求", "MKCOL request", url, made.error()));
    const unsigned status = made->status;
    if (status >= 200 && status <= 299) {
      log::info("[WebDAV] MKCOL ok: {}", shown(url));
      continue;
    }
    // These answers do not settle whether the folder is there: 405 is the usual one for a folder
    // that already exists. A PROPFIND of depth 0 asks about the folder itself without listing its
    // content, and its success (207 is in range) lets the walk go on.
    if ((status >= 300 && status <= 399) || status == 405 || status == 409) {
      net::HttpRequest propfind = request("PROPFIND", url, credentials, kMetadataTimeout);
      propfind.headers.push_back({"Depth", "0"});
      auto found = co_await send(std::move(propfind));
      if (found && found->status >= 200 && found->status <= 299) continue;
      if (!found) log::warn("[WebDAV] PROPFIND check failed for {}: {}", shown(url), found.error());
    }
    // Reports the MKCOL's status even when the PROPFIND failed too, as that is the request whose
    // hints fit.
    co_return fail(webdav_status_error("MKCOL", status, url));
  }
  co_return Result<>{};
}

Task<Result<std::optional<RemoteBody>>> webdav_get(std::string url,
                                                   std::optional<WebDavCredentials> credentials,
                                                   std::uint64_t limit) {
  auto answer = co_await send(request("GET", url, credentials, kTransferTimeout));
  if (!answer)
    co_return fail(request_error("webdav.get_failed", "GET 请求", "GET request", url, answer.error()));
  if (answer->status == 404) co_return std::nullopt;
  if (answer->status < 200 || answer->status > 299)
    co_return fail(webdav_status_error("GET", answer->status, url));
  // Refuses an oversized file before any of it is read; a length equal to the limit still passes.
  // The header may be absent, so the bounded read below applies the limit again to what really
  // arrives.
  if (const auto length = declared_length(answer->headers); length && *length > limit) {
    co_return fail(too_large(url, limit));
  }
  // Taken from the same answer as the bytes, so the tag belongs to this content; a separate HEAD
  // could see a newer file.
  RemoteBody body{.etag = visible_header(answer->headers, "etag")};
  auto read = co_await read_body_within(*answer->body, limit);
  if (!read) {
    if (read.error().too_large) co_return fail(too_large(url, limit));
    co_return fail(AppError::localized("webdav.response_read_failed",
                                       fmt::format("读取 WebDAV 响应失败: {}", read.error().text),
                                       fmt::format("Failed to read WebDAV response: {}", read.error().text)));
  }
  body.bytes = std::move(*read);
  co_return body;
}

Task<Result<>> webdav_put(std::string url, std::string body, std::string content_type,
                          std::optional<WebDavCredentials> credentials) {
  net::HttpRequest put = request("PUT", url, credentials, kTransferTimeout);
  put.headers.push_back({"Content-Type", std::move(content_type)});
  put.body = std::move(body);
  // A PUT is never followed to another address: it would arrive there as something else, or not at all.
  put.max_redirects = 0;
  auto answer = co_await send(std::move(put));
  if (!answer)
    co_return fail(request_error("webdav.put_failed", "PUT 请求", "PUT request", url, answer.error()));
  // With redirects off, a 3xx answer lands here and is reported as a failed upload.
  if (answer->status < 200 || answer->status > 299)
    co_return fail(webdav_status_error("PUT", answer->status, url));
  co_return Result<>{};
}

/// The folders under the base address, and Basic credentials with each request.
class WebDavTransport final : public RemoteTransport {
 public:
  explicit WebDavTransport(const WebDavSyncSettings& settings)
      : settings_(settings), credentials_(webdav_credentials(settings)) {}

  // Checks that the base address answers with these credentials, then makes the remote folders, so
  // a successful test leaves them on the server. A 404 is a failure here, unlike for a file.
  Task<Result<>> test() override {
    const Url base = CO_TRY(parse_webdav_base_url(settings_.base_url));
    const std::string url = base.to_string();
    net::HttpRequest propfind = request("PROPFIND", url, credentials_, kMetadataTimeout);
    propfind.headers.push_back({"Depth", "0"});
    auto answer = co_await send(std::move(propfind));
    if (!answer)
      co_return fail(request_error("webdav.connection_failed", "连接", "connection", url, answer.error()));
    if (answer->status < 200 || answer->status > 299) {
      co_return fail(webdav_status_error("PROPFIND", answer->status, url));
    }
    co_return co_await prepare();
  }

  // Can be repeated: folders already there are accepted.
  Task<Result<>> prepare() override {
    co_return co_await ensure_webdav_remote_dirs(settings_.base_url, webdav_remote_segments(settings_, false),
                                                 credentials_);
  }

  // Makes no folders itself, so `prepare` has to have succeeded for this layout first.
  Task<Result<>> put(std::string file, std::string body, std::string content_type) override {
    const std::string url = CO_TRY(build_webdav_url(settings_, false, file));
    co_return co_await webdav_put(url, std::move(body), std::move(content_type), credentials_);
  }

  // The one request that can address the legacy layout; uploads, folder creation and tags use the
  // current one, so nothing is written to the old place.
  Task<Result<std::optional<RemoteBody>>> get(std::string file, bool legacy, std::uint64_t limit) override {
    const std::string url = CO_TRY(build_webdav_url(settings_, legacy, file));
    co_return co_await webdav_get(url, credentials_, limit);
  }

  Task<Result<std::optional<std::string>>> etag(std::string file) override {
    const std::string url = CO_TRY(build_webdav_url(settings_, false, file));
    co_return co_await head_etag(url, credentials_);
  }

  bool reads_legacy_layout() const override { return true; }
  std::string remote_dir(bool legacy) const override { return webdav_remote_dir_path(settings_, legacy); }

 private:
  // A copy, with the credentials derived from it once: settings changed later take effect only in
  // a newly made transport.
  WebDavSyncSettings settings_;
  std::optional<WebDavCredentials> credentials_;
};

}  // namespace

// Member pointers, not bound calls: whoever uses the table supplies the settings store, the
// service or the settings object. `secret` and `address` point at the fields themselves, and
// `suppression` and `changes` must name the same target, or quieting an upload would silence
// another remote's worker.
const RemoteKind<WebDavSyncSettings> kWebDavRemote{
    .name = "WebDAV",
    .key = "webdav",
    .stored = &SettingsStore::get_webdav_sync_settings,
    .store = &SettingsStore::set_webdav_sync_settings,
    .store_status = &SettingsStore::set_webdav_sync_status,
    .secret = &WebDavSyncSettings::password,
    .address = &WebDavSyncSettings::base_url,
    .normalize = &normalize_webdav_sync_settings,
    .validate = &validate_webdav_sync_settings,
    .suppression = &SyncService::webdav_suppression,
    .changes = &SyncService::webdav_changes,
    .status_event = kWebDavSyncStatusUpdated,
    .transport = [](const WebDavSyncSettings& settings) -> std::unique_ptr<RemoteTransport> {
      return std::make_unique<WebDavTransport>(settings);
    },
};

}  // namespace quilvane
