#include "tools/upstream_target.h"

#include "base/log.h"
#include "base/text.h"
#include "convert/claude_request.h"
#include "convert/codex_provider_kind.h"
#include "model/provider_checks.h"
#include "model/provider_kind.h"
#include "model/tool_traits.h"
#include "model/vendor_hosts.h"
#include "net/listen_point.h"
#include "tools/provider_fields.h"

namespace quilvane {
namespace {

constexpr std::string_view kOpenRouterHost = "openrouter.ai";

bool looks_like_oauth(std::string_view key) {
  return (key.size() > 4 && key.starts_with("ya29.")) || key.starts_with("{");
}

UpstreamCredentials google(std::string key, const Provider& provider) {
  if (!looks_like_oauth(key)) return {std::move(key), std::nullopt, CredentialStrategy::GoogleApiKey};
  const auto parsed = parse_google_oauth_credentials(key);
  if (!parsed) return {std::move(key), std::nullopt, CredentialStrategy::GoogleApiKey};
  if (parsed->access_token.empty())
    log::warn(
        "[Gemini OAuth] access_token missing or empty for provider `{}`; bearer auth will likely fail with "
        "401. Refresh ~/.gemini/oauth_creds.json via the gemini CLI to obtain a new token.",
        provider.id);
  return {std::move(key), owned(non_blank(std::optional<std::string_view>(parsed->access_token))),
          CredentialStrategy::GoogleOAuth};
}

UpstreamCredentials placeholder(std::string_view key, CredentialStrategy strategy) {
  return {std::string(key), std::nullopt, strategy};
}

/// The account the provider is bound to (`meta.authBinding`, as the provider form binds it), whose token the
/// proxy fills in: the provider holds no key of its own, and is reached at its own address.
std::optional<UpstreamCredentials> bound_account_credentials(const Provider& provider) {
  const auto& binding = provider.meta ? provider.meta->auth_binding : std::nullopt;
  if (!binding || binding->source != AuthBindingSource::ManagedAccount || !binding->auth_provider)
    return std::nullopt;
  const auto kind = enum_from_name<ProviderKind>(*binding->auth_provider);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case ProviderKind::GithubCopilot:
      return placeholder(kCopilotPlaceholder, CredentialStrategy::CopilotToken);
    case ProviderKind::CodexOauth:
      return placeholder(kCodexOAuthPlaceholder, CredentialStrategy::CodexAccount);
    case ProviderKind::XaiOauth: return placeholder(kXaiOAuthPlaceholder, CredentialStrategy::XaiAccount);
  }
  return std::nullopt;
}

bool is_bearer_only(const Provider& provider) {
  const JsonView settings(provider.settings_config);
  return settings["auth_mode"] == "bearer_only" || settings["env"]["AUTH_MODE"] == "bearer_only";
}

void claude_target(const Provider& provider, UpstreamTarget& target, std::string key) {
  const auto vendors = [] { return vendor_hosts::oauth_vendors(); };
  const ApiFormat format = claude_provider_api_format(provider);
  if (format == ApiFormat::GeminiNative) {
    if (!key.empty()) target.credentials = google(std::move(key), provider);
    return;
  }
  if (is_codex_oauth_provider(provider)) {
    target.base_url = vendors().chatgpt_codex_base_url;
    target.credentials = placeholder(kCodexOAuthPlaceholder, CredentialStrategy::CodexAccount);
    return;
  }
  if (is_xai_oauth_provider(provider)) {
    target.base_url = vendors().xai_api_base_url;
    target.credentials = placeholder(kXaiOAuthPlaceholder, CredentialStrategy::XaiAccount);
    return;
  }
  if (is_github_copilot_provider(provider)) {
    target.credentials = placeholder(kCopilotPlaceholder, CredentialStrategy::CopilotToken);
    return;
  }
  if (auto bound = bound_account_credentials(provider)) {
    target.credentials = std::move(bound);
    return;
  }
  if (key.empty()) return;
  // Only the Anthropic format reads `x-api-key`: the OpenAI formats take their key as a bearer token,
  // wherever the provider holds it.
  auto strategy = CredentialStrategy::ApiKeyHeader;
  if (format == ApiFormat::OpenAiChat || format == ApiFormat::OpenAiResponses ||
      target.base_url.contains(kOpenRouterHost)) {
    strategy = CredentialStrategy::Bearer;
  } else if (is_bearer_only(provider) || target.key_at == "env.ANTHROPIC_AUTH_TOKEN") {
    strategy = CredentialStrategy::AuthTokenBearer;
  }
  target.credentials = UpstreamCredentials{std::move(key), std::nullopt, strategy};
}

void codex_target(const Provider& provider, UpstreamTarget& target, std::string key) {
  if (is_codex_official_provider(provider))
    target.base_url = vendor_hosts::oauth_vendors().chatgpt_codex_base_url;
  if (is_xai_oauth_provider(provider)) {
    target.base_url = vendor_hosts::oauth_vendors().xai_api_base_url;
    target.credentials = placeholder(kXaiOAuthPlaceholder, CredentialStrategy::XaiAccount);
    return;
  }
  if (is_github_copilot_provider(provider)) {
    target.credentials = placeholder(kCopilotPlaceholder, CredentialStrategy::CopilotToken);
    return;
  }
  // Codex's own sign-in carries its login in its own files; any other provider bound to an account holds no
  // key of its own.
  if (!is_codex_official_provider(provider)) {
    if (auto bound = bound_account_credentials(provider)) {
      target.credentials = std::move(bound);
      return;
    }
  }
  if (key.empty()) return;
  const bool key_header =
      codex_provider_uses_anthropic_messages(provider) && uses_anthropic_api_key_field(provider);
  target.credentials =
      UpstreamCredentials{std::move(key), std::nullopt,
                          key_header ? CredentialStrategy::ApiKeyHeader : CredentialStrategy::Bearer};
}

void put_credentials(AppType app, const Provider& provider, UpstreamTarget& target, std::string key) {
  switch (tool_traits(app).client_format.value_or(ApiFormat::OpenAiResponses)) {
    case ApiFormat::Anthropic: claude_target(provider, target, std::move(key)); break;
    case ApiFormat::GeminiNative:
      if (!key.empty()) target.credentials = google(std::move(key), provider);
      break;
    case ApiFormat::OpenAiChat:
    case ApiFormat::OpenAiResponses: codex_target(provider, target, std::move(key)); break;
  }
}

}  // namespace

