// Images replaced for a model that takes text only, in every request format the proxy forwards.
#include "proxy/optimizers/media_fallback.h"

#include <gmock/gmock.h>

#include "support/expect.h"

namespace quilvane::proxy {
namespace {

using test::json;

std::string data_url() { return "data:image/png;base64," + std::string(9000, 'A'); }

TEST(MediaFallback, EveryImageIsReplacedWhereverTheFormatKeepsIt) {
  struct Case {
    std::string name;
    std::string body;
    std::string replaced;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"a block keeps its cache breakpoint",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"look"},
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"},"cache_control":{"type":"ephemeral"}}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"look"},
           {"type":"text","text":"[Unsupported Image]","cache_control":{"type":"ephemeral"}}]}]})",
       1},
      {"a tool message's text that is an image",
       fmt::format(R"({{"messages":[{{"role":"tool","tool_call_id":"c1","content":"{}"}}]}})", data_url()),
       R"({"messages":[{"role":"tool","tool_call_id":"c1","content":"[Unsupported Image]"}]})", 1},
      {"Responses items and parts",
       R"({"input":[{"type":"input_image","image_url":"https://x/a.png"},
           {"type":"message","role":"user","content":[{"type":"input_image","image_url":"https://x/b.png"}]}]})",
       R"({"input":[{"type":"input_text","text":"[Unsupported Image]"},
           {"type":"message","role":"user","content":[{"type":"input_text","text":"[Unsupported Image]"}]}]})",
       2},
      {"Gemini parts and function responses",
       R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"IMAGE/PNG","data":"AAAA"}},
           {"inlineData":{"mimeType":"application/pdf","data":"AAAA"}},
           {"functionResponse":{"name":"f","response":{"ok":true},"parts":[
             {"inlineData":{"mimeType":"image/jpeg","data":"AAAA"}},{"text":"kept"}]}}]}]})",
       R"({"contents":[{"role":"user","parts":[{"text":"[Unsupported Image]"},
           {"inlineData":{"mimeType":"application/pdf","data":"AAAA"}},
           {"functionResponse":{"name":"f","response":{"ok":true,"quilvane_media":"[Unsupported Image]"},"parts":[
             {"text":"kept"}]}}]}]})",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = json(c.body);
    EXPECT_TRUE(request_has_media(body));
    EXPECT_EQ(replace_unsupported_media(body), c.count);
    EXPECT_EQ(body, json(c.replaced));
    EXPECT_FALSE(request_has_media(body));
  }
}

// The provider's catalog says whether its model takes images: found under the model's own name behind a
// vendor segment, by the first flag it gives, else by its declared input modalities read trimmed and in any
// letter case.
TEST(MediaFallback, TheCatalogEntryOfTheModelDecides) {
  const auto replaced = [](std::string_view entry) {
    Json body = json(
        R"({"model":"vendor/m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/a.png"}}]}]})");
    const Json settings = json(fmt::format(R"({{"models":[{{"id":"other","input":["text"]}},{}]}})", entry));
    return sanitize_media_for_text_only_model(body, settings, false);
  };
  EXPECT_EQ(replaced(R"({"id":"m","input":["text"]})"), 1u);
  EXPECT_EQ(replaced(R"({"id":"m","modalities":{"input":["text"]}})"), 1u);
  EXPECT_EQ(replaced(R"({"id":"M","inputModalities":[]})"), 1u);
  EXPECT_EQ(replaced(R"({"id":"m","input_modalities":["text"," IMAGE "]})"), 0u);
  // A flag that is no boolean decides nothing, and the others are not asked.
  EXPECT_EQ(replaced(R"({"id":"m","supportsImage":"yes","vision":true,"input":["text"]})"), 1u);
  EXPECT_EQ(replaced(R"({"id":"m","vision":false,"input":["image"]})"), 1u);
  EXPECT_EQ(replaced(R"({"id":"n","input":["text"]})"), 0u);
}

}  // namespace
}  // namespace quilvane::proxy
