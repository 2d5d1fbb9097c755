// The plan of an attempt: which formats it speaks, the row of the conversion table that carries it, the
// vendor and the kind of endpoint, from the route and the provider alone.
#include "proxy/format_plan.h"

#include <gtest/gtest.h>

#include "support/expect.h"

namespace quilvane::proxy {
namespace {

Provider provider_of(std::string_view settings, std::optional<std::string> kind = std::nullopt) {
  Provider provider;
  provider.id = "p";
  provider.settings_config = quilvane::test::json(settings);
  if (kind) {
    provider.meta.emplace();
    provider.meta->provider_type = std::move(kind);
  }
  return provider;
}

TEST(FormatPlan, TheRouteAndTheProviderChooseThePairItsRowTheVendorAndTheEndpoint) {
  constexpr auto A = ApiFormat::Anthropic;
  constexpr auto C = ApiFormat::OpenAiChat;
  constexpr auto R = ApiFormat::OpenAiResponses;
  constexpr auto G = ApiFormat::GeminiNative;
  const struct {
    std::string_view name;
    ApiFormat client;
    std::string_view path;
    Provider provider;
    std::string_view base_url;
    ApiFormat upstream;
    Vendor vendor;
    EndpointKind endpoint;
  } cases[] = {
      {"claude, its own format", A, "/v1/messages?beta=true", provider_of("{}"), "https://up.example", A,
       Vendor::Generic, EndpointKind::Turn},
      {"claude to chat", A, "/v1/messages", provider_of(R"({"api_format":"openai_chat"})"),
       "https://up.example", C, Vendor::Generic, EndpointKind::Turn},
      {"claude to gemini, counting tokens", A, "/v1/messages/count_tokens",
       provider_of(R"({"api_format":"gemini_native"})"), "https://up.example", G, Vendor::Generic,
       EndpointKind::Other},
      {"claude, a format by a name people write", A, "/v1/messages", provider_of(R"({"api_format":"chat"})"),
       "https://up.example", C, Vendor::Generic, EndpointKind::Turn},
      {"claude, a text that names no format", A, "/v1/messages", provider_of(R"({"api_format":"cohere"})"),
       "https://up.example", A, Vendor::Generic, EndpointKind::Turn},
      {"claude through a chatgpt account", A, "/v1/messages", provider_of("{}", "codex_oauth"),
       "https://chatgpt.example", R, Vendor::ChatGptAccount, EndpointKind::Turn},
      {"claude through copilot, by its host", A, "/v1/messages", provider_of("{}"),
       "https://api.githubcopilot.com", A, Vendor::GithubCopilot, EndpointKind::Turn},
      {"codex to chat, by a written name", R, "/responses",
       provider_of(R"({"api_format":"Chat_Completions"})"), "https://up.example/v1", C, Vendor::Generic,
       EndpointKind::Turn},
      {"codex to anthropic, by wire_api", R, "/v1/responses/compact",
       provider_of(R"({"config":"model_provider = \"x\"\n[model_providers.x]\nwire_api = \"messages\"\n"})"),
       "https://up.example", A, Vendor::Generic, EndpointKind::Other},
      {"codex to chat, by its base url", R, "/responses",
       provider_of(R"({"base_url":"https://up.example/v1/chat/completions"})"),
       "https://up.example/v1/chat/completions", C, Vendor::Generic, EndpointKind::Turn},
      {"codex, images go as they are", R, "/images/generations",
       provider_of(R"({"api_format":"openai_chat"})"), "https://up.example", R, Vendor::Generic,
       EndpointKind::Other},
      {"codex through an xai account", R, "/responses", provider_of("{}", "xai_oauth"), "https://x.example",
       R, Vendor::XaiAccount, EndpointKind::Turn},
      {"gemini cli", G, "/v1beta/models/g:streamGenerateContent?alt=sse", provider_of("{}"),
       "https://up.example", G, Vendor::Generic, EndpointKind::Turn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FormatPlan plan = plan_formats(c.client, c.provider, c.path, c.base_url);
    EXPECT_EQ(plan.client, c.client);
    EXPECT_EQ(plan.upstream, c.upstream);
    EXPECT_EQ(plan.vendor, c.vendor);
    EXPECT_EQ(plan.endpoint, c.endpoint);
    // The row is the table's for the pair, and there is one exactly when the formats differ.
    EXPECT_EQ(plan.conversion, find_format_conversion({c.client, c.upstream}));
    EXPECT_EQ(plan.converts(), c.client != c.upstream);
    if (plan.conversion) EXPECT_EQ(plan.conversion->usage, c.upstream);
  }
  // Copilot's format follows the request's model: the plan takes it and the row of the new pair.
  const FormatPlan copilot =
      with_upstream(plan_formats(A, provider_of("{}", "github_copilot"), "/v1/messages", ""), C);
  EXPECT_EQ(copilot.vendor, Vendor::GithubCopilot);
  EXPECT_EQ(copilot.conversion, find_format_conversion({A, C}));
}

}  // namespace
}  // namespace quilvane::proxy
