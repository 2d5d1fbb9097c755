// One attempt's pure rules: URLs, endpoints, credentials and headers, the answer checks, the summaries.
#include <gmock/gmock.h>

#include "model/vendor_hosts.h"
#include "proxy/optimizers/thinking_rectifier.h"
#include "proxy/routing/failure_summary.h"
#include "proxy/upstream/adapter.h"
#include "proxy/upstream/endpoint.h"
#include "proxy/upstream/headers.h"
#include "proxy/upstream/model_mapper.h"
#include "proxy/upstream/response_checks.h"
#include "proxy/upstream/trace_logs.h"
#include "support/expect.h"

namespace quilvane::proxy {
namespace {

using test::error_of;
using test::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps order and duplicates, so a comparison checks where each header stands as well as its
// value.
Pairs pairs(const net::HttpHeaders& headers) {
  Pairs out;
  for (const auto& header : headers) out.emplace_back(header.name, header.value);
  return out;
}

Provider provider_with(std::string_view settings, std::string_view meta = "") {
  Provider provider;
  provider.id = "p1";
  provider.name = "P1";
  provider.settings_config = json(settings);
  if (!meta.empty()) provider.meta = test::must(from_json<ProviderMeta>(json(meta)));
  return provider;
}

// Each adapter has its own rule for a version segment that both the base URL and the endpoint
// carry, and some hosts change the endpoint altogether.
TEST(UpstreamUrls, EachAdapterJoinsItsBaseUrlAndEndpoint) {
  struct Case {
    // A reference, so the adapters must be declared before the cases and outlive them.
    const UpstreamAdapter& adapter;
    const char* base;
    const char* endpoint;
    const char* url;
  };
  const ClaudeAdapter claude;
  const CodexAdapter codex;
  const GeminiAdapter gemini;
  // The Claude adapter reduces repeated /v1 segments to one. On api.x.ai it calls /responses
  // instead of /messages, dropping a bare "?" but keeping a=1; on the ChatGPT Codex address it
  // drops the query too. The Codex adapter adds /v1 only when the base has no path: h.example
  // gives /v1/responses, h.example/api gives /api/responses. The Gemini adapter lets the
  // endpoint's v1beta replace a base's v1, but removes one repetition only, so a base with v1beta
  // twice keeps both.
  const std::vector<Case> cases = {
      {claude, "https://h.example/v1", "/v1/messages?beta=true", "https://h.example/v1/messages?beta=true"},
      {claude, "https://h.example/v1/v1", "v1/messages", "https://h.example/v1/messages"},
      {claude, "https://api.x.ai/v1", "/v1/messages?", "https://api.x.ai/v1/responses"},
      {claude, "https://api.x.ai/v1", "/v1/messages?a=1", "https://api.x.ai/v1/responses?a=1"},
      {claude, "https://chatgpt.com/backend-api/codex", "/v1/messages?a=1",
       "https://chatgpt.com/backend-api/codex/responses"},
      {codex, "https://h.example", "/responses", "https://h.example/v1/responses"},
      {codex, "https://h.example/api", "responses", "https://h.example/api/responses"},
      {codex, "https://h.example/v1", "/v1/responses", "https://h.example/v1/responses"},
      {gemini, "https://g.example/v1beta", "/v1beta/models/m:generateContent",
       "https://g.example/v1beta/models/m:generateContent"},
      {gemini, "https://g.example/v1", "v1beta/models/m", "https://g.example/v1beta/models/m"},
      {gemini, "https://g.example/v1beta/v1beta", "/v1beta/x", "https://g.example/v1beta/v1beta/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.adapter.join_url(c.base, c.endpoint), c.url) << c.base << " + " << c.endpoint;
}

// For Gemini the model from the client's body becomes part of the URL path, so it is either
// escaped or refused.
TEST(UpstreamUrls, TheGeminiModelCannotLeaveItsPathSegment) {
  const auto endpoint = [](std::string_view model, bool stream = false) {
    JsonObject body{{"model", model}, {"stream", stream}};
    // The client's alt=json is dropped in both modes and x=1 is kept; streaming then adds its own
    // alt=sse at the end.
    return map_upstream_endpoint("/v1/messages?alt=json&x=1", ApiFormat::GeminiNative, false, body);
  };
  // The "models/" prefix is not doubled, and the stream flag chooses the method name. The second
  // member holds the query alone, without its "?".
  EXPECT_EQ(
      test::must(endpoint("models/gemini-2.5-pro", true)),
      (UpstreamEndpoint{"/v1beta/models/gemini-2.5-pro:streamGenerateContent?x=1&alt=sse", "x=1&alt=sse"}));
  // "?", "=" and "#" become %3F, %3D and %23. Left as they are, they would start a query or a
  // fragment and cut the method name off the path.
  EXPECT_EQ(test::must(endpoint("gem?key=x#frag")).path,
            "/v1beta/models/gem%3Fkey%3Dx%23frag:generateContent?x=1");
  // Dot segments are resolved when a URL is normalised, so escaping other characters would not
  // keep these in place. The request is refused as invalid, which makes it the client's error.
  for (const auto* model : {"../../v1/files", "a/./b", ".."}) {
    const auto refused = endpoint(model);
    ASSERT_FALSE(refused) << model;
    EXPECT_EQ(refused.error().kind, ProxyError::Kind::InvalidRequest);
  }
  // A body without a model still gives a well-formed path, with "unknown" as the model, and no "?"
  // where there is no query.
  JsonObject no_model;
  EXPECT_EQ(test::must(map_upstream_endpoint("/v1/messages", ApiFormat::GeminiNative, false, no_model)).path,
            "/v1beta/models/unknown:generateContent");
}

TEST(UpstreamUrls, EndpointsFollowTheFormat) {
  const JsonObject body;
  // beta=true belongs to the Anthropic endpoint and is dropped. Nothing is left of the query then,
  // which gives nullopt rather than an empty string.
  EXPECT_EQ(test::must(map_upstream_endpoint("/v1/messages?beta=true", ApiFormat::OpenAiChat, false, body)),
            (UpstreamEndpoint{"/v1/chat/completions", std::nullopt}));
  // With the third argument true the chat path loses its /v1, while the Responses path checked
  // next keeps it. Parameters other than beta, here x=2, go along.
  EXPECT_EQ(
      test::must(map_upstream_endpoint("/v1/messages?beta=true&x=2", ApiFormat::OpenAiChat, true, body)).path,
      "/chat/completions?x=2");
  EXPECT_EQ(test::must(map_upstream_endpoint("/v1/messages", ApiFormat::OpenAiResponses, true, body)).path,
            "/v1/responses");
  // Token counting is not mapped to the chat format: path and query stay as they came, even a
  // parameter without a value.
  EXPECT_EQ(
      test::must(map_upstream_endpoint("/v1/messages/count_tokens?a", ApiFormat::OpenAiChat, false, body))
          .path,
      "/v1/messages/count_tokens?a");
  // A bare "?" counts as a query that is present but empty, unlike the nullopt above, and it does
  // not stay in the path.
  EXPECT_EQ(chat_completions_endpoint("/responses?"), (UpstreamEndpoint{"/chat/completions", ""}));
  // The comparison ignores outer spaces, case, a trailing slash, the query and the fragment.
  EXPECT_TRUE(base_url_has_suffix(" https://H.example/V1/Chat/Completions/?x#y ", "/chat/completions"));

  // The URL's last segment is replaced by the special endpoint. Its own query comes first and the
  // client's is joined with "&".
  EXPECT_EQ(test::must(build_codex_full_url("https://h.example/v1/responses/?k=1", "c=2",
                                            CodexSpecialEndpoint::ImagesEdits)),
            "https://h.example/v1/images/edits?k=1&c=2");
  // A URL that ends in /chat/completions does not show where the search endpoint would be, so the
  // caller gets a configuration error instead of a guessed address.
  EXPECT_EQ(
      error_of(build_codex_full_url("https://h.example/chat/completions", std::nullopt,
                                    CodexSpecialEndpoint::AlphaSearch)),
      "配置错误: Codex Alpha Search cannot derive /alpha/search from an opaque full URL; use a base URL or a "
      "full URL ending in /responses");
  // The Accept header alone makes the request a streaming one, even against "stream": false in the
  // body.
  EXPECT_TRUE(
      is_streaming_request("/v1/messages", json(R"({"stream":false})"), {{"accept", "text/event-stream"}}));
  EXPECT_FALSE(is_streaming_request("/v1/messages", json(R"({"stream":false})"), {}));
}

// Goes through the same reading of the provider's settings that yields the base URL, so
// credentials and address are tested from one source.
std::optional<UpstreamCredentials> credentials_of(AppType app, const Provider& provider) {
  return read_upstream_target(app, provider).credentials;
}

TEST(UpstreamCredentials, CopilotIsKnownByItsHostNotByAMention) {
  const auto strategy = [](const Provider& provider) {
    return credentials_of(AppType::Claude, provider)->strategy;
  };
  // Neither of the first two providers has a key: the host is enough to choose the Copilot
  // strategy, a subdomain such as api.business included, and the address may stand in the env
  // table or in base_url.
  EXPECT_EQ(strategy(provider_with(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.githubcopilot.com"}})")),
            CredentialStrategy::CopilotToken);
  EXPECT_EQ(strategy(provider_with(R"({"base_url":"https://api.business.githubcopilot.com/"})")),
            CredentialStrategy::CopilotToken);
  // Copilot's name stands in the path, as the first labels of another domain, and in the query. A
  // search of the whole text would match all three and choose the Copilot token for a host that is
  // not Copilot's.
  for (const auto* url : {"https://evil.example/githubcopilot.com", "https://githubcopilot.com.evil.example",
                          "https://evil.example/?u=api.githubcopilot.com"}) {
    // Doubled braces are fmt's way of writing one brace; the single pair takes the URL.
    const auto provider =
        provider_with(fmt::format(R"({{"env":{{"ANTHROPIC_BASE_URL":"{}","ANTHROPIC_API_KEY":"k"}}}})", url));
    EXPECT_EQ(strategy(provider), CredentialStrategy::ApiKeyHeader) << url;
  }
}

TEST(UpstreamCredentials, TheCodexBaseUrlIsTheActiveTablesNotTheFirstMention) {
  // The key has spaces around it on purpose, to show below that it is trimmed.
  const auto with_config = [](std::string_view config) {
    Provider provider;
    provider.id = "c";
    provider.settings_config =
        JsonObject{{"config", config}, {"auth", JsonObject{{"OPENAI_API_KEY", " sk "}}}};
    return provider;
  };
  // Asks for the address by way of the adapter, so a missing one comes back as the adapter's
  // error.
  const auto base_url = [](const Provider& provider) {
    return target_base_url(read_upstream_target(AppType::Codex, provider), CodexAdapter());
  };
  // A commented-out URL and an inactive provider table come first; the key must not go there.
  const auto provider = with_config(
      "# base_url = \"https://evil.example\"\nmodel_provider = \"good\"\n"
      "[model_providers.old]\nbase_url = \"https://old.example\"\n"
      "[model_providers.good]\nbase_url = \"https://good.example/v1/\"\n");
  // model_provider names "good", so that table's URL wins over the two written before it. Its
  // trailing slash is removed, so an endpoint can be joined on.
  EXPECT_EQ(test::must(base_url(provider)), "https://good.example/v1");
  EXPECT_EQ(credentials_of(AppType::Codex, provider)->api_key, "sk");
  // A text Codex cannot read sends nothing anywhere, as its record shows nothing.
  const auto broken =
      with_config("# base_url = \"https://evil.example\"\n[x\nbase_url = \"https://ok.example/\"");
  // The unclosed "[x" makes the whole text invalid TOML. The URL after it is not picked out by a
  // text search, and the result is the same error as for a provider with no settings.
  EXPECT_EQ(error_of(base_url(broken)), "配置错误: Codex Provider 缺少 base_url 配置");
  EXPECT_EQ(error_of(base_url(provider_with("{}"))), "配置错误: Codex Provider 缺少 base_url 配置");
}

TEST(UpstreamCredentials, ClaudeStrategiesAndHeaders) {
  const ClaudeAdapter claude;
  const auto strategy = [&](std::string_view settings, std::string_view meta = "") {
    return credentials_of(AppType::Claude, provider_with(settings, meta))->strategy;
  };
  EXPECT_EQ(strategy(R"({"env":{"ANTHROPIC_API_KEY":"k"}})"), CredentialStrategy::ApiKeyHeader);
  // auth_mode changes how the same key is sent: a bearer token instead of the API key header.
  EXPECT_EQ(strategy(R"({"auth_mode":"bearer_only","env":{"ANTHROPIC_API_KEY":"k"}})"),
            CredentialStrategy::AuthTokenBearer);
  // The OpenRouter address outranks auth_mode and gives its own bearer strategy.
  EXPECT_EQ(
      strategy(
          R"({"auth_mode":"bearer_only","env":{"ANTHROPIC_BASE_URL":"https://openrouter.ai/api","ANTHROPIC_API_KEY":"k"}})"),
      CredentialStrategy::Bearer);
  // An account-bound provider is known by its meta and needs no settings at all.
  EXPECT_EQ(strategy(R"({})", R"({"providerType":"codex_oauth"})"), CredentialStrategy::CodexAccount);
  // Such a provider has no key of its own, so the placeholder stands in the key's place. The
  // placeholder test further down checks that it is not sent to an account's API.
  EXPECT_EQ(
      credentials_of(AppType::Claude, provider_with(R"({})", R"({"providerType":"xai_oauth"})"))->api_key,
      kXaiOAuthPlaceholder);
  // With neither a key nor an account type there are no credentials, rather than empty ones.
  EXPECT_FALSE(credentials_of(AppType::Claude, provider_with(R"({"env":{}})")));

  const auto copilot =
      test::must(claude.auth_headers({"tok", std::nullopt, CredentialStrategy::CopilotToken}));
  // The count is fixed because the next checks address the last two headers by position.
  ASSERT_EQ(copilot.size(), 12u);
  EXPECT_EQ(copilot[10].second, copilot[11].second);
  // The two headers share one value within a call, and the value differs from call to call. A
  // constant would pass the check before this one but not this.
  EXPECT_NE(
      copilot[10].second,
      test::must(claude.auth_headers({"tok", std::nullopt, CredentialStrategy::CopilotToken}))[10].second);
  // A line break in a key would end the header line and start another, so the key is refused
  // before any header is built.
  EXPECT_THAT(error_of(claude.auth_headers({"bad\nkey", std::nullopt, CredentialStrategy::ApiKeyHeader})),
              "认证失败: invalid auth header value: failed to parse header value");
}

TEST(UpstreamCredentials, GoogleOAuthWithoutAnAccessTokenSendsNothing) {
  // The whole JSON would carry the refresh token and the client secret to the upstream.
  const auto secret = R"({\"refresh_token\":\"r-secret\",\"client_secret\":\"c-secret\"})";
  const auto claude_provider = provider_with(
      fmt::format(R"({{"api_format":"gemini_native","env":{{"GEMINI_API_KEY":"{}"}}}})", secret));
  const auto claude_credentials = credentials_of(AppType::Claude, claude_provider);
  // The key's form, a JSON object, selects OAuth although nothing else in the settings says so.
  ASSERT_EQ(claude_credentials->strategy, CredentialStrategy::GoogleOAuth);
  // Without an access token there is nothing to send, so the adapter fails with an authentication
  // error instead of falling back to the key's text.
  const auto refused = ClaudeAdapter().auth_headers(*claude_credentials);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProxyError::Kind::AuthError);

  // The same key under the Gemini app, because each adapter builds its own headers and each must
  // refuse.
  const auto gemini_provider = provider_with(fmt::format(R"({{"env":{{"GEMINI_API_KEY":"{}"}}}})", secret));
  const auto gemini_credentials = credentials_of(AppType::Gemini, gemini_provider);
  ASSERT_EQ(gemini_credentials->strategy, CredentialStrategy::GoogleOAuth);
  EXPECT_FALSE(GeminiAdapter().auth_headers(*gemini_credentials));

  // A key that starts with "ya29." is itself an access token; it is trimmed and sent as a bearer
  // token.
  const auto token = test::must(GeminiAdapter().auth_headers(
      *credentials_of(AppType::Gemini, provider_with(R"({"env":{"GEMINI_API_KEY":" ya29.tok "}})"))));
  EXPECT_EQ(token,
            (HeaderList{{"authorization", "Bearer ya29.tok"}, {"x-goog-api-client", "GeminiCLI/1.0"}}));
  // A lone "{" is no JSON object, so it is treated as an ordinary API key.
  EXPECT_EQ(credentials_of(AppType::Gemini, provider_with(R"({"env":{"GEMINI_API_KEY":"{"}})"))->strategy,
            CredentialStrategy::GoogleApiKey);
}

TEST(UpstreamHeaders, TheClientPassLeavesOutCredentialsAndPathHeaders) {
  const HeaderList credentials = {{"x-api-key", "sk"}};
  // Holds authorization twice and an x-api-key of the client's own, so the test shows that each of
  // them goes and that the provider's key appears once.
  const net::HttpHeaders client = {{"host", "127.0.0.1:15721"},    {"authorization", "Bearer a"},
                                   {"x-forwarded-for", "1.2.3.4"}, {"x-api-key", "b"},
                                   {"authorization", "Bearer c"},  {"accept-encoding", "gzip"},
                                   {"anthropic-beta", "x-1"},      {"anthropic-version", "2023-06-01"}};
  HeaderFlags flags;
  flags.api_format = ApiFormat::Anthropic;
  flags.force_identity_encoding = true;
  const auto headers = assemble_upstream_headers(
      {client, credentials, flags, "up.example", std::nullopt, computed_anthropic_beta(client, flags), {}});
  // Order is part of the check. The provider's key stands where the first authorization header
  // stood, host and accept-encoding are rewritten in place, and the Claude Code beta name is put
  // before the client's x-1. The forwarded address and the API version pass unchanged.
  EXPECT_EQ(pairs(headers), (Pairs{{"host", "up.example"},
                                   {"x-api-key", "sk"},
                                   {"x-forwarded-for", "1.2.3.4"},
                                   {"accept-encoding", "identity"},
                                   {"anthropic-beta", "claude-code-20250219,x-1"},
                                   {"anthropic-version", "2023-06-01"}}));
  // A session id of spaces counts as none, so no empty header is sent.
  EXPECT_EQ(session_headers("  "), HeaderList{});
  EXPECT_EQ(session_headers("s1"),
            (HeaderList{{"session_id", "s1"}, {"x-client-request-id", "s1"}, {"x-codex-window-id", "s1:0"}}));
  // The scheme is matched without regard to case and may be followed by several spaces, but a
  // token with a space inside it, as in the next line, is not accepted.
  EXPECT_EQ(bearer_token({{"authorization", "bearer    tok"}}), "tok");
  EXPECT_FALSE(bearer_token({{"authorization", "Bearer a b"}}));
}

// The placeholder never reaches an account's API, wherever the vendor table puts that API.
TEST(UpstreamHeaders, ThePlaceholderIsStoppedOnlyOnTheWayToAnAccountsApi) {
  // Set for the whole process, so the test must put the defaults back at its end.
  vendor_hosts::OAuthVendors vendors;
  vendors.chatgpt_codex_base_url = "http://127.0.0.1:4100/backend-api/codex";
  vendors.xai_api_base_url = "http://127.0.0.1:4200/v1";
  vendor_hosts::set_oauth_vendors(vendors);
  // A URL is stopped when its host, port and path prefix all match: port 4100 is stopped but 4101
  // is not, and /v1 is stopped but /v2 is not. The public addresses stay known after the table
  // points elsewhere, and a text that is no URL is let through.
  const struct {
    std::string_view url;
    bool stopped;
  } cases[] = {
      {"https://api.githubcopilot.com/chat", true},
      {"https://eu.api.githubcopilot.com/chat", true},
      {"https://api.x.ai/v1/responses", true},
      {"https://api.x.ai/other", false},
      {"https://chatgpt.com/backend-api/codex/responses", true},
      {"http://127.0.0.1:4100/backend-api/codex/responses", true},
      {"http://127.0.0.1:4100/other/responses", false},
      {"http://127.0.0.1:4101/backend-api/codex/responses", false},
      {"http://127.0.0.1:4200/v1/responses", true},
      {"http://127.0.0.1:4200/v2/responses", false},
      {"https://other.example/chat", false},
      {"not a url", false},
  };
  for (const auto& [url, stopped] : cases) {
    SCOPED_TRACE(url);
    // The check returns an error when it stops the request, hence the negation in the next line.
    const auto checked = check_managed_placeholder(url, {{"authorization", "Bearer PROXY_MANAGED"}});
    EXPECT_EQ(!checked, stopped);
    if (!checked) EXPECT_TRUE(checked.error().is(ProxyError::Kind::AuthError));
    // A real key goes through to the same URLs: what is stopped is the placeholder, not the
    // address.
    EXPECT_TRUE(check_managed_placeholder(url, {{"authorization", "Bearer sk-real"}}));
  }
  // Without this, later tests in the same process would still see the loopback addresses.
  vendor_hosts::set_oauth_vendors({});
}

TEST(UpstreamHeaders, OverridesSkipProtectedNamesAndTheStreamFlag) {
  auto provider = provider_with("{}", R"({"localProxyRequestOverrides":{"headers":{" Authorization ":"x",
      " x-trace-id ":"y","X-Custom":"z","Content-Length":"1"},"body":{"stream":true,"temperature":0.5,"n":{"stream":1}}}})");
  net::HttpHeaders headers = {{"x-custom", "old"}};
  apply_header_overrides(headers, provider, false);
  // Of the four header overrides only X-Custom takes effect. It finds x-custom despite the case
  // and replaces its value instead of adding a second header.
  EXPECT_EQ(pairs(headers), (Pairs{{"x-custom", "z"}}));
  Json body = json(R"({"stream":false,"n":{}})");
  // The return value says whether the body changed. The override is merged into nested objects,
  // and only the top-level stream flag is held back: it stays false while n.stream becomes 1.
  EXPECT_TRUE(apply_body_override(body, provider.meta->local_proxy_request_overrides->body));
  EXPECT_EQ(body, json(R"({"stream":false,"n":{"stream":1},"temperature":0.5})"));
  // Applying the same override again finds each value already in place, so it reports no change.
  EXPECT_FALSE(apply_body_override(body, provider.meta->local_proxy_request_overrides->body));
  // Private members go, save the names of a schema's properties (whose own schemas lose theirs).
  const Json finalized = json(R"({"b":1,"_private":2,"a":{"properties":{"_kept":{"_x":1,"properties":
      {"_name":{}}},"properties":{"_y":1}},"_x":1},"m":[{"z":1,"_w":[],"y":[{"d":1,"c":2}]}]})");
  // The room given for the client's size changes nothing of the bytes, whether it is short or ample.
  for (const std::size_t expected : {0, 3, 1 << 16})
    EXPECT_EQ(write_upstream_body(finalized, expected),
              R"({"a":{"properties":{"_kept":{"properties":{"_name":{}}},"properties":{}}},"b":1,)"
              R"("m":[{"y":[{"c":2,"d":1}],"z":1}]})");
  // Every map of names in a schema keeps its names, also in an array there; a key that differs in case, or
  // is only "_", does not.
  EXPECT_EQ(write_upstream_body(json(R"({"tools":[{"input_schema":{"patternProperties":{"_p":{"_q":1}},
      "$defs":{"_d":{}},"definitions":{"_e":{}},"Properties":{"_f":1},"properties":[{"_g":1}]}}],"_":1,"":2})")),
            R"({"":2,"tools":[{"input_schema":{"$defs":{"_d":{}},"Properties":{},"definitions":{"_e":{}},)"
            R"("patternProperties":{"_p":{}},"properties":[{"_g":1}]}}]})");
}

