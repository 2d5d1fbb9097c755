/*
 * Carries a snapshot's files to and from an S3 bucket, signing each request with AWS Signature
 * Version 4. A call on the transport builds the object's key and address from the settings, has
 * the request signed, sends it through the global HTTP client and turns the answer into a value or
 * a localized error. Signing is the last step before sending, because the signature covers the
 * method, path, query, headers and body hash, and a later change to any of them would make the
 * server refuse it. The helpers keep no state between calls; the transport holds only its copy of
 * the settings.
 */
#include "sync/s3.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "net/global_client.h"
#include "settings/settings_store.h"
#include "sync/http_text.h"
#include "sync/sync_service.h"

namespace quilvane {
namespace {

// Bounds the HEAD requests, which bring back headers only; GET and PUT carry whole files and get
// the longer limit below.
constexpr std::chrono::seconds kMetadataTimeout{30};
constexpr std::chrono::seconds kTransferTimeout{300};
constexpr std::string_view kAwsDomain = "amazonaws.com";
const std::string kEmptyPayloadHash = sha256_hex("");

// Gives the raw digest, not hex text: each step of the key derivation feeds these bytes to the
// next as its key.
std::string hmac_sha256(std::string_view key, std::string_view message) {
  return derive_hmac_signing_key(key, message);
}

/// The request's signing key: "AWS4" and the secret over the date, the region, the service and the request
/// kind, one HMAC each.
std::string derive_s3_signing_key(std::string_view secret, std::string_view date, std::string_view region) {
  // The order of the four steps is fixed by the signing scheme, and the date and region must be
  // the ones in the credential scope, or the server derives another key.
  std::string key = hmac_sha256(fmt::format("AWS4{}", secret), date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, "s3");
  return hmac_sha256(key, "aws4_request");
}

std::string hex(std::string_view bytes) {
  // Two digits for each byte, high half first: 0x3f gives "3f". Reading the bytes as unsigned
  // keeps the shift from giving a negative index for 0x80 and above.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

/// An endpoint that is Amazon's own: by the end of its host name.
bool is_aws_endpoint(std::string_view endpoint) {
  // No endpoint at all means Amazon, so the address is then built from the bucket and region
  // alone.
  if (trim(endpoint).empty()) return true;
  const auto [scheme, rest] = split_s3_endpoint(endpoint);
  std::string host = ascii_lower(rest.substr(0, rest.find_first_of("/:")));
  // The dot before the domain matters: without it "notamazonaws.com" would count as Amazon's.
  return host == kAwsDomain || host.ends_with(fmt::format(".{}", kAwsDomain)) || host == "amazonaws.com.cn" ||
         host.ends_with(".amazonaws.com.cn");
}

// Amazon's regions in China live under their own domain: "cn-north-1" gives "amazonaws.com.cn",
// "eu-west-1" gives "amazonaws.com".
std::string aws_domain_for(std::string_view region) {
  return region.starts_with("cn-") ? fmt::format("{}.cn", kAwsDomain) : std::string(kAwsDomain);
}

std::string encode_key(std::string_view key) {
  while (key.starts_with('/')) key.remove_prefix(1);
  // Each segment is encoded on its own so that the slashes between them stay separators: "/a b/c"
  // becomes "a%20b/c". Leading slashes are dropped because the bucket's address already ends with
  // one.
  std::vector<std::string> segments;
  for (const std::string_view segment : split(key, "/")) segments.push_back(percent_encode(segment));
  return join(segments, "/");
}

// Rebuilds the address from scheme, host, port and path, so that nothing else it carries, such as
// a query, reaches an error text. Text that does not parse is cut at its first "?", or kept whole
// when it has none.
std::string url_for_message(std::string_view text) {
  if (const auto url = Url::parse(text)) {
    std::string out = url->scheme + "://" + url->host;
    if (url->port) out += fmt::format(":{}", *url->port);
    return out + url->path;
  }
  return std::string(text.substr(0, text.find('?')));
}

AppError status_error(std::string_view operation, unsigned status, std::string_view url) {
  std::string zh =
      fmt::format("S3 {} 失败: {} ({})", operation, status_with_reason(status), url_for_message(url));
  std::string en =
      fmt::format("S3 {} failed: {} ({})", operation, status_with_reason(status), url_for_message(url));
  // These two statuses are how a server refuses the key or the signature, so the hint points to
  // the credentials.
  if (status == 401 || status == 403) {
    zh += "。请检查 Access Key ID 和 Secret Access Key。";
    en += ". Please verify your Access Key ID and Secret Access Key.";
  } else if (status == 404 && operation == "HEAD bucket") {
    // The comparison needs the exact text "HEAD bucket", which the connection test passes. For a
    // single object a 404 is no sign of a wrong bucket, and the calls that read one answer it with
    // nothing before they get here.
    zh += "。请检查存储桶名称和区域是否正确。";
    en += ". Please check the bucket name and region.";
  }
  return AppError::localized("s3.http.status", zh, en);
}

// `zh` and `en` name the operation in each language, while `key` identifies the error and differs
// for each kind of request.
AppError request_error(std::string_view key, std::string_view zh, std::string_view en,
                       const net::HttpError& error) {
  const RequestReason reason = classify_request_error(error);
  AppError said = AppError::localized(key, fmt::format("S3 {}失败（{}）", zh, reason.zh),
                                      fmt::format("S3 {} failed ({})", en, reason.en));
  // No way to the server, or no answer in time, is told as such: the request's verb says nothing to the user.
  if (const auto told = error.told()) return std::move(said).told_as(*told);
  return said;
}

// The limit is in bytes and is told in whole megabytes, rounded down: 1,572,864 is shown as 1 MB.
AppError too_large(std::string_view url, std::uint64_t limit) {
  return AppError::localized(
      "s3.response_too_large",
      fmt::format("S3 响应体超过上限（{} MB）: {}", limit / 1'048'576, url_for_message(url)),
      fmt::format("S3 response body exceeds limit ({} MB): {}", limit / 1'048'576, url_for_message(url)));
}

/// A signed request, ready to send.
Result<net::HttpRequest> signed_request(std::string method, const std::string& url_text,
                                        net::HttpHeaders headers, std::string body,
                                        const S3ClientConfig& config, std::chrono::seconds timeout) {
  auto url = Url::parse_for_request(url_text);
  if (!url) {
    return fail(AppError::localized("s3.url.invalid", fmt::format("S3 URL 无效: {}", url.error()),
                                    fmt::format("Invalid S3 URL: {}", url.error())));
  }
  // The hash must be taken from the very bytes that are sent, so it is computed before the body is
  // moved into the request.
  const std::string payload_hash = body.empty() && method != "PUT" ? kEmptyPayloadHash : sha256_hex(body);
  // Adds the signed headers to `headers` in place, so it has to run before they are moved into the
  // request.
  TRY(sign_s3_request(method, *url, headers, payload_hash, config, std::chrono::system_clock::now()));
  net::HttpRequest request;
  request.method = std::move(method);
  // The address that was signed, as it was read.
  request.url = url->to_string();
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout = timeout;
  // A signature is for one address: a redirect is answered as it stands, never followed.
  request.max_redirects = 0;
  return request;
}

Task<Result<net::HttpResponse, net::HttpError>> send(net::HttpRequest request) {
  co_return co_await net::get_global_http_client().send(std::move(request));
}

// Takes its arguments by value because a coroutine keeps them in its frame across the wait, where
// references could outlive what they refer to. The other request coroutines here do the same.
Task<Result<std::optional<std::string>>> head_etag(S3ClientConfig config, std::string key) {
  const std::string url = s3_object_url(config, key);
  auto request = CO_TRY(signed_request("HEAD", url, {}, "", config, kMetadataTimeout));
  auto answer = co_await send(std::move(request));
  if (!answer) co_return fail(request_error("s3.head_failed", "HEAD 请求", "HEAD request", answer.error()));
  // A missing object is an ordinary answer, given as nothing, so that callers can tell it from a
  // failed request.
  if (answer->status == 404) co_return std::nullopt;
  if (answer->status < 200 || answer->status > 299) co_return fail(status_error("HEAD", answer->status, url));
  co_return visible_header(answer->headers, "etag");
}

}  // namespace

S3ClientConfig s3_client_config_from_settings(const S3SyncSettings& settings) {
  // The values are matched by position, so their order must follow that of the fields in
  // `S3ClientConfig`.
  return {settings.access_key_id, settings.secret_access_key, settings.region, settings.bucket,
          settings.endpoint};
}

std::pair<std::string, std::string> split_s3_endpoint(std::string_view endpoint) {
  std::string scheme = "https";
  if (endpoint.starts_with("http://")) {
    scheme = "http";
    endpoint.remove_prefix(7);
  } else if (endpoint.starts_with("https://")) {
    endpoint.remove_prefix(8);
  }
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return {scheme, std::string(endpoint)};
}

std::string s3_bucket_url(const S3ClientConfig& config) {
  if (is_aws_endpoint(config.endpoint)) {
    return fmt::format("https://{}.s3.{}.{}/", config.bucket, config.region, aws_domain_for(config.region));
  }
  const auto [scheme, rest] = split_s3_endpoint(config.endpoint);
  return fmt::format("{}://{}/{}/", scheme, rest, percent_encode(config.bucket));
}

std::string s3_object_url(const S3ClientConfig& config, std::string_view key) {
  return s3_bucket_url(config) + encode_key(key);
}

// Both version numbers are part of the key, so snapshots of different protocol or database
// versions never overwrite each other. The part before the file name must stay equal to what
// `s3_remote_dir` gives, since that is the place shown to the user.
std::string s3_remote_key(const S3SyncSettings& settings, std::string_view file) {
  return fmt::format("{}/v{}/db-v{}/{}/{}", settings.remote_root, kSyncProtocolVersion, kSyncDbCompatVersion,
                     settings.profile, file);
}

std::string s3_remote_dir(const S3SyncSettings& settings) {
  return fmt::format("{}/v{}/db-v{}/{}", settings.remote_root, kSyncProtocolVersion, kSyncDbCompatVersion,
                     settings.profile);
}

// Signs in place: on success `headers` holds the host, the time, the payload hash and the
// authorization besides what the caller put there. `payload_hash` must be the hex SHA-256 of the
// body that will be sent.
Result<> sign_s3_request(std::string_view method, const Url& url, net::HttpHeaders& headers,
                         std::string_view payload_hash, const S3ClientConfig& config,
                         std::chrono::system_clock::time_point time) {
  // What ends up in a header must be a header value.
  for (const std::string_view value :
       {std::string_view(config.access_key_id), std::string_view(config.region)}) {
    // Control characters, line breaks among them, are refused. The secret is not checked because
    // it only keys the HMAC and never enters a header.
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 32 || byte == 127) {
        return fail(
            AppError::localized("s3.credentials.invalid", "S3 凭据含有无法放入请求头的字符",
                                "S3 credentials contain characters that cannot go into a request header."));
      }
    }
  }
  // One instant gives both the full time and the date, so the two cannot disagree when a request
  // is signed around midnight UTC.
  const Timestamp stamp = std::chrono::time_point_cast<Timestamp::duration>(time);
  const std::string request_time = format_utc_time(stamp, "%Y%m%dT%H%M%SZ");
  const std::string date = format_utc_time(stamp, "%Y%m%d");
  std::string host = url.host;
  // The signed host must match the one the server sees, port included: "localhost:9000", not
  // "localhost".
  if (url.port) host = fmt::format("{}:{}", host, *url.port);
  // Replaces a header of the same name in any letter case, so that each name set here stands
  // exactly once.
  const auto put = [&](std::string_view name, std::string value) {
    std::erase_if(headers, [&](const net::HttpHeader& h) { return equals_ignore_case(h.name, name); });
    headers.push_back({std::string(name), std::move(value)});
  };
  put("host", host);
  put("x-amz-date", request_time);
  put("x-amz-content-sha256", std::string(payload_hash));

