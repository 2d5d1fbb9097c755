#include "accounts/copilot_auth.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "model/vendor_hosts.h"
#include "net/global_client.h"

namespace quilvane::accounts {

namespace {

using Kind = CopilotAuthError::Kind;

CopilotAuthError error(Kind kind, std::string detail = {}) {
  return CopilotAuthError{kind, std::move(detail)};
}

struct CopilotAuthStore {
  std::uint32_t version = 0;
  std::map<std::string, GitHubAccountData> accounts;
  std::optional<std::string> default_account_id;
  std::optional<std::string> github_token;
  std::optional<std::int64_t> authenticated_at;

  using Self = CopilotAuthStore;
  static constexpr auto fields =
      record("CopilotAuthStore", defaulted("version", &Self::version), defaulted("accounts", &Self::accounts),
             optional("default_account_id", &Self::default_account_id).omit_none(),
             optional("github_token", &Self::github_token).omit_none(),
             optional("authenticated_at", &Self::authenticated_at).omit_none());
};

struct CopilotTokenResponse {
  std::string token;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> refresh_in;

  using Self = CopilotTokenResponse;
  static constexpr auto fields =
      record("CopilotTokenResponse", required("token", &Self::token),
             required("expires_at", &Self::expires_at), optional("refresh_in", &Self::refresh_in));
};

struct GitHubOAuthResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> token_type;
  std::optional<std::string> scope;
  std::optional<std::string> error;
  std::optional<std::string> error_description;

  using Self = GitHubOAuthResponse;
  static constexpr auto fields =
      record("GitHubOAuthResponse", optional("access_token", &Self::access_token),
             optional("token_type", &Self::token_type), optional("scope", &Self::scope),
             optional("error", &Self::error), optional("error_description", &Self::error_description));
};

struct CopilotModelsResponse {
  std::vector<CopilotModel> data;

  using Self = CopilotModelsResponse;
  static constexpr auto fields = record("CopilotModelsResponse", required("data", &Self::data));
};

bool is_public(std::string_view domain) { return domain == vendor_hosts::oauth_vendors().github_domain; }

std::string client_id_for(std::string_view domain) {
  const auto vendors = vendor_hosts::oauth_vendors();
  return domain == vendors.github_domain ? vendors.github_client_id : vendors.github_enterprise_client_id;
}

bool token_expiring(const CopilotToken& token) { return token.expires_at - now_unix_seconds() < 60; }

GitHubAccountSummary summary_of(const std::string& id, const GitHubAccountData& account) {
  return GitHubAccountSummary{id,
                              account.user.login,
                              account.user.avatar_url,
                              account.authenticated_at,
                              account.github_domain.value_or(public_github_domain()),
                              false};
}

Task<CopilotResult<net::HttpResponse>> send(net::HttpRequest request) {
  return send_for_account<CopilotAuthError>(std::move(request));
}

/// The whole body decoded as `T`.
template <class T>
Task<CopilotResult<T>> decode_body(net::HttpResponse& response) {
  return decode_account_body<T, CopilotAuthError>(response);
}

bool success(const net::HttpResponse& response) { return response.status >= 200 && response.status < 300; }

net::HttpRequest copilot_user_request(std::string_view github_token, std::string_view domain) {
  net::HttpRequest request;
  request.url = github_api_base_url(domain) + "/copilot_internal/user";
  request.headers = {{"Authorization", fmt::format("token {}", github_token)},
                     {"Content-Type", "application/json"},
                     {"editor-version", std::string(kCopilotEditorVersion)},
                     {"editor-plugin-version", std::string(kCopilotEditorPluginVersion)},
                     {"user-agent", std::string(kCopilotUserAgent)},
                     {"x-github-api-version", std::string(kCopilotApiVersion)}};
  return request;
}

}  // namespace

