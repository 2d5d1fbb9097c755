// Every stream relayed to a client of the provider's own format ends the client's body exactly where its last
// event's blank line ends, its LF included, whatever the provider reads bring: the last event cut at every
// offset and at every pair of offsets, in lines ending in LF, CR LF or CR alone, and more bytes after it in
// the same read. The last event
// is the format's own: Anthropic's "message_stop", Responses' "response.completed", Chat's "[DONE]", and the
// Gemini chunk by which every candidate has finished and the counts are whole.
#include <mutex>
#include <ranges>

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text.h"
#include "proxy/handlers/reply_usage.h"
#include "proxy/handlers/streaming_clients.h"
#include "proxy/server/running_proxy.h"
#include "store/proxy_store.h"
#include "support/expect.h"
#include "support/fake_provider.h"

namespace quilvane::proxy {
namespace {

using namespace std::chrono_literals;
using quilvane::test::FakeProvider;
using quilvane::test::ProviderReply;

enum class Lines { Lf, CrLf, Cr };

struct Stream {
  std::string name;
  ApiFormat format;
  /// Each event's lines, without their blank line; the last one ends the answer.
  std::vector<std::string> events;
};

std::string event(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}", name, data);
}

std::string gemini_chunk(std::string_view candidates, std::string_view counts) {
  return fmt::format(R"(data: {{{}{}"modelVersion":"m","responseId":"g1"}})", candidates, counts);
}

constexpr std::string_view kGeminiCounts =
    R"("usageMetadata":{"promptTokenCount":1000,"candidatesTokenCount":500,"totalTokenCount":1500},)";

std::vector<Stream> streams() {
  return {
      {"anthropic",
       ApiFormat::Anthropic,
       {event(
            "message_start",
            R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"usage":{"input_tokens":1000,"output_tokens":1}}})"),
        event("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
        event("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi there"}})"),
        event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
        event(
            "message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":500}})"),
        event("message_stop", R"({"type":"message_stop"})")}},
      {"responses",
       ApiFormat::OpenAiResponses,
       {event(
            "response.created",
            R"({"type":"response.created","response":{"id":"resp_1","object":"response","status":"in_progress","model":"m","output":[]}})"),
        event(
            "response.output_text.delta",
            R"({"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"hi there"})"),
        event(
            "response.completed",
            R"({"type":"response.completed","response":{"id":"resp_1","object":"response","status":"completed","model":"m","output":[{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"hi there","annotations":[]}]}],"usage":{"input_tokens":1000,"output_tokens":500,"total_tokens":1500}}})")}},
      {"chat",
       ApiFormat::OpenAiChat,
       {R"(data: {"id":"c1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"hi there"},"finish_reason":null}]})",
        R"(data: {"id":"c1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
        R"(data: {"id":"c1","object":"chat.completion.chunk","model":"m","choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500}})",
        "data: [DONE]"}},
      {"gemini",
       ApiFormat::GeminiNative,
       {gemini_chunk(R"("candidates":[{"content":{"role":"model","parts":[{"text":"hi "}]},"index":0}],)",
                     ""),
        gemini_chunk(
            R"("candidates":[{"content":{"role":"model","parts":[{"text":"there"}]},"finishReason":"STOP","index":0}],)",
            kGeminiCounts)}},
      // The finish chunk has the prompt's count alone; the chunk after it has them all.
      {"gemini, counts whole only after the finish",
       ApiFormat::GeminiNative,
       {gemini_chunk(R"("candidates":[{"content":{"role":"model","parts":[{"text":"hi "}]},"index":0}],)",
                     ""),
        gemini_chunk(
            R"("candidates":[{"content":{"role":"model","parts":[{"text":"there"}]},"finishReason":"STOP","index":0}],)",
            R"("usageMetadata":{"promptTokenCount":1000},)"),
        gemini_chunk("", kGeminiCounts)}},
      // The first candidate finishes, counted, while the second still has its last words to come.
      {"gemini, two candidates",
       ApiFormat::GeminiNative,
       {gemini_chunk(
            R"("candidates":[{"content":{"role":"model","parts":[{"text":"hi "}]},"index":0},{"content":{"role":"model","parts":[{"text":"yo "}]},"index":1}],)",
            ""),
        gemini_chunk(
            R"("candidates":[{"content":{"role":"model","parts":[{"text":"there"}]},"finishReason":"STOP","index":0}],)",
            R"("usageMetadata":{"promptTokenCount":1000,"candidatesTokenCount":200,"totalTokenCount":1200},)"),
        gemini_chunk(
            R"("candidates":[{"content":{"role":"model","parts":[{"text":"man"}]},"finishReason":"STOP","index":1}],)",
            kGeminiCounts)}},
  };
}

