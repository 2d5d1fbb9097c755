// Providers bound to a signed-in account, over real sockets: the account's token goes upstream in place of
// the placeholder, and a ChatGPT account's event stream becomes one message within the client's limits.
#include <gmock/gmock.h>

#include "model/vendor_hosts.h"
#include "proxy/server/running_proxy.h"
#include "proxy/upstream/managed_accounts.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "support/expect.h"
#include "support/fake_provider.h"
#include "support/gzip.h"

namespace quilvane::proxy {
namespace {

using quilvane::test::FakeProvider;
using quilvane::test::ProviderReply;
using testing::HasSubstr;
using testing::Not;

/// Accounts that always have a token, and say which account each was asked for.
class FixedAccounts final : public ManagedAccounts {
 public:
  explicit FixedAccounts(std::string copilot_endpoint) : copilot_endpoint_(std::move(copilot_endpoint)) {}

  Task<Result<std::string, std::string>> copilot_token(std::optional<std::string> account) override {
    co_return "copilot-token-" + account.value_or("default");
  }
  Task<Result<std::string, std::string>> copilot_api_endpoint(std::optional<std::string>) override {
    co_return copilot_endpoint_;
  }
  Task<Result<std::vector<CopilotModel>, std::string>> copilot_models(std::optional<std::string>) override {
    co_return fail(std::string("no model list"));
  }
  std::optional<std::string> default_codex_account() override { return "acct-default"; }
  Task<Result<std::string, std::string>> codex_access_token(std::string account) override {
    co_return "codex-token-" + account;
  }
  Result<std::string, std::string> codex_chatgpt_account_id(std::string account) override {
    return "workspace-of-" + account;
  }
  std::optional<std::string> resolve_xai_account(std::optional<std::string> account) override {
    return account;
  }
  Task<Result<std::string, std::string>> xai_access_token(std::string account) override {
    co_return "xai-token-" + account;
  }

 private:
  std::string copilot_endpoint_;
};

/// Points the ChatGPT backend and the xAI API at a test server for as long as it lives.
class ChatGptBackendAt {
 public:
  explicit ChatGptBackendAt(const FakeProvider& server) {
    vendor_hosts::OAuthVendors vendors;
    vendors.chatgpt_codex_base_url = server.url("/backend-api/codex");
    vendors.xai_api_base_url = server.url("/v1");
    vendor_hosts::set_oauth_vendors(vendors);
  }
  ~ChatGptBackendAt() { vendor_hosts::set_oauth_vendors({}); }
};

Provider bound_provider(std::string_view type, std::string_view account) {
  Provider provider;
  provider.id = std::string(type);
  provider.name = std::string(type);
  provider.settings_config =
      quilvane::test::json(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.githubcopilot.com"}})");
  provider.meta = quilvane::test::must(from_json<ProviderMeta>(quilvane::test::json(fmt::format(
      R"({{"providerType":"{}","authBinding":{{"source":"managed_account","authProvider":"{}","accountId":"{}"}}}})",
      type, type, account))));
  return provider;
}

const std::vector<std::pair<std::string, std::string>> kClaudeHeaders = {{"x-api-key", "PROXY_MANAGED"},
                                                                         {"anthropic-version", "2023-06-01"}};

std::string claude_request(std::string_view extra = "") {
  return fmt::format(
      R"({{"model":"claude-sonnet-4-5","max_tokens":100,"messages":[{{"role":"user","content":"look it up"}}]{}}})",
      extra);
}

/// A ChatGPT backend's answer: each query searched, then a short text.
ProviderReply searches_then_text(std::vector<std::string> queries) {
  std::vector<std::string> events;
  std::string output;
  int index = 0;
  const auto event = [&](const std::string& type, const std::string& rest) {
    events.push_back(fmt::format("event: {}\ndata: {{\"type\":\"{}\",{}}}", type, type, rest));
  };
  event(
      "response.created",
      R"("response":{"id":"resp_1","object":"response","status":"in_progress","model":"gpt-5","output":[]})");
  for (const auto& query : queries) {
    const std::string item = fmt::format(
        R"({{"type":"web_search_call","id":"ws_{}","status":"completed","action":{{"type":"search","query":"{}"}}}})",
        index, query);
    event("response.output_item.added", fmt::format(R"("output_index":{},"item":{})", index, item));
    event("response.output_item.done", fmt::format(R"("output_index":{},"item":{})", index, item));
    output += item + ",";
    ++index;
  }
  const std::string message =
      R"({"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"found it","annotations":[]}]})";
  event(
      "response.output_item.added",
      fmt::format(
          R"("output_index":{},"item":{{"type":"message","id":"m1","role":"assistant","status":"in_progress","content":[]}})",
          index));
  event("response.output_text.delta",
        fmt::format(R"("item_id":"m1","output_index":{},"content_index":0,"delta":"found it")", index));
  event("response.output_item.done", fmt::format(R"("output_index":{},"item":{})", index, message));
  event(
      "response.completed",
      fmt::format(
          R"("response":{{"id":"resp_1","object":"response","status":"completed","model":"gpt-5","output":[{}{}],"usage":{{"input_tokens":10,"output_tokens":5}}}})",
          output, message));
  return ProviderReply::sse(std::move(events));
}