std::string CopilotAuthError::text() const {
  switch (kind) {
    case Kind::AuthorizationPending: return "等待用户授权中";
    case Kind::AccessDenied: return "用户拒绝授权";
    case Kind::ExpiredToken: return "设备码已过期";
    case Kind::InvalidGitHubToken: return "GitHub 令牌无效或已过期";
    case Kind::CopilotTokenFailed: return fmt::format("Copilot 令牌获取失败: {}", detail);
    case Kind::Network: return fmt::format("网络错误: {}", detail);
    case Kind::Parse: return fmt::format("解析错误: {}", detail);
    case Kind::Io: return fmt::format("IO 错误: {}", detail);
    case Kind::NotSubscribed: return "用户未订阅 Copilot";
    case Kind::AccountNotFound: return fmt::format("账号不存在: {}", detail);
    case Kind::InvalidGitHubDomain: return fmt::format("无效的 GitHub 域名: {}", detail);
  }
  return detail;
}

namespace {

/// A host name (letters, digits and hyphens in dot-separated labels, none starting or ending with a hyphen)
/// with an optional port: what an address is built on. Anything else would only fail later, as a request.
bool is_host_and_port(std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::string_view host = text.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, is_ascii_digit) ||
        std::stoul(std::string(port)) > 65535)
      return false;
  }
  if (host.empty() || host.size() > 253) return false;
  for (const std::string_view label : split(host, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::ranges::all_of(label, [](char c) { return is_ascii_alphanumeric(c) || c == '-'; }))
      return false;
  }
  return true;
}

}  // namespace

std::string public_github_domain() { return vendor_hosts::oauth_vendors().github_domain; }

CopilotResult<std::string> normalize_github_domain(std::string_view input) {
  std::string_view text = trim(input);
  if (text.starts_with("https://")) {
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  }
  text = text.substr(0, text.find_first_of("/?#"));
  if (!is_host_and_port(text)) return fail(error(Kind::InvalidGitHubDomain, std::string(input)));
  return to_lower(text);
}

std::string github_api_base_url(std::string_view domain) {
  if (is_public(domain)) return vendor_hosts::oauth_vendors().github_api_base_url;
  return fmt::format("https://{}/api/v3", domain);
}

std::string default_copilot_api_base_url(std::string_view domain) {
  if (is_public(domain)) return vendor_hosts::oauth_vendors().copilot_api_base_url;
  return fmt::format("https://copilot-api.{}", domain);
}

std::string github_account_key(std::string_view domain, std::uint64_t user_id) {
  if (is_public(domain)) return std::to_string(user_id);
  return fmt::format("{}:{}", domain, user_id);
}

// ---- Store

std::unique_ptr<CopilotAuthManager> CopilotAuthManager::load(const Path& config_dir) {
  std::unique_ptr<CopilotAuthManager> manager(new CopilotAuthManager(config_dir / "copilot_auth.json"));
  manager->store_.load([&](std::string_view text) -> Result<void, std::string> {
    auto store = from_json_text<CopilotAuthStore>(text);
    if (!store) return fail(fmt::format("解析错误: {}", store.error()));
    if (store->version >= 2) {
      for (auto& [id, account] : store->accounts) {
        if (!account.github_domain) account.github_domain = public_github_domain();
      }
      manager->accounts_ = std::move(store->accounts);
      log::info("[CopilotAuth] 从磁盘加载 {} 个账号", manager->accounts_.size());
      manager->default_account_id_ = store->default_account_id;
      if (!manager->default_account_id_)
        manager->default_account_id_ = pick_newest_account(manager->accounts_);
    } else if (store->github_token) {
      log::info("[CopilotAuth] 检测到旧格式，将在首次访问时迁移");
      manager->legacy_github_token_ = std::move(store->github_token);
    }
    return {};
  });
  return manager;
}

std::optional<std::string> CopilotAuthManager::default_account_id() const {
  if (default_account_id_ && accounts_.contains(*default_account_id_)) return default_account_id_;
  return pick_newest_account(accounts_);
}

