// How each family of providers is addressed on the wire: how a request path joins its base URL and how its
// credentials become headers. Where the API lives and which credentials it takes is the provider's record's
// (`tools/upstream_target.h`). Claude Code and Claude Desktop use `ClaudeAdapter`; the Codex-family apps
// `CodexAdapter`; Gemini CLI `GeminiAdapter`. Adapters hold no state.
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
#include "tools/upstream_target.h"

namespace quilvane::proxy {

inline constexpr std::string_view kCopilotApiHost = "githubcopilot.com";
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class UpstreamAdapter {
 public:
  virtual ~UpstreamAdapter() = default;
  virtual std::string_view display_name() const = 0;
  virtual std::string join_url(std::string_view base_url, std::string_view endpoint) const = 0;
  virtual Result<HeaderList, ProxyError> auth_headers(const UpstreamCredentials& credentials) const = 0;
};

class ClaudeAdapter final : public UpstreamAdapter {
 public:
  std::string_view display_name() const override { return "Claude"; }
  std::string join_url(std::string_view base_url, std::string_view endpoint) const override;
  Result<HeaderList, ProxyError> auth_headers(const UpstreamCredentials& credentials) const override;
};

class CodexAdapter final : public UpstreamAdapter {
 public:
  std::string_view display_name() const override { return "Codex"; }
  std::string join_url(std::string_view base_url, std::string_view endpoint) const override;
  Result<HeaderList, ProxyError> auth_headers(const UpstreamCredentials& credentials) const override;
};

class GeminiAdapter final : public UpstreamAdapter {
 public:
  std::string_view display_name() const override { return "Gemini"; }
  std::string join_url(std::string_view base_url, std::string_view endpoint) const override;
  Result<HeaderList, ProxyError> auth_headers(const UpstreamCredentials& credentials) const override;
};

/// The target's base URL, or the error of a provider that has none.
Result<std::string, ProxyError> target_base_url(const UpstreamTarget& target, const UpstreamAdapter& adapter);

/// The adapter of an app; `pi` has none ("pi does not support proxy routing").
Result<const UpstreamAdapter*, ProxyError> adapter_for_app(AppType app);

/// The URL's host is the Copilot API domain or one below it (never a URL that merely mentions it).
bool is_copilot_url(std::string_view url);

}  // namespace quilvane::proxy