std::string_view line_end(Lines lines) {
  switch (lines) {
    case Lines::Lf: return "\n";
    case Lines::CrLf: return "\r\n";
    case Lines::Cr: return "\r";
  }
  return "\n";
}

std::string_view lines_name(Lines lines) {
  switch (lines) {
    case Lines::Lf: return "lf";
    case Lines::CrLf: return "crlf";
    case Lines::Cr: return "cr";
  }
  return "";
}

/// An event's lines and its blank line, each ended in `lines`.
std::string framed(std::string_view event, Lines lines) {
  std::string out;
  for (const char c : event) out += c == '\n' ? std::string(line_end(lines)) : std::string(1, c);
  return out.append(line_end(lines)).append(line_end(lines));
}

/// The settings of a provider of the client's own format.
std::string own_format_settings(ApiFormat format, std::string_view url) {
  switch (format) {
    case ApiFormat::Anthropic:
      return fmt::format(R"({{"env":{{"ANTHROPIC_BASE_URL":"{}","ANTHROPIC_API_KEY":"sk-real"}}}})", url);
    case ApiFormat::OpenAiResponses:
      return fmt::format(R"({{"auth":{{"OPENAI_API_KEY":"sk-real"}},"base_url":"{}/v1"}})", url);
    case ApiFormat::OpenAiChat:
      return fmt::format(
          R"({{"auth":{{"OPENAI_API_KEY":"sk-real"}},"base_url":"{}/v1","api_format":"openai_chat"}})", url);
    case ApiFormat::GeminiNative:
      return fmt::format(R"({{"env":{{"GOOGLE_GEMINI_BASE_URL":"{}","GEMINI_API_KEY":"sk-real"}}}})", url);
  }
  return {};
}

struct Cell {
  Stream stream;
  Lines lines;
};

void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.stream.name; }

std::vector<Cell> cells() {
  std::vector<Cell> all;
  for (const Stream& stream : streams())
    for (const Lines lines : {Lines::Lf, Lines::CrLf, Lines::Cr}) all.push_back({stream, lines});
  return all;
}

class StreamEnds : public testing::TestWithParam<Cell> {};

TEST_P(StreamEnds, TheClientsBodyEndsWithTheLastEventsBlankLine) {
  const Cell& cell = GetParam();
  std::string before;
  for (std::size_t i = 0; i + 1 < cell.stream.events.size(); ++i)
    before += framed(cell.stream.events[i], cell.lines);
  const std::string last = framed(cell.stream.events.back(), cell.lines);
  // A comment and half an event: nothing the client may be given.
  const std::string more = ": keep-alive" + std::string(line_end(cell.lines)) +
                           std::string(line_end(cell.lines)) + R"(data: {"half":)";

  std::mutex mutex;
  std::vector<std::string> chunks;
  FakeProvider upstream([&](const quilvane::test::ProviderRequest&) {
    ProviderReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    const std::scoped_lock lock(mutex);
    reply.chunks = chunks;
    reply.chunk_gap = 3ms;
    return reply;
  });
  test::RunningProxy proxy;
  const test::Client client = test::client_of(cell.stream.format);
  Provider provider;
  provider.id = "p1";
  provider.name = "Fake";
  provider.settings_config = quilvane::test::json(own_format_settings(cell.stream.format, upstream.url()));
  proxy.add_current_provider(client.app, provider);

  // The last event cut in two reads at every offset, then in three with one or two of its bytes (a CR, an LF
  // or both) in a read of their own at every offset.
  std::vector<std::vector<std::string>> reads;
  for (std::size_t cut = 0; cut < last.size(); ++cut)
    reads.push_back({before + last.substr(0, cut), last.substr(cut) + more});
  for (const std::size_t alone : {1, 2})
    for (std::size_t cut = 1; cut + alone <= last.size(); ++cut)
      reads.push_back(
          {before + last.substr(0, cut), last.substr(cut, alone), last.substr(cut + alone) + more});
  for (std::size_t n = 0; n < reads.size(); ++n) {
    SCOPED_TRACE(fmt::format("the last event of {} bytes read as {}", last.size(),
                             join(reads[n] | std::views::transform([](const std::string& read) {
                                    return std::to_string(read.size());
                                  }),
                                  " + ")));
    {
      const std::scoped_lock lock(mutex);
      chunks = reads[n];
      if (chunks.front().empty()) chunks.erase(chunks.begin());
    }
    const auto got = proxy.post(client.path, client.body, client.headers);
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_TRUE(got.complete);
    ASSERT_EQ(got.body, before + last);
    const auto rows = proxy.rows();
    ASSERT_EQ(rows.size(), n + 1);
    const auto& row = rows.back().as_object();
    EXPECT_EQ(row.at("status_code"), 200) << row.at("error_message");
    EXPECT_EQ(row.at("input_tokens"), 1000);
    EXPECT_EQ(row.at("output_tokens"), 500);
  }
}