  std::vector<std::string> names;
  for (const net::HttpHeader& header : headers) names.push_back(ascii_lower(header.name));
  // The scheme wants lower-case names in sorted order, both in the header block and in the list of
  // signed names. A GET from here signs "host;x-amz-content-sha256;x-amz-date", and a PUT has
  // "content-type" in front.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string canonical_headers;
  for (const std::string& name : names) {
    std::string value = std::string(trim(net::find_header(headers, name).value_or("")));
    if (std::ranges::any_of(value, [](char c) {
          const auto byte = static_cast<unsigned char>(c);
          return byte != '\t' && (byte < 32 || byte > 126);
        })) {
      value.clear();
    }
    canonical_headers += fmt::format("{}:{}\n", name, value);
  }
  const std::string signed_headers = join(names, ";");

  std::vector<std::pair<std::string, std::string>> pairs;
  if (url.query) {
    for (const std::string_view part : split(*url.query, "&")) {
      // Empty parts, as in "a=1&&b=2", are skipped. A name without "=" gets an empty value, so
      // "b=2&a" ends up as "a=&b=2".
      if (part.empty()) continue;
      const std::size_t equals = part.find('=');
      const auto decode = [](std::string_view text) {
        std::string plus(text);
        std::ranges::replace(plus, '+', ' ');
        return percent_decode(plus);
      };
      pairs.emplace_back(decode(part.substr(0, equals)),
                         equals == std::string_view::npos ? "" : decode(part.substr(equals + 1)));
    }
  }
  std::ranges::sort(pairs);
  std::vector<std::string> query;
  // Parameters were decoded first and are encoded anew here, so that one spelling is signed
  // however the address wrote them: a "+" and a "%20" both come out as "%20".
  for (const auto& [name, value] : pairs) query.push_back(percent_encode(name) + "=" + percent_encode(value));

