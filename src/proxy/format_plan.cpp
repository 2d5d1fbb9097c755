#include "proxy/format_plan.h"

#include "base/text.h"
#include "convert/claude_request.h"
#include "convert/codex_provider_kind.h"
#include "model/provider_kind.h"
#include "proxy/upstream/adapter.h"

namespace quilvane::proxy {
namespace {

Vendor vendor_of(const Provider& provider, ApiFormat client, std::string_view base_url) {
  const auto kind = provider_kind(provider);
  if (kind == ProviderKind::GithubCopilot || is_copilot_url(base_url)) return Vendor::GithubCopilot;
  if (kind == ProviderKind::CodexOauth) return Vendor::ChatGptAccount;
  if (client != ApiFormat::Anthropic && is_codex_official_provider(provider)) return Vendor::ChatGptAccount;
  if (kind == ProviderKind::XaiOauth) return Vendor::XaiAccount;
  if (client != ApiFormat::Anthropic && is_xai_responses_upstream(provider)) return Vendor::XaiApi;
  return Vendor::Generic;
}

EndpointKind endpoint_of(ApiFormat client, std::string_view path) {
  const std::string_view bare = path.substr(0, path.find('?'));
  switch (client) {
    case ApiFormat::Anthropic:
      return is_one_of(bare, {"/v1/messages", "/claude/v1/messages"}) ? EndpointKind::Turn
                                                                      : EndpointKind::Other;
    case ApiFormat::OpenAiResponses:
      return is_one_of(bare, {"/responses", "/v1/responses"}) ? EndpointKind::Turn : EndpointKind::Other;
    case ApiFormat::OpenAiChat:
      return is_one_of(bare, {"/chat/completions", "/v1/chat/completions"}) ? EndpointKind::Turn
                                                                            : EndpointKind::Other;
    case ApiFormat::GeminiNative:
      return bare.ends_with(":generateContent") || bare.ends_with(":streamGenerateContent")
                 ? EndpointKind::Turn
                 : EndpointKind::Other;
  }
  return EndpointKind::Other;
}

bool is_responses_path(std::string_view path) {
  const std::string_view bare = path.substr(0, path.find('?'));
  return is_one_of(bare, {"/responses", "/v1/responses", "/responses/compact", "/v1/responses/compact"});
}

ApiFormat upstream_of(ApiFormat client, const Provider& provider, std::string_view path) {
  switch (client) {
    case ApiFormat::Anthropic: return claude_provider_api_format(provider);
    // Only the model requests are carried to another format; the rest goes as it came.
    case ApiFormat::OpenAiResponses:
      return is_responses_path(path) ? codex_provider_api_format(provider) : ApiFormat::OpenAiResponses;
    case ApiFormat::OpenAiChat:
    case ApiFormat::GeminiNative: return client;
  }
  return client;
}

}  // namespace

FormatPlan with_upstream(FormatPlan plan, ApiFormat upstream) {
  plan.upstream = upstream;
  plan.conversion = find_format_conversion({plan.client, upstream});
  return plan;
}

FormatPlan plan_formats(ApiFormat client, const Provider& provider, std::string_view path,
                        std::string_view base_url) {
  FormatPlan plan;
  plan.client = client;
  plan.endpoint = endpoint_of(client, path);
  plan.vendor = vendor_of(provider, client, base_url);
  return with_upstream(plan, upstream_of(client, provider, path));
}

}  // namespace quilvane::proxy