// A tool's own data keeps every key at every depth, in each format's place for it; the request's parameters
// around it still lose their private members.
TEST(UpstreamHeaders, AToolsDataKeepsItsPrivateLookingKeys) {
  // In each pair the tool's data keeps its underscore keys and the object around it loses them:
  // `_q` beside a tool's input goes, `_id` inside it stays. The block's type matters, since a text
  // block with an "input" member is still stripped. Expected texts have their keys sorted, because
  // that is how the body is written.
  const struct {
    std::string_view body, written;
  } cases[] = {
      {R"({"_p":1,"messages":[{"content":[{"type":"tool_use","_q":1,"input":{"_id":"x","a":{"_b":[{"_c":1}]}}}]}]})",
       R"({"messages":[{"content":[{"input":{"_id":"x","a":{"_b":[{"_c":1}]}},"type":"tool_use"}]}]})"},
      {R"({"content":[{"type":"server_tool_use","input":{"_k":1}},{"type":"text","input":{"_k":1}}]})",
       R"({"content":[{"input":{"_k":1},"type":"server_tool_use"},{"input":{},"type":"text"}]})"},
      {R"({"contents":[{"parts":[{"functionCall":{"name":"f","args":{"_id":1}},"_t":1},{"functionResponse":{"response":{"_r":2}}}]}]})",
       R"({"contents":[{"parts":[{"functionCall":{"args":{"_id":1},"name":"f"}},{"functionResponse":{"response":{"_r":2}}}]}]})"},
      {R"({"messages":[{"tool_calls":[{"_x":1,"function":{"name":"f","arguments":{"_id":1}}}]}]})",
       R"({"messages":[{"tool_calls":[{"function":{"arguments":{"_id":1},"name":"f"}}]}]})"},
      {R"({"input":[{"type":"message","_x":1,"content":"hi"}]})",
       R"({"input":[{"content":"hi","type":"message"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_upstream_body(json(c.body)), c.written) << c.body;
}

TEST(ModelMapper, FamiliesMapToTheConfiguredModels) {
  // The Sonnet model is a number on purpose, to show that a value that is not a string counts as
  // not set.
  const auto provider = provider_with(R"({"env":{"ANTHROPIC_MODEL":"def","ANTHROPIC_DEFAULT_HAIKU_MODEL":"h",
      "ANTHROPIC_DEFAULT_OPUS_MODEL":"o","CLAUDE_CODE_SUBAGENT_MODEL":"sub[1m]","ANTHROPIC_DEFAULT_SONNET_MODEL":1}})");
  const auto mapped = [&](std::string_view model) {
    Json body = JsonObject{{"model", model}};
    map_request_model(body, provider);
    return std::string(body.at("model").as_string());
  };
  // The family name is looked for inside the model name, without regard to case.
  EXPECT_EQ(mapped("Claude-HAIKU-4-5"), "h");
  // This family has no setting of its own here and takes the Opus model.
  EXPECT_EQ(mapped("claude-fable-1"), "o");
  // The number set for Sonnet is passed over, so the general default applies.
  EXPECT_EQ(mapped("claude-sonnet-4"), "def");
  // This is already the configured subagent model, apart from the case of its suffix, so it is
  // left as the client wrote it instead of becoming "def".
  EXPECT_EQ(mapped("sub[1M]"), "sub[1M]");
  // One suffix is removed per call, and a name that is nothing but the suffix becomes empty.
  EXPECT_EQ(strip_1m_suffix("m[1m][1m]"), "m[1m]");
  EXPECT_EQ(strip_1m_suffix("[1m]"), "");
}