std::vector<GitHubAccountSummary> CopilotAuthManager::list_accounts() const {
  std::vector<GitHubAccountSummary> list;
  for (const auto& [id, account] : accounts_) list.push_back(summary_of(id, account));
  sort_account_summaries(list, default_account_id());
  return list;
}

std::string CopilotAuthManager::account_github_domain(const std::string& account_id) const {
  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) return public_github_domain();
  return found->second.github_domain.value_or(public_github_domain());
}

Task<CopilotResult<>> CopilotAuthManager::save() {
  const auto held = co_await store_lock_.lock();
  CopilotAuthStore store{3, accounts_, default_account_id(), std::nullopt, std::nullopt};
  const std::string bytes = write_json_pretty(to_json(store));
  const std::size_t count = store.accounts.size();
  auto written = co_await run_blocking([&] { return store_.save(bytes); });
  if (!written) co_return fail(error(Kind::Io, written.error().text()));
  log::info("[CopilotAuth] 保存到磁盘成功（{} 个账号）", count);
  co_return CopilotResult<>();
}

Task<CopilotResult<GitHubAccountSummary>> CopilotAuthManager::add_account(std::string github_token,
                                                                          GitHubUser user,
                                                                          std::string domain) {
  const std::string id = github_account_key(domain, user.id);
  GitHubAccountData account{std::move(github_token), std::move(user), now_unix_seconds(), domain};
  const GitHubAccountSummary summary = summary_of(id, account);
  accounts_[id] = std::move(account);
  if (!default_account_id_) default_account_id_ = id;
  migration_error_.reset();
  CO_TRY(co_await save());
  log::info("[CopilotAuth] 添加账号成功: {}", summary.login);
  co_return summary;
}

Task<CopilotResult<>> CopilotAuthManager::remove_account(std::string account_id) {
  log::info("[CopilotAuth] 移除账号: {}", account_id);
  if (accounts_.erase(account_id) == 0) co_return fail(error(Kind::AccountNotFound, account_id));
  copilot_tokens_.erase(account_id);
  models_cache_.erase(account_id);
  token_refresh_locks_.forget(account_id);
  api_endpoints_.erase(account_id);
  endpoint_fetch_locks_.forget(account_id);
  if (default_account_id_ == account_id) default_account_id_ = pick_newest_account(accounts_);
  co_return co_await save();
}

Task<CopilotResult<>> CopilotAuthManager::set_default_account(std::string account_id) {
  if (!accounts_.contains(account_id)) co_return fail(error(Kind::AccountNotFound, account_id));
  default_account_id_ = account_id;
  co_return co_await save();
}

Task<CopilotResult<>> CopilotAuthManager::clear_all() {
  log::info("[CopilotAuth] 清除所有认证");
  accounts_.clear();
  default_account_id_.reset();
  migration_error_.reset();
  copilot_tokens_.clear();
  models_cache_.clear();
  token_refresh_locks_.clear();
  api_endpoints_.clear();
  endpoint_fetch_locks_.clear();
  // A log-out that reported success must not sign the user in again from a token still pending.
  legacy_github_token_.reset();
  const auto held = co_await store_lock_.lock();
  auto removed = co_await run_blocking([&] { return store_.remove(); });
  if (!removed) co_return fail(error(Kind::Io, removed.error().text()));
  co_return CopilotResult<>();
}

Task<CopilotAuthStatus> CopilotAuthManager::get_status() {
  // A failed migration is kept in `migration_error_`, which the status carries.
  (void)co_await migrate_legacy();
  CopilotAuthStatus status;
  status.default_account_id = default_account_id();
  status.accounts = list_accounts();
  status.migration_error = migration_error_;
  if (status.default_account_id) {
    status.username = accounts_.at(*status.default_account_id).user.login;
    if (const auto token = copilot_tokens_.find(*status.default_account_id); token != copilot_tokens_.end()) {
      status.expires_at = token->second.expires_at;
    }
  } else if (!status.accounts.empty()) {
    status.username = status.accounts.front().login;
  }
  status.authenticated = !status.accounts.empty();
  co_return status;
}

