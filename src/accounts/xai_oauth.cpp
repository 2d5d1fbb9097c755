/*
 * Signs xAI accounts in by device code, stores them in a file and hands out access tokens,
 * refreshing them when they near expiry. A login goes from `start_device_login`, which records a
 * pending entry, through repeated `poll_device_login` calls to `store_login`; later requests go
 * through `get_valid_access_token`. Both paths take their endpoints from `discover_endpoints`.
 * Changes to the accounts are made on a copy while `store_lock_` is held, and `save_store` puts
 * the copy in memory once it is on disk. Access tokens and pending logins live in memory only.
 */
#include "accounts/xai_oauth.h"

#include <charconv>

#include "base/encoding.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "model/vendor_hosts.h"
#include "net/global_client.h"

namespace quilvane::accounts {

namespace {

using Kind = XaiOAuthError::Kind;

constexpr std::string_view kUserAgent = "quilvane-xai-oauth";
constexpr std::string_view kScope = "openid profile email offline_access grok-cli:access api:access";
// 64 KiB, applied twice in `read_oauth_json_body`: to the announced length and to the bytes read.
constexpr std::size_t kBodyLimit = 65536;

XaiOAuthError error(Kind kind, std::string detail = {}) { return XaiOAuthError{kind, std::move(detail)}; }

// The form of the file on disk. Access tokens are not part of it, so after a restart the first
// request for an account has to refresh. `save_store` writes 1 as the version.
struct XaiOAuthStore {
  std::uint32_t version = 0;
  XaiAccounts accounts;
  std::optional<std::string> default_account_id;

  using Self = XaiOAuthStore;
  static constexpr auto fields =
      record("XaiOAuthStore", defaulted("version", &Self::version), defaulted("accounts", &Self::accounts),
             defaulted("default_account_id", &Self::default_account_id).omit_none());
};

struct DiscoveryDocument {
  std::string issuer;
  std::string token_endpoint;
  std::string device_authorization_endpoint;

  using Self = DiscoveryDocument;
  static constexpr auto fields =
      record("DiscoveryDocument", required("issuer", &Self::issuer),
             required("token_endpoint", &Self::token_endpoint),
             required("device_authorization_endpoint", &Self::device_authorization_endpoint));
};

struct XaiDeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  // Stands when the answer names no interval; `start_device_login` then clamps it and adds its
  // margin, which gives 8.
  std::uint64_t interval = 5;
};

/// The device answer as an object, or as an array of its values in order.
std::optional<XaiDeviceCode> parse_device_code(const Json& value) {
  XaiDeviceCode code;
  const auto text = [](JsonView item, std::string& out) {
    const auto found = item.string();
    if (!found) return false;
    out = std::string(*found);
    return true;
  };
  const auto number = [](JsonView item, std::uint64_t& out) {
    const auto found = item.u64();
    if (!found) return false;
    out = *found;
    return true;
  };
  const JsonView view(value);
  if (value.is_object()) {
    if (!text(view["device_code"], code.device_code) || !text(view["user_code"], code.user_code) ||
        !text(view["verification_uri"], code.verification_uri) ||
        !number(view["expires_in"], code.expires_in)) {
      return std::nullopt;
    }
    if (view["verification_uri_complete"].has_value()) {
      std::string complete;
      if (!text(view["verification_uri_complete"], complete)) return std::nullopt;
      code.verification_uri_complete = std::move(complete);
    }
    // Leaving the interval out is allowed, but one that is there and is not an unsigned number
    // refuses the whole answer instead of falling back to 5.
    if (view["interval"].exists() && !number(view["interval"], code.interval)) return std::nullopt;
    return code;
  }
  if (!value.is_array()) return std::nullopt;
  const auto& items = value.get_array();
  if (items.size() < 4 || items.size() > 6) return std::nullopt;
  if (!text(view[0], code.device_code) || !text(view[1], code.user_code) ||
      !text(view[2], code.verification_uri)) {
    return std::nullopt;
  }
  // In the array form the complete URI keeps its place even when there is none: it is written as
  // null, because the lifetime is looked for at index 4 and the interval at index 5.
  if (!view[3].is_null()) {
    std::string complete;
    if (!text(view[3], complete)) return std::nullopt;
    code.verification_uri_complete = std::move(complete);
  }
  if (items.size() < 5 || !number(view[4], code.expires_in)) return std::nullopt;
  if (items.size() == 6 && !number(view[5], code.interval)) return std::nullopt;
  return code;
}

XaiResult<OAuthTokenResponse> parse_token_response(const Json& value) {
  auto tokens = from_json<OAuthTokenResponse>(value);
  if (!tokens) return fail(error(Kind::Parse, "OAuth Token 响应字段无效"));
  return std::move(*tokens);
}

// Decoding only asks that the field be present, so an empty or blank token would otherwise be
// cached and handed out as a good one.
XaiResult<> require_access_token(std::string_view token) {
  if (is_blank(token)) return fail(error(Kind::TokenFetchFailed, "成功响应缺少 access_token"));
  return {};
}

struct XaiTokenClaims {
  std::optional<std::string> sub;
  std::optional<std::string> email;
  std::optional<std::string> preferred_username;
  std::optional<std::string> name;