TEST(ResponseChecks, TwoXxFailuresAreCaughtBeforeTheClientSeesThem) {
  // Events that merely open the response or an item are not output, so the verdict stays open and
  // the proxy can still turn to another provider.
  EXPECT_EQ(responses_event_verdict("event: response.created\ndata: {\"type\":\"response.created\"}").kind,
            StartVerdict::Kind::Pending);
  EXPECT_EQ(responses_event_verdict("data: {\"type\":\"response.output_item.added\"}").kind,
            StartVerdict::Kind::Pending);
  EXPECT_EQ(responses_event_verdict("data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}").kind,
            StartVerdict::Kind::Passed);
  // There is no event line here: the type inside the data is enough to mark an error.
  const auto failed =
      responses_event_verdict(R"(data: {"type":"error","error":{"type":"rate_limit","message":"slow"}})");
  ASSERT_EQ(failed.kind, StartVerdict::Kind::Failed);
  EXPECT_EQ(failed.error->message, "Responses upstream rate_limit: slow");
  // The opposite case: only the event name says error. The data has neither type nor message, so
  // both parts of the text are defaults.
  EXPECT_EQ(responses_event_verdict(R"(event: error
data: {})")
                .error->message,
            "Responses upstream upstream_error: Responses upstream emitted an error before output");
  // A cancelled response is a failure even without an error object.
  EXPECT_EQ(responses_failure_text(R"({"status":"cancelled"})"),
            "cancelled: response generation was cancelled");
  // An error member that is null means no error, both here and in the Anthropic envelope below.
  EXPECT_FALSE(responses_failure_text(R"({"status":"completed","error":null})"));
  EXPECT_EQ(anthropic_error_envelope_text(R"({"error":"nope"})"), "error: nope");
  EXPECT_FALSE(anthropic_error_envelope_text(R"({"type":"message","error":null})"));
  const Json a = json(R"({"a":1,"b":2})"), b = json(R"({"b":2,"a":1})");
  // Key order does not change the digest, so two equal bodies written differently compare as equal
  // in the logs.
  EXPECT_EQ(json_digest(&a), json_digest(&b));
  EXPECT_EQ(json_digest(nullptr), "absent");
}