UpstreamTarget read_upstream_target(AppType app, const Provider& provider) {
  UpstreamTarget target;
  const auto record = read_provider_fields(app, provider.settings_config);
  std::string key;
  if (record && *record) {
    target.base_url = std::string(trim_end((*record)->url, "/"));
    target.key_at = (*record)->key_at;
    key = std::string(trim(resolved_provider_key(**record)));
  }
  if (key.empty() && target.key_at.starts_with('$')) target.unread_variable = target.key_at.substr(1);
  put_credentials(app, provider, target, std::move(key));
  return target;
}

std::optional<UpstreamCredentials> credentials_with_key(AppType app, const Provider& provider,
                                                        std::string key) {
  UpstreamTarget target = read_upstream_target(app, provider);
  put_credentials(app, provider, target, std::string(trim(key)));
  return target.credentials;
}

Result<> refuse_proxy_own_address(AppType app, const Provider& provider, const net::ListenPoint& listen,
                                  std::string_view named) {
  // Only the providers of the tools whose requests the proxy serves are ever asked by it.
  const ToolTraits& tool = tool_traits(app);
  if (!tool.client_format || !tool.proxy_routes) return {};
  if (listen.port == 0) return {};
  const std::string url = read_upstream_target(app, provider).base_url;
  if (url.empty() || !net::url_reaches(url, listen)) return {};
  const std::string own = listen.address.contains(':') ? fmt::format("[{}]:{}", listen.address, listen.port)
                                                       : fmt::format("{}:{}", listen.address, listen.port);
  const std::string zh_name = named.empty() ? std::string() : fmt::format("{}（{}）的", provider.name, named);
  const std::string en_name =
      named.empty() ? std::string() : fmt::format(" of {} ({})", provider.name, named);
  return fail(AppError::localized(
      "provider.address_is_proxy",
      fmt::format("{}供应商地址 {} 是本地代理自己的监听地址（{}）：代理会把请求发给自己", zh_name, url, own),
      fmt::format("The provider{}'s address {} is the local proxy's own listen address ({}): the proxy "
                  "would send its requests to itself",
                  en_name, url, own)));
}

}  // namespace quilvane