  // The path goes in as the address has it, already encoded by `encode_key`, and an empty one
  // counts as "/". Each line of the header block ends with its own line break, so the block is
  // followed by the blank line the scheme expects.
  const std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, url.path.empty() ? "/" : url.path, join(query, "&"),
                  canonical_headers, signed_headers, payload_hash);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date, config.region);
  // The signature covers the hash of the canonical request together with the time and scope, which
  // ties it to one moment, region and service.
  const std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", request_time, scope, sha256_hex(canonical_request));
  const std::string signature =
      hex(hmac_sha256(derive_s3_signing_key(config.secret_access_key, date, config.region), string_to_sign));
  // Added after the list of signed names is complete, since the signature cannot cover the header
  // that carries it.
  put("authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                   config.access_key_id, scope, signed_headers, signature));
  return {};
}

namespace {

Task<Result<std::optional<RemoteBody>>> s3_get(S3ClientConfig config, std::string key, std::uint64_t limit) {
  const std::string url = s3_object_url(config, key);
  auto request = CO_TRY(signed_request("GET", url, {}, "", config, kTransferTimeout));
  auto answer = co_await send(std::move(request));
  if (!answer) co_return fail(request_error("s3.get_failed", "GET 请求", "GET request", answer.error()));
  if (answer->status == 404) co_return std::nullopt;
  if (answer->status < 200 || answer->status > 299) co_return fail(status_error("GET", answer->status, url));
  // A declared length over the limit is refused before any of the body is read.
  if (const auto length = declared_length(answer->headers); length && *length > limit) {
    co_return fail(too_large(url, limit));
  }
  RemoteBody body{.etag = visible_header(answer->headers, "etag")};
  // The limit holds during reading too, because the length may not be declared or may be wrong.
  auto read = co_await read_body_within(*answer->body, limit);
  if (!read) {
    if (read.error().too_large) co_return fail(too_large(url, limit));
    co_return fail(AppError::localized("s3.response_read_failed",
                                       fmt::format("读取 S3 响应失败: {}", read.error().text),
                                       fmt::format("Failed to read S3 response: {}", read.error().text)));
  }
  body.bytes = std::move(*read);
  co_return body;
}

// Any status from 200 to 299 counts as stored; a 404 is an error here, unlike in the reads, since
// a write has no "not there" answer.
Task<Result<>> s3_put(S3ClientConfig config, std::string key, std::string body, std::string content_type) {
  const std::string url = s3_object_url(config, key);
  auto request = CO_TRY(signed_request("PUT", url, {{"content-type", std::move(content_type)}},
                                       std::move(body), config, kTransferTimeout));
  auto answer = co_await send(std::move(request));
  if (!answer) co_return fail(request_error("s3.put_failed", "PUT 请求", "PUT request", answer.error()));
  if (answer->status < 200 || answer->status > 299) co_return fail(status_error("PUT", answer->status, url));
  co_return Result<>{};
}

/// The objects under the remote's root in the bucket, each request signed.
class S3Transport final : public RemoteTransport {
 public:
  // The client's configuration is derived once here, while the settings are kept for the object
  // keys, which need the root and the profile.
  explicit S3Transport(const S3SyncSettings& settings)
      : settings_(settings), config_(s3_client_config_from_settings(settings)) {}