Task<CopilotResult<>> CopilotAuthManager::migrate_legacy() {
  if (!legacy_github_token_) co_return CopilotResult<>();
  const std::string token = *legacy_github_token_;
  log::info("[CopilotAuth] 执行旧格式迁移");
  const std::string domain = public_github_domain();
  auto user = co_await fetch_github_user(token, domain);
  // A log-out while GitHub was asked dropped the token, and must not be undone by this migration.
  if (legacy_github_token_ != token) co_return CopilotResult<>();
  if (!user) {
    migration_error_ = fmt::format("Legacy Copilot auth migration failed: {}", user.error().text());
    log::warn("[CopilotAuth] 迁移失败，旧 token 可能已失效: {}", user.error().text());
    legacy_github_token_.reset();
    co_return CopilotResult<>();
  }
  const std::string id = github_account_key(domain, user->id);
  if (auto exchanged = co_await exchange_copilot_token(token, id, domain); !exchanged) {
    log::warn("[CopilotAuth] 迁移时验证 Copilot 订阅失败: {}", exchanged.error().text());
  }
  if (legacy_github_token_ != token) {
    // Signed out meanwhile (or migrated by a caller before us): no token may outlive its account.
    if (!accounts_.contains(id)) copilot_tokens_.erase(id);
    co_return CopilotResult<>();
  }
  CO_TRY(co_await add_account(token, std::move(*user), domain));
  migration_error_.reset();
  log::info("[CopilotAuth] 旧格式迁移完成");
  legacy_github_token_.reset();
  co_return CopilotResult<>();
}

Task<CopilotResult<GitHubUser>> CopilotAuthManager::fetch_github_user(std::string github_token,
                                                                      std::string domain) {
  net::HttpRequest request;
  request.url = github_api_base_url(domain) + "/user";
  request.headers = {{"Authorization", fmt::format("token {}", github_token)},
                     {"User-Agent", std::string(kCopilotUserAgent)},
                     {"Editor-Version", std::string(kCopilotEditorVersion)},
                     {"Editor-Plugin-Version", std::string(kCopilotEditorPluginVersion)}};
  auto response = CO_TRY(co_await send(std::move(request)));
  if (!success(response)) co_return fail(error(Kind::InvalidGitHubToken));
  auto user = CO_TRY(co_await decode_body<GitHubUser>(response));
  log::info("[CopilotAuth] 获取用户信息成功: {}", user.login);
  co_return user;
}

// ---- Sign-in

Task<CopilotResult<DeviceCodeAnswer>> CopilotAuthManager::start_device_flow(
    std::optional<std::string> given) {
  const std::string domain = given ? CO_TRY(normalize_github_domain(*given)) : public_github_domain();
  log::info("[CopilotAuth] 启动设备码流程 (domain: {})", domain);
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("https://{}/login/device/code", domain);
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", std::string(kCopilotUserAgent)},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_body({{"client_id", client_id_for(domain)}, {"scope", "read:user"}});
  auto response = CO_TRY(co_await send(std::move(request)));
  if (!success(response)) {
    const std::string body = co_await body_text_or_empty(response);
    co_return fail(
        error(Kind::Network, fmt::format("GitHub 设备码请求失败: {} - {}", status_text(response), body)));
  }
  auto answer = CO_TRY(co_await decode_body<DeviceCodeAnswer>(response));
  log::info("[CopilotAuth] 获取设备码成功，user_code: {}", answer.user_code);
  co_return answer;
}

