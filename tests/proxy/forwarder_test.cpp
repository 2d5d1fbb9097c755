// The provider loop over real sockets, against fake providers on 127.0.0.1.
#include "proxy/forwarder.h"

#include <thread>

#include <gmock/gmock.h>

#include "base/json_index.h"
#include "base/text.h"
#include "model/tool_traits.h"
#include "net/global_client.h"
#include "proxy/routing/failover_switch.h"
#include "proxy/routing/provider_router.h"
#include "store/database.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "support/expect.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

namespace quilvane::proxy {
namespace {

using test::FakeProvider;
using test::ProviderReply;
using test::ProviderRequest;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view kOk = R"({"id":"msg_1","type":"message","model":"m","content":[]})";

class ForwarderTest : public testing::Test {
 protected:
  ForwarderTest() {
    net::reset_global_http_client();
    (void)net::init_global_http_client(std::nullopt);
    database_ = test::must(Database::open(home_ / ".quilvane"));
    services_.router = std::make_shared<ProviderRouter>(*database_);
    services_.failover = std::make_shared<FailoverSwitchManager>(*database_, nullptr);
    services_.status = std::make_shared<StatusBoard>();
  }

  /// Stored too, since the health rows belong to a provider.
  Provider claude_provider(std::string id, const std::string& url, std::string key = "sk-real") {
    Provider provider;
    provider.name = "Provider " + id;
    provider.id = std::move(id);
    provider.settings_config =
        JsonObject{{"env", JsonObject{{"ANTHROPIC_BASE_URL", url}, {"ANTHROPIC_API_KEY", key}}}};
    test::must(save_provider(*database_, AppType::Claude, provider));
    return provider;
  }

  ~ForwarderTest() override {
    // Success records run in tasks of their own; the database must outlive them.
    while (services_.router.use_count() > 1) std::this_thread::yield();
  }

  RequestForwarder options(std::uint32_t attempts = 3) {
    RequestForwarder forwarder;
    forwarder.services = services_;
    forwarder.attempt_limit = attempts;
    forwarder.current_provider_id = "a";
    return forwarder;
  }

  static ForwardRequest request(
      std::vector<Provider> chain,
      Json body = test::json(R"({"model":"claude-x","max_tokens":10,"messages":[]})")) {
    ForwardRequest request;
    request.app = AppType::Claude;
    request.path = "/v1/messages";
    request.headers = {{"content-type", "application/json"},
                       {"x-api-key", "PROXY_MANAGED"},
                       {"anthropic-version", "2023-06-01"}};
    request.body = std::move(body);
    for (Provider& provider : chain)
      request.chain.push_back(std::make_shared<const Provider>(std::move(provider)));
    return request;
  }

  ForwardResult forward(const RequestForwarder& forwarder, ForwardRequest request) {
    return block_on(forward_request(forwarder, std::move(request)));
  }

  static std::string body_of(ForwardSuccess& success) {
    return test::must(block_on(net::read_body(*success.response.body)));
  }

  CircuitBreakerStats stats(std::string_view provider) {
    return services_.router->get_or_create_breaker(breaker_key(AppType::Claude, provider))->stats();
  }

