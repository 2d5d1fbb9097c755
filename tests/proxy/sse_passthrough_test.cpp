// The stream relay over a real upstream: bytes unchanged, usage events collected, limits, abandonment.
#include "proxy/sse_passthrough.h"

#include <gmock/gmock.h>

#include "net/global_client.h"
#include "proxy/routing/failover_switch.h"
#include "proxy/routing/provider_router.h"
#include "store/database.h"
#include "store/provider_store.h"
#include "support/expect.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

namespace quilvane::proxy {
namespace {

using test::FakeProvider;
using test::ProviderReply;

const std::vector<std::string> kEvents = {
    R"(event: message_start
data: {"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":12}}})",
    R"(event: content_block_delta
data: {"type":"content_block_delta","delta":{"text":"h\u00e9"}})",
    R"(event: message_delta
data: {"type":"message_delta","usage":{"output_tokens":5}})",
    "data: [DONE]"};

// Sends a streamed request through the real forwarder to a fake provider and records what the
// usage collector reports when the relayed body ends or is dropped.
class PassthroughTest : public testing::Test {
 protected:
  PassthroughTest() {
    net::reset_global_http_client();
    database_ = test::must(Database::open(home_ / ".quilvane"));
    services_.router = std::make_shared<ProviderRouter>(*database_);
    services_.failover = std::make_shared<FailoverSwitchManager>(*database_, nullptr);
    services_.status = std::make_shared<StatusBoard>();
  }
  // The router refers to the database, so the fixture waits until services_ holds the last
  // reference. Members are then destroyed in reverse order, services_ before database_.
  ~PassthroughTest() override {
    while (services_.router.use_count() > 1) std::this_thread::yield();
  }

  /// Forwards a streamed request to `provider` and wraps the answer.
  std::unique_ptr<net::BodyReader> relay(const FakeProvider& provider, PassthroughLimits limits) {
    Provider record;
    record.id = "p";
    record.name = "P";
    record.settings_config =
        JsonObject{{"env", JsonObject{{"ANTHROPIC_BASE_URL", provider.url()}, {"ANTHROPIC_API_KEY", "k"}}}};
    test::must(save_provider(*database_, AppType::Claude, record));
    RequestForwarder forwarder;
    forwarder.services = services_;
    forwarder.current_provider_id = "p";
    ForwardRequest request;
    request.path = "/v1/messages";
    request.headers = {{"content-type", "application/json"}};
    request.body = test::json(R"({"model":"m","stream":true,"messages":[]})");
    request.chain = {std::make_shared<const Provider>(record)};
    // No other provider to ask: the attempt hands the stream on as it comes, and the relay judges it.
    request.client_streams = true;
    auto result = block_on(forward_request(forwarder, std::move(request)));
    // Throws because this helper returns a value, where a fatal gtest assertion cannot be used.
    // The test then fails with the proxy's own words.
    if (!result) throw std::runtime_error(result.error().error.text());
    collector_ = std::make_shared<StreamUsageCollector>(
        StreamUsageCollector::Clock::now(),
        [](std::string_view payload) {
          // The names are matched with their quotes, so "content_block_delta" and [DONE] are
          // passed over. Of the four events in kEvents, two are collected.
          return payload.contains("\"message_start\"") || payload.contains("\"message_delta\"");
        },
        [this](std::vector<Json> events, std::optional<std::uint64_t> first_ms) {
          // Counted rather than flagged, so that a second report for the same stream would show.
          ++completions_;
          collected_ = std::move(events);
          first_ms_ = first_ms;
        });
    // The connection record moves into the body. That is why the count of active connections falls
    // when the body ends or is destroyed, not when this helper returns.
    return timed_sse_passthrough(std::move(result->response.body), "Claude", collector_, limits,
                                 result->response.cancel, std::move(result->connection));
  }

  // Declared first and so destroyed last, after the database inside it is closed.
  test::TempHome home_;
  std::unique_ptr<Database> database_;
  ForwarderServices services_;
  std::shared_ptr<StreamUsageCollector> collector_;
  int completions_ = 0;
  std::vector<Json> collected_;
  std::optional<std::uint64_t> first_ms_;
};

