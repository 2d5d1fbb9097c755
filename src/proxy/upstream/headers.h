// What an upstream request carries besides the body: the client's headers less its credentials and its
// network path, the provider's credentials, the headers the proxy sets itself, and the user's local
// overrides. Also the guards that keep a placeholder credential or another ChatGPT account off the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "model/api_format.h"
#include "model/provider.h"
#include "model/proxy_config.h"
#include "net/http.h"
#include "proxy/format_plan.h"
#include "proxy/proxy_error.h"
#include "proxy/upstream/adapter.h"

namespace quilvane::proxy {

inline constexpr std::string_view kManagedPlaceholder = "PROXY_MANAGED";
inline constexpr std::string_view kClaudeCodeUserAgent = "claude-cli/1.0.119 (external, cli)";
inline constexpr std::string_view kClaudeCodeBeta = "claude-code-20250219";
inline constexpr std::string_view kOneMillionBeta = "context-1m-2025-08-07";

/// Visible ASCII and tabs: what may stand in a header value.
bool is_visible_header_value(std::string_view value);
bool is_valid_header_name(std::string_view name);

struct HeaderFlags {
  bool is_copilot = false;
  bool codex_official = false;
  bool responses_to_anthropic = false;
  bool claude_code_impersonation = false;
  bool one_m_context = false;
  bool force_identity_encoding = false;
  /// The wire format of a Claude client's request; none for the other clients.
  std::optional<ApiFormat> api_format;
};

std::optional<std::string> user_agent_override(const Provider& provider, const HeaderFlags& flags);

struct ComputedBeta {
  std::optional<std::string> value;
  bool version_passthrough = false;
};
ComputedBeta computed_anthropic_beta(const net::HttpHeaders& client, const HeaderFlags& flags);

HeaderList session_headers(std::string_view session_id);

struct CopilotClassification;
/// The Copilot headers that follow the request's classification.
void adjust_copilot_credential_headers(HeaderList& headers, const CopilotClassification& classification,
                                       const CopilotOptimizerConfig& config);

struct HeaderInputs {
  const net::HttpHeaders& client;
  const HeaderList& credentials;
  const HeaderFlags& flags;
  std::optional<std::string> authority;
  std::optional<std::string> user_agent;
  ComputedBeta beta;
  HeaderList session;
};
/// Lower-case names.
net::HttpHeaders assemble_upstream_headers(const HeaderInputs& inputs);

/// Replaces every value of `name`.
void set_header(net::HttpHeaders& headers, std::string_view name, std::string value);

void apply_header_overrides(net::HttpHeaders& headers, const Provider& provider, bool is_copilot);
/// Whether the body changed. "stream" at the top level is never overridden.
bool apply_body_override(Json& body, const std::optional<Json>& override);
/// The body's text with every object's keys in ascending byte order, so that equal requests serialise
/// identically, and without private parameters (keys starting with "_", schema property names kept);
/// written straight from the tree, which keeps its own order and its private members. `expected_size` (the
/// client's text, when known) gives the text its room at once.
std::string write_upstream_body(const Json& body, std::size_t expected_size = 0);
void impersonate_claude_code(Json& body);

std::optional<std::string> bearer_token(const net::HttpHeaders& client);
/// The key the client sent, in whichever of the formats' headers it sent one; never the placeholder the
/// takeover writes.
std::optional<std::string> key_the_client_sent(const net::HttpHeaders& client);
Result<void, ProxyError> check_official_codex_session(const net::HttpHeaders& client,
                                                      const Provider& provider,
                                                      std::optional<std::string_view> account_id,
                                                      bool token_is_live);
/// The placeholder never goes to an account endpoint (Copilot, xAI, the ChatGPT backend).
Result<void, ProxyError> check_managed_placeholder(std::string_view url, const net::HttpHeaders& headers);

/// Whether a request goes by the raw client, which keeps the client's header case and its upstream
/// connections: Claude's requests, in whatever format the provider speaks, but for the account vendors.
bool use_raw_client(const FormatPlan& plan);

/// A failure of the pooled client before any response arrived.
ProxyError map_send_error(const net::HttpError& error);

}  // namespace quilvane::proxy