  using Self = XaiTokenClaims;
  static constexpr auto fields =
      record("XaiTokenClaims", defaulted("sub", &Self::sub), defaulted("email", &Self::email),
             defaulted("preferred_username", &Self::preferred_username), defaulted("name", &Self::name));
};

/// The payload runs from the first "." to the second (or the end); the signature is not checked.
std::optional<XaiTokenClaims> decode_xai_token_claims(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  // With no second dot `find` returns `npos` and `substr` takes the rest, so "h.p" and "h.p.s"
  // both yield "p". `decode_jwt_payload` is stricter and wants exactly two dots.
  payload = payload.substr(0, payload.find('.'));
  if (payload.find('=') != std::string_view::npos) return std::nullopt;
  const auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto claims = from_json_text<XaiTokenClaims>(*bytes);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

struct AuthHost {
  std::string host;
  std::uint16_t port = 443;
};

// The configured host may carry a port, so it is parsed as a URL to split the two: "host:8443"
// gives port 8443 and plain "host" gives 443. `validate_xai_endpoint` compares against this pair.
AuthHost auth_host() {
  const std::string text = vendor_hosts::oauth_vendors().xai_auth_host;
  const auto url = Url::parse("https://" + text);
  if (!url) return AuthHost{text, 443};
  return AuthHost{url->host, url->port_or_default().value_or(443)};
}

// Uses the configured text as it stands, port included. It serves both as the base of the
// discovery URL and as the issuer that the discovery document must name.
std::string issuer_origin() { return "https://" + vendor_hosts::oauth_vendors().xai_auth_host; }

Task<XaiResult<net::HttpResponse>> send(net::HttpRequest request) {
  return send_for_account<XaiOAuthError>(std::move(request));
}

net::HttpRequest form_post(std::string url, std::string body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"User-Agent", std::string(kUserAgent)},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(body);
  return request;
}

// Redirect codes count as failures here, as does every other status outside 200 to 299.
bool success(unsigned status) { return status >= 200 && status < 300; }

}  // namespace

std::string XaiOAuthError::text() const {
  switch (kind) {
    case Kind::AuthorizationPending: return "等待用户授权中";
    case Kind::AccessDenied: return "用户拒绝授权";
    case Kind::ExpiredToken: return "Device Code 已过期";
    case Kind::TokenFetchFailed: return fmt::format("OAuth Token 获取失败: {}", detail);
    case Kind::RefreshTokenInvalid: return "Refresh Token 失效或已过期，请重新登录 xAI";
    case Kind::ReauthRequired: return fmt::format("账号需要重新登录: {}", detail);
    case Kind::Network: return fmt::format("网络错误: {}", detail);
    case Kind::Parse: return fmt::format("解析错误: {}", detail);
    case Kind::Io: return fmt::format("IO 错误: {}", detail);
    case Kind::AccountNotFound: return fmt::format("账号不存在: {}", detail);
  }
  // Reached only by a value outside the listed kinds; the switch has no default.
  return detail;
}

// ---- Answers

namespace {

/// What stands between "//" and the path, query or fragment: where a user name would be written, even an
/// empty one.
std::string_view authority_of(std::string_view url) {
  const std::size_t start = url.find("//");
  if (start == std::string_view::npos) return {};
  const std::string_view rest = url.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#\\"));
}

}  // namespace