/// What a Claude client asking with `extra` hears through a provider bound to a ChatGPT account whose backend
/// answers `answer`.
test::ClientReply ask_claude_through_chatgpt(const ProviderReply& answer, std::string_view extra) {
  FakeProvider upstream(answer);
  ChatGptBackendAt backend(upstream);
  test::RunningProxy proxy(std::make_shared<FixedAccounts>(upstream.url()));
  proxy.add_current_provider(AppType::Claude, bound_provider("codex_oauth", "acct-3"));
  return proxy.post("/v1/messages", claude_request(extra), kClaudeHeaders);
}

/// What a Codex client sending `body` hears through a provider bound to an xAI account whose backend answers
/// `answer`.
test::ClientReply ask_codex_through_xai(const ProviderReply& answer, const std::string& body) {
  FakeProvider upstream(answer);
  ChatGptBackendAt backend(upstream);
  test::RunningProxy proxy(std::make_shared<FixedAccounts>(upstream.url()));
  proxy.add_current_provider(AppType::Codex, bound_provider("xai_oauth", "x-1"));
  return proxy.post("/v1/responses", body, {{"Authorization", "Bearer PROXY_MANAGED"}});
}

TEST(AccountProviders, TheBoundAccountsTokenGoesUpstreamInPlaceOfThePlaceholder) {
  FakeProvider upstream([](const quilvane::test::ProviderRequest& request) {
    if (request.target.ends_with("/chat/completions"))
      return ProviderReply::json(
          200,
          R"({"id":"c1","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"from copilot"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})");
    return searches_then_text({});
  });
  ChatGptBackendAt backend(upstream);
  test::RunningProxy proxy(std::make_shared<FixedAccounts>(upstream.url()));

  proxy.add_current_provider(AppType::Claude, bound_provider("github_copilot", "gh-7"));
  auto reply = proxy.post("/v1/messages", claude_request(), kClaudeHeaders);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr("from copilot"));

  proxy.add_current_provider(AppType::Claude, bound_provider("codex_oauth", "acct-3"));
  reply = proxy.post("/v1/messages", claude_request(), kClaudeHeaders);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr(R"("text":"found it")"));

  proxy.add_current_provider(AppType::Claude, bound_provider("xai_oauth", "x-9"));
  reply = proxy.post("/v1/messages", claude_request(), kClaudeHeaders);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr(R"("text":"found it")"));

  const auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(sent[0].target, HasSubstr("/chat/completions"));
  EXPECT_EQ(sent[0].header("authorization"), "Bearer copilot-token-gh-7");
  EXPECT_EQ(sent[1].target, "/backend-api/codex/responses");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer codex-token-acct-3");
  EXPECT_EQ(sent[1].header("chatgpt-account-id"), "workspace-of-acct-3");
  EXPECT_EQ(sent[2].target, "/v1/responses");
  EXPECT_EQ(sent[2].header("authorization"), "Bearer xai-token-x-9");
  for (const auto& request : sent) {
    EXPECT_FALSE(request.header("x-api-key"));
    for (const auto& [name, value] : request.headers)
      EXPECT_THAT(value, Not(HasSubstr("PROXY_MANAGED"))) << name;
  }
}

