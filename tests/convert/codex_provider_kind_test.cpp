/*
 * Checks how a Codex provider is classified from its settings: its base URL, whether it is an
 * official one, which wire format its upstream speaks and whether it is xAI's. The settings are
 * JSON, and their config member may hold a whole TOML text whose model_provider names the active
 * table. Several cases place a misleading address or name beside the right one, so that a plain
 * text search would give the wrong answer.
 */
#include "convert/codex_provider_kind.h"

#include <gmock/gmock.h>

#include "support/expect.h"

namespace quilvane {
namespace {

// The id and category have defaults because only the official-provider cases depend on them.
Provider codex_provider(std::string_view settings, std::string id = "p",
                        std::optional<std::string> category = {}) {
  Provider provider;
  provider.id = std::move(id);
  provider.category = std::move(category);
  provider.settings_config = test::json(settings);
  return provider;
}

TEST(CodexProviderKind, TheBaseUrlComesFromTheActiveTableNotFromAComment) {
  // Two wrong addresses come before the right one: one in a comment and one in a table that
  // model_provider does not select. Taking the first match would fail here.
  const auto config =
      "# base_url = \"https://evil.example\"\nmodel_provider = \"good\"\n"
      "[model_providers.other]\nbase_url = \"https://other.example\"\n"
      "[model_providers.good]\nbase_url = \"https://good.example/v1\"\n";
  EXPECT_EQ(codex_config_text_base_url(config), "https://good.example/v1");
  // Text that is no TOML is searched line by line, comments skipped.
  EXPECT_EQ(codex_config_text_base_url(
                "# base_url = \"https://evil.example\"\n[broken\nbase_url = 'https://ok.example'"),
            "https://ok.example");
}

// Either the category or the id can mark a provider as official, but an API key that is set
// overrules both. An empty key counts as none.
TEST(CodexProviderKind, OfficialProviders) {
  EXPECT_TRUE(is_codex_official_provider(codex_provider("{}", "codex-official", "official")));
  EXPECT_TRUE(
      is_codex_official_provider(codex_provider(R"({"auth":{"OPENAI_API_KEY":""}})", "codex-official")));
  EXPECT_FALSE(
      is_codex_official_provider(codex_provider(R"({"auth":{"OPENAI_API_KEY":"sk"}})", "x", "official")));
  // A custom table with a loopback address and a blank baseUrl do not take the official status
  // away.
  EXPECT_TRUE(is_codex_official_provider(codex_provider(
      R"({"auth":{},"config":"model_provider = \"custom\"\n[model_providers.custom]\nbase_url = \"http://127.0.0.1:15721/v1\"\n","baseUrl":"  "})",
      "x", "official")));
}

TEST(CodexProviderKind, FormatsOfTheUpstream) {
  // The format name is trimmed, compared without case and accepted with a hyphen.
  EXPECT_TRUE(codex_provider_uses_chat_completions(codex_provider(R"({"api_format":" Openai-Chat "})")));
  // With no format declared, the path of the address decides, and a trailing slash is ignored.
  EXPECT_TRUE(codex_provider_uses_chat_completions(
      codex_provider(R"({"base_url":"https://h/v1/chat/completions/"})")));
  EXPECT_TRUE(codex_provider_uses_anthropic_messages(codex_provider(
      R"({"config":"model_provider = \"a\"\n[model_providers.a]\nwire_api = \"messages\"\n"})")));
  EXPECT_EQ(classify_codex_upstream(codex_provider(R"({"api_format":"OPENAI_RESPONSES"})")),
            CodexUpstream::Responses);
  // A declared but unknown format gives Other and does not fall back to Responses.
  EXPECT_EQ(classify_codex_upstream(codex_provider(R"({"api_format":"cohere"})")), CodexUpstream::Other);
  // With nothing declared and no telling path, Responses is the default.
  EXPECT_EQ(classify_codex_upstream(codex_provider(R"({"base_url":"https://open.bigmodel.cn/api/coding"})")),
            CodexUpstream::Responses);
  // The query is cut off before the path is compared. A request already on the chat path needs no
  // conversion, so the next check is false.
  EXPECT_TRUE(is_responses_request_for_chat_upstream(codex_provider(R"({"api_format":"chat"})"),
                                                     "/v1/responses?x=1"));
  EXPECT_FALSE(is_responses_request_for_chat_upstream(codex_provider(R"({"api_format":"chat"})"),
                                                      "/v1/chat/completions"));
  EXPECT_TRUE(host_matches_domains("https://API.Z.ai/x", {"z.ai"}));
  // A domain matches as a whole host or after a dot, so evilz.ai is not a subdomain of z.ai
  // although it ends in the same letters.
  EXPECT_FALSE(host_matches_domains("https://evilz.ai/x", {"z.ai"}));
}

// xAI's Responses API is known by the host of the address, not by its text anywhere in it.
TEST(CodexProviderKind, XaiIsKnownByItsHost) {
  // Three layers of quoting meet here: fmt turns {{ into a brace, JSON turns \" and \n into a
  // quote and a line break, and what remains is TOML.
  const auto reaching = [](std::string_view url) {
    return codex_provider(fmt::format(
        R"({{"config":"model_provider = \"x\"\n[model_providers.x]\nbase_url = \"{}\"\nwire_api = \"responses\"\n"}})",
        url));
  };
  EXPECT_TRUE(is_xai_responses_upstream(reaching("https://api.x.ai/v1")));
  EXPECT_TRUE(is_xai_responses_upstream(reaching("https://us-east-1.api.x.ai/v1")));
  // The name appears as the start of another host, in a path and in a query, and none of these may
  // count.
  for (const std::string_view url : {"https://api.x.ai.relay.example/v1", "https://relay.example/api.x.ai/v1",
                                     "https://relay.example/v1?to=api.x.ai"}) {
    EXPECT_FALSE(is_xai_responses_upstream(reaching(url))) << url;
  }
}

}  // namespace
}  // namespace quilvane