// The start of an answer, fed as it came (cut anywhere) and then ended, is decided by its first output, a
// terminal event or a sign of failure; the body's end before either is a failure too.
TEST(ResponseChecks, AStreamsStartShowsOutputOrFails) {
  using enum StartVerdict::Kind;
  struct Case {
    std::vector<std::string_view> chunks;
    StartVerdict::Kind fed;    // after the chunks
    StartVerdict::Kind ended;  // after the end of the body, when still pending
    // Left empty, it is contained in any message, so such a case checks the kind of the verdict
    // and not its words.
    std::string_view says = {};
  };
  // Where a chunk already decides, both verdicts are the same, since end() is then not asked. Cuts
  // fall inside a field name, a JSON text and a two-byte character, so the check must keep what is
  // unfinished between calls. A byte order mark and blank lines decide nothing by themselves.
  const std::vector<Case> cases = {
      {{""}, Pending, Failed},
      {{"\xEF\xBB\xBF \r\n"}, Pending, Failed},
      {{"event: message_start\ndata: {\"type\":\"message_start\"}\n\n", ": ping\n\n"}, Pending, Failed},
      {{"event: message_start\ndata: {\"type\"",
        ":\"message_start\"}\n\nevent: content_block_start\ndata: {}\n\n"},
       Passed,
       Passed},
      {{": keep-alive\n\nretry: 100\nid: 1\ndata: {\"a\":1}\n\n"}, Passed, Passed},
      {{"da", "ta:[1]\r\n\r\n"}, Passed, Passed},
      {{"data: {\"t\":\"caf\xC3", "\xA9\"}\n\n"}, Passed, Passed},
      {{"data: {\"t\":\"caf\\ud83d\"}\n\n"}, Passed, Passed},  // half a character, the rest in the next
      // One JSON answer in place of the events: judged whole when the body ends.
      {{"  {\"candidates\":", "[]}"}, Pending, Passed},
      {{"{\"error\":{\"type\":\"insufficient_quota\",\"message\":\"no credit\"}}"},
       Pending,
       Failed,
       "insufficient_quota: no credit"},
      // What is no event stream fails as soon as it shows.
      {{"<!DOCTYPE html><title>502</title>"}, Failed, Failed, "a page"},
      {{"upstream connect error or disconnect/reset before headers. reset reason: connection failure"},
       Failed,
       Failed,
       "text that is no event stream"},
      {{"Service Unavailable"}, Failed, Failed},
      {{"dat"}, Pending, Failed},
      {{"data: hello there\n\n"}, Failed, Failed, "no JSON"},
      {{"data: {\"type\":\"content_block_start\",\"index\":0\n\n"}, Failed, Failed, "no JSON"},
      {{"data: {\"type\":\"content_block_delta\""}, Pending, Failed, "no JSON"},
      {{"data: [DONE]\n\n"}, Failed, Failed},
      // An event that only opens the stream decides nothing, in any format.
      {{"data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"},
       Pending,
       Failed},
      {{"data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"\"}]}}]}\n\n"},
       Pending,
       Failed},
      {{"event: content_block_start\ndata: "
        "{\"type\":\"content_block_start\",\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"},
       Pending,
       Failed},
      {{"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n",
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"},
       Passed,
       Passed},
      {{"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n",
        "data: {\"error\":{\"type\":\"server_error\",\"message\":\"overloaded\"}}\n\n"},
       Failed,
       Failed,
       "server_error: overloaded"},
      // An error event, in each format's way of saying it.
      {{"event: error\ndata: "
        "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"busy\"}}\n\n"},
       Failed,
       Failed,
       "overloaded_error: busy"},
      {{"data: {\"error\":{\"code\":429,\"message\":\"quota\",\"status\":\"RESOURCE_EXHAUSTED\"}}\n\n"},
       Failed,
       Failed,
       "RESOURCE_EXHAUSTED: quota"},
      {{"data: {\"id\":\"c\",\"error\":{\"message\":\"rate limited\",\"code\":\"429\"}}\n\n"},
       Failed,
       Failed,
       "429: rate limited"},
      {{"event: response.created\ndata: "
        "{\"type\":\"response.created\",\"response\":{\"status\":\"failed\"}}\n\n"},
       Failed,
       Failed},
  };
  for (const auto& [chunks, fed, ended, says] : cases) {
    std::string whole;
    for (const auto chunk : chunks) whole += chunk;
    SCOPED_TRACE(whole);
    StreamStartCheck check(false);
    StartVerdict verdict;
    for (const auto chunk : chunks) {
      verdict = check.feed(chunk);
      // A verdict other than pending is final, so the remaining chunks are not fed.
      if (verdict.kind != Pending) break;
    }
    EXPECT_EQ(verdict.kind, fed);
    if (verdict.kind == Pending) verdict = check.end();
    EXPECT_EQ(verdict.kind, ended);
    if (verdict.kind == Failed) {
      // Each failure at the start is reported as a forwarding failure, whether it came as an error
      // event, a page, plain text or an early end.
      EXPECT_EQ(verdict.error->kind, ProxyError::Kind::ForwardFailed);
      EXPECT_THAT(verdict.error->message, testing::HasSubstr(says));
    }
  }
  // A whole answer: one JSON answer, an unlabelled stream that shows output, or else a failure.
  EXPECT_EQ(whole_answer_verdict(R"({"id":"msg_1","type":"message","content":[]})").kind, Passed);
  EXPECT_EQ(whole_answer_verdict("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n").kind, Passed);
  // Where the format is known, JSON that is no answer of it fails, however well it reads.
  EXPECT_EQ(whole_answer_verdict(R"({"choices":[]})", ApiFormat::OpenAiChat).kind, Passed);
  // Gemini may answer with an array of partial answers, which passes as a whole answer of that
  // format.
  EXPECT_EQ(whole_answer_verdict(R"([{"candidates":[]}])", ApiFormat::GeminiNative).kind, Passed);
  // An account message sent with status 200 is well-formed JSON but has none of the members that
  // mark an answer, so it fails in each format, as does an empty array.
  for (const ApiFormat format : kAllApiFormats) {
    EXPECT_EQ(whole_answer_verdict(R"({"success":false,"msg":"insufficient balance"})", format).kind, Failed);
    EXPECT_EQ(whole_answer_verdict("[]", format).kind, Failed);
  }
  // A good Anthropic message is still no answer when the request was made in the chat format.
  EXPECT_EQ(
      whole_answer_verdict(R"({"id":"msg_1","type":"message","content":[]})", ApiFormat::OpenAiChat).kind,
      Failed);
  for (const std::string_view broken :
       {"", "  \n", "<html>", "Bad Gateway", R"({"type":"error","error":{}})", R"({"error":{"code":429}})",
        R"([{"error":{"code":500}}])", "{\"id\":", R"({"status":"failed","error":null})"})
    EXPECT_EQ(whole_answer_verdict(broken).kind, Failed) << broken;
  // A large answer is told apart, not read through.
  const std::string large =
      R"({"id":"msg_1","content":[{"type":"text","text":")" + std::string(2 << 20, 'a') + R"("}]})";
  // 2 << 20 is 2,097,152 characters of text in a single string.
  EXPECT_EQ(whole_answer_verdict(large).kind, Passed);
  // Cut at half its length the string never closes, so the answer fails although its opening
  // members look right.
  EXPECT_EQ(whole_answer_verdict(large.substr(0, large.size() / 2)).kind, Failed);
}

// An answer judged from one scan of its text, where no tree is asked for, gets the verdict and the words
// that the tree gets, in every format.
TEST(WholeAnswerVerdict, JudgesTheSameWithoutATree) {
  // Chosen for where a scan and a parser could differ: escapes in a message, an empty message, an
  // error that is an object without one, a repeated key, half a surrogate pair, arrays whose
  // elements differ, and a text that breaks off.
  const std::string_view answers[] = {
      R"({"id":"msg_1","type":"message","content":[{"type":"text","text":"ok"}]})",
      R"({"type":"error","error":{"type":"overloaded_error","message":"busy \"now\" \u00e9"}})",
      R"({"error":{"code":429,"message":""}})",
      R"({"error":{"details":[1,{"a":null}]}})",
      R"({"error":"plain words"})",
      R"({"status":"cancelled","error":null,"object":"response"})",
      R"({"object":"response","status":"completed","output":[]})",
      R"({"choices":[{"message":{"content":"hi"}}]})",
      R"([{"candidates":[]},{"usageMetadata":{}}])",
      R"([{"candidates":[]},{"other":1}])",
      R"([{"error":{"status":"UNAVAILABLE","message":"down"}}])",
      R"({"type":"message","type":"error","error":{"message":"last wins"}})",
      R"({"content":[],"text":"\ud800 alone"})",
      R"({"content":[],"text":"\ud800 alone","error":{"message":"with a half"}})",
      R"({"success":false})",
      "[]",
      R"({"id":)",
  };
  // The first entry, nullopt, stands for a call where the format is not known.
  std::vector<std::optional<ApiFormat>> expected{std::nullopt};
  for (const ApiFormat format : kAllApiFormats) expected.emplace_back(format);
  for (const std::string_view answer : answers) {
    for (const auto& format : expected) {
      std::optional<Json> tree;
      // Passing a place for the tree asks for a full parse; the call after it, without one, takes
      // the scan.
      const StartVerdict with_tree = whole_answer_verdict(answer, format, &tree);
      const StartVerdict scanned = whole_answer_verdict(answer, format);
      EXPECT_EQ(scanned.kind, with_tree.kind) << answer;
      // Must be fatal on a mismatch, as the next line reads both errors.
      ASSERT_EQ(scanned.error.has_value(), with_tree.error.has_value()) << answer;
      if (scanned.error) EXPECT_EQ(scanned.error->message, with_tree.error->message) << answer;
    }
  }
}