TEST(AccountProviders, WithoutAccountsAnAccountBoundProviderFailsAsUnavailable) {
  FakeProvider upstream(searches_then_text({}));
  ChatGptBackendAt backend(upstream);
  test::RunningProxy proxy;
  proxy.add_current_provider(AppType::Claude, bound_provider("codex_oauth", "acct-3"));
  test::set_window_language("en");
  const auto reply = proxy.post("/v1/messages", claude_request(), kClaudeHeaders);
  EXPECT_EQ(reply.status, 401u) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr("Codex OAuth sign-in is not available"));
  EXPECT_EQ(upstream.request_count(), 0u);
}

TEST(AccountProviders, AChatGptAnswerKeepsTheClientsWebSearchLimit) {
  // The ChatGPT backend takes a limit only on a search the client forces.
  constexpr std::string_view kLimitedSearch =
      R"(,"tools":[{"type":"web_search_20250305","name":"web_search","max_uses":1}],)"
      R"("tool_choice":{"type":"tool","name":"web_search"})";
  {
    const auto reply = ask_claude_through_chatgpt(searches_then_text({"first", "second"}), kLimitedSearch);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr(R"("type":"message")"));
    EXPECT_THAT(reply.body, HasSubstr("max_uses_exceeded"));
  }
  // A coded stream is decoded before its start is judged, so the converter counts its searches as well.
  ProviderReply coded = searches_then_text({"first", "second"});
  std::string events;
  for (const auto& chunk : coded.chunks) events += chunk;
  coded.chunks = {quilvane::test::gzip(events)};
  coded.headers.emplace_back("content-encoding", "gzip");
  const auto reply = ask_claude_through_chatgpt(coded, kLimitedSearch);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr("max_uses_exceeded"));
}

// A backend stream that ends after its first text, before its answer does, is no message: the client hears
// why. With a search limit to keep, the stream goes through the converter; without, it is folded as
// Responses events.
TEST(AccountProviders, AChatGptStreamCutShortIsNoMessage) {
  const struct {
    std::string_view extra;
    unsigned status;
    std::string_view message;
  } cases[] = {
      {R"(,"tools":[{"type":"web_search_20250305","name":"web_search","max_uses":2}],)"
       R"("tool_choice":{"type":"tool","name":"web_search"})",
       502, "Forwarding failed"},
      {"", 502, "Forwarding failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ProviderReply cut = searches_then_text({});
    cut.chunks.resize(3);  // the message begun and its first text, then the end
    const auto reply = ask_claude_through_chatgpt(cut, c.extra);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr(c.message));
  }
}

// A backend stream that ends before it shows anything (nothing, or a message begun with no text yet) is
// passed over before any answer is chosen, with a search limit to keep or without.
TEST(AccountProviders, AChatGptStreamWithNothingInItFailsItsStartCheck) {
  for (const std::size_t events : {1, 2}) {
    for (const std::string_view extra :
         {std::string_view(),
          std::string_view(R"(,"tools":[{"type":"web_search_20250305","name":"web_search",)"
                           R"("max_uses":2}],"tool_choice":{"type":"tool","name":"web_search"})")}) {
      SCOPED_TRACE(fmt::format("{} events, {}", events, extra.empty() ? "no limit" : "a search limit"));
      ProviderReply empty = searches_then_text({});
      empty.chunks.resize(events);
      const auto reply = ask_claude_through_chatgpt(empty, extra);
      EXPECT_EQ(reply.status, 502u) << reply.body;
      EXPECT_THAT(reply.body,
                  HasSubstr("Responses stream ended before producing output or a terminal event"));
    }
  }
}

