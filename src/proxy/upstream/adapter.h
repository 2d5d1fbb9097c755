// How each family of providers is addressed: where its API lives, which credentials and headers it takes,
// and how a request path joins its base URL. Claude Code and Claude Desktop use `ClaudeAdapter`; the
// Codex-family apps `CodexAdapter`; Gemini CLI `GeminiAdapter`. Adapters hold no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "proxy/proxy_error.h"

namespace quilvane::proxy {

inline constexpr std::string_view kCopilotApiHost = "githubcopilot.com";
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";

/// Placeholders of account-based providers; the attempt swaps them for the account's token.
inline constexpr std::string_view kCodexOAuthPlaceholder = "codex_oauth_placeholder";
inline constexpr std::string_view kXaiOAuthPlaceholder = "xai_oauth_placeholder";
inline constexpr std::string_view kCopilotPlaceholder = "copilot_placeholder";

enum class CredentialStrategy : std::uint8_t {
  ApiKeyHeader,
  AuthTokenBearer,
  Bearer,
  GoogleApiKey,
  GoogleOAuth,
  CopilotToken,
  CodexAccount,
  XaiAccount,
};

struct UpstreamCredentials {
  std::string api_key;
  std::optional<std::string> access_token;
  CredentialStrategy strategy = CredentialStrategy::ApiKeyHeader;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class UpstreamAdapter {
 public:
  virtual ~UpstreamAdapter() = default;
  virtual std::string_view display_name() const = 0;
  virtual Result<std::string, ProxyError> resolve_base_url(const Provider& provider) const = 0;
  virtual std::optional<UpstreamCredentials> resolve_credentials(const Provider& provider) const = 0;
  virtual std::string join_url(std::string_view base_url, std::string_view endpoint) const = 0;
  virtual Result<HeaderList, ProxyError> auth_headers(const UpstreamCredentials& credentials) const = 0;
};

class ClaudeAdapter final : public UpstreamAdapter {
 public:
  std::string_view display_name() const override { return "Claude"; }
  Result<std::string, ProxyError> resolve_base_url(const Provider& provider) const override;
  std::optional<UpstreamCredentials> resolve_credentials(const Provider& provider) const override;
  std::string join_url(std::string_view base_url, std::string_view endpoint) const override;
  Result<HeaderList, ProxyError> auth_headers(const UpstreamCredentials& credentials) const override;
};

class CodexAdapter final : public UpstreamAdapter {
 public:
  std::string_view display_name() const override { return "Codex"; }
  Result<std::string, ProxyError> resolve_base_url(const Provider& provider) const override;
  std::optional<UpstreamCredentials> resolve_credentials(const Provider& provider) const override;
  std::string join_url(std::string_view base_url, std::string_view endpoint) const override;
  Result<HeaderList, ProxyError> auth_headers(const UpstreamCredentials& credentials) const override;
};

class GeminiAdapter final : public UpstreamAdapter {
 public:
  std::string_view display_name() const override { return "Gemini"; }
  Result<std::string, ProxyError> resolve_base_url(const Provider& provider) const override;
  std::optional<UpstreamCredentials> resolve_credentials(const Provider& provider) const override;
  std::string join_url(std::string_view base_url, std::string_view endpoint) const override;
  Result<HeaderList, ProxyError> auth_headers(const UpstreamCredentials& credentials) const override;
};

/// The adapter of an app; `pi` has none ("pi does not support proxy routing").
Result<const UpstreamAdapter*, ProxyError> adapter_for_app(AppType app);

/// The URL's host is the Copilot API domain or one below it (never a URL that merely mentions it).
bool is_copilot_url(std::string_view url);
/// Copilot by its type, or by the Claude adapter's base URL.
bool is_claude_copilot(const Provider& provider);

}  // namespace quilvane::proxy