TEST(FailureSummary, OneLineAtMost180Characters) {
  // The message is taken out of the error JSON, and runs of spaces and line breaks shrink to one
  // space, so the summary stays on one log line.
  EXPECT_EQ(error_summary(ProxyError::upstream(502, R"({"error":{"message":"bad   gate\nway"}})")),
            "上游 HTTP 502: bad gate way");
  EXPECT_EQ(error_summary(ProxyError::upstream(500, std::nullopt)), "上游 HTTP 500");
  // 500 characters are cut to 180, and the dots come on top of that; the status prefix is not
  // counted.
  EXPECT_EQ(error_summary(ProxyError::upstream(500, std::string(500, 'x'))),
            "上游 HTTP 500: " + std::string(180, 'x') + "...");
  EXPECT_EQ(provider_failure_line("A", 1, 1, ProxyError::timeout("t")).first, "FWD-003");
  // With one provider and one attempt, the provider's own failure line already says everything, so
  // there is no closing line.
  EXPECT_FALSE(all_failed_line(1, 1, std::nullopt));
  // Two of three providers were tried. Without a last error the line still appears, with words for
  // an unknown one.
  EXPECT_EQ(all_failed_line(2, 3, std::nullopt)->second,
            "已尝试 2/3 个 Provider，均失败。最后错误: 未知错误");
  // The number 1 does not switch Bedrock on.
  EXPECT_FALSE(provider_uses_bedrock(provider_with(R"({"env":{"CLAUDE_CODE_USE_BEDROCK":1}})")));
  // The dot belongs to the token prefix: "ya29." means OAuth, while "ya29" in the next check is an
  // ordinary key.
  EXPECT_EQ(auth_mode(AppType::Gemini, provider_with(R"({"env":{"GEMINI_API_KEY":"ya29."}})")),
            AuthMode::GeminiOAuth);
  EXPECT_EQ(auth_mode(AppType::Gemini, provider_with(R"({"env":{"GEMINI_API_KEY":"ya29"}})")),
            AuthMode::GeminiKey);
}