// The reader the relay cuts by, at every pair of offsets of the last event: three reads, the bytes handed on
// being each read up to where the reader says the last event ends, with the LF it says may follow its CR.
TEST_P(StreamEnds, TheLastEventsEndIsFoundAtEveryPairOfOffsets) {
  const Cell& cell = GetParam();
  std::string before;
  for (std::size_t i = 0; i + 1 < cell.stream.events.size(); ++i)
    before += framed(cell.stream.events[i], cell.lines);
  const std::string last = framed(cell.stream.events.back(), cell.lines);
  const std::string more = ": keep-alive" + std::string(line_end(cell.lines)) +
                           std::string(line_end(cell.lines)) + R"(data: {"half":)";
  std::size_t failing = 0;
  for (std::size_t from = 0; from <= last.size(); ++from) {
    for (std::size_t to = from; to <= last.size(); ++to) {
      StreamUsageReader reader(client_format_of(cell.stream.format));
      std::string handed;
      for (const std::string& read :
           {before + last.substr(0, from), last.substr(from, to - from), last.substr(to) + more}) {
        reader.feed(read);
        if (const auto& end = reader.last_event_end()) {
          handed += read.substr(0, end->offset);
          if (end->lf_may_follow) handed += '\n';
          break;
        }
        handed += read;
      }
      if (handed != before + last || !reader.last_event_seen()) {
        if (++failing <= 3)
          ADD_FAILURE() << fmt::format("cut at {} and {} of {}: {:?}", from, to, last.size(),
                                       handed.substr(before.size()));
      }
    }
  }
  EXPECT_EQ(failing, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryPassThroughStreamAndLineEnd, StreamEnds, testing::ValuesIn(cells()),
                         [](const testing::TestParamInfo<Cell>& info) {
                           std::string name;
                           for (const char c : info.param.stream.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return fmt::format("{}_{}_{}", info.index, name, lines_name(info.param.lines));
                         });

// A stream whose lines end in CR LF, its last blank line's CR at the end of a read and the LF late: the
// client's body ends at once with that LF, not when the provider's next read or its idle limit comes.
TEST(StreamEnd, ALateLastLfDoesNotHoldTheClientsEnd) {
  for (const Stream& stream : streams()) {
    SCOPED_TRACE(stream.name);
    std::string whole;
    for (const std::string& event : stream.events) whole += framed(event, Lines::CrLf);
    ProviderReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    reply.chunks = {whole.substr(0, whole.size() - 1), "\n"};
    reply.chunk_gap = 3s;
    FakeProvider upstream(reply);
    test::RunningProxy proxy;
    const test::Client client = test::client_of(stream.format);
    Provider provider;
    provider.id = "p1";
    provider.name = "Fake";
    provider.settings_config = quilvane::test::json(own_format_settings(stream.format, upstream.url()));
    proxy.add_current_provider(client.app, provider);
    const auto started = std::chrono::steady_clock::now();
    const auto got = proxy.post(client.path, client.body, client.headers);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.body, whole);
    ASSERT_EQ(proxy.rows().size(), 1u);
    EXPECT_EQ(proxy.rows().front().at("status_code"), 200);
  }
}

/// The head of the answer to `request`, read from a fresh connection for at most `limit`: what came of it.
std::string head_within(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const timeval wait{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const auto by = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < by) {
      const auto read = ::recv(fd, buffer, sizeof(buffer), 0);
      if (read == 0) break;
      if (read > 0) got.append(buffer, static_cast<std::size_t>(read));
    }
  }
  ::close(fd);
  return got;
}

