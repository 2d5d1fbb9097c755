#include "convert/claude_request.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

Provider provider_with(std::string_view settings, std::function<void(ProviderMeta&)> meta = {}) {
  Provider provider;
  provider.id = "p1";
  provider.settings_config = json(settings);
  if (meta) {
    provider.meta.emplace();
    meta(*provider.meta);
  }
  return provider;
}

std::string_view format_id_of(const Provider& provider) {
  return api_format_id(claude_provider_api_format(provider));
}

TEST(ClaudeRequest, ApiFormatOfAProvider) {
  EXPECT_EQ(format_id_of(provider_with("{}",
                                       [](auto& m) {
                                         m.provider_type = "codex_oauth";
                                         m.api_format = "openai_chat";
                                       })),
            "openai_responses");
  // The meta's declaration comes first, read as every reader reads it: letters compared without case.
  EXPECT_EQ(format_id_of(provider_with(R"({"api_format":"gemini_native"})",
                                       [](auto& m) { m.api_format = "OpenAI_Chat"; })),
            "openai_chat");
  EXPECT_EQ(format_id_of(
                provider_with(R"({"api_format":"gemini_native"})", [](auto& m) { m.api_format = "cohere"; })),
            "anthropic");
  EXPECT_EQ(format_id_of(provider_with(R"({"api_format":"gemini_native"})")), "gemini_native");
  for (const auto& [flag, format] :
       std::vector<std::pair<std::string, std::string_view>>{{R"(" TRUE ")", "openai_chat"},
                                                             {"2", "openai_chat"},
                                                             {"-1", "openai_chat"},
                                                             {"0.5", "anthropic"},
                                                             {R"("yes")", "anthropic"},
                                                             {"false", "anthropic"}}) {
    EXPECT_EQ(format_id_of(provider_with(fmt::format(R"({{"openrouter_compat_mode":{}}})", flag))), format)
        << flag;
  }
  EXPECT_TRUE(api_format_needs_transform(ApiFormat::GeminiNative));
  EXPECT_FALSE(api_format_needs_transform(ApiFormat::Anthropic));
}

TEST(ClaudeRequest, CopilotHost) {
  EXPECT_TRUE(is_claude_copilot_provider(
      provider_with(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.githubcopilot.com"}})")));
  // A URL that merely mentions the Copilot domain gets no Copilot token.
  EXPECT_FALSE(is_claude_copilot_provider(
      provider_with(R"({"env":{"ANTHROPIC_BASE_URL":"https://evil.example/api.githubcopilot.com"}})")));
  EXPECT_FALSE(is_claude_copilot_provider(
      provider_with(R"({"env":{"ANTHROPIC_BASE_URL":"https://githubcopilot.com.evil.example"}})")));
}

TEST(ClaudeRequest, DispatchesByFormatWithTheRightCacheKey) {
  const Json body = json(
      R"({"model":"gpt-5","metadata":{"user_id":"u_session_","session_id":"s-9"},"messages":[{"role":"user","content":"hi"}]})");
  const auto as_text = [](ConvertResult<Json> result) {
    return result ? write_json(*result) : result.error().text();
  };
  EXPECT_EQ(as_text(transform_claude_request(body, provider_with("{}"), ApiFormat::Anthropic)),
            write_json(body));
  EXPECT_EQ(as_text(transform_claude_request(body, provider_with("{}"), ApiFormat::OpenAiChat)),
            R"({"model":"gpt-5","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_NE(as_text(transform_claude_request(body, provider_with("{}"), ApiFormat::OpenAiResponses, " sess "))
                .find(R"("prompt_cache_key":"sess")"),
            std::string::npos);
  const Provider copilot = provider_with(R"({"base_url":"https://api.githubcopilot.com"})");
  EXPECT_NE(as_text(transform_claude_request(body, copilot, ApiFormat::OpenAiResponses, "ignored"))
                .find(R"("prompt_cache_key":"s-9")"),
            std::string::npos);
  const Provider explicit_key = provider_with("{}", [](auto& m) { m.prompt_cache_key = ""; });
  EXPECT_NE(as_text(transform_claude_request(body, explicit_key, ApiFormat::OpenAiResponses, "sess"))
                .find(R"("prompt_cache_key":"")"),
            std::string::npos);
  const Provider xai = provider_with("{}", [](auto& m) { m.provider_type = "xai_oauth"; });
  const Json with_include = json(R"({"include":["a"],"tools":[{"type":"web_search"}]})");
  EXPECT_NE(as_text(transform_claude_request(with_include, xai, ApiFormat::OpenAiResponses))
                .find(R"("include":["web_search_call.action.sources","reasoning.encrypted_content"])"),
            std::string::npos);
  EXPECT_NE(as_text(transform_claude_request(json(R"({"tool_choice":"any"})"), provider_with("{}"),
                                             ApiFormat::GeminiNative))
                .find("any"),
            std::string::npos);
}

TEST(ClaudeRequest, DeepSeekThinkingFixUps) {
  const Provider deepseek =
      provider_with(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.deepseek.com/anthropic//"}})");
  Json body = json(R"({"thinking":{"type":"disabled"},"output_config":{"effort":"high"},"messages":[
      {"role":"assistant","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"a","name":"f"}]},
      {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"tool_use","id":"b","name":"f"}]},
      {"role":"assistant","content":[{"type":"redacted_thinking","data":"d"}]}]})");
  EXPECT_FALSE(fix_thinking_for_deepseek_anthropic(body, deepseek, ApiFormat::OpenAiChat));
  EXPECT_TRUE(fix_thinking_for_deepseek_anthropic(body, deepseek, ApiFormat::Anthropic));
  EXPECT_EQ(
      write_json(body),
      R"({"thinking":{"type":"disabled"},"messages":[)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"tool call"},{"type":"text","text":"x"},{"type":"tool_use","id":"a","name":"f"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"tool_use","id":"b","name":"f"}]},)"
      R"({"role":"assistant","content":[{"type":"redacted_thinking","data":"d"}]}]})");
  EXPECT_FALSE(fix_thinking_for_deepseek_anthropic(body, deepseek, ApiFormat::Anthropic));
}

TEST(ClaudeRequest, CredentialHelpers) {
  const auto refresh = parse_google_oauth_credentials(R"({"refresh_token":"r"})");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->access_token, "");
  EXPECT_FALSE(parse_google_oauth_credentials(R"({"client_id":"c"})"));
  EXPECT_EQ(parse_google_oauth_credentials(" ya29. ")->access_token, "ya29.");
  EXPECT_FALSE(parse_google_oauth_credentials("sk-123"));
  EXPECT_FALSE(auth_header_value("Bearer a\nb"));
  EXPECT_EQ(auth_header_value("Bearer\ta"), "Bearer\ta");
  const Json media = json(R"({"image_url":{"url":"DATA:IMAGE/JPEG;BASE64,QQ"}})");
  EXPECT_EQ(write_json(*data_url_image_to_inline_data(media)),
            R"({"inlineData":{"mimeType":"IMAGE/JPEG","data":"QQ"}})");
}

}  // namespace
}  // namespace quilvane::test