// Which adapter serves a tool, and how its providers authenticate, follow the format its client speaks.
TEST(UpstreamAdapters, EachToolGetsTheAdapterOfItsClientFormat) {
  const Provider plain = provider_with("{}");
  // The empty adapter name stands for an app that has no adapter, as "pi" here.
  const std::vector<std::tuple<std::string_view, std::string_view, AuthMode>> cases = {
      {"claude", "Claude", AuthMode::AnthropicKey},
      {"claude-desktop", "Claude", AuthMode::AnthropicKey},
      {"codex", "Codex", AuthMode::OpenAiFamily},
      {"gemini", "Gemini", AuthMode::GeminiKey},
      {"grokbuild", "Codex", AuthMode::OpenAiFamily},
      {"opencode", "Codex", AuthMode::OpenAiFamily},
      {"openclaw", "Codex", AuthMode::OpenAiFamily},
      {"hermes", "Codex", AuthMode::OpenAiFamily},
      {"pi", "", AuthMode::Unsupported}};
  // Makes the test fail when an app is added to the list without a row in this table.
  ASSERT_EQ(cases.size(), kAllApps.size());
  for (const auto& [id, adapter, mode] : cases) {
    const AppType app = test::must(parse_app_type(id));
    const auto found = adapter_for_app(app);
    // An app without an adapter gives an empty result, which is compared as an empty name instead
    // of being dereferenced.
    EXPECT_EQ(found ? (*found)->display_name() : std::string_view(), adapter) << id;
    EXPECT_EQ(auth_mode(app, plain), mode) << id;
  }
}