  Task<Result<>> test() override {
    // Asks for the bucket itself and not for an object, so the test also passes before the first
    // upload.
    const std::string url = s3_bucket_url(config_);
    auto request = CO_TRY(signed_request("HEAD", url, {}, "", config_, kMetadataTimeout));
    auto answer = co_await send(std::move(request));
    if (!answer) co_return fail(request_error("s3.connection_failed", "连接", "connection", answer.error()));
    if (answer->status < 200 || answer->status > 299)
      co_return fail(status_error("HEAD bucket", answer->status, url));
    co_return Result<>{};
  }

  // Nothing to create: S3 has no folders, and a key's slashes are only part of its name.
  Task<Result<>> prepare() override { co_return Result<>{}; }

  Task<Result<>> put(std::string file, std::string body, std::string content_type) override {
    co_return co_await s3_put(config_, s3_remote_key(settings_, file), std::move(body),
                              std::move(content_type));
  }

  // The legacy flag is ignored, in line with `reads_legacy_layout` answering false: there is one
  // layout on S3.
  Task<Result<std::optional<RemoteBody>>> get(std::string file, bool, std::uint64_t limit) override {
    co_return co_await s3_get(config_, s3_remote_key(settings_, file), limit);
  }

  Task<Result<std::optional<std::string>>> etag(std::string file) override {
    co_return co_await head_etag(config_, s3_remote_key(settings_, file));
  }