/// The clients a stream's head is tried with: each format with a provider of its own, and a Claude client of
/// a Chat provider standing for the converted pairs.
struct HeadClient {
  ApiFormat format;
  bool converted;
};
constexpr HeadClient kHeadClients[] = {{ApiFormat::Anthropic, false},
                                       {ApiFormat::Anthropic, true},
                                       {ApiFormat::OpenAiResponses, false},
                                       {ApiFormat::OpenAiChat, false},
                                       {ApiFormat::GeminiNative, false}};

/// The provider such a client is served by, at `url`.
Provider head_provider(HeadClient client, std::string_view url) {
  Provider provider;
  provider.id = "p1";
  provider.name = "Fake";
  provider.settings_config = quilvane::test::json(own_format_settings(client.format, url));
  if (client.converted) {
    provider.meta = ProviderMeta{};
    provider.meta->api_format = "openai_chat";
  }
  return provider;
}

// With automatic failover off nothing would be done with a failed start but tell the client: the head of a
// stream goes to it as soon as the provider's head is read, not with the first byte of the body, in every
// format and converted too.
TEST(StreamHead, GoesToTheClientBeforeTheFirstBodyByteWithFailoverOff) {
  ProviderReply reply;
  reply.headers = {{"content-type", "text/event-stream"}};
  reply.stall_after_head = true;
  FakeProvider upstream(reply);
  for (const HeadClient tried : kHeadClients) {
    SCOPED_TRACE(
        fmt::format("{}{}", api_format_display_name(tried.format), tried.converted ? " to chat" : ""));
    test::RunningProxy proxy;
    const test::Client client = test::client_of(tried.format);
    proxy.add_current_provider(client.app, head_provider(tried, upstream.url()));
    std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: "
        "{}\r\n",
        client.path, proxy.port(), client.body.size());
    for (const auto& [name, value] : client.headers) request += fmt::format("{}: {}\r\n", name, value);
    request += "\r\n" + client.body;
    const std::string head = head_within(proxy.port(), request, 3s);
    EXPECT_THAT(head, testing::StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(head, testing::HasSubstr("content-type: text/event-stream"));
  }
}

/// What a provider that answers a stream's head with 200 may send instead of a stream.
struct NoStream {
  std::string name;
  ProviderReply reply;
  /// The status the client would have had before the head: a silence past the first-byte limit is a 504.
  unsigned status;
};

std::vector<NoStream> no_streams() {
  const auto labelled = [](std::vector<std::string> chunks, bool cut = false) {
    ProviderReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    reply.chunks = std::move(chunks);
    reply.cut_after_chunks = cut;
    return reply;
  };
  ProviderReply silent;
  silent.headers = {{"content-type", "text/event-stream"}};
  silent.stall_after_head = true;
  return {
      {"silent past the first-byte limit", silent, 504},
      {"a page", labelled({"<html><body><h1>502 Bad Gateway</h1></body></html>"}), 502},
      {"an error object", labelled({R"({"error":{"type":"overloaded","message":"try later"}})"}), 502},
      {"a line of text", labelled({"upstream connect error or disconnect/reset before headers"}), 502},
      {"dropped after the head", labelled({"\n"}, true), 502},
  };
}