TEST(Rectifiers, TriggersAndRepairs) {
  const RectifierConfig on;
  EXPECT_TRUE(should_rectify_thinking_signature(
      "Expected `thinking` or `redacted_thinking`, but found `tool_use`", on));
  // The plain words "invalid request" are a trigger, but the error type "invalid_request" with its
  // underscore is not.
  EXPECT_TRUE(should_rectify_thinking_signature("invalid request", on));
  EXPECT_FALSE(should_rectify_thinking_signature("invalid_request", on));
  // The lower bound on budget_tokens alone is not enough to start the budget repair.
  EXPECT_FALSE(
      should_rectify_thinking_budget("budget_tokens: Input should be greater than or equal to 1024", on));
  // The API wants max_tokens to be larger than the thinking budget, and here both are 32000.
  Json body = json(R"({"max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":32000}})");
  EXPECT_TRUE(rectify_thinking_budget(body).changed);
  EXPECT_EQ(body.at("max_tokens"), 64000);
  // After the repair max_tokens is 64000, so a second run finds nothing to change. A retry that
  // relies on `changed` therefore cannot go on for ever.
  EXPECT_FALSE(rectify_thinking_budget(body).changed);
  // The assistant's message goes from text to a tool call without the thinking block that the API
  // expects while thinking is on. The repair switches thinking off by removing the top-level
  // member.
  Json tools = json(R"({"thinking":{"type":"enabled"},"messages":[{"role":"assistant","content":[
      {"type":"text","text":"a"},{"type":"tool_use","id":"t"}]}]})");
  EXPECT_TRUE(rectify_thinking_signature(tools).changed);
  EXPECT_FALSE(tools.as_object().contains("thinking"));
  EXPECT_EQ(
      budget_rectify_snapshot(json(R"({"max_tokens":1,"thinking":{"type":"x"}})")).printed(),
      R"(BudgetRectifySnapshot { max_tokens: Some(1), thinking_type: Some("x"), thinking_budget_tokens: None })");
}

}  // namespace
}  // namespace quilvane::proxy

namespace quilvane::proxy {
namespace {

TEST(GeminiUrls, EveryShapeOfBaseUrlGivesOneUpstreamUrl) {
  struct Case {
    const char* base;
    const char* endpoint;
    // True when the configured address is meant as the complete URL to call instead of a base to
    // build on.
    bool full_url;
    const char* url;
  };
  // Carries alt=sse, so each case that uses it also shows how the request's query is joined to the
  // base URL's.
  constexpr const char* kStream = "/v1beta/models/g:streamGenerateContent?alt=sse";
  // A version or an OpenAI-compatible ending on the base is removed before the Gemini path is
  // added: /v1/openai/chat/completions leaves just the origin. The full-URL flag keeps an address
  // only where it could be a real target, such as a relay's /v1beta. Google's own API root, a bare
  // origin and an /openai/responses address are still rebuilt.
  const std::vector<Case> cases = {
      {"https://h.example", kStream, false,
       "https://h.example/v1beta/models/g:streamGenerateContent?alt=sse"},
      {"https://h.example/v1beta/", kStream, false,
       "https://h.example/v1beta/models/g:streamGenerateContent?alt=sse"},
      {"https://h.example/v1/openai/chat/completions", kStream, false,
       "https://h.example/v1beta/models/g:streamGenerateContent?alt=sse"},
      {"https://h.example/v1beta/openai", "/v1beta/models/g:generateContent", false,
       "https://h.example/v1beta/models/g:generateContent"},
      // A relay's own prefix stays in front.
      {"https://relay.example/gemini/api", "/v1beta/models/g:generateContent", false,
       "https://relay.example/gemini/api/v1beta/models/g:generateContent"},
      // A complete method URL is rebuilt around the request's own model and method, full URL or not.
      {"https://h.example/proxy/v1beta/models/other:generateContent", kStream, false,
       "https://h.example/proxy/v1beta/models/g:streamGenerateContent?alt=sse"},
      {"https://h.example/proxy/v1beta/models/other:generateContent", kStream, true,
       "https://h.example/proxy/v1beta/models/g:streamGenerateContent?alt=sse"},
      // The base URL's query first, empty pieces dropped; a fragment never goes along.
      {"https://h.example/v1beta?key=k&&x=1#frag", kStream, false,
       "https://h.example/v1beta/models/g:streamGenerateContent?key=k&x=1&alt=sse"},
      // Full URLs: a Vertex AI method URL and a relay's URL are called as they stand.
      {"https://us-central1-aiplatform.googleapis.com/v1/projects/p/locations/us-central1/publishers/google/"
       "models/gemini-2.5-pro:streamGenerateContent",
       kStream, true,
       "https://us-central1-aiplatform.googleapis.com/v1/projects/p/locations/us-central1/publishers/google/"
       "models/gemini-2.5-pro:streamGenerateContent?alt=sse"},
      {"https://relay.example/v1beta", kStream, true, "https://relay.example/v1beta?alt=sse"},
      {"https://generativelanguage.googleapis.com/v1beta", kStream, true,
       "https://generativelanguage.googleapis.com/v1beta/models/g:streamGenerateContent?alt=sse"},
      {"https://aiplatform.googleapis.com/v1/openai", "/v1beta/models/g:generateContent", true,
       "https://aiplatform.googleapis.com/v1beta/models/g:generateContent"},
      {"https://relay.example/", kStream, true,
       "https://relay.example/v1beta/models/g:streamGenerateContent?alt=sse"},
      {"https://relay.example/openai/responses", kStream, true,
       "https://relay.example/v1beta/models/g:streamGenerateContent?alt=sse"},
      // Without a scheme the whole text is the origin.
      {"h.example/v1beta", "/v1beta/models/g:generateContent", false,
       "h.example/v1beta/v1beta/models/g:generateContent"},
  };
  for (const auto& [base, endpoint, full_url, url] : cases)
    EXPECT_EQ(build_gemini_url(base, endpoint, full_url), url) << base << " " << endpoint << " " << full_url;
}

TEST(TraceLogs, NameTheHeadersThatTraceARequestAndDigestTheBody) {
  // The same name comes twice in different case, one value is a control character, and the cookie
  // stands for a value that must not reach the log.
  const net::HttpHeaders headers = {{"X-Request-Id", "req-1"},      {"server", "fake"},
                                    {"x-ratelimit-remaining", "9"}, {"x-request-id", "req-2"},
                                    {"retry-after", "\x01"},        {"Set-Cookie", "secret"}};
  // Names are put in lower case, and repeated values are joined with "|" at the first one's place.
  // Values are shown for tracing headers only; server, set-cookie and the unprintable retry-after
  // appear by name alone.
  EXPECT_EQ(format_logged_response_headers(headers),
            (std::vector<std::string>{"x-request-id=req-1|req-2", "server", "x-ratelimit-remaining=9",
                                      "retry-after", "set-cookie"}));
  // This form is sorted by name, so the same headers give the same text whatever order they came
  // in.
  EXPECT_EQ(logged_headers_text(headers),
            "[retry-after, server, set-cookie, x-ratelimit-remaining=9, x-request-id=req-1|req-2]");
  EXPECT_EQ(logged_headers_text({}), "[]");
  // A long value is cut at 160 characters.
  EXPECT_EQ(format_logged_response_headers({{"cf-ray", std::string(200, 'r')}}),
            (std::vector<std::string>{"cf-ray=" + std::string(160, 'r') + "…"}));
  // Exactly 160 characters is still within the limit, so no ellipsis is added.
  EXPECT_EQ(format_logged_response_headers({{"cf-ray", std::string(160, 'r')}}),
            (std::vector<std::string>{"cf-ray=" + std::string(160, 'r')}));

  // One cache mark has a ttl and the other has none, and `store` has an unusual type, so that the
  // line shows how each is described.
  const Json body = json(R"({"prompt_cache_key":"abcd","stream":true,"store":[1,2],"system":"s",
      "messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral","ttl":"1h"}},
                                             {"type":"text","text":"yo","cache_control":{"type":"ephemeral"}}]}]})");
  const std::string line = cache_trace_line({"claude", "p1", "/v1/messages", "native", true, body});
  // The cache key appears by its length alone: "abcd" gives len=4. An array is described by its
  // size, and instructions, which the body lacks, are hashed as "absent".
  EXPECT_THAT(line, testing::StartsWith("[CacheTrace] app=claude, provider=p1, endpoint=/v1/messages, "
                                        "api_format=native, session_client_provided=true, "
                                        "prompt_cache_key=present(len=4), store=array(len=2), stream=true, "
                                        "instructions_hash=absent, system_hash="));
  // Both marks are counted, and the one without a ttl is listed as "default".
  EXPECT_THAT(line, testing::HasSubstr("cache_controls=count=2,ttls=1h|default, body_hash="));
  // The message text must stay out of the log, which is why the line works with hashes and
  // lengths.
  EXPECT_THAT(line, testing::Not(testing::HasSubstr("hi")));
}

