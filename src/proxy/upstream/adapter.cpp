#include "proxy/upstream/adapter.h"

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "convert/claude_request.h"
#include "convert/codex_provider_kind.h"
#include "model/provider_checks.h"
#include "model/tool_traits.h"
#include "model/vendor_hosts.h"

namespace quilvane::proxy {
namespace {

Result<std::string, ProxyError> header_value(std::string_view text) {
  auto value = auth_header_value(text);
  if (!value) return fail(ProxyError::auth(value.error()));
  return std::move(*value);
}

Result<HeaderList, ProxyError> bearer(std::string_view token) {
  HeaderList headers;
  headers.emplace_back("authorization", TRY(header_value(fmt::format("Bearer {}", token))));
  return headers;
}

/// Google OAuth headers. A JSON credential without an access token is never sent as the bearer value: it
/// would carry the refresh token and the client secret upstream.
Result<HeaderList, ProxyError> google_oauth_headers(const UpstreamCredentials& credentials) {
  std::string_view token = credentials.api_key;
  if (credentials.access_token && !credentials.access_token->empty()) {
    token = *credentials.access_token;
  } else if (credentials.api_key.starts_with("{")) {
    log::warn("[Gemini OAuth] OAuth credentials without an access_token are not sent upstream");
    return fail(ProxyError::auth("Gemini OAuth credentials carry no access_token"));
  }
  auto headers = TRY(bearer(token));
  headers.emplace_back("x-goog-api-client", "GeminiCLI/1.0");
  return headers;
}

/// The vendor table may point the ChatGPT backend elsewhere (a test's own server).
std::string chatgpt_codex_base_url() { return vendor_hosts::oauth_vendors().chatgpt_codex_base_url; }

/// Likewise the xAI API of the signed-in xAI accounts.
std::string xai_api_base_url() { return vendor_hosts::oauth_vendors().xai_api_base_url; }

bool is_xai_api_base_url(std::string_view base_url) {
  return base_url.ends_with("/v1") && base_url == xai_api_base_url();
}

bool is_chatgpt_codex_base_url(std::string_view base_url) {
  // The table is read only for a URL that can be the backend's, so other requests pay nothing for it.
  return base_url.ends_with("/backend-api/codex") && base_url == chatgpt_codex_base_url();
}

std::string collapse_v1(std::string url) {
  while (url.contains("/v1/v1")) url = replace_all(url, "/v1/v1", "/v1");
  return url;
}

}  // namespace

bool is_copilot_url(std::string_view url) { return host_matches_domains(url, {kCopilotApiHost}); }

// Claude.

std::string ClaudeAdapter::join_url(std::string_view base_url, std::string_view endpoint) const {
  if (is_xai_api_base_url(base_url)) {
    std::string url = fmt::format("{}/responses", base_url);
    if (const auto mark = endpoint.find('?'); mark != std::string_view::npos && mark + 1 < endpoint.size())
      url += fmt::format("?{}", endpoint.substr(mark + 1));
    return url;
  }
  if (is_chatgpt_codex_base_url(base_url)) return fmt::format("{}/responses", base_url);
  return collapse_v1(fmt::format("{}/{}", trim_end(base_url, "/"), trim_start(endpoint, "/")));
}

Result<HeaderList, ProxyError> ClaudeAdapter::auth_headers(const UpstreamCredentials& credentials) const {
  const auto& key = credentials.api_key;
  switch (credentials.strategy) {
    case CredentialStrategy::ApiKeyHeader: {
      HeaderList headers;
      headers.emplace_back("x-api-key", TRY(header_value(key)));
      return headers;
    }
    case CredentialStrategy::AuthTokenBearer:
    case CredentialStrategy::Bearer:
    case CredentialStrategy::XaiAccount: return bearer(key);
    case CredentialStrategy::GoogleApiKey: {
      HeaderList headers;
      headers.emplace_back("x-goog-api-key", TRY(header_value(key)));
      return headers;
    }
    case CredentialStrategy::GoogleOAuth: return google_oauth_headers(credentials);
    case CredentialStrategy::CopilotToken: {
      auto headers = TRY(bearer(key));
      const auto request_id = new_uuid();
      for (auto [name, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
               {"editor-version", "vscode/1.110.1"},
               {"editor-plugin-version", "copilot-chat/0.38.2"},
               {"copilot-integration-id", "vscode-chat"},
               {"user-agent", "GitHubCopilotChat/0.38.2"},
               {"x-github-api-version", "2025-10-01"},
               {"openai-intent", "conversation-agent"},
               {"x-initiator", "user"},
               {"x-interaction-type", "conversation-agent"},
               {"x-vscode-user-agent-library-version", "electron-fetch"},
               {"x-request-id", request_id},
               {"x-agent-task-id", request_id}})
        headers.emplace_back(std::string(name), std::string(value));
      return headers;
    }
    case CredentialStrategy::CodexAccount: {
      auto headers = TRY(bearer(key));
      headers.emplace_back("originator", "codex_cli_rs");
      headers.emplace_back("version", "0.153.4");
      return headers;
    }
  }
  return HeaderList{};
}

// Codex.

std::string CodexAdapter::join_url(std::string_view base_url, std::string_view endpoint) const {
  const auto base = trim_end(base_url, "/");
  const auto path = trim_start(endpoint, "/");
  bool has_path = base.ends_with("/v1");
  if (const auto scheme = base.find("://"); scheme != std::string_view::npos) {
    has_path = has_path || base.find('/', scheme + 3) != std::string_view::npos;
  } else {
    has_path = has_path || base.contains('/');
  }
  return collapse_v1(has_path ? fmt::format("{}/{}", base, path) : fmt::format("{}/v1/{}", base, path));
}

Result<HeaderList, ProxyError> CodexAdapter::auth_headers(const UpstreamCredentials& credentials) const {
  if (credentials.strategy == CredentialStrategy::ApiKeyHeader) {
    HeaderList headers;
    headers.emplace_back("x-api-key", TRY(header_value(credentials.api_key)));
    return headers;
  }
  return bearer(credentials.api_key);
}

// Gemini.

std::string GeminiAdapter::join_url(std::string_view base_url, std::string_view endpoint) const {
  std::string url = fmt::format("{}/{}", trim_end(base_url, "/"), trim_start(endpoint, "/"));
  for (const std::string_view segment : {"/v1beta", "/v1"}) {
    const auto doubled = fmt::format("{}{}", segment, segment);
    if (url.contains(doubled)) url = replace_all(url, doubled, segment);
  }
  return url;
}

Result<HeaderList, ProxyError> GeminiAdapter::auth_headers(const UpstreamCredentials& credentials) const {
  if (credentials.strategy == CredentialStrategy::GoogleOAuth) return google_oauth_headers(credentials);
  HeaderList headers;
  headers.emplace_back("x-goog-api-key", TRY(header_value(credentials.api_key)));
  return headers;
}

Result<std::string, ProxyError> target_base_url(const UpstreamTarget& target,
                                                const UpstreamAdapter& adapter) {
  if (target.base_url.empty())
    return fail(ProxyError::config(fmt::format("{} Provider 缺少 base_url 配置", adapter.display_name())));
  return target.base_url;
}

Result<const UpstreamAdapter*, ProxyError> adapter_for_app(AppType app) {
  static const ClaudeAdapter claude;
  static const CodexAdapter codex;
  static const GeminiAdapter gemini;
  const ToolTraits& tool = tool_traits(app);
  if (!tool.proxy_routes)
    return fail(ProxyError::config(fmt::format("{} does not support proxy routing", app_id(app))));
  if (tool.client_format == ApiFormat::Anthropic) return &claude;
  if (tool.client_format == ApiFormat::GeminiNative) return &gemini;
  return &codex;
}

}  // namespace quilvane::proxy
