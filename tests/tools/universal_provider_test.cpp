// Each tool's row standing for a universal provider, as the tool's own folder turns the record into it.
#include <gmock/gmock.h>

#include "support/expect.h"
#include "tools/provider_facet.h"

namespace quilvane::test {
namespace {

std::optional<Provider> claude_from(const UniversalProvider& universal) {
  return provider_facts(AppType::Claude).from_universal(universal);
}
std::optional<Provider> codex_from(const UniversalProvider& universal) {
  // The result is empty when the record gives no row for the tool, so a caller must test it before
  // dereferencing.
  return provider_facts(AppType::Codex).from_universal(universal);
}
std::optional<Provider> gemini_from(const UniversalProvider& universal) {
  return provider_facts(AppType::Gemini).from_universal(universal);
}

// The argument is pasted in as raw JSON members after a comma, so it must hold at least one
// member. All three apps are switched on, which is why the tests can dereference the rows
// directly.
UniversalProvider universal(std::string_view extra) {
  return must(from_json_text<UniversalProvider>(fmt::format(
      R"({{"id":"u","name":"U","providerType":"t","apps":{{"claude":true,"codex":true,"gemini":true}},"apiKey":"k",{}}})",
      extra)));
}

TEST(UniversalProvider, ProjectsIntoEachApp) {
  const UniversalProvider bare = universal(R"("baseUrl":"https://h:8080//")");
  // Writing follows the record's own field order, not the input's: baseUrl comes before apiKey
  // here. The address keeps its slashes, and a missing models object is written as an empty one.
  EXPECT_EQ(write_json(to_json(bare)),
            R"({"id":"u","name":"U","providerType":"t","apps":{"claude":true,"codex":true,"gemini":true},)"
            R"("baseUrl":"https://h:8080//","apiKey":"k","models":{}})");
  const Provider claude = *claude_from(bare);
  // The row id joins a fixed prefix, the app and the record's id, so one record yields a different
  // id for each app.
  EXPECT_EQ(claude.id, "universal-claude-u");
  EXPECT_EQ(claude.category, "aggregator");
  // Claude gets the address untouched, and with no models given one default fills all four model
  // variables.
  EXPECT_EQ(
      write_json(claude.settings_config),
      R"({"env":{"ANTHROPIC_BASE_URL":"https://h:8080//","ANTHROPIC_AUTH_TOKEN":"k",)"
      R"("ANTHROPIC_MODEL":"claude-sonnet-4-20250514","ANTHROPIC_DEFAULT_HAIKU_MODEL":"claude-sonnet-4-20250514",)"
      R"("ANTHROPIC_DEFAULT_SONNET_MODEL":"claude-sonnet-4-20250514","ANTHROPIC_DEFAULT_OPUS_MODEL":"claude-sonnet-4-20250514"}})");
  // For Codex the trailing slashes are cut, and /v1 is added because the address has no path of
  // its own.
  EXPECT_EQ(JsonView(codex_from(bare)->settings_config)["config"].text(),
            "model_provider = \"custom\"\nmodel = \"gpt-4o\"\nmodel_reasoning_effort = \"high\"\n"
            "disable_response_storage = true\n\n[model_providers.custom]\nname = \"NewAPI\"\n"
            "base_url = \"https://h:8080/v1\"\nwire_api = \"responses\"\nrequires_openai_auth = true");
  EXPECT_EQ(JsonView(gemini_from(bare)->settings_config)["env"]["GEMINI_MODEL"].text(), "gemini-2.5-pro");
  EXPECT_FALSE(codex_from(must(from_json_text<UniversalProvider>(
      R"({"id":"u","name":"U","providerType":"t","apps":{},"baseUrl":"","apiKey":""})"))));
}

TEST(UniversalProvider, CodexTextCannotBeBrokenByItsValues) {
  // Once the JSON is read, the model holds a real quote and a real line feed. Written unescaped
  // into the TOML, the quote would close the string and "evil = 1" would become a setting of its
  // own.
  const Provider codex = *codex_from(universal(
      R"("baseUrl":"https://h/v1///","models":{"codex":{"model":"m\"\nevil = 1","reasoningEffort":"a\\b"}})"));
  // A view into the row's settings, so the row must be kept in a named variable while it is used.
  const std::string_view config = JsonView(codex.settings_config)["config"].text();
  EXPECT_THAT(config, testing::HasSubstr("model = \"m\\\"\\nevil = 1\"\n"));
  EXPECT_THAT(config, testing::HasSubstr("model_reasoning_effort = \"a\\\\b\"\n"));
  // The address already ends in /v1 once its slashes are cut, so the segment is not added twice.
  EXPECT_THAT(config, testing::HasSubstr("base_url = \"https://h/v1\"\n"));
  // Cuts out the base_url line up to its line feed. The text is copied to a string because the
  // provider it comes from ends with the lambda.
  const auto base_url_of = [](std::string_view base_url) {
    const Provider provider = *codex_from(universal(fmt::format(R"("baseUrl":"{}")", base_url)));
    const std::string config(JsonView(provider.settings_config)["config"].text());
    const std::size_t start = config.find("base_url = ");
    return config.substr(start, config.find('\n', start) - start);
  };
  // An address with any path, such as /api, is only trimmed; /v1 is added just to one without a
  // path, which includes the empty address below.
  EXPECT_EQ(base_url_of("https://h/api//"), R"(base_url = "https://h/api")");
  EXPECT_EQ(base_url_of(""), R"(base_url = "/v1")");
}

}  // namespace
}  // namespace quilvane::test