// Device codes and refresh tokens are posted to the endpoints checked here, so scheme, host and
// port must all equal the configured ones; the path is left free. A URL without a port counts as
// its scheme's default and so matches a setting without a port.
XaiResult<> validate_xai_endpoint(std::string_view text) {
  const auto url = Url::parse(text);
  if (!url || url->host.empty()) return fail(error(Kind::Parse, "xAI 认证端点 URL 无效"));
  const AuthHost expected = auth_host();
  // The raw text is searched for "@" as well, because an empty user name leaves `user` and
  // `password` empty after parsing and would pass the two tests before it.
  if (url->scheme != "https" || url->host != expected.host || url->port_or_default() != expected.port ||
      !url->user.empty() || !url->password.empty() || authority_of(text).contains('@')) {
    return fail(error(Kind::Parse, "xAI discovery 返回了不受信任的认证端点"));
  }
  return {};
}

// The server's text ends up in messages, so just letters, digits, "_", "." and "-" are kept: "bad
// code!" becomes "badcode". If nothing is left, the answer counts as having no error code, and
// callers go on to judge it by its status.
std::optional<std::string> extract_oauth_error_code(const Json& value) {
  const auto code = JsonView(value)["error"].string();
  if (!value.is_object() || !code) return std::nullopt;
  std::string kept;
  for (const char c : *code) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '.' || c == '-';
    if (!allowed) continue;
    kept += c;
    // The cap counts kept characters, not those read, so dropped ones do not use it up.
    if (kept.size() == 64) break;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Uses the standard phrase and not the server's own: status 400 with the error "invalid_scope"
// gives "HTTP 400 Bad Request (invalid_scope)".
std::string format_oauth_http_error(unsigned status, const Json& value) {
  const std::string head = fmt::format("HTTP {} {}", status, standard_reason(status));
  if (const auto code = extract_oauth_error_code(value)) return fmt::format("{} ({})", head, *code);
  return head;
}

// A missing lifetime counts as one hour, while zero or a negative one is raised to 1 second. Such
// a short token falls under the margin in `cached_access_token`, so the next request refreshes
// again.
std::int64_t xai_token_expiry_ms(std::optional<std::int64_t> expires_in) {
  const std::int64_t seconds = expires_in ? std::max<std::int64_t>(*expires_in, 1) : 3600;
  return millis_after(now_unix_millis(), seconds);
}

std::optional<XaiAccountIdentity> derive_xai_account_identity(const OAuthTokenResponse& tokens) {
  std::optional<XaiTokenClaims> claims;
  if (tokens.id_token) claims = decode_xai_token_claims(*tokens.id_token);
  // The access token is read only when the id token is missing or cannot be decoded. An id token
  // that decodes but has no usable `sub` yields no identity.
  if (!claims) claims = decode_xai_token_claims(tokens.access_token);
  if (!claims || !claims->sub || is_blank(*claims->sub)) return std::nullopt;
  // `sub` becomes the key in the account map, so it is trimmed to keep surrounding spaces from
  // making a second account. The login is for display and is kept as sent.
  XaiAccountIdentity identity{std::string(trim(*claims->sub)), std::nullopt};
  for (const auto* candidate : {&claims->email, &claims->preferred_username, &claims->name}) {
    if (!*candidate) continue;
    if (!is_blank(**candidate)) identity.login = **candidate;
    // The first claim that is present ends the search even when it is blank. With an empty `email`
    // and a `name` of "Ann" the login stays empty, and the summary then shows part of the id.
    break;
  }
  return identity;
}

Task<XaiResult<Json>> read_oauth_json_body(net::HttpResponse& response) {
  if (const auto length = find_header(response.headers, "Content-Length")) {
    std::uint64_t announced = 0;
    const auto [end, code] = std::from_chars(length->data(), length->data() + length->size(), announced);
    // Saves reading a body whose size is already known to be too great: 65537 is refused here,
    // 65536 is read. A length that does not parse as a number is passed over, since the read below
    // has the same limit.
    if (code == std::errc() && end == length->data() + length->size() && announced > kBodyLimit) {
      co_return fail(error(Kind::Parse, "OAuth 响应超过大小限制"));
    }
  }
  auto body = co_await body_text(response, kBodyLimit);
  if (!body) {
    // An oversized body is reported as `Parse`, like the announced one above. Other read failures
    // become `Network` and keep `told`, so the window can still say that the host gave no answer.
    if (body.error().kind == net::HttpError::Kind::TooLarge)
      co_return fail(error(Kind::Parse, "OAuth 响应超过大小限制"));
    auto failed = error(Kind::Network, body.error().text);
    failed.told = body.error().told();
    co_return fail(std::move(failed));
  }
  auto parsed = parse_json(*body);
  if (!parsed) co_return fail(error(Kind::Parse, "OAuth 响应不是有效 JSON"));
  co_return std::move(*parsed);
}

// ---- Accounts

bool is_xai_account_usable(const XaiAccounts& accounts, const std::string& account_id) {
  const auto found = accounts.find(account_id);
  return found != accounts.end() && !found->second.requires_reauth;
}

// Gives nothing when there are no accounts or all of them need a new sign-in.
std::optional<std::string> pick_fallback_xai_account(const XaiAccounts& accounts) {
  return pick_newest_account(accounts,
                             [](const XaiAccountData& account) { return !account.requires_reauth; });
}

GitHubAccountSummary to_xai_account_summary(const XaiAccountData& account) {
  GitHubAccountSummary summary;
  summary.id = account.account_id;
  // Without a login the first 12 characters of the id stand in, so several nameless accounts can
  // be told apart in the list.
  summary.login =
      account.login ? *account.login : fmt::format("xAI ({})", take_chars(account.account_id, 12));
  summary.authenticated_at = account.authenticated_at;
  summary.github_domain = vendor_hosts::oauth_vendors().xai_domain;
  summary.reauth_required = account.requires_reauth;
  return summary;
}

// Returns a manager in every case. When the file cannot be read or decoded the manager starts
// without accounts, and `store_` remembers to move the file aside before the first save.
std::unique_ptr<XaiOAuthManager> XaiOAuthManager::load(const Path& config_dir) {
  std::unique_ptr<XaiOAuthManager> manager(new XaiOAuthManager(config_dir / "xai_oauth_auth.json"));
  manager->store_.load([&](std::string_view text) -> Result<void, std::string> {
    auto store = from_json_text<XaiOAuthStore>(text);
    if (!store) return fail(fmt::format("解析错误: {}", store.error()));
    // Both members are filled only after the whole text has decoded, so a damaged file never
    // leaves a half-loaded state.
    manager->accounts_ = std::move(store->accounts);
    manager->default_account_id_ = std::move(store->default_account_id);
    return {};
  });
  return manager;
}

// The fallback is worked out on each call and not written back, so a stored default that cannot be
// used stays in `default_account_id_` until a save changes it.
std::optional<std::string> XaiOAuthManager::resolve_account_id() const {
  if (default_account_id_ && is_xai_account_usable(accounts_, *default_account_id_))
    return default_account_id_;
  return pick_fallback_xai_account(accounts_);
}

XaiOAuthStatus XaiOAuthManager::status() const {
  XaiOAuthStatus status;
  status.default_account_id = resolve_account_id();
  for (const auto& [id, account] : accounts_) status.accounts.push_back(to_xai_account_summary(account));
  // Accounts that need a new sign-in go after the usable ones.
  const auto default_id = status.default_account_id;
  // `sort_account_summaries` does not look at `reauth_required`, hence the separate order here. An
  // account signed in at 200 that needs a new sign-in comes after a usable one from 100.
  std::ranges::sort(status.accounts, [&](const GitHubAccountSummary& a, const GitHubAccountSummary& b) {
    const bool a_default = default_id && a.id == *default_id;
    const bool b_default = default_id && b.id == *default_id;
    if (a_default != b_default) return a_default;
    if (a.reauth_required != b.reauth_required) return !a.reauth_required;
    if (a.authenticated_at != b.authenticated_at) return a.authenticated_at > b.authenticated_at;
    if (a.login != b.login) return a.login < b.login;
    return a.id < b.id;
  });
  // `at` cannot throw here: `resolve_account_id` returns only ids found in `accounts_`, and
  // nothing suspends in between. When all accounts need a new sign-in, `authenticated` is false
  // although the list is not empty.
  if (default_id) status.username = accounts_.at(*default_id).login;
  status.authenticated = default_id.has_value();
  return status;
}

// The caller must hold `store_lock_` from the moment it copies `accounts_` until this returns: the
// copy replaces the whole map, so a change made in between would be lost. Memory is touched only
// after the write has succeeded, so a failed save leaves the accounts and the default as they
// were.
Task<XaiResult<>> XaiOAuthManager::save_store(XaiAccounts accounts, std::optional<std::string> default_id) {
  const std::string bytes = write_json_pretty(to_json(XaiOAuthStore{1, accounts, default_id}));
  // The write blocks, so it runs away from the I/O thread. The lambda captures by reference, which
  // holds because `bytes` lives in this coroutine's frame until the await is over.
  auto written = co_await run_blocking([&] { return store_.save(bytes); });
  if (!written) co_return fail(error(Kind::Io, written.error().text()));
  accounts_ = std::move(accounts);
  default_account_id_ = std::move(default_id);
  co_return XaiResult<>();
}

// ---- Discovery and sign-in

Task<XaiResult<XaiOAuthEndpoints>> XaiOAuthManager::discover_endpoints() {
  // Only a fully checked result is cached, and it stays for the manager's lifetime; a failed
  // attempt is made afresh on the next call. No lock is held, so two early callers may both fetch.
  if (discovery_cache_) co_return *discovery_cache_;
  net::HttpRequest request;
  request.url = issuer_origin() + "/.well-known/openid-configuration";
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  auto response = CO_TRY(co_await send(std::move(request)));
  const Json body = CO_TRY(co_await read_oauth_json_body(response));
  if (!success(response.status)) {
    co_return fail(error(Kind::Network, fmt::format("xAI discovery 请求失败: HTTP {} {}", response.status,
                                                    standard_reason(response.status))));
  }
  const auto document = from_json<DiscoveryDocument>(body);
  if (!document) co_return fail(error(Kind::Parse, "xAI discovery 响应字段无效"));
  // An issuer with a trailing slash is accepted as equal to the one configured.
  if (trim_end(document->issuer, "/") != issuer_origin())
    co_return fail(error(Kind::Parse, "xAI discovery issuer 不匹配"));
  // Both endpoints are checked before caching, so users of the cache, and of the token endpoint
  // copied into a pending login, need not check them again.
  CO_TRY(validate_xai_endpoint(document->token_endpoint));
  CO_TRY(validate_xai_endpoint(document->device_authorization_endpoint));
  discovery_cache_ = XaiOAuthEndpoints{document->token_endpoint, document->device_authorization_endpoint};
  co_return *discovery_cache_;
}

Task<XaiResult<DeviceCodeAnswer>> XaiOAuthManager::start_device_login() {
  const auto endpoints = CO_TRY(co_await discover_endpoints());
  const std::string client_id = vendor_hosts::oauth_vendors().xai_client_id;
  auto response = CO_TRY(co_await send(form_post(endpoints.device_authorization_endpoint,
                                                 form_body({{"client_id", client_id}, {"scope", kScope}}))));
  const Json body = CO_TRY(co_await read_oauth_json_body(response));
  if (!success(response.status)) {
    co_return fail(error(Kind::TokenFetchFailed, format_oauth_http_error(response.status, body)));
  }
  const auto code = parse_device_code(body);
  if (!code) co_return fail(error(Kind::Parse, "设备授权响应字段无效"));
  // A margin of 3 seconds is added after clamping, so the wait lies between 4 and 63 seconds: 5
  // becomes 8 and 100 becomes 63.
  const std::uint64_t interval = std::clamp<std::uint64_t>(code->interval, 1, 60) + 3;
  // At most one day, which also keeps the cast to a signed number below within range.
  const std::uint64_t lifetime = std::clamp<std::uint64_t>(code->expires_in, 1, 86400);
  const std::int64_t now_ms = now_unix_millis();
  // A login the user gives up is not polled again, so expired entries are cleared out whenever a
  // new login starts.
  std::erase_if(pending_logins_, [&](const auto& entry) { return entry.second.expires_at_ms <= now_ms; });
  // The next poll time starts at `now_ms`, so the first poll goes out without a wait. The token
  // endpoint is kept with the entry, and polling needs no discovery.
  pending_logins_[code->device_code] = XaiPendingLogin{
      endpoints.token_endpoint, millis_after(now_ms, static_cast<std::int64_t>(lifetime)), interval, now_ms};
  // The complete URI already holds the user code, so it is preferred when the service sends one.
  co_return DeviceCodeAnswer{code->device_code, code->user_code,
                             code->verification_uri_complete.value_or(code->verification_uri), lifetime,
                             interval};
}

Task<XaiResult<GitHubAccountSummary>> XaiOAuthManager::poll_device_login(std::string device_code) {
  const std::int64_t now_ms = now_unix_millis();
  const auto entry = pending_logins_.find(device_code);
  if (entry == pending_logins_.end())
    co_return fail(error(Kind::TokenFetchFailed, "Device Code 不存在，请重新启动登录"));
  // Copied because the entry can be erased while the request below is awaited, for instance by
  // `clear_accounts`.
  const XaiPendingLogin pending = entry->second;
  if (now_ms >= pending.expires_at_ms) {
    pending_logins_.erase(entry);
    co_return fail(error(Kind::ExpiredToken));
  }
  // A poll that comes too early is answered as pending without a request, so a hasty front end
  // cannot exceed the service's interval.
  if (now_ms < pending.next_poll_at_ms) co_return fail(error(Kind::AuthorizationPending));
  // Set before the request goes out, so a second poll arriving while this one waits is turned away
  // as too early. `entry` must not be used after the next suspension.
  entry->second.next_poll_at_ms =
      millis_after(now_unix_millis(), saturating_cast<std::int64_t>(pending.interval_secs));

  const std::string client_id = vendor_hosts::oauth_vendors().xai_client_id;
  auto response = CO_TRY(co_await send(form_post(
      pending.token_endpoint, form_body({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                         {"client_id", client_id},
                                         {"device_code", device_code}}))));
  const Json body = CO_TRY(co_await read_oauth_json_body(response));
  // The error code is looked at before the status, because a device flow reports its normal
  // pending state as an HTTP error.
  if (const auto code = extract_oauth_error_code(body)) {
    if (*code == "authorization_pending") co_return fail(error(Kind::AuthorizationPending));
    if (*code == "slow_down") {
      // Looked up again since the login may have been cancelled during the request; indexing with
      // `[]` would bring it back.
      if (const auto still = pending_logins_.find(device_code); still != pending_logins_.end()) {
        // Each "slow_down" adds 5 seconds, so 8 becomes 13, up to 63, the same ceiling as at the
        // start.
        still->second.interval_secs =
            std::min<std::uint64_t>(saturating_add(still->second.interval_secs, 5), 63);
        still->second.next_poll_at_ms =
            millis_after(now_unix_millis(), saturating_cast<std::int64_t>(still->second.interval_secs));
      }
      co_return fail(error(Kind::AuthorizationPending));
    }
    if (*code == "access_denied") {
      // Denial and expiry are final, so the entry goes. Other failures leave it in place, and
      // polling can go on until the code expires.
      pending_logins_.erase(device_code);
      co_return fail(error(Kind::AccessDenied));
    }
    if (*code == "expired_token") {
      pending_logins_.erase(device_code);
      co_return fail(error(Kind::ExpiredToken));
    }
    co_return fail(error(Kind::TokenFetchFailed, format_oauth_http_error(response.status, body)));
  }
  if (!success(response.status)) {
    co_return fail(error(Kind::TokenFetchFailed,
                         fmt::format("HTTP {} {}", response.status, standard_reason(response.status))));
  }
  auto tokens = CO_TRY(parse_token_response(body));
  CO_TRY(require_access_token(tokens.access_token));
  // Only the refresh token is stored on disk, so an account without one could not be used once its
  // access token ran out.
  if (!tokens.refresh_token || is_blank(*tokens.refresh_token)) {
    co_return fail(error(Kind::TokenFetchFailed, "成功响应缺少 refresh_token"));
  }
  auto identity = derive_xai_account_identity(tokens);
  if (!identity) co_return fail(error(Kind::Parse, "xAI token 缺少稳定的 sub claim，未保存账号"));
  // The unsigned lifetime is capped at the signed maximum, so a huge value cannot turn negative
  // and be raised to 1 second.
  const std::int64_t expires_at = xai_token_expiry_ms(
      tokens.expires_in.transform([](std::uint64_t s) { return saturating_cast<std::int64_t>(s); }));
  co_return co_await store_login(std::move(*identity), std::move(*tokens.refresh_token),
                                 std::move(tokens.access_token), expires_at, device_code);
}

Task<XaiResult<GitHubAccountSummary>> XaiOAuthManager::store_login(XaiAccountIdentity identity,
                                                                   std::string refresh_token,
                                                                   std::string access_token,
                                                                   std::int64_t expires_at_ms,
                                                                   std::optional<std::string> device_code) {
  const auto held = co_await store_lock_.lock();
  // Tested only once the lock is held: `clear_accounts` empties the pending logins under the same
  // lock, so a login that was waiting for its answer or for the lock cannot bring an account back
  // after a log-out.
  if (device_code && !pending_logins_.contains(*device_code)) {
    co_return fail(error(Kind::TokenFetchFailed, "登录已取消，请重新启动登录"));
  }
  XaiAccounts copy = accounts_;
  // `authenticated_at` is in seconds, whereas token expiry is in milliseconds.
  XaiAccountData account{identity.account_id, identity.login, std::move(refresh_token), now_unix_seconds(),
                         false};
  const GitHubAccountSummary summary = to_xai_account_summary(account);
  // A repeated sign-in has the same id and replaces the old entry, which renews its refresh token
  // and clears `requires_reauth`.
  copy[identity.account_id] = std::move(account);
  std::optional<std::string> default_id = default_account_id_;
  // A usable default is left alone; the new account takes over only when there is none or it
  // cannot be used. The test runs on the copy, where the new account is already present.
  if (!default_id || !is_xai_account_usable(copy, *default_id)) default_id = identity.account_id;
  CO_TRY(co_await save_store(std::move(copy), std::move(default_id)));
  // These steps follow the save, so when it fails no token is cached and the pending login
  // remains.
  access_tokens_[identity.account_id] = XaiCachedToken{std::move(access_token), expires_at_ms};
  if (device_code) pending_logins_.erase(*device_code);
  co_return summary;
}

// ---- Tokens

std::optional<std::string> XaiOAuthManager::cached_access_token(const std::string& account_id) const {
  // Tested before the cache, so an account that was removed or needs a new sign-in gets no token
  // even if one is still cached.
  if (!is_xai_account_usable(accounts_, account_id)) return std::nullopt;
  const auto cached = access_tokens_.find(account_id);
  // A token needs at least 60 seconds left, so it does not run out while the request using it is
  // under way: 60,000 ms is accepted, 59,999 is not.
  if (cached == access_tokens_.end() ||
      saturating_sub(cached->second.expires_at_ms, now_unix_millis()) < 60'000) {
    return std::nullopt;
  }
  return cached->second.access_token;
}

Task<XaiResult<std::string>> XaiOAuthManager::get_valid_access_token(std::string account_id) {
  if (auto cached = cached_access_token(account_id)) co_return std::move(*cached);
  // The shared pointer is held in a local so that the mutex lives as long as `held`, even if
  // `remove_account` forgets it meanwhile.
  const auto lock = refresh_locks_.of(account_id);
  const auto held = co_await lock->lock();
  // Asked again because whoever held the lock before may just have refreshed. Without this,
  // waiting callers would each refresh in turn and spend the refresh token again.
  if (auto cached = cached_access_token(account_id)) co_return std::move(*cached);
  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) co_return fail(error(Kind::AccountNotFound, account_id));
  if (found->second.requires_reauth) co_return fail(error(Kind::ReauthRequired, account_id));
  // Kept as a copy, both because `found` may be invalid after the awaits below and to detect later
  // whether the account's token changed in the meantime.
  const std::string sent = found->second.refresh_token;
  const auto endpoints = CO_TRY(co_await discover_endpoints());

  const std::string client_id = vendor_hosts::oauth_vendors().xai_client_id;
  auto response =
      CO_TRY(co_await send(form_post(endpoints.token_endpoint, form_body({{"grant_type", "refresh_token"},
                                                                          {"client_id", client_id},
                                                                          {"refresh_token", sent},
                                                                          {"scope", kScope}}))));
  auto body = co_await read_oauth_json_body(response);
  // 401 and 403 reject the refresh token whatever the body says, so a body that failed to read is
  // not yet an error here. A 400 rejects at once only without a readable body; with one, its error
  // code decides.
  bool rejected = response.status == 401 || response.status == 403 || (response.status == 400 && !body);
  if (!rejected && !body) co_return fail(std::move(body).error());
  std::optional<OAuthTokenResponse> tokens;
  if (!rejected) {
    if (const auto code = extract_oauth_error_code(*body)) {
      // These two codes mean that the refresh token itself is refused, so the account is marked
      // below. Other codes, such as "invalid_scope", fail this call alone and leave the account
      // usable.
      if (*code == "invalid_grant" || *code == "invalid_token") {
        rejected = true;
      } else {
        co_return fail(error(Kind::TokenFetchFailed, format_oauth_http_error(response.status, *body)));
      }
    } else if (!success(response.status)) {
      co_return fail(error(Kind::TokenFetchFailed, format_oauth_http_error(response.status, *body)));
    } else {
      tokens = CO_TRY(parse_token_response(*body));
      CO_TRY(require_access_token(tokens->access_token));
    }
  }

  // Taken only after the network call, so a slow service does not hold up other account changes;
  // the account must therefore be looked up again. The order is refresh lock first, then
  // `store_lock_`: no method here does the reverse, which would risk a deadlock.
  const auto store_held = co_await store_lock_.lock();
  XaiAccounts copy = accounts_;
  const auto account = copy.find(account_id);
  if (account == copy.end()) co_return fail(error(Kind::AccountNotFound, account_id));
  if (rejected) {
    account->second.requires_reauth = true;
    // The user's chosen default stays while it can still be used; only a rejected default moves.
    std::optional<std::string> default_id = default_account_id_;
    if (!default_id || !is_xai_account_usable(copy, *default_id))
      default_id = pick_fallback_xai_account(copy);
    // Saved so that the need for a new sign-in survives a restart. From then on calls for this
    // account stop at the check before the request.
    CO_TRY(co_await save_store(std::move(copy), std::move(default_id)));
    access_tokens_.erase(account_id);
    co_return fail(error(Kind::ReauthRequired, account_id));
  }
  if (account->second.requires_reauth) co_return fail(error(Kind::ReauthRequired, account_id));
  // A new sign-in during the request has replaced the refresh token, so this answer belongs to the
  // old one and must not overwrite it.
  if (account->second.refresh_token != sent)
    co_return fail(error(Kind::TokenFetchFailed, "账号认证状态已变化，请重试请求"));
  const std::int64_t expires_at = xai_token_expiry_ms(
      tokens->expires_in.transform([](std::uint64_t s) { return saturating_cast<std::int64_t>(s); }));
  // Without a new refresh token nothing on disk changes, and the write is skipped.
  if (tokens->refresh_token && !is_blank(*tokens->refresh_token) && *tokens->refresh_token != sent) {
    // The rotated token is kept in memory even when the save fails: the spent one is refused from now on, and
    // the next save writes the new one.
    account->second.refresh_token = *tokens->refresh_token;
    auto saved = co_await save_store(copy, default_account_id_);
    if (!saved) {
      accounts_[account_id].refresh_token = *tokens->refresh_token;
      // The access token is not cached on this path, so the next call refreshes again, using the
      // new refresh token.
      co_return fail(std::move(saved).error());
    }
  }
  // Still under `store_lock_`, so the account cannot be removed between the checks above and this
  // write.
  access_tokens_[account_id] = XaiCachedToken{tokens->access_token, expires_at};
  co_return tokens->access_token;
}