  test::TempHome home_;
  std::unique_ptr<Database> database_;
  ForwarderServices services_;
};

TEST_F(ForwarderTest, PassesOverAFailingProviderForTheNext) {
  struct Case {
    const char* name;
    std::function<std::string(std::unique_ptr<FakeProvider>&)> bad_url;
  };
  const std::vector<Case> cases = {
      {"500",
       [](auto& bad) {
         bad = std::make_unique<FakeProvider>(ProviderReply::json(500, R"({"error":{"message":"boom"}})"));
         return bad->url();
       }},
      {"refused", [](auto&) { return fmt::format("http://127.0.0.1:{}", FakeProvider::refused_port()); }},
      {"500 whose body never comes",
       [](auto& bad) {
         auto reply = ProviderReply::json(500, "never sent");
         reply.stall_after_head = true;
         bad = std::make_unique<FakeProvider>(reply);
         return bad->url();
       }},
      {"stall before the first byte",
       [](auto& bad) {
         ProviderReply stall;
         stall.stall = true;
         bad = std::make_unique<FakeProvider>(stall);
         return bad->url();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeProvider> bad;
    const auto bad_url = c.bad_url(bad);
    FakeProvider good(ProviderReply::json(200, std::string(kOk)));
    auto forwarder = options();
    forwarder.request_timeout = std::chrono::seconds(1);
    const auto bad_id = fmt::format("bad-{}", &c - cases.data());
    auto result =
        forward(forwarder, request({claude_provider(bad_id, bad_url), claude_provider("b", good.url())}));
    ASSERT_TRUE(result) << result.error().error.text();
    EXPECT_EQ(result->provider->id, "b");
    EXPECT_EQ(body_of(*result), kOk);
    ASSERT_EQ(good.request_count(), 1u);
    EXPECT_EQ(good.requests()[0].target, "/v1/messages");
    // The next provider gets the whole request, though the first attempt took its tree.
    EXPECT_EQ(test::json(good.requests()[0].body),
              test::json(R"({"max_tokens":10,"messages":[],"model":"claude-x"})"));
    EXPECT_EQ(stats(bad_id).failed_requests, 1u);
  }
  const auto status = services_.status->snapshot();
  EXPECT_EQ(status.total_requests, 4u);
  EXPECT_EQ(status.success_requests, 4u);
  EXPECT_EQ(status.failover_count, 4u);
  EXPECT_EQ(status.active_connections, 0u);
  ASSERT_EQ(status.active_targets.size(), 1u);
  EXPECT_EQ(status.active_targets[0].provider_id, "b");
}

// A streamed request moves on at the first-byte limit, however long a whole answer may take, and past an
// answer that is a page or text instead of events.
TEST_F(ForwarderTest, AStreamThatShowsNoEventsPassesToTheNextProvider) {
  ProviderReply silent;
  silent.stall = true;
  ProviderReply page = ProviderReply::json(200, "<html><body>gateway error</body></html>");
  page.headers = {{"content-type", "text/html"}};
  ProviderReply text = ProviderReply::sse({"data: not json"});
  const std::string events =
      "event: message_start\ndata: {\"type\":\"message_start\"}\n\nevent: content_block_start\ndata: "
      "{\"type\":\"content_block_start\"}\n\n";
  for (const auto& [name, reply] :
       {std::pair{"silent", silent}, std::pair{"a page", page}, std::pair{"events of text", text}}) {
    SCOPED_TRACE(name);
    FakeProvider bad(reply);
    FakeProvider good(
        ProviderReply::sse({"event: message_start\ndata: {\"type\":\"message_start\"}",
                            "event: content_block_start\ndata: {\"type\":\"content_block_start\"}"}));
    auto forwarder = options();
    forwarder.request_timeout = std::chrono::seconds(60);
    forwarder.first_byte_timeout = std::chrono::seconds(1);
    const auto bad_id = fmt::format("bad-{}", name);
    auto streamed =
        request({claude_provider(bad_id, bad.url()), claude_provider("b", good.url())},
                test::json(R"({"model":"claude-x","max_tokens":10,"messages":[],"stream":true})"));
    const auto started = std::chrono::steady_clock::now();
    auto result = forward(forwarder, std::move(streamed));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(result) << result.error().error.text();
    EXPECT_EQ(result->provider->id, "b");
    EXPECT_EQ(body_of(*result), events);
    EXPECT_EQ(stats(bad_id).failed_requests, 1u);
  }
}

TEST_F(ForwarderTest, AClientErrorEndsTheRequestWithoutCountingAgainstTheProvider) {
  FakeProvider bad(ProviderReply::json(400, R"({"error":{"message":"max_tokens: field required"}})"));
  FakeProvider good(ProviderReply::json(200, std::string(kOk)));
  auto result =
      forward(options(), request({claude_provider("a", bad.url()), claude_provider("b", good.url())}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.kind, ProxyError::Kind::UpstreamError);
  EXPECT_EQ(result.error().error.status, 400u);
  EXPECT_EQ(result.error().provider->id, "a");
  EXPECT_EQ(good.request_count(), 0u);
  EXPECT_EQ(stats("a").total_requests, 0u);
  EXPECT_EQ(services_.status->snapshot().failed_requests, 1u);
}

TEST_F(ForwarderTest, TheUpstreamSeesTheProvidersKeyAndNeverThePlaceholder) {
  FakeProvider provider(ProviderReply::json(200, std::string(kOk)));
  auto forwarded = request({claude_provider("a", provider.url("/api"), "sk-provider-key")});
  forwarded.headers.push_back({"authorization", "Bearer PROXY_MANAGED"});
  forwarded.headers.push_back({"x-forwarded-for", "10.0.0.1"});
  forwarded.headers.push_back({"traceparent", "00-abc"});
  ASSERT_TRUE(forward(options(), std::move(forwarded)));
  ASSERT_EQ(provider.request_count(), 1u);
  const auto seen = provider.requests()[0];
  EXPECT_EQ(seen.target, "/api/v1/messages");
  EXPECT_EQ(seen.header("x-api-key"), "sk-provider-key");
  EXPECT_FALSE(seen.header("authorization"));
  EXPECT_FALSE(seen.header("traceparent"));
  EXPECT_EQ(seen.header("anthropic-beta"), "claude-code-20250219");
  for (const auto& [name, value] : seen.headers) EXPECT_THAT(value, Not(HasSubstr("PROXY_MANAGED"))) << name;
  // The body goes up with its keys in order.
  EXPECT_EQ(seen.body, R"({"max_tokens":10,"messages":[],"model":"claude-x"})");
}

TEST_F(ForwarderTest, AnAccountProviderWithoutItsAccountsSendsNothing) {
  FakeProvider provider(ProviderReply::json(200, std::string(kOk)));
  auto copilot = claude_provider("copilot", provider.url());
  copilot.meta = ProviderMeta{};
  copilot.meta->provider_type = "github_copilot";
  copilot.meta->is_full_url = true;
  auto result = forward(options(), request({copilot}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.text(), "认证失败: GitHub Copilot 认证不可用（无 AppHandle）");
  EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(ForwarderTest, ClaudeDesktopRequestsGoThroughTheirRoutes) {
  FakeProvider provider(ProviderReply::json(200, std::string(kOk)));
  auto desktop = request({claude_provider("a", provider.url())}, test::json(R"({"messages":[]})"));
  desktop.app = AppType::ClaudeDesktop;
  auto result = forward(options(), std::move(desktop));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.kind, ProxyError::Kind::InvalidRequest);
  EXPECT_EQ(provider.request_count(), 0u);
}

// Grok Build names its model in the entry its model table marks as the default; a request for a model the
// provider does not list goes up with that one.
TEST_F(ForwarderTest, AGrokBuildRequestTakesTheModelOfTheDefaultEntry) {
  FakeProvider provider(ProviderReply::json(200, R"({"id":"resp_1","object":"response","output":[]})"));
  Provider grok;
  grok.id = "g";
  grok.name = "Grok";
  grok.settings_config = JsonObject{
      {"config", fmt::format("[models]\ndefault = \"fast\"\n\n[model.fast]\nmodel = \"grok-code-1\"\n"
                             "name = \"Fast\"\nbase_url = \"{}\"\napi_key = \"sk-grok\"\napi_backend = "
                             "\"responses\"\ncontext_window = 128000\n",
                             provider.url("/v1"))}};
  test::must(save_provider(*database_, AppType::GrokBuild, grok));
  ForwardRequest forwarded;
  forwarded.app = AppType::GrokBuild;
  forwarded.client = ApiFormat::OpenAiResponses;
  forwarded.path = "/responses";
  forwarded.headers = {{"content-type", "application/json"}, {"authorization", "Bearer PROXY_MANAGED"}};
  forwarded.body = test::json(R"({"model":"gpt-5.5","input":"hi"})");
  forwarded.chain = {std::make_shared<const Provider>(grok)};
  ASSERT_TRUE(forward(options(), std::move(forwarded)));
  ASSERT_EQ(provider.request_count(), 1u);
  EXPECT_THAT(provider.requests()[0].body, HasSubstr(R"("model":"grok-code-1")"));
}

TEST_F(ForwarderTest, TheRawPathKeepsTheClientsHeaderCase) {
  FakeProvider provider(ProviderReply::json(200, std::string(kOk)));
  auto forwarded = request({claude_provider("a", provider.url(), "sk-raw")});
  forwarded.header_cases = {{"content-type", "Content-Type"},
                            {"x-api-key", "X-Api-Key"},
                            {"anthropic-version", "Anthropic-Version"}};
  ASSERT_TRUE(forward(options(), std::move(forwarded)));
  ASSERT_EQ(provider.request_count(), 1u);
  const auto seen = provider.requests()[0];
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.headers) names.push_back(name);
  EXPECT_THAT(names, testing::IsSupersetOf({"Content-Type", "X-Api-Key", "Anthropic-Version"}));
  EXPECT_EQ(seen.header("x-api-key"), "sk-raw");
}

TEST_F(ForwarderTest, TheBreakerOpensLetsOneProbeThroughAndCloses) {
  auto config = test::must(load_app_proxy_config(*database_, AppType::Claude));
  config.circuit_failure_threshold = 2;
  config.circuit_success_threshold = 1;
  config.circuit_timeout_seconds = 60;
  test::must(save_app_proxy_config(*database_, config));
  std::atomic<bool> healthy = false;
  FakeProvider a([&](const ProviderRequest&) {
    return healthy ? ProviderReply::json(200, std::string(kOk)) : ProviderReply::json(503, "down");
  });
  FakeProvider b(ProviderReply::json(200, std::string(kOk)));
  const std::vector chain = {claude_provider("a", a.url()), claude_provider("b", b.url())};
  auto breaker = services_.router->get_or_create_breaker("claude:a");
  auto now = CircuitBreaker::Clock::now();
  breaker->set_clock_for_test([&] { return now; });

  for (int i = 0; i < 2; ++i) ASSERT_TRUE(forward(options(), request(chain)));
  EXPECT_EQ(breaker->state(), CircuitState::Open);
  ASSERT_TRUE(forward(options(), request(chain)));
  EXPECT_EQ(a.request_count(), 2u) << "an open breaker keeps the provider out";

  now += std::chrono::seconds(60);
  healthy = true;
  auto probed = forward(options(), request(chain));
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->provider->id, "a");
  EXPECT_EQ(a.request_count(), 3u);
  // The probe is counted once the reply says how the answer ended.
  EXPECT_EQ(breaker->state(), CircuitState::HalfOpen);
  probed->outcome->succeeded();
  EXPECT_EQ(breaker->state(), CircuitState::Closed);
}

TEST_F(ForwarderTest, EachRectifierRetriesOnceWithTheRepairedBody) {
  struct Case {
    const char* name;
    const char* refusal;
    const char* body;
    std::function<void(const Json& retried)> check;
  };
  const std::vector<Case> cases = {
      {"signature",
       R"({"error":{"message":"messages.1.content.0: Invalid `signature` in `thinking` block"}})",
       R"({"model":"claude-x","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[
          {"type":"thinking","thinking":"t","signature":"bad"},{"type":"text","text":"yo","signature":"s"}]}]})",
       [](const Json& retried) {
         EXPECT_EQ(retried.at("messages").at(1).at("content"),
                   test::json(R"([{"type":"text","text":"yo"}])"));
       }},
      {"budget",
       R"({"error":{"message":"thinking.budget_tokens: Input should be greater than or equal to 1024"}})",
       R"({"model":"claude-x","max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":500},"messages":[]})",
       [](const Json& retried) {
         EXPECT_EQ(retried.at("thinking"), test::json(R"({"budget_tokens":32000,"type":"enabled"})"));
         EXPECT_EQ(retried.at("max_tokens"), 64000);
       }},
      {"media", R"({"error":{"message":"This model does not support image input"}})",
       R"({"model":"claude-x","messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64",
          "media_type":"image/png","data":"AAAA"}},{"type":"text","text":"what?"}]}]})",
       [](const Json& retried) {
         EXPECT_EQ(retried.at("messages").at(0).at("content").at(0),
                   test::json(R"({"type":"text","text":"[Unsupported Image]"})"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider(ProviderReply::json(400, c.refusal));
    FakeProvider fixed([&, calls = std::make_shared<std::atomic<int>>(0)](const ProviderRequest&) {
      return calls->fetch_add(1) == 0 ? ProviderReply::json(400, c.refusal)
                                      : ProviderReply::json(200, std::string(kOk));
    });
    auto result = forward(options(), request({claude_provider("a", fixed.url())}, test::json(c.body)));
    ASSERT_TRUE(result) << result.error().error.text();
    ASSERT_EQ(fixed.request_count(), 2u);
    c.check(test::json(fixed.requests()[1].body));

    // A repair is tried once: a second refusal ends the request.
    auto refused = forward(options(), request({claude_provider("a", provider.url())}, test::json(c.body)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.status, 400u);
    EXPECT_EQ(provider.request_count(), 2u);
  }
}

TEST_F(ForwarderTest, EachUpstreamFormatGetsItsEndpointCredentialsAndBody) {
  struct Case {
    const char* name;
    AppType app;
    const char* path;
    const char* settings;  // {url} stands for the fake provider's base URL
    const char* body;
    const char* target;
    const char* key_header;
    const char* key_value;
    const char* body_member;
  };
  const std::vector<Case> cases = {
      {"claude to chat", AppType::Claude, "/v1/messages?beta=true",
       R"({"api_format":"openai_chat","env":{"ANTHROPIC_BASE_URL":"{url}","ANTHROPIC_AUTH_TOKEN":"tok"}})",
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})", "/v1/chat/completions",
       "authorization", "Bearer tok", "messages"},
      {"claude to gemini", AppType::Claude, "/v1/messages",
       R"({"api_format":"gemini_native","env":{"ANTHROPIC_BASE_URL":"{url}","GEMINI_API_KEY":"g-key"}})",
       R"({"model":"models/gemini-2.5-pro","messages":[{"role":"user","content":"hi"}]})",
       "/v1beta/models/gemini-2.5-pro:generateContent", "x-goog-api-key", "g-key", "contents"},
      {"codex to chat", AppType::Codex, "/v1/responses",
       R"({"api_format":"chat","base_url":"{url}/v1","auth":{"OPENAI_API_KEY":"sk-c"}})",
       R"({"model":"gpt","input":"hi"})", "/v1/chat/completions", "authorization", "Bearer sk-c", "messages"},
      {"codex to anthropic", AppType::Codex, "/responses",
       R"({"api_format":"anthropic","base_url":"{url}","auth":{"OPENAI_API_KEY":"sk-a"}})",
       R"({"model":"claude-x","input":"hi"})", "/v1/messages", "authorization", "Bearer sk-a", "max_tokens"},
      {"gemini native", AppType::Gemini, "/v1beta/models/g:generateContent?alt=json",
       R"({"env":{"GOOGLE_GEMINI_BASE_URL":"{url}","GEMINI_API_KEY":"gk"}})", R"({"contents":[]})",
       "/v1beta/models/g:generateContent?alt=json", "x-goog-api-key", "gk", "contents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer in the shape of each format's.
    FakeProvider provider(
        ProviderReply::json(200, R"({"id":"x","choices":[],"content":[],"output":[],"candidates":[]})"));
    Provider record;
    record.id = "p";
    record.name = "P";
    record.settings_config = test::json(replace_all(c.settings, "{url}", provider.url()));
    auto forwarded = request({record}, test::json(c.body));
    forwarded.app = c.app;
    forwarded.client = *tool_traits(c.app).client_format;
    forwarded.path = c.path;
    ASSERT_TRUE(forward(options(), std::move(forwarded)));
    ASSERT_EQ(provider.request_count(), 1u);
    const auto seen = provider.requests()[0];
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.header(c.key_header), c.key_value);
    EXPECT_TRUE(test::json(seen.body).as_object().contains(c.body_member)) << seen.body;
    for (const auto& [name, value] : seen.headers)
      EXPECT_THAT(value, Not(HasSubstr("PROXY_MANAGED"))) << name;
  }
}