Task<CopilotResult<GitHubAccountSummary>> CopilotAuthManager::poll_for_account(
    std::string device_code, std::optional<std::string> given) {
  const std::string domain = given ? CO_TRY(normalize_github_domain(*given)) : public_github_domain();
  log::debug("[CopilotAuth] 轮询 OAuth Token (domain: {})", domain);
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("https://{}/login/oauth/access_token", domain);
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", std::string(kCopilotUserAgent)},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_body({{"client_id", client_id_for(domain)},
                            {"device_code", device_code},
                            {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
  auto response = CO_TRY(co_await send(std::move(request)));
  // GitHub answers a pending flow with 400 and the reason in the body.
  auto answer = CO_TRY(co_await decode_body<GitHubOAuthResponse>(response));
  if (answer.error) {
    const std::string& code = *answer.error;
    if (code == "authorization_pending" || code == "slow_down")
      co_return fail(error(Kind::AuthorizationPending));
    if (code == "expired_token") co_return fail(error(Kind::ExpiredToken));
    if (code == "access_denied") co_return fail(error(Kind::AccessDenied));
    co_return fail(error(Kind::Network, fmt::format("{}: {}", code, answer.error_description.value_or(""))));
  }
  if (!answer.access_token) co_return fail(error(Kind::Parse, "缺少 access_token"));
  log::info("[CopilotAuth] OAuth Token 获取成功");
  auto user = CO_TRY(co_await fetch_github_user(*answer.access_token, domain));
  if (is_public(domain)) {
    CO_TRY(
        co_await exchange_copilot_token(*answer.access_token, github_account_key(domain, user.id), domain));
  } else {
    log::info("[CopilotAuth] GHES 账号，跳过 Copilot Token 兑换，直接使用 OAuth token");
  }
  co_return co_await add_account(std::move(*answer.access_token), std::move(user), domain);
}

// ---- Tokens and endpoints

Task<CopilotResult<>> CopilotAuthManager::exchange_copilot_token(std::string github_token,
                                                                 std::string account_id, std::string domain) {
  log::debug("[CopilotAuth] 获取账号 {} 的 Copilot Token (domain: {})", account_id, domain);
  net::HttpRequest request;
  request.url = github_api_base_url(domain) + "/copilot_internal/v2/token";
  request.headers = {{"Authorization", fmt::format("token {}", github_token)},
                     {"User-Agent", std::string(kCopilotUserAgent)},
                     {"Editor-Version", std::string(kCopilotEditorVersion)},
                     {"Editor-Plugin-Version", std::string(kCopilotEditorPluginVersion)}};
  auto response = CO_TRY(co_await send(std::move(request)));
  if (response.status == 403) co_return fail(error(Kind::NotSubscribed));
  if (response.status == 401) co_return fail(error(Kind::InvalidGitHubToken));
  if (!success(response)) {
    const std::string body = co_await body_text_or_empty(response);
    co_return fail(error(Kind::CopilotTokenFailed, fmt::format("{}: {}", status_text(response), body)));
  }
  auto answer = CO_TRY(co_await decode_body<CopilotTokenResponse>(response));
  log::info("[CopilotAuth] 账号 {} 的 Copilot Token 获取成功，过期时间: {}", account_id, answer.expires_at);
  copilot_tokens_[account_id] = CopilotToken{std::move(answer.token), answer.expires_at};
  co_return CopilotResult<>();
}

Task<CopilotResult<std::string>> CopilotAuthManager::get_valid_token_for_account(std::string account_id) {
  CO_TRY(co_await migrate_legacy());
  if (!is_public(account_github_domain(account_id))) {
    const auto found = accounts_.find(account_id);
    if (found == accounts_.end()) co_return fail(error(Kind::AccountNotFound, account_id));
    co_return found->second.github_token;
  }
  if (const auto cached = copilot_tokens_.find(account_id);
      cached != copilot_tokens_.end() && !token_expiring(cached->second)) {
    co_return cached->second.token;
  }
  log::info("[CopilotAuth] 账号 {} 的 Copilot Token 需要刷新", account_id);
  const auto lock = token_refresh_locks_.of(account_id);
  const auto held = co_await lock->lock();
  // Whoever held the lock before may have refreshed already.
  if (const auto cached = copilot_tokens_.find(account_id);
      cached != copilot_tokens_.end() && !token_expiring(cached->second)) {
    co_return cached->second.token;
  }
  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) co_return fail(error(Kind::AccountNotFound, account_id));
  const std::string github_token = found->second.github_token;
  const std::string domain = found->second.github_domain.value_or(public_github_domain());
  CO_TRY(co_await exchange_copilot_token(github_token, account_id, domain));
  const auto fresh = copilot_tokens_.find(account_id);
  if (fresh == copilot_tokens_.end()) co_return fail(error(Kind::CopilotTokenFailed, "刷新后仍无令牌"));
  co_return fresh->second.token;
}