// ---- Account changes

Task<XaiResult<>> XaiOAuthManager::set_default_account(std::string account_id) {
  const auto held = co_await store_lock_.lock();
  XaiAccounts copy = accounts_;
  const auto found = copy.find(account_id);
  if (found == copy.end()) co_return fail(error(Kind::AccountNotFound, account_id));
  // Refused because `resolve_account_id` would pass over such a default anyway.
  if (found->second.requires_reauth) co_return fail(error(Kind::ReauthRequired, account_id));
  co_return co_await save_store(std::move(copy), account_id);
}

Task<XaiResult<>> XaiOAuthManager::remove_account(std::string account_id) {
  const auto held = co_await store_lock_.lock();
  XaiAccounts copy = accounts_;
  if (copy.erase(account_id) == 0) co_return fail(error(Kind::AccountNotFound, account_id));
  // Stays empty unless one of the branches fills it. Removing the default moves it to the newest
  // usable account; removing another account keeps a usable default and drops one that needs a new
  // sign-in.
  std::optional<std::string> default_id;
  if (default_account_id_ == account_id) {
    default_id = pick_fallback_xai_account(copy);
  } else if (default_account_id_ && is_xai_account_usable(copy, *default_account_id_)) {
    default_id = default_account_id_;
  }
  CO_TRY(co_await save_store(std::move(copy), std::move(default_id)));
  // After the save, so a failed removal leaves the account with its token and lock.
  access_tokens_.erase(account_id);
  refresh_locks_.forget(account_id);
  co_return XaiResult<>();
}

Task<XaiResult<>> XaiOAuthManager::clear_accounts() {
  const auto held = co_await store_lock_.lock();
  // The files go first: if that fails, memory keeps the accounts and the log-out can be tried
  // again.
  auto removed = co_await run_blocking([&] { return store_.remove(); });
  if (!removed) co_return fail(error(Kind::Io, removed.error().text()));
  // Nothing suspends from here to the end, so other tasks see either all of this state or none of
  // it. Clearing the pending logins also makes `store_login` refuse a login still in progress.
  accounts_.clear();
  default_account_id_.reset();
  access_tokens_.clear();
  refresh_locks_.clear();
  pending_logins_.clear();
  co_return XaiResult<>();
}

}  // namespace quilvane::accounts