  bool reads_legacy_layout() const override { return false; }
  std::string remote_dir(bool) const override { return s3_remote_dir(settings_); }

 private:
  // The coroutine methods read these members through `this`, so the transport must live until
  // their tasks are done.
  S3SyncSettings settings_;
  S3ClientConfig config_;
};

}  // namespace

// Connects S3 to the code shared by the remotes, which reaches the settings, the status and the
// service's channel only through these pointers.
const RemoteKind<S3SyncSettings> kS3Remote{
    .name = "S3",
    .key = "s3",
    .stored = &SettingsStore::get_s3_sync_settings,
    .store = &SettingsStore::set_s3_sync_settings,
    .store_status = &SettingsStore::set_s3_sync_status,
    .secret = &S3SyncSettings::secret_access_key,
    .address = &S3SyncSettings::endpoint,
    .normalize = &normalize_s3_sync_settings,
    .validate = &validate_s3_sync_settings,
    .suppression = &SyncService::s3_suppression,
    .changes = &SyncService::s3_changes,
    .status_event = kS3SyncStatusUpdated,
    .transport = [](const S3SyncSettings& settings) -> std::unique_ptr<RemoteTransport> {
      // The transport copies the settings it is given, so later changes to them do not reach it;
      // new settings need a new transport.
      return std::make_unique<S3Transport>(settings);
    },
};

}  // namespace quilvane