Task<CopilotResult<std::string>> CopilotAuthManager::get_valid_token() {
  CO_TRY(co_await migrate_legacy());
  const auto id = default_account_id();
  if (!id) co_return fail(error(Kind::InvalidGitHubToken));
  co_return co_await get_valid_token_for_account(*id);
}

Task<CopilotResult<std::string>> CopilotAuthManager::discover_api_endpoint(const std::string& account_id) {
  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) co_return fail(error(Kind::AccountNotFound, account_id));
  const std::string domain = found->second.github_domain.value_or(public_github_domain());
  log::debug("[CopilotAuth] 为账号 {} 惰性拉取动态 API 端点", account_id);
  auto response = CO_TRY(co_await send(copilot_user_request(found->second.github_token, domain)));
  if (response.status == 401) co_return fail(error(Kind::InvalidGitHubToken));
  if (!success(response)) {
    co_return fail(
        error(Kind::CopilotTokenFailed, fmt::format("获取 API 端点失败: {}", status_text(response))));
  }
  auto usage = CO_TRY(co_await decode_body<CopilotUsageResponse>(response));
  std::string endpoint = usage.endpoints ? usage.endpoints->api : default_copilot_api_base_url(domain);
  api_endpoints_[account_id] = endpoint;
  log::debug("[CopilotAuth] 账号 {} 已缓存 API 端点", account_id);
  co_return endpoint;
}

Task<std::string> CopilotAuthManager::get_api_endpoint_for_account(std::string account_id) {
  // A failed migration is kept for the status; the endpoint is found as for any account.
  (void)co_await migrate_legacy();
  if (const auto cached = api_endpoints_.find(account_id); cached != api_endpoints_.end()) {
    co_return cached->second;
  }
  const auto lock = endpoint_fetch_locks_.of(account_id);
  const auto held = co_await lock->lock();
  if (const auto cached = api_endpoints_.find(account_id); cached != api_endpoints_.end()) {
    co_return cached->second;
  }
  auto discovered = co_await discover_api_endpoint(account_id);
  if (discovered) co_return std::move(*discovered);
  log::debug("[CopilotAuth] 获取账号 {} 动态 API 端点失败: {}，使用默认值", account_id,
             discovered.error().text());
  co_return default_copilot_api_base_url(account_github_domain(account_id));
}

Task<std::string> CopilotAuthManager::get_api_endpoint() {
  // A failed migration is kept for the status; the endpoint is found as for any account.
  (void)co_await migrate_legacy();
  const auto id = default_account_id();
  if (!id) co_return default_copilot_api_base_url(public_github_domain());
  co_return co_await get_api_endpoint_for_account(*id);
}

// ---- Usage and models