// With failover on, a whole answer that the backend streams must end within the app's limit on whole answers.
TEST(AccountProviders, AChatGptAnswerThatStallsIsCutAtTheAppsLimit) {
  ProviderReply stalled = searches_then_text({});
  stalled.chunks.resize(4);  // Up to the first text; then nothing, and no end.
  stalled.stall_after_chunks = true;
  FakeProvider upstream(stalled);
  ChatGptBackendAt backend(upstream);
  test::RunningProxy proxy(std::make_shared<FixedAccounts>(upstream.url()));
  proxy.add_current_provider(AppType::Claude, bound_provider("codex_oauth", "acct-3"));
  auto config = quilvane::test::must(load_app_proxy_config(proxy.database(), AppType::Claude));
  config.auto_failover_enabled = true;
  config.max_retries = 0;
  config.non_streaming_timeout = 1;
  quilvane::test::must(save_app_proxy_config(proxy.database(), config));
  quilvane::test::must(add_to_failover_queue_row(proxy.database(), AppType::Claude, "codex_oauth"));

  test::set_window_language("zh");
  const auto reply = proxy.post("/v1/messages", claude_request(), kClaudeHeaders);
  EXPECT_EQ(reply.status, 504u) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr("响应体读取超时: 1s"));
}

// An xAI account's answer reaches a Codex client as what it is: one JSON answer to a streaming request as
// JSON, and an event stream as one, with the upstream's own end-to-end headers.
TEST(AccountProviders, AnXaiAnswerIsRelayedAsWhatItIs) {
  const std::string object =
      R"({"id":"resp_x","object":"response","status":"completed","model":"grok-4","output":[{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"from xai","annotations":[]}]}],"usage":{"input_tokens":3,"output_tokens":2}})";
  ProviderReply stream = ProviderReply::sse(
      {"event: response.created\ndata: "
       R"({"type":"response.created","response":{"id":"resp_x","object":"response","status":"in_progress","output":[]}})",
       "event: response.output_text.delta\ndata: "
       R"({"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"from xai"})",
       "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" + object + "}"});
  stream.headers.emplace_back("x-request-id", "req-7");
  for (const bool streams : {false, true}) {
    SCOPED_TRACE(streams ? "streamed" : "one JSON answer");
    const auto reply = ask_codex_through_xai(streams ? stream : ProviderReply::json(200, object),
                                             R"({"model":"grok-4","stream":true,"input":"hi"})");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr("from xai"));
    EXPECT_THAT(reply.header("content-type").value_or(""),
                HasSubstr(streams ? "text/event-stream" : "application/json"));
    if (streams) {
      // Only the tool names in its events are put back: its headers stay as xAI sent them.
      EXPECT_EQ(reply.header("x-request-id"), "req-7");
      EXPECT_EQ(reply.header("cache-control"), std::nullopt);
      EXPECT_EQ(reply.header("content-type"), stream.headers.front().second);
    } else {
      EXPECT_EQ(reply.json().at("id"), "resp_x");
    }
  }
}

// A function call of an xAI answer reaches a Codex client with its namespace back and its whole numbers
// written as integers, whether the answer came whole or streamed.
TEST(AccountProviders, AnXaiFunctionCallIsRepairedWholeAndStreamed) {
  const std::string call =
      R"({"type":"function_call","id":"fc1","call_id":"call_1","name":"crm__lookup","arguments":"{\"a\":2.0,\"b\":2.5}","status":"completed"})";
  const std::string object =
      R"({"id":"resp_x","object":"response","status":"completed","model":"grok-4","output":[)" + call +
      R"(],"usage":{"input_tokens":3,"output_tokens":2}})";
  const ProviderReply stream = ProviderReply::sse(
      {"event: response.created\ndata: "
       R"({"type":"response.created","response":{"id":"resp_x","object":"response","status":"in_progress","output":[]}})",
       "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":0,"
       "\"item\":" +
           call + "}",
       "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" + object + "}"});
  const std::string request =
      R"({"model":"grok-4","input":"hi","tools":[{"type":"namespace","name":"crm","tools":[{"type":"function","name":"lookup","parameters":{"type":"object"}}]}])";
  for (const bool streams : {false, true}) {
    SCOPED_TRACE(streams ? "streamed" : "one JSON answer");
    const auto reply = ask_codex_through_xai(streams ? stream : ProviderReply::json(200, object),
                                             request + (streams ? R"(,"stream":true})" : "}"));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_THAT(reply.body, Not(HasSubstr("2.0")));
    EXPECT_THAT(reply.body, Not(HasSubstr("crm__lookup")));
    EXPECT_THAT(reply.body, HasSubstr(R"(\"a\":2,\"b\":2.5)"));
    EXPECT_THAT(reply.body, HasSubstr(R"("namespace":"crm")"));
  }
}

}  // namespace
}  // namespace quilvane::proxy