TEST_F(PassthroughTest, RelaysTheBytesUnchangedAndCollectsTheUsageEventsOnce) {
  // Chunks cut inside an event and inside a two-byte character.
  std::string all;
  for (const auto& event : kEvents) all += event + "\n\n";
  ProviderReply reply = ProviderReply::sse({});
  const auto cut = all.find("\\u00e9");
  // The first cut, at byte 40, falls in the data line of message_start, whose event line takes 21
  // bytes with its line end. The second falls right before the escape.
  reply.chunks = {all.substr(0, 40), all.substr(40, cut - 40), all.substr(cut)};
  FakeProvider provider(reply);
  auto body = relay(provider, {std::chrono::seconds(5), std::chrono::seconds(5)});
  EXPECT_EQ(test::must(block_on(net::read_body(*body))), all);
  EXPECT_EQ(completions_, 1);
  // message_start and message_delta, in that order, so index 1 holds the output tokens.
  ASSERT_EQ(collected_.size(), 2u);
  EXPECT_EQ(collected_[1].at("usage").at("output_tokens"), 5);
  EXPECT_TRUE(first_ms_);
  // Destroying a body that already ended must not report a second time.
  body.reset();
  EXPECT_EQ(completions_, 1);
  EXPECT_EQ(services_.status->snapshot().active_connections, 0u);
}

// Silent once its start showed output (before that the attempt is what waits).
TEST_F(PassthroughTest, ASilentUpstreamEndsTheBodyWithTheIdleError) {
  ProviderReply reply = ProviderReply::sse({kEvents[0], kEvents[1]});
  // The provider sends both events and then neither sends nor closes, so only the idle limit of
  // one second can end the body.
  reply.stall_after_chunks = true;
  FakeProvider provider(reply);
  auto body = relay(provider, {std::chrono::seconds(5), std::chrono::seconds(1)});
  std::string seen;
  auto ended = block_on(body->next());
  // next() has three outcomes: an error, an empty optional at the normal end, or a chunk. The loop
  // leaves on the first two, and the assertion below tells them apart.
  for (; ended && *ended; ended = block_on(body->next())) seen += **ended;
  EXPECT_EQ(seen, kEvents[0] + "\n\n" + kEvents[1] + "\n\n");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text, "流式响应静默期超时");
  EXPECT_EQ(completions_, 1);
  // Only message_start had come by then; the content delta does not pass the collector's filter.
  EXPECT_EQ(collected_.size(), 1u);
}

// A comment is a first chunk, but no answer: the answer must begin within the idle limit from the head,
// however many comments, or events without output, keep the stream alive; a healthy stream led by comments
// past the first-byte limit goes through.
TEST_F(PassthroughTest, AnAnswerMustBeginWithinTheIdleLimitFromItsHead) {
  const auto comments = [](std::size_t count) { return std::vector<std::string>(count, ": keep-alive\n\n"); };
  ProviderReply stuck;
  stuck.headers = {{"content-type", "text/event-stream"}};
  stuck.chunks = comments(40);
  stuck.chunks.insert(stuck.chunks.begin(), kEvents[0] + "\n\n");
  // 41 chunks at 200 ms make about eight seconds of stream with no long silence. An end within
  // three seconds can therefore only come from the limit that runs from the head.
  stuck.chunk_gap = std::chrono::milliseconds(200);
  FakeProvider stuck_provider(stuck);
  const auto started = std::chrono::steady_clock::now();
  auto body = relay(stuck_provider, {std::chrono::seconds(5), std::chrono::seconds(1), ApiFormat::Anthropic});
  auto ended = block_on(body->next());
  while (ended && *ended) ended = block_on(body->next());
  ASSERT_FALSE(ended);
  EXPECT_THAT(ended.error().text, testing::HasSubstr("message_start (no output) and"));
  EXPECT_THAT(ended.error().text, testing::HasSubstr("keep-alive comments"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  ProviderReply led = stuck;
  led.chunks = comments(5);
  for (const auto& event : kEvents) led.chunks.push_back(event + "\n\n");
  // Five comments at 300 ms put the first event about 1.5 seconds in: past the first limit of one
  // second, within the idle limit of three.
  led.chunk_gap = std::chrono::milliseconds(300);
  FakeProvider led_provider(led);
  body = relay(led_provider, {std::chrono::seconds(1), std::chrono::seconds(3), ApiFormat::Anthropic});
  EXPECT_THAT(test::must(block_on(net::read_body(*body))), testing::HasSubstr("message_delta"));
}

TEST_F(PassthroughTest, AnAbandonedStreamStillRecordsWhatItSaw) {
  ProviderReply reply = ProviderReply::sse({kEvents[0], kEvents[1]});
  reply.stall_after_chunks = true;
  FakeProvider provider(reply);
  auto body = relay(provider, {});
  // One chunk is read and the stream is left open, so the connection still counts as active until
  // the reset below.
  EXPECT_TRUE(test::must(block_on(body->next())));
  EXPECT_EQ(services_.status->snapshot().active_connections, 1u);
  body.reset();
  EXPECT_EQ(completions_, 1);
  // The count is 1 whether or not the second event had been read, since the filter passes over
  // content deltas.
  EXPECT_EQ(collected_.size(), 1u);
  EXPECT_EQ(services_.status->snapshot().active_connections, 0u);
}

}  // namespace
}  // namespace quilvane::proxy