// A Claude request read as an index is sent, to every kind of provider, the very bytes its tree would be
// sent: written from the index where the attempt changes no more than the model (its long spans sent from
// where they lie), from the tree parsed out of its text where a step needs one, and the same again to the
// next provider after a failure.
TEST_F(ForwarderTest, ARequestReadAsAnIndexIsSentWhatItsTreeWouldBe) {
  const std::string shapes =
      "{ \"stream\" : false, \"model\":\"claude-x\",\"max_tokens\":1.0e3,\"temperature\":0.70,"
      "\"_private\":1, \"metadata\":{\"user_id\":\"u\\u0031\",\"_gone\":2},"
      "\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\\/b \\u0041 \\n\"},"
      "{\"type\":\"text\",\"text\":\"" +
      std::string(600, 'w') +
      "\"},"
      "{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/"
      "png\",\"data\":\"AAAA\"}}]},"
      "{\"role\":\"assistant\",\"content\":[{\"type\":\"thinking\",\"thinking\":\"\",\"signature\":\"s\"},"
      "{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"Read\",\"input\":{\"_kept\":1,\"b\":[1,{\"_kept\":2}]}}"
      "]}],"
      "\"tools\":[{\"name\":\"Read\",\"input_schema\":{\"type\":\"object\",\"properties\":{\"_path\":{"
      "\"type\":"
      "\"string\",\"_drop\":1}}}}],\"model\":\"claude-sonnet-4-5[1m]\"}";
  // A conversation of tool turns, streamed, with the members a converter renames or reshapes.
  const std::string turns =
      R"({"model":"claude-sonnet-4-5","stream":true,"max_tokens":64,"stop_sequences":["\u0041"],
      "system":[{"type":"text","text":"x-anthropic-billing-header: a\n\nBe brief"}],"thinking":{"type":"enabled"},
      "tool_choice":{"type":"tool","name":"Read"},"messages":[{"role":"user","content":"read it"},
      {"role":"assistant","content":[{"type":"thinking","thinking":"plan"},{"type":"text","text":"reading"},
        {"type":"tool_use","id":"t1","name":"Read","input":{"path":"a","_n":1}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"one\ntwo"},
        {"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"three"}]},{"type":"text","text":"go on"}]}],
      "tools":[{"name":"Read","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}]})";
  struct Case {
    const char* name;
    const char* settings;  // {url} stands for the fake provider's base URL
    bool optimizer = false;
    bool overrides = false;
  };
  const std::vector<Case> cases = {
      {"as it is", R"({"env":{"ANTHROPIC_BASE_URL":"{url}","ANTHROPIC_API_KEY":"k"}})"},
      {"mapped model",
       R"({"env":{"ANTHROPIC_BASE_URL":"{url}","ANTHROPIC_API_KEY":"k","ANTHROPIC_DEFAULT_SONNET_MODEL":"up-\"s\"[1m]"}})"},
      {"thinking fixed", R"({"env":{"ANTHROPIC_BASE_URL":"{url}/deepseek","ANTHROPIC_API_KEY":"k"}})"},
      {"no images",
       R"({"env":{"ANTHROPIC_BASE_URL":"{url}","ANTHROPIC_API_KEY":"k"},"modelCatalog":{"models":[{"id":"claude-sonnet-4-5","supportsImage":false}]}})"},
      {"bedrock optimised",
       R"({"env":{"ANTHROPIC_BASE_URL":"{url}","ANTHROPIC_API_KEY":"k","CLAUDE_CODE_USE_BEDROCK":"1"}})",
       true},
      {"body overrides", R"({"env":{"ANTHROPIC_BASE_URL":"{url}","ANTHROPIC_API_KEY":"k"}})", false, true},
      {"to chat",
       R"({"api_format":"openai_chat","env":{"ANTHROPIC_BASE_URL":"{url}","ANTHROPIC_AUTH_TOKEN":"k"}})"},
      {"to chat, echoing reasoning",
       R"({"api_format":"openai_chat","env":{"ANTHROPIC_BASE_URL":"{url}/deepseek","ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_DEFAULT_SONNET_MODEL":"deepseek-chat[1m]"}})"},
      {"to chat, no images",
       R"({"api_format":"openai_chat","env":{"ANTHROPIC_BASE_URL":"{url}","ANTHROPIC_AUTH_TOKEN":"k"},"modelCatalog":{"models":[{"id":"claude-sonnet-4-5","supportsImage":false}]}})"},
      {"to chat, overrides",
       R"({"api_format":"openai_chat","env":{"ANTHROPIC_BASE_URL":"{url}","ANTHROPIC_AUTH_TOKEN":"k"}})",
       false, true},
      {"to responses",
       R"({"api_format":"openai_responses","env":{"ANTHROPIC_BASE_URL":"{url}","ANTHROPIC_AUTH_TOKEN":"k"}})"},
      {"to gemini",
       R"({"api_format":"gemini_native","env":{"ANTHROPIC_BASE_URL":"{url}","ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_DEFAULT_SONNET_MODEL":"gemini-3-pro"}})"},
  };
  const auto sent = [&](const std::string& body, const Case& c, bool indexed, bool after_failure) {
    FakeProvider failing(ProviderReply::json(503, R"({"error":"busy"})"));
    FakeProvider provider(ProviderReply::json(
        200,
        R"({"id":"x","type":"message","model":"m","content":[],"choices":[],"output":[],"status":"completed",)"
        R"("candidates":[{"content":{"role":"model","parts":[{"text":"ok"}]},"finishReason":"STOP"}]})"));
    Provider record;
    record.id = "p";
    record.name = "P";
    record.settings_config = test::json(replace_all(c.settings, "{url}", provider.url()));
    if (c.overrides) {
      record.meta.emplace();
      record.meta->local_proxy_request_overrides.emplace();
      record.meta->local_proxy_request_overrides->body = test::json(R"({"top_k":3})");
    }
    std::vector<Provider> chain = {record};
    if (after_failure) {
      Provider first = record;
      first.id = "first";
      first.settings_config = test::json(replace_all(c.settings, "{url}", failing.url()));
      chain.insert(chain.begin(), first);
    }
    auto forwarded = request(chain);
    auto text = std::make_shared<std::string>(body);
    if (indexed) {
      forwarded.body = Json();
      forwarded.body_index = std::make_shared<const JsonIndex>(test::must(index_json(*text)));
    } else {
      forwarded.body = test::json(body);
    }
    forwarded.body_text = text;
    auto forwarder = options();
    forwarder.optimizer.enabled = c.optimizer;
    forwarder.rectifier.enabled = true;
    auto result = forward(forwarder, std::move(forwarded));
    EXPECT_TRUE(result);
    EXPECT_EQ(provider.request_count(), 1u);
    return provider.request_count() == 1 ? provider.requests()[0].target + " " + provider.requests()[0].body
                                         : std::string();
  };
  // What the bedrock optimisers change: a system text made a block, a block marked already, thinking last in
  // a turn, the beta flags given, more than three messages.
  const std::string marks =
      R"({"model":"claude-opus-4-6","anthropic_beta":["x"],"system":"be brief","max_tokens":5,
      "messages":[{"role":"user","content":"one"},{"role":"assistant","content":[{"type":"text","text":"a"},
        {"type":"thinking","thinking":"t"}]},{"role":"user","content":[{"type":"text","text":"two","cache_control":{"type":"ephemeral"}},
        {"type":"text","text":"three"}]},"odd",{"role":"assistant","content":"four"},
        {"role":"user","content":[{"type":"text","text":"five"},{"type":"text","text":"six"}]}]})";
  for (const std::string& body : {shapes, turns, marks}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string from_tree = sent(body, c, false, false);
      EXPECT_THAT(from_tree, Not(HasSubstr("_private")));
      EXPECT_EQ(sent(body, c, true, false), from_tree);
      EXPECT_EQ(sent(body, c, true, true), from_tree);
    }
  }
}

TEST_F(ForwarderTest, AResponsesUpstreamThatFailsInsideA200IsPassedOver) {
  FakeProvider failing(
      ProviderReply::json(200, R"({"status":"failed","error":{"code":"overloaded","message":"busy"}})"));
  FakeProvider good(ProviderReply::json(200, R"({"status":"completed","output":[]})"));
  auto responses = [&](std::string id, const FakeProvider& at) {
    auto provider = claude_provider(std::move(id), at.url());
    provider.settings_config.as_object()["api_format"] = "openai_responses";
    return provider;
  };
  auto forwarder = options();
  forwarder.request_timeout = std::chrono::seconds(5);
  auto result = forward(forwarder, request({responses("a", failing), responses("b", good)}));
  ASSERT_TRUE(result) << result.error().error.text();
  EXPECT_EQ(result->provider->id, "b");
  EXPECT_EQ(failing.requests()[0].target, "/v1/responses");
  EXPECT_EQ(body_of(*result), R"({"status":"completed","output":[]})");
}

TEST_F(ForwarderTest, ATextOnlyModelOfTheCatalogGetsNoImages) {
  FakeProvider provider(ProviderReply::json(200, std::string(kOk)));
  auto text_only = claude_provider("a", provider.url());
  text_only.settings_config.as_object()["modelCatalog"] =
      test::json(R"({"models":[{"id":"models/Claude-X","supportsImage":false}]})");
  const auto body = test::json(R"({"model":"claude-x","messages":[{"role":"user","content":[
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]}]})");
  ASSERT_TRUE(forward(options(), request({text_only}, body)));
  ASSERT_EQ(provider.request_count(), 1u);
  EXPECT_EQ(test::json(provider.requests()[0].body).at("messages").at(0).at("content").at(0),
            test::json(R"({"type":"text","text":"[Unsupported Image]"})"));
}