Task<CopilotResult<CopilotUsageResponse>> CopilotAuthManager::fetch_usage_for_account(
    std::string account_id) {
  const auto found = accounts_.find(account_id);
  if (found == accounts_.end()) co_return fail(error(Kind::AccountNotFound, account_id));
  const std::string domain = found->second.github_domain.value_or(public_github_domain());
  log::info("[CopilotAuth] 获取账号 {} 的 Copilot 使用量", account_id);
  auto response = CO_TRY(co_await send(copilot_user_request(found->second.github_token, domain)));
  if (response.status == 401) co_return fail(error(Kind::InvalidGitHubToken));
  if (!success(response)) {
    const std::string body = co_await body_text_or_empty(response);
    co_return fail(
        error(Kind::CopilotTokenFailed, fmt::format("获取使用量失败: {} - {}", status_text(response), body)));
  }
  auto usage = CO_TRY(co_await decode_body<CopilotUsageResponse>(response));
  if (usage.endpoints) {
    api_endpoints_[account_id] = usage.endpoints->api;
    log::debug("[CopilotAuth] 账号 {} 已保存动态 API 端点", account_id);
  }
  log::info("[CopilotAuth] 获取使用量成功，计划: {}, 重置日期: {}", usage.copilot_plan,
            usage.quota_reset_date);
  co_return usage;
}

Task<CopilotResult<CopilotUsageResponse>> CopilotAuthManager::fetch_usage() {
  const auto id = default_account_id();
  if (!id) co_return fail(error(Kind::InvalidGitHubToken));
  co_return co_await fetch_usage_for_account(*id);
}

Task<CopilotResult<std::vector<CopilotModel>>> CopilotAuthManager::fetch_models_for_account(
    std::string account_id) {
  CO_TRY(co_await migrate_legacy());
  if (const auto cached = models_cache_.find(account_id); cached != models_cache_.end()) {
    co_return cached->second;
  }
  const std::string token = CO_TRY(co_await get_valid_token_for_account(account_id));
  const std::string base = co_await get_api_endpoint_for_account(account_id);
  log::info("[CopilotAuth] 获取账号 {} 的 Copilot 可用模型", account_id);
  net::HttpRequest request;
  request.url = base + "/models";
  request.headers = {{"Authorization", fmt::format("Bearer {}", token)},
                     {"Content-Type", "application/json"},
                     {"copilot-integration-id", std::string(kCopilotIntegrationId)},
                     {"editor-version", std::string(kCopilotEditorVersion)},
                     {"editor-plugin-version", std::string(kCopilotEditorPluginVersion)},
                     {"user-agent", std::string(kCopilotUserAgent)},
                     {"x-github-api-version", std::string(kCopilotApiVersion)}};
  auto response = CO_TRY(co_await send(std::move(request)));
  if (!success(response)) {
    const std::string body = co_await body_text_or_empty(response);
    co_return fail(error(Kind::CopilotTokenFailed,
                         fmt::format("获取模型列表失败: {} - {}", status_text(response), body)));
  }
  auto answer = CO_TRY(co_await decode_body<CopilotModelsResponse>(response));
  std::vector<CopilotModel> kept;
  for (auto& model : answer.data) {
    if (model.model_picker_enabled) kept.push_back(std::move(model));
  }
  log::info("[CopilotAuth] 获取到 {} 个可用模型", kept.size());
  models_cache_[account_id] = kept;
  co_return kept;
}

Task<CopilotResult<std::vector<CopilotModel>>> CopilotAuthManager::fetch_models() {
  const auto id = default_account_id();
  if (!id) co_return fail(error(Kind::InvalidGitHubToken));
  co_return co_await fetch_models_for_account(*id);
}

Task<CopilotResult<std::optional<std::string>>> CopilotAuthManager::find_model(std::string account_id,
                                                                               std::string model_id) {
  const auto models = CO_TRY(co_await fetch_models_for_account(std::move(account_id)));
  for (const auto& model : models) {
    if (model.id == model_id) co_return std::optional<std::string>(model.vendor);
  }
  co_return std::optional<std::string>();
}

}  // namespace quilvane::accounts
