// What the proxy reads once of a provider's record (where it sends, the key and how the key is sent) follows
// every change of the record: the request after an edit, a switch or a deletion goes where the record now
// says, with what it now says, in the provider's own format and converted to another.
#include <functional>

#include <gmock/gmock.h>

#include "base/log.h"
#include "proxy/server/running_proxy.h"
#include "store/provider_store.h"
#include "support/expect.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

namespace quilvane::proxy {
namespace {

using quilvane::test::FakeProvider;
using quilvane::test::ProviderReply;

constexpr std::string_view kBody =
    R"({"model":"claude-sonnet-4-5","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";

std::string answer_of(std::string_view format) {
  if (format == "openai_chat")
    return R"({"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  return R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})";
}

Provider claude_provider(std::string id, const FakeProvider& upstream, std::string_view key_field,
                         std::string_view key, std::string_view format) {
  Provider provider;
  provider.id = std::move(id);
  provider.name = provider.id;
  provider.settings_config = quilvane::test::json(
      fmt::format(R"({{"env":{{"ANTHROPIC_BASE_URL":"{}","{}":"{}"}}{}}})", upstream.url(), key_field, key,
                  format.empty() ? "" : fmt::format(R"(,"api_format":"{}")", format)));
  return provider;
}

struct Change {
  std::string_view name;
  /// Changes the stored records between the two requests: `first` is current, `second` stored beside it.
  std::function<void(Database&, Provider first, const Provider& second, const FakeProvider& other)> change;
  /// Where the second request must go (`true`: the other upstream), and what it must carry.
  bool to_other = false;
  std::string_view header;
  std::optional<std::string_view> value;
  /// The client sends a header of its own the second time, in letter case of its own.
  bool client_case = false;
};

std::vector<Change> changes() {
  const auto store = [](Database& database, const Provider& provider) {
    quilvane::test::must(save_provider(database, AppType::Claude, provider));
  };
  const auto settings_of = [](Provider& provider) -> JsonObject& {
    return provider.settings_config.as_object()["env"].as_object();
  };
  return {
      {"the address",
       [&](Database& database, Provider first, const Provider&, const FakeProvider& other) {
         settings_of(first)["ANTHROPIC_BASE_URL"] = other.url();
         store(database, first);
       },
       true, "authorization", "Bearer sk-one"},
      {"the key",
       [&](Database& database, Provider first, const Provider&, const FakeProvider&) {
         settings_of(first)["ANTHROPIC_AUTH_TOKEN"] = "sk-two";
         store(database, first);
       },
       false, "authorization", "Bearer sk-two"},
      {"the kind of auth",
       [&](Database& database, Provider first, const Provider&, const FakeProvider&) {
         settings_of(first).erase("ANTHROPIC_AUTH_TOKEN");
         settings_of(first)["ANTHROPIC_API_KEY"] = "sk-three";
         store(database, first);
       },
       false, "x-api-key", "sk-three"},
      {"the headers",
       [&](Database& database, Provider first, const Provider&, const FakeProvider&) {
         ProviderMeta meta;
         meta.local_proxy_request_overrides = LocalProxyRequestOverrides{};
         meta.local_proxy_request_overrides->headers["x-team"] = "blue";
         first.meta = std::move(meta);
         store(database, first);
       },
       false, "x-team", "blue"},
      {"the client's casing", [](Database&, Provider, const Provider&, const FakeProvider&) {}, false,
       "x-request-tag", "t", true},
      {"the current provider",
       [](Database& database, Provider, const Provider& second, const FakeProvider&) {
         quilvane::test::must(set_current_provider(database, AppType::Claude, second.id));
       },
       true, "authorization", "Bearer sk-other"},
      {"the provider deleted",
       [](Database& database, Provider first, const Provider& second, const FakeProvider&) {
         quilvane::test::must(set_current_provider(database, AppType::Claude, second.id));
         quilvane::test::must(delete_provider_row(database, AppType::Claude, first.id));
       },
       true, "authorization", "Bearer sk-other"},
  };
}

/// Two requests to `first`, the change, and the request after it.
void request_across(const Change& change, std::string_view format) {
  const quilvane::test::TempHome home;
  quilvane::test::must(log::open_file(home.path()));
  FakeProvider upstream(ProviderReply::json(200, answer_of(format)));
  FakeProvider other(ProviderReply::json(200, answer_of(format)));
  test::RunningProxy proxy;
  const Provider first = claude_provider("p1", upstream, "ANTHROPIC_AUTH_TOKEN", "sk-one", format);
  const Provider second = claude_provider("p2", other, "ANTHROPIC_AUTH_TOKEN", "sk-other", format);
  quilvane::test::must(save_provider(proxy.database(), AppType::Claude, second));
  proxy.add_current_provider(AppType::Claude, first);
  const auto path = "/v1/messages";
  std::vector<std::pair<std::string, std::string>> headers = {{"x-api-key", "PROXY_MANAGED"},
                                                              {"anthropic-version", "2023-06-01"}};
  // Twice before the change, so that what was read of the record is what the next one would reuse.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(proxy.post(path, kBody, headers).status, 200u);
  ASSERT_EQ(upstream.request_count(), 2u);
  EXPECT_EQ(upstream.requests().back().header("authorization"), "Bearer sk-one");

  change.change(proxy.database(), first, second, other);
  if (change.client_case) headers.emplace_back("X-Request-Tag", "t");
  const auto reply = proxy.post(path, kBody, headers);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  ASSERT_EQ(upstream.request_count(), change.to_other ? 2u : 3u);
  ASSERT_EQ(other.request_count(), change.to_other ? 1u : 0u);
  const auto sent = (change.to_other ? other : upstream).requests().back();
  // An OpenAI format reads a key as a bearer token, wherever the record holds it.
  if (!format.empty() && change.header == "x-api-key") {
    EXPECT_EQ(sent.header("authorization"), fmt::format("Bearer {}", *change.value));
    EXPECT_EQ(sent.header("x-api-key"), std::nullopt);
  } else {
    EXPECT_EQ(sent.header(change.header), change.value);
  }
  if (change.client_case) {
    const auto named = std::ranges::find_if(
        sent.headers, [](const auto& header) { return header.first == "X-Request-Tag"; });
    EXPECT_NE(named, sent.headers.end());
  }
  // The log names the address the request went to, as the record now says it, and no key.
  log::flush();
  const std::string written = home.read("quilvane.log");
  const std::string logged = written.substr(written.rfind(">>> "));
  EXPECT_THAT(logged, testing::HasSubstr((change.to_other ? other : upstream).url("/v1/")));
  EXPECT_THAT(logged, testing::Not(testing::HasSubstr("sk-")));
  // The old key goes nowhere, under any header, once the record no longer holds it.
  const bool names_key = change.header == "authorization" || change.header == "x-api-key";
  if (names_key && change.value != "Bearer sk-one")
    for (const auto& [name, value] : sent.headers)
      EXPECT_THAT(value, testing::Not(testing::HasSubstr("sk-one"))) << name;
}

TEST(ProviderChangesTest, TheRequestAfterAChangeGoesAsTheRecordNowSays) {
  for (const std::string_view format : {"", "openai_chat"}) {
    for (const Change& change : changes()) {
      SCOPED_TRACE(fmt::format("{} ({})", change.name, format.empty() ? "anthropic" : format));
      request_across(change, format);
    }
  }
}

}  // namespace
}  // namespace quilvane::proxy
