/*
 * Checks how API formats are read from text and which pairs the proxy converts, looping over the
 * program's own tables so that added entries are covered too.
 */
#include "model/api_format.h"

#include <gtest/gtest.h>

#include "model/tool_traits.h"

namespace quilvane {
namespace {

TEST(ApiFormatTest, OnlyTheFourStoredIdsAreFormatsAndAnyOtherReadsAsAnthropicForClaude) {
  for (const ApiFormat format : kAllApiFormats) {
    EXPECT_EQ(parse_api_format(api_format_id(format)), format);
    EXPECT_FALSE(api_format_display_name(format).empty());
  }
  // "gemini" is what the window once offered; it is no stored id, and a Claude provider reads it as
  // Anthropic.
  for (const std::string_view text : {"gemini", "Gemini_Native", " openai_chat", ""}) {
    // The near misses show that neither case nor a leading space is forgiven.
    EXPECT_EQ(parse_api_format(text), std::nullopt) << text;
    EXPECT_EQ(api_format_or_anthropic(text), ApiFormat::Anthropic) << text;
  }
  EXPECT_EQ(api_format_or_anthropic("gemini_native"), ApiFormat::GeminiNative);
}

TEST(ApiFormatTest, EveryTakenOverToolsClientReachesEveryOtherFormatItsProxyConvertsTo) {
  for (const ToolTraits& tool : all_tool_traits()) {
    if (!tool.takeover) continue;
    ASSERT_TRUE(tool.client_format) << app_id(tool.app);
    // A format is not converted to itself, so a caller has to handle equal formats apart.
    EXPECT_FALSE(proxy_converts(*tool.client_format, *tool.client_format));
  }
  EXPECT_TRUE(proxy_converts(ApiFormat::Anthropic, ApiFormat::GeminiNative));
  EXPECT_TRUE(proxy_converts(ApiFormat::OpenAiResponses, ApiFormat::Anthropic));
  // Conversion has a direction: Anthropic to Gemini is possible, the reverse is not.
  EXPECT_FALSE(proxy_converts(ApiFormat::GeminiNative, ApiFormat::Anthropic));
}

}  // namespace
}  // namespace quilvane