// With failover off the head goes out before the body shows what it is: a body that is no stream is then
// told to the client as an error of its own format, carrying the status it would have had before the head,
// and never as the provider's own bytes or a cut; the row has that status. Converted for a Claude client of
// a Chat provider too, where the converter's error event tells it.
TEST(StreamHead, ABodyThatIsNoStreamIsToldInTheClientsOwnFormatWithFailoverOff) {
  for (const NoStream& shape : no_streams()) {
    FakeProvider upstream(shape.reply);
    for (const HeadClient tried : kHeadClients) {
      const auto [format, converted] = tried;
      SCOPED_TRACE(
          fmt::format("{}: {}{}", shape.name, api_format_display_name(format), converted ? " to chat" : ""));
      test::RunningProxy proxy;
      const test::Client client = test::client_of(format);
      proxy.add_current_provider(client.app, head_provider(tried, upstream.url()));
      auto config = quilvane::test::must(load_app_proxy_config(proxy.database(), client.app));
      ASSERT_FALSE(config.auto_failover_enabled);
      config.streaming_first_byte_timeout = 1;
      config.streaming_idle_timeout = 1;
      quilvane::test::must(save_app_proxy_config(proxy.database(), config));

      const auto got = proxy.post(client.path, client.body, client.headers);
      ASSERT_EQ(got.status, 200u) << got.body;
      EXPECT_TRUE(got.complete) << got.body;
      EXPECT_THAT(got.body, testing::Not(testing::HasSubstr("<html")));
      EXPECT_THAT(got.body, testing::Not(testing::HasSubstr("upstream connect error")));
      // One event, whose data is the error, after what blank lines the provider sent.
      const std::string_view body = trim_start(got.body);
      const std::size_t data = body.rfind("data: ");
      ASSERT_NE(data, std::string::npos) << got.body;
      EXPECT_TRUE(got.body.ends_with("\n\n")) << got.body;
      const Json error = quilvane::test::json(trim(body.substr(data + 6)));
      const JsonView view(error);
      switch (converted ? ApiFormat::Anthropic : format) {
        case ApiFormat::Anthropic:
          EXPECT_THAT(body, testing::StartsWith("event: error\n")) << got.body;
          EXPECT_EQ(view["type"].string(), "error") << got.body;
          if (!converted) EXPECT_EQ(view["error"]["type"].string(), "api_error") << got.body;
          break;
        case ApiFormat::OpenAiResponses:
          EXPECT_THAT(body, testing::StartsWith("event: response.failed\n")) << got.body;
          EXPECT_EQ(view["response"]["error"]["code"].string(),
                    shape.status == 504 ? "timeout" : "server_error");
          break;
        case ApiFormat::OpenAiChat:
          EXPECT_THAT(body, testing::StartsWith("data: {\"error\"")) << got.body;
          EXPECT_EQ(view["error"]["code"].u64(), shape.status) << got.body;
          break;
        case ApiFormat::GeminiNative:
          EXPECT_THAT(body, testing::StartsWith("data: {\"error\"")) << got.body;
          EXPECT_EQ(view["error"]["code"].u64(), shape.status) << got.body;
          EXPECT_EQ(view["error"]["status"].string(),
                    shape.status == 504 ? "DEADLINE_EXCEEDED" : "UNAVAILABLE");
          break;
      }
      const auto rows = proxy.rows();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows.front().at("status_code"), shape.status) << rows.front().at("error_message");
    }
  }
}

// A Responses stream whose first event already says it failed, to a Claude client with failover off: the
// client is told the provider's own words, as a failover would have told them, not that the stream was cut.
TEST(StreamHead, AResponsesStreamFailedInItsFirstEventIsToldInTheProvidersWords) {
  FakeProvider upstream(ProviderReply::sse(
      {"event: response.created\ndata: "
       R"({"type":"response.created","response":{"id":"r","status":"failed","error":{"code":"server_error","message":"overloaded, try later"}}})"}));
  test::RunningProxy proxy;
  const test::Client client = test::client_of(ApiFormat::Anthropic);
  Provider provider;
  provider.id = "p1";
  provider.name = "Fake";
  provider.settings_config = quilvane::test::json(own_format_settings(ApiFormat::Anthropic, upstream.url()));
  provider.meta = ProviderMeta{};
  provider.meta->api_format = "openai_responses";
  proxy.add_current_provider(client.app, provider);
  const auto got = proxy.post(client.path, client.body, client.headers);
  EXPECT_THAT(got.body, testing::HasSubstr("overloaded, try later"));
  EXPECT_THAT(got.body, testing::Not(testing::HasSubstr("stream_truncated")));
  const auto rows = proxy.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().at("status_code"), 502);
  EXPECT_THAT(std::string(rows.front().at("error_message").as_string()), testing::HasSubstr("try later"));
}

}  // namespace
}  // namespace quilvane::proxy