TEST_F(ForwarderTest, AClientThatLeavesCancelsTheUpstreamAndReportsNothing) {
  ProviderReply stall;
  stall.stall = true;
  FakeProvider a(stall);
  FakeProvider b(ProviderReply::json(200, std::string(kOk)));
  std::stop_source leave;
  auto forwarded = request({claude_provider("a", a.url()), claude_provider("b", b.url())});
  forwarded.stop = leave.get_token();
  std::jthread client([&] {
    while (a.request_count() == 0) std::this_thread::yield();
    leave.request_stop();
  });
  auto result = forward(options(), std::move(forwarded));
  ASSERT_FALSE(result);
  EXPECT_EQ(b.request_count(), 0u);
  EXPECT_EQ(stats("a").total_requests, 0u);
  const auto status = services_.status->snapshot();
  EXPECT_EQ(status.failed_requests, 1u);
  EXPECT_EQ(status.active_connections, 0u);
}

TEST_F(ForwarderTest, AChainOfRefusingBreakersTriesNothing) {
  FakeProvider a(ProviderReply::json(200, std::string(kOk)));
  const std::vector chain = {claude_provider("a", a.url()), claude_provider("b", a.url())};
  for (const auto* id : {"claude:a", "claude:b"}) {
    auto breaker = services_.router->get_or_create_breaker(id);
    for (int i = 0; i < 10; ++i) breaker->record_failure(false);
  }
  auto result = forward(options(), request(chain));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.kind, ProxyError::Kind::NoAvailableProvider);
  EXPECT_FALSE(result.error().provider);
  EXPECT_EQ(a.request_count(), 0u);
  EXPECT_EQ(services_.status->snapshot().last_error, "所有供应商暂时不可用（熔断器限制）");

  auto pi = request(chain);
  pi.app = AppType::Pi;
  auto refused = forward(options(), std::move(pi));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.text(), "配置错误: pi does not support proxy routing");
}

}  // namespace
}  // namespace quilvane::proxy
