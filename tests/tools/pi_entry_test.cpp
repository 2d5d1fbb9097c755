// Pi refuses its whole models.json over one entry it cannot load, and reads provider names without case:
// an entry is checked by Pi's own rules before it is written, and none is written beside another of the
// same folded name.
#include <gtest/gtest.h>

#include "live/pi/pi_config.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "tools/provider_fields.h"
#include "tools/tool_facets.h"

namespace quilvane::test {
namespace {

Files no_plan;

// One entry under the name it would have in models.json, with the words its refusal must contain.
struct EntryCase {
  std::string_view key;
  std::string_view settings;
  std::string_view refusal;  ///< empty: Pi loads it
};

TEST(PiEntry, IsCheckedByPisOwnRulesBeforeItIsWritten) {
  // The rows that load show what may be left out: the API format may stand on the entry or on its
  // model, an address needs no models, and anthropic, a name of Pi's own, needs neither address
  // nor key. Each refused row breaks one rule; the last is complete and falls over its name alone,
  // because Anthropic folds to anthropic without being spelled the same.
  const EntryCase cases[] = {
      {"relay",
       R"({"baseUrl":"https://r.example/v1","apiKey":"k","api":"openai-completions","models":[{"id":"m"}]})",
       ""},
      {"relay",
       R"({"baseUrl":"https://r.example/v1","apiKey":"k","models":[{"id":"m","api":"openai-responses"}]})",
       ""},
      {"relay", R"({"baseUrl":"https://r.example/v1"})", ""},
      {"anthropic", R"({"models":[{"id":"claude-x"}]})", ""},
      {"relay", R"({"baseUrl":"https://r.example/v1","apiKey":"k","models":[{"id":"m"}]})", "no API format"},
      {"relay", R"({"baseUrl":"https://r.example/v1","apiKey":"k","api":"","models":[{"id":"m"}]})",
       "\"api\" must be a text"},
      {"relay", R"({"baseUrl":"https://r.example/v1","api":"openai-completions","models":[{"id":"m"}]})",
       "without an API key"},
      {"relay", R"({"apiKey":"k","api":"openai-completions","models":[{"id":"m"}]})", "without an address"},
      {"relay", R"({})", "no address and no models"},
      {"relay", R"({"baseUrl":"u","headers":{"x":1}})", "\"headers\" must name texts"},
      {"relay", R"({"baseUrl":"u","apiKey":"k","api":"a","models":[{"name":"no id"}]})", "needs an \"id\""},
      {"relay", R"({"baseUrl":"u","apiKey":"k","api":"a","models":[{"id":"m","maxTokens":0}]})",
       "\"maxTokens\" must be a number above 0"},
      {"Anthropic",
       R"({"baseUrl":"https://r.example","apiKey":"k","api":"anthropic-messages","models":[{"id":"m"}]})",
       "would take the place of Pi's own 'anthropic'"},
  };
  for (const EntryCase& entry : cases) {
    Provider provider;
    provider.id = entry.key;
    provider.settings_config = json(entry.settings);
    const auto checked = check_pi_provider_settings(provider);
    if (entry.refusal.empty()) {
      EXPECT_TRUE(checked) << entry.key << " " << entry.settings << ": " << error_of(checked);
    } else {
      EXPECT_THAT(error_of(checked), testing::HasSubstr(entry.refusal)) << entry.settings;
    }
  }
}

TEST(PiEntry, KeepsItsFormatAsPisApiAndReadsItBack) {
  for (const auto format : kAllApiFormats) {
    // The settings hold nothing but the format. Reading the fields asks for no complete entry,
    // unlike the check above, so each format's name can make the round trip alone.
    const Json settings = JsonObject{{"api", models_json_api(format)}};
    const auto read = must(read_provider_fields(AppType::Pi, settings));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->format, api_format_id(format));
  }
  // An API that Pi knows but no format stands for reads as an empty format, not as an error, so
  // such an entry can still be shown.
  EXPECT_EQ(must(read_provider_fields(AppType::Pi, json(R"({"api":"bedrock-converse-stream"})")))->format,
            "");
}

TEST(PiEntry, IsNeverWrittenBesideOneOfTheSameFoldedName) {
  const TempHome home;
  const Json entry = json(R"({"baseUrl":"https://r.example/v1"})");
  must(insert_pi_live_provider(no_plan, "relay", entry));
  // Taken after the first insert, so the comparison below proves that a refused write leaves the
  // file's text untouched.
  const std::string before = home.read(".pi/agent/models.json");
  for (const std::string_view twin : {"Relay", "RELAY"}) {
    EXPECT_THAT(error_of(insert_pi_live_provider(no_plan, twin, entry)),
                testing::HasSubstr("would be taken for 'relay'"));
    // Restoring goes by the same rule as inserting; otherwise a provider put back could end up
    // beside its twin.
    EXPECT_THAT(error_of(restore_pi_live_provider(no_plan, twin, entry)),
                testing::HasSubstr("would be taken for 'relay'"));
  }
  EXPECT_EQ(home.read(".pi/agent/models.json"), before);
  // Only the whole folded name counts: relay-2 merely begins with relay and is written.
  EXPECT_TRUE(must(insert_pi_live_provider(no_plan, "relay-2", entry)));
}

}  // namespace
}  // namespace quilvane::test