// A long chunk is judged as its bytes one by one would be: the event that decides lies far into it, and a CR
// LF pair lies across the end of the first 4 KB, where the chunk's first slice ends.
TEST(StreamStartCheck, JudgesALongChunkAsItsBytesOneByOne) {
  std::string lead = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n";
  // The two characters of ": " and 4093 - size of padding bring the text to 4095 bytes. The CR
  // then has index 4095, the last of the first 4096, and its LF begins the next slice.
  lead += ": " + std::string(4093 - lead.size(), 'x') + "\r\n\r\n";
  // Guards the sum above: if the opening event changes in a way that breaks it, the test stops
  // here instead of quietly missing the boundary.
  ASSERT_EQ(lead[4095], '\r');
  while (lead.size() < 9000) lead += ": keep-alive\r\n\r\n";
  for (const std::string_view last :
       {"event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":"
        "\"text_delta\",\"text\":\"hi\"}}\r\n\r\n",
        "event: error\ndata: {\"type\":\"error\",\"error\":{\"message\":\"overloaded\"}}\n\n"}) {
    SCOPED_TRACE(last);
    const std::string whole = lead + std::string(last);
    StreamStartCheck at_once(false, ApiFormat::Anthropic);
    const StartVerdict whole_verdict = at_once.feed(whole);
    StreamStartCheck bytes(false, ApiFormat::Anthropic);
    StartVerdict verdict;
    // Feeds single bytes until the first decision. The check then has to find line ends and JSON
    // across every possible cut.
    for (const char byte : whole)
      if ((verdict = bytes.feed(std::string_view(&byte, 1))).kind != StartVerdict::Kind::Pending) break;
    // Without this, two verdicts that both stayed pending would count as equal and prove nothing.
    ASSERT_NE(verdict.kind, StartVerdict::Kind::Pending);
    EXPECT_EQ(whole_verdict.kind, verdict.kind);
    EXPECT_EQ(whole_verdict.error.has_value(), verdict.error.has_value());
    if (verdict.error) EXPECT_EQ(whole_verdict.error->message, verdict.error->message);
  }
}

// What came while a start was undecided is named for the words of a start that took too long; in a turn,
// another format's events are no answer of the provider's, whichever pair it is.
TEST(StreamStartCheck, NamesWhatCameAndRefusesAnotherFormatsEvents) {
  StreamStartCheck opened(false, ApiFormat::Anthropic);
  EXPECT_EQ(opened
                .feed("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
                      ": keep-alive\n\n: keep-alive\n\n")
                .kind,
            StartVerdict::Kind::Pending);
  // The event that opened the stream is marked as having no output, and equal comments are counted
  // together instead of being listed twice.
  EXPECT_EQ(opened.what_came(), "message_start (no output) and 2 keep-alive comments");
  // Each row pairs the expected format with an event of another one: chat for Anthropic, Anthropic
  // for chat, Gemini for Responses, and Responses for Gemini.
  const std::pair<ApiFormat, std::string_view> foreign[] = {
      {ApiFormat::Anthropic, "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"},
      {ApiFormat::OpenAiChat, "event: content_block_delta\ndata: {\"type\":\"content_block_delta\"}\n\n"},
      {ApiFormat::OpenAiResponses,
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"}]}}]}\n\n"},
      {ApiFormat::GeminiNative, "event: response.output_text.delta\ndata: {\"delta\":\"hi\"}\n\n"},
  };
  for (const auto& [format, events] : foreign) {
    SCOPED_TRACE(events);
    for (const bool responses : {false, true}) {
      // The first constructor argument is set only together with the Responses format, so that row
      // runs twice and the others once.
      if (responses && format != ApiFormat::OpenAiResponses) continue;
      StreamStartCheck check(responses, format);
      const auto verdict = check.feed(events);
      // The events carry content, yet the foreign format decides: the client could not read them
      // as an answer in the format it asked for.
      ASSERT_EQ(verdict.kind, StartVerdict::Kind::Failed);
      EXPECT_THAT(verdict.error->message, testing::HasSubstr("an event stream of"));
    }
  }
}

}  // namespace
}  // namespace quilvane::proxy
