// Every place an address and a key can sit in a provider's settings, for each tool the proxy serves, read by
// every reader of a provider: the form's record, the checks' and the usage queries' and the import review's
// credentials, the stream check's address, Claude Desktop's check, and the proxy's upstream target with the
// header it writes of it. Their agreement is the oracle.
#include <cstdlib>
#include <functional>

#include <gmock/gmock.h>

#include "base/text.h"
#include "convert/claude_request.h"
#include "convert/codex_provider_kind.h"
#include "live/claude_desktop/claude_desktop_routes.h"
#include "model/provider_checks.h"
#include "model/tool_traits.h"
#include "proxy/upstream/adapter.h"
#include "proxy/upstream/prepared_upstream.h"
#include "support/expect.h"
#include "tools/check_target.h"
#include "tools/provider_fields.h"
#include "tools/upstream_target.h"

namespace quilvane::proxy {
namespace {

using test::json;

struct ScopedVariable {
  ScopedVariable(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  ~ScopedVariable() { ::unsetenv(name); }
  const char* name;
};

/// The key a header carries, whichever way it is written.
std::string key_in(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "x-api-key" || name == "x-goog-api-key") return value;
    if (name == "authorization") return std::string(strip_prefix(value, "Bearer ").value_or(value));
  }
  return {};
}

std::string codex_settings(std::string_view table_extra, std::string_view auth = "{}") {
  return write_json(Json(JsonObject{
      {"config", fmt::format("model_provider = \"relay\"\nmodel = \"gpt-5\"\n[model_providers.relay]\n"
                             "name = \"relay\"\nbase_url = \"https://relay.example/v1/\"\n{}",
                             table_extra)},
      {"auth", json(auth)}}));
}

std::string grok_settings(std::string_view key_line) {
  return write_json(
      Json(JsonObject{{"config", fmt::format("[models]\ndefault = \"r\"\n[model.r]\nmodel = "
                                             "\"grok-4\"\nbase_url = \"https://grok.example/v1/\"\n"
                                             "name = \"R\"\napi_backend = \"responses\"\n{}\n",
                                             key_line)}}));
}

TEST(ProviderTarget, EveryShapeReadsTheSameForEveryReader) {
  const ScopedVariable relay("QUILVANE_TEST_TARGET_KEY", " sk-var ");
  const struct {
    AppType app;
    std::string_view label;
    std::string settings;
    std::string_view url;  ///< What every reader takes, without trailing slashes.
    std::string_view key;  ///< Trimmed, as it is sent.
  } shapes[] = {
      {AppType::Claude, "env, auth token",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example/","ANTHROPIC_AUTH_TOKEN":"t"}})",
       "https://a.example", "t"},
      {AppType::Claude, "top-level base_url",
       R"({"base_url":"https://a.example","env":{"ANTHROPIC_API_KEY":"k"}})", "https://a.example", "k"},
      {AppType::Claude, "top-level baseURL",
       R"({"baseURL":"https://a.example","env":{"ANTHROPIC_API_KEY":"k"}})", "https://a.example", "k"},
      {AppType::Claude, "top-level apiEndpoint",
       R"({"apiEndpoint":"https://a.example","env":{"ANTHROPIC_API_KEY":"k"}})", "https://a.example", "k"},
      {AppType::Claude, "a blank env address beside a top-level one",
       R"({"env":{"ANTHROPIC_BASE_URL":" ","ANTHROPIC_API_KEY":"k"},"base_url":"https://a.example"})",
       "https://a.example", "k"},
      {AppType::Claude, "a blank auth token beside a real API key",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example","ANTHROPIC_AUTH_TOKEN":"  ","ANTHROPIC_API_KEY":"k"}})",
       "https://a.example", "k"},
      {AppType::Claude, "an empty auth token beside a real API key",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example","ANTHROPIC_AUTH_TOKEN":"","ANTHROPIC_API_KEY":"k"}})",
       "https://a.example", "k"},
      {AppType::Claude, "top-level apiKey",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example"},"apiKey":"k"})", "https://a.example", "k"},
      {AppType::Claude, "top-level api_key",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example"},"api_key":"k"})", "https://a.example", "k"},
      {AppType::Claude, "an OpenRouter key",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://openrouter.ai/api","OPENROUTER_API_KEY":"or"}})",
       "https://openrouter.ai/api", "or"},
      {AppType::Claude, "a Gemini key of a Gemini provider",
       R"({"api_format":"gemini_native","env":{"ANTHROPIC_BASE_URL":"https://g.example","GEMINI_API_KEY":"gm"}})",
       "https://g.example", "gm"},
      {AppType::ClaudeDesktop, "top-level base_url and apiKey",
       R"({"base_url":"https://d.example","apiKey":"d"})", "https://d.example", "d"},
      {AppType::Codex, "its table, the key in auth.json",
       codex_settings("", R"({"OPENAI_API_KEY":" sk-a "})"), "https://relay.example/v1", "sk-a"},
      {AppType::Codex, "the table's bearer token", codex_settings("experimental_bearer_token = \"sk-t\"\n"),
       "https://relay.example/v1", "sk-t"},
      {AppType::Codex, "the variable its env_key names",
       codex_settings("env_key = \"QUILVANE_TEST_TARGET_KEY\"\n"), "https://relay.example/v1", "sk-var"},
      {AppType::Gemini, "env",
       R"({"env":{"GOOGLE_GEMINI_BASE_URL":"https://g.example/","GEMINI_API_KEY":"g"}})", "https://g.example",
       "g"},
      {AppType::Gemini, "top-level base_url and apiKey", R"({"base_url":"https://g.example","apiKey":"g"})",
       "https://g.example", "g"},
      {AppType::GrokBuild, "the entry's key", grok_settings("api_key = \"xai-1\""), "https://grok.example/v1",
       "xai-1"},
      {AppType::GrokBuild, "the entry's variable", grok_settings("env_key = \"QUILVANE_TEST_TARGET_KEY\""),
       "https://grok.example/v1", "sk-var"},
      {AppType::OpenCode, "options", R"({"options":{"baseURL":"https://o.example/","apiKey":"o"}})",
       "https://o.example", "o"},
      {AppType::OpenClaw, "its entry", R"({"baseUrl":"https://c.example","apiKey":" c "})",
       "https://c.example", "c"},
      {AppType::Hermes, "its entry", R"({"base_url":"https://h.example/","api_key":"h"})",
       "https://h.example", "h"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(fmt::format("{}: {}", app_id(shape.app), shape.label));
    Provider provider;
    provider.id = "p";
    provider.settings_config = json(shape.settings);

    const auto record = test::must(read_provider_fields(shape.app, provider.settings_config));
    ASSERT_TRUE(record);
    EXPECT_EQ(trim_end(record->url, "/"), shape.url) << "the form";
    EXPECT_EQ(trim(resolved_provider_key(*record)), shape.key) << "the form";

    const ProviderCredentials credentials = read_provider_credentials(shape.app, provider);
    EXPECT_EQ(credentials.base_url, shape.url) << "the checks, the usage queries and the import review";
    EXPECT_EQ(trim(credentials.api_key), shape.key) << "the checks, the usage queries and the import review";
    EXPECT_EQ(tools::check_base_url(shape.app, provider).value_or(""), shape.url) << "the stream check";

    const UpstreamTarget target = read_upstream_target(shape.app, provider);
    const UpstreamAdapter& adapter = *test::must(adapter_for_app(shape.app));
    EXPECT_EQ(target_base_url(target, adapter).value_or(""), shape.url) << "the proxy";
    ASSERT_TRUE(target.credentials) << "the proxy";
    EXPECT_EQ(key_in(test::must(adapter.auth_headers(*target.credentials))), shape.key) << "the proxy";

    if (shape.app == AppType::Claude || shape.app == AppType::ClaudeDesktop) {
      Provider routed = provider;
      routed.meta = test::must(from_json<ProviderMeta>(json(
          R"({"claudeDesktopMode":"proxy","claudeDesktopModelRoutes":{"claude-sonnet-4-5":{"model":"m"}}})")));
      EXPECT_TRUE(validate_claude_desktop_provider(routed)) << "Claude Desktop's check";
    }
  }
}

/// The header that carries the key: its name, or "bearer" for `authorization`.
std::string header_of(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "authorization") return value.starts_with("Bearer ") ? "bearer" : "authorization";
    if (name == "x-api-key" || name == "x-goog-api-key") return name;
  }
  return "none";
}

// Every place a tool the proxy serves holds a provider's key, crossed with every format the provider may
// speak: the key goes in the header that format reads. An OpenAI format reads a bearer token alone, Gemini
// its own key header; only the Anthropic format reads `x-api-key`, or a bearer token for a key held as one.
TEST(ProviderTarget, EveryKeyGoesInTheHeaderItsFormatReads) {
  const ScopedVariable variable("QUILVANE_TEST_TARGET_KEY", "sk-var");
  struct Place {
    AppType app;
    std::string label;
    std::function<std::string(std::string_view format)> settings;
    std::string_view anthropic_header;  ///< What an Anthropic-format provider is sent.
  };
  std::vector<Place> places;
  for (const AppType app : {AppType::Claude, AppType::ClaudeDesktop}) {
    for (const SettingsPlace& place : kClaudeKeyPlaces) {
      const std::string at =
          place.holder.empty() ? std::string(place.name) : fmt::format("{}.{}", place.holder, place.name);
      places.push_back({app, at,
                        [place](std::string_view format) {
                          Json settings = json(R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example"}})");
                          if (!format.empty()) settings.as_object()["api_format"] = format;
                          JsonObject& holder = place.holder.empty() ? settings.as_object()
                                                                    : settings.as_object()["env"].as_object();
                          holder[place.name] = "k";
                          return write_json(settings);
                        },
                        at == "env.ANTHROPIC_AUTH_TOKEN" ? "bearer" : "x-api-key"});
    }
  }
  const std::pair<std::string_view, std::string_view> codex_places[] = {
      {"auth.json", "OPENAI_API_KEY"},
      {"its bearer token", "experimental_bearer_token = \"k\"\n"},
      {"its env_key", "env_key = \"QUILVANE_TEST_TARGET_KEY\"\n"}};
  for (const auto& [label, line] : codex_places) {
    places.push_back({AppType::Codex, std::string(label),
                      [line](std::string_view format) {
                        Json settings =
                            json(line == "OPENAI_API_KEY" ? codex_settings("", R"({"OPENAI_API_KEY":"k"})")
                                                          : codex_settings(line));
                        if (!format.empty()) settings.as_object()["api_format"] = format;
                        return write_json(settings);
                      },
                      "bearer"});
  }
  for (const std::string_view line : {"api_key = \"k\"", "env_key = \"QUILVANE_TEST_TARGET_KEY\""}) {
    places.push_back({AppType::GrokBuild, std::string(line),
                      [line](std::string_view format) {
                        Json settings = json(grok_settings(line));
                        if (!format.empty()) settings.as_object()["api_format"] = format;
                        return write_json(settings);
                      },
                      "bearer"});
  }
  for (const std::string_view at : {"env", "apiKey", "api_key"}) {
    places.push_back({AppType::Gemini, std::string(at),
                      [at](std::string_view) {
                        return at == "env"
                                   ? std::string(
                                         R"({"base_url":"https://g.example","env":{"GEMINI_API_KEY":"k"}})")
                                   : fmt::format(R"({{"base_url":"https://g.example","{}":"k"}})", at);
                      },
                      "x-goog-api-key"});
  }

  int cells = 0;
  for (const Place& place : places) {
    const ToolTraits& tool = tool_traits(place.app);
    for (const std::string_view format :
         {"", "anthropic", "openai_chat", "openai_responses", "gemini_native"}) {
      Provider provider;
      provider.id = "p";
      provider.settings_config = json(place.settings(format));
      ApiFormat upstream = *tool.client_format;
      if (tool.client_format == ApiFormat::Anthropic) {
        upstream = claude_provider_api_format(provider);
      } else if (tool.client_format == ApiFormat::OpenAiResponses) {
        upstream = codex_provider_api_format(provider);
      }
      SCOPED_TRACE(
          fmt::format("{}: {} to a provider of {}", app_id(place.app), place.label, api_format_id(upstream)));
      const UpstreamTarget target = read_upstream_target(place.app, provider);
      ASSERT_TRUE(target.credentials);
      const HeaderList headers =
          test::must(test::must(adapter_for_app(place.app))->auth_headers(*target.credentials));
      EXPECT_EQ(key_in(headers), place.label.contains("env_key") ? "sk-var" : "k");
      std::string_view expected = "bearer";
      if (upstream == ApiFormat::Anthropic) expected = place.anthropic_header;
      if (upstream == ApiFormat::GeminiNative) expected = "x-goog-api-key";
      EXPECT_EQ(header_of(headers), expected);
      ++cells;
    }
  }
  EXPECT_EQ(cells, 5 * (2 * 7 + 3 + 2 + 3));
}

// The format a provider declares is read by one reader for Claude Desktop's check too: any name of a format
// the proxy converts to, as the switch and the proxy take it.
TEST(ProviderTarget, ClaudeDesktopTakesEveryNameOfAFormat) {
  Provider provider;
  provider.settings_config =
      json(R"({"env":{"ANTHROPIC_BASE_URL":"https://d.example","ANTHROPIC_API_KEY":"k"}})");
  for (const std::string_view format : {"chat", "OpenAI_Chat", "openai_chat", "Gemini", "responses"}) {
    provider.meta = test::must(from_json<ProviderMeta>(json(fmt::format(
        R"({{"apiFormat":"{}","claudeDesktopMode":"proxy","claudeDesktopModelRoutes":{{"claude-sonnet-4-5":{{"model":"m"}}}}}})",
        format))));
    EXPECT_TRUE(validate_claude_desktop_provider(provider)) << format;
  }
  provider.meta->api_format = "telepathy";
  const auto refused = validate_claude_desktop_provider(provider);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), testing::HasSubstr("telepathy"));
}

// A request's thinking blocks are fixed for the address it is sent to, which is the one the record reads:
// another place that names such a vendor, left unused beside it, does not count.
TEST(ProviderTarget, TheThinkingFixFollowsTheAddressTheRecordSendsTo) {
  const struct {
    const char* settings;
    bool fixed;
  } cases[] = {
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://api.deepseek.com/anthropic","ANTHROPIC_API_KEY":"k"}})",
       true},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example","ANTHROPIC_API_KEY":"k"},)"
       R"("apiEndpoint":"https://api.deepseek.com/anthropic"})",
       false},
      {R"({"env":{"ANTHROPIC_BASE_URL":" ","ANTHROPIC_API_KEY":"k"},"base_url":"https://mimo.example/anthropic"})",
       true},
  };
  const auto adapter = test::must(adapter_for_app(AppType::Claude));
  for (const auto& c : cases) {
    Provider provider;
    provider.id = "p";
    provider.settings_config = json(c.settings);
    EXPECT_EQ(prepare_upstream(AppType::Claude, provider, *adapter).thinking_fixed_address, c.fixed)
        << c.settings;
  }
}

}  // namespace
}  // namespace quilvane::proxy
