// Rules that hold for every pair of formats the proxy serves: each pair the proxy converts between (the
// table of `model/api_format.h`) and each format relayed as it is. One script of an answer is written in the
// provider's format, sent through a running proxy, and read back in the client's format and in its row.
#include <atomic>
#include <set>

#include <gmock/gmock.h>

#include "base/json_lone_surrogates.h"
#include "base/text.h"
#include "model/api_format.h"
#include "proxy/handlers/streaming_clients.h"
#include "proxy/server/running_proxy.h"
#include "support/expect.h"
#include "support/fake_provider.h"

namespace quilvane::proxy {
namespace {

using quilvane::test::FakeProvider;
using quilvane::test::ProviderReply;
using test::Client;
using test::client_of;
using testing::HasSubstr;

/// What the answer says, whatever its format. Counts are Anthropic's: fresh input beside the cached.
struct Script {
  /// The text in pieces, each a JSON string as it is written in its event.
  std::vector<std::string> pieces = {R"("hi ")", R"("there")"};
  std::uint32_t fresh_input = 200;
  std::uint32_t cache_read = 800;
  /// Said in the first event that can say it, where the format has one.
  std::uint32_t early_output = 3;
  /// Said last, in an event of its own where the format has one.
  std::uint32_t output = 53;
  /// Only this many events are sent, then the connection is cut.
  std::optional<std::size_t> cut_after;
};

std::string json_text_of(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

/// The script as a provider of `format` streams it: a list of SSE events.
std::vector<std::string> provider_events(ApiFormat format, const Script& script) {
  const std::uint32_t total_input = script.fresh_input + script.cache_read;
  std::vector<std::string> events;
  switch (format) {
    case ApiFormat::Anthropic:
      events.push_back(fmt::format(
          R"(event: message_start
data: {{"type":"message_start","message":{{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"usage":{{"input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{}}}}}}})",
          script.fresh_input, script.cache_read, script.early_output));
      events.push_back(R"(event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
      for (const auto& piece : script.pieces) {
        events.push_back(fmt::format(R"(event: content_block_delta
data: {{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":{}}}}})",
                                     piece));
      }
      events.push_back("event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}");
      events.push_back(fmt::format(R"(event: message_delta
data: {{"type":"message_delta","delta":{{"stop_reason":"end_turn","stop_sequence":null}},"usage":{{"output_tokens":{}}}}})",
                                   script.output));
      events.push_back("event: message_stop\ndata: {\"type\":\"message_stop\"}");
      break;
    case ApiFormat::OpenAiChat: {
      const std::string head = R"("id":"chatcmpl-1","object":"chat.completion.chunk","model":"m")";
      // Some providers count the prompt in every chunk; the last chunk, with no choices, has the total.
      for (std::size_t at = 0; at < script.pieces.size(); ++at) {
        events.push_back(fmt::format(
            R"(data: {{{},"choices":[{{"index":0,"delta":{{"role":"assistant","content":{}}},"finish_reason":null}}]{}}})",
            head, script.pieces[at],
            at == 0
                ? fmt::format(
                      R"(,"usage":{{"prompt_tokens":{},"completion_tokens":{},"prompt_tokens_details":{{"cached_tokens":{}}}}})",
                      total_input, script.early_output, script.cache_read)
                : ""));
      }
      events.push_back(
          fmt::format(R"(data: {{{},"choices":[{{"index":0,"delta":{{}},"finish_reason":"stop"}}]}})", head));
      events.push_back(fmt::format(
          R"(data: {{{},"choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":{},"prompt_tokens_details":{{"cached_tokens":{}}}}}}})",
          head, total_input, script.output, script.cache_read));
      events.push_back("data: [DONE]");
      break;
    }
    case ApiFormat::OpenAiResponses: {
      // The finished item holds the whole text, read whole.
      std::string escaped;
      for (const auto& piece : script.pieces) escaped += piece.substr(1, piece.size() - 2);
      const std::string text(*parse_json("\"" + escaped + "\"").value().if_string());
      events.push_back(R"(event: response.created
data: {"type":"response.created","response":{"id":"resp_1","object":"response","status":"in_progress","model":"m","output":[]}})");
      events.push_back(R"(event: response.output_item.added
data: {"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m1","role":"assistant","status":"in_progress","content":[]}})");
      events.push_back(R"(event: response.content_part.added
data: {"type":"response.content_part.added","item_id":"m1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})");
      for (const auto& piece : script.pieces) {
        events.push_back(fmt::format(R"(event: response.output_text.delta
data: {{"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":{}}})",
                                     piece));
      }
      const std::string message = fmt::format(
          R"({{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{{"type":"output_text","text":{},"annotations":[]}}]}})",
          json_text_of(text));
      events.push_back(
          fmt::format("event: response.output_item.done\ndata: "
                      R"({{"type":"response.output_item.done","output_index":0,"item":{}}})",
                      message));
      events.push_back(fmt::format(
          "event: response.completed\ndata: "
          R"({{"type":"response.completed","response":{{"id":"resp_1","object":"response","status":"completed","model":"m","output":[{}],"usage":{{"input_tokens":{},"input_tokens_details":{{"cached_tokens":{}}},"output_tokens":{},"total_tokens":{}}}}}}})",
          message, total_input, script.cache_read, script.output, total_input + script.output));
      break;
    }
    case ApiFormat::GeminiNative: {
      const auto usage = [&](std::uint32_t output) {
        return fmt::format(
            R"("usageMetadata":{{"promptTokenCount":{},"cachedContentTokenCount":{},"candidatesTokenCount":{},"totalTokenCount":{}}})",
            total_input, script.cache_read, output, total_input + output);
      };
      // Each chunk counts the answer so far; the last, with the finish reason, counts the whole of it.
      for (std::size_t at = 0; at < script.pieces.size(); ++at) {
        const bool last = at + 1 == script.pieces.size();
        events.push_back(fmt::format(
            R"(data: {{"candidates":[{{"content":{{"role":"model","parts":[{{"text":{}}}]}}{},"index":0}}],{},"modelVersion":"m","responseId":"g1"}})",
            script.pieces[at], last ? R"(,"finishReason":"STOP")" : "",
            usage(last ? script.output : script.early_output)));
      }
      break;
    }
  }
  return events;
}

/// The settings of a provider of `format` for the client's tool.
std::string provider_settings(AppType app, ApiFormat format, const FakeProvider& upstream) {
  const std::string api_format =
      format == ApiFormat::Anthropic && app == AppType::Claude ? "" : std::string(api_format_id(format));
  const std::string named =
      api_format.empty() || (app == AppType::Codex && format == ApiFormat::OpenAiResponses)
          ? ""
          : fmt::format(R"(,"api_format":"{}")", api_format);
  switch (app) {
    case AppType::Claude:
      return fmt::format(R"({{"env":{{"ANTHROPIC_BASE_URL":"{}","ANTHROPIC_API_KEY":"sk-real"}}{}}})",
                         upstream.url(), named);
    case AppType::Codex:
      return fmt::format(R"({{"auth":{{"OPENAI_API_KEY":"sk-real"}},"base_url":"{}/v1"{}}})", upstream.url(),
                         named);
    default:
      return fmt::format(R"({{"env":{{"GOOGLE_GEMINI_BASE_URL":"{}","GEMINI_API_KEY":"sk-real"}}}})",
                         upstream.url());
  }
}

/// What the client read: its text and the last counts its events gave.
struct ClientView {
  std::string text;
  std::optional<std::uint32_t> output;
};

ClientView read_client(ApiFormat format, std::string_view body) {
  ClientView view;
  for (const Json& data : test::event_data(body)) {
    const JsonView event(data);
    switch (format) {
      case ApiFormat::Anthropic:
        view.text += event["delta"]["text"].text();
        if (auto output = event["usage"]["output_tokens"].u64()) view.output = *output;
        break;
      case ApiFormat::OpenAiResponses:
        if (event["type"] == "response.output_text.delta") view.text += event["delta"].text();
        if (auto output = event["response"]["usage"]["output_tokens"].u64()) view.output = *output;
        break;
      case ApiFormat::OpenAiChat:
        for (const Json& choice : event["choices"].items())
          view.text += JsonView(choice)["delta"]["content"].text();
        if (auto output = event["usage"]["completion_tokens"].u64()) view.output = *output;
        break;
      case ApiFormat::GeminiNative:
        for (const Json& candidate : event["candidates"].items())
          for (const Json& part : JsonView(candidate)["content"]["parts"].items())
            view.text += JsonView(part)["text"].text();
        if (auto total = event["usageMetadata"]["candidatesTokenCount"].u64()) view.output = *total;
        break;
    }
  }
  return view;
}

struct Pair {
  ApiFormat client;
  ApiFormat provider;
};

/// Every pair the proxy converts, then each format relayed as it is.
std::vector<Pair> served_pairs() {
  std::vector<Pair> pairs;
  for (const FormatPair& pair : converted_format_pairs()) pairs.push_back({pair.client, pair.provider});
  for (const ApiFormat format : kAllApiFormats) pairs.push_back({format, format});
  return pairs;
}

std::string name_of(const Pair& pair) {
  return fmt::format("{} client, {} provider", api_format_id(pair.client), api_format_id(pair.provider));
}

/// Makes a provider of the pair's format at `upstream` the current one of the pair's client.
void add_pair_provider(test::RunningProxy& proxy, const Pair& pair, const FakeProvider& upstream) {
  const AppType app = client_of(pair.client).app;
  Provider provider;
  provider.id = "p1";
  provider.name = "Fake";
  provider.settings_config = quilvane::test::json(provider_settings(app, pair.provider, upstream));
  proxy.add_current_provider(app, provider);
}

struct Served {
  test::ClientReply reply;
  ClientView view;
  JsonObject row;
};

Served serve(const Pair& pair, const Script& script) {
  ProviderReply upstream_reply = ProviderReply::sse(provider_events(pair.provider, script));
  if (script.cut_after) {
    upstream_reply.chunks.resize(*script.cut_after);
    upstream_reply.cut_after_chunks = true;
  }
  FakeProvider upstream(upstream_reply);
  test::RunningProxy proxy;
  const Client client = client_of(pair.client);
  add_pair_provider(proxy, pair, upstream);
  Served served;
  served.reply = proxy.post(client.path, client.body, client.headers);
  served.view = read_client(pair.client, served.reply.body);
  const auto rows = proxy.rows();
  EXPECT_EQ(rows.size(), 1u);
  if (!rows.empty()) served.row = rows.front().as_object();
  return served;
}

/// The row counts the script's input in the client's convention (Anthropic's leaves the cached tokens out)
/// and the cached tokens beside it.
void expect_input_as_client_counts(const Served& served, ApiFormat client, const Script& script) {
  const std::int64_t input =
      client == ApiFormat::Anthropic ? script.fresh_input : script.fresh_input + script.cache_read;
  EXPECT_EQ(served.row.at("input_tokens"), input);
  EXPECT_EQ(served.row.at("cache_read_tokens"), script.cache_read);
}

// The whole answer's counts come in its last event, in a chunk of their own where the format has one: the
// client is told them, and the row has them in the client's convention.
TEST(FormatPairs, TheLastCountsOfAStreamAreTheOnesRecorded) {
  for (const Pair& pair : served_pairs()) {
    SCOPED_TRACE(name_of(pair));
    const Script script;
    const Served served = serve(pair, script);
    EXPECT_EQ(served.reply.status, 200u) << served.reply.body;
    EXPECT_EQ(served.view.text, "hi there");
    EXPECT_EQ(served.view.output, script.output) << served.reply.body;
    EXPECT_EQ(served.row.at("status_code"), 200);
    EXPECT_EQ(served.row.at("output_tokens"), script.output);
    expect_input_as_client_counts(served, pair.client, script);
  }
}

// A stream cut after the provider first counted its input is a failure row with those counts, in the
// convention of the client's format whichever events counted them.
TEST(FormatPairs, ACutStreamsRowCountsAsTheClientsFormatDoes) {
  for (const Pair& pair : served_pairs()) {
    SCOPED_TRACE(name_of(pair));
    Script script;
    script.pieces = {R"("one ")", R"("two ")", R"("three")"};
    // After the second piece of text, before the last.
    const auto events = provider_events(pair.provider, script);
    const auto second =
        std::ranges::find_if(events, [](const std::string& event) { return event.contains(R"("two ")"); });
    script.cut_after = static_cast<std::size_t>(second - events.begin()) + 1;
    const Served served = serve(pair, script);
    EXPECT_EQ(served.row.at("status_code"), 502);
    if (pair.provider == ApiFormat::OpenAiResponses) {
      // Its counts come only with its end.
      EXPECT_EQ(served.row.at("input_tokens"), 0);
      continue;
    }
    expect_input_as_client_counts(served, pair.client, script);
  }
}

// A provider that names every answer alike (local servers and some gateways do): each request is a row of its
// own, a failure among them too, and each keeps the answer's id beside it for the tools' own logs.
TEST(FormatPairs, EveryRequestIsARowThoughTheProviderRepeatsItsAnswersId) {
  for (const Pair& pair : served_pairs()) {
    SCOPED_TRACE(name_of(pair));
    Script script;
    script.pieces = {R"("one ")", R"("two ")", R"("three ")", R"("four")"};
    std::atomic<int> calls = 0;
    FakeProvider upstream([&](const quilvane::test::ProviderRequest&) {
      ProviderReply reply = ProviderReply::sse(provider_events(pair.provider, script));
      if (calls++ == 0) {
        // After some text, before the end.
        reply.chunks.resize(pair.provider == ApiFormat::OpenAiResponses ? 4 : 3);
        reply.cut_after_chunks = true;
      }
      return reply;
    });
    test::RunningProxy proxy;
    const Client client = client_of(pair.client);
    add_pair_provider(proxy, pair, upstream);
    for (int request = 0; request < 5; ++request) proxy.post(client.path, client.body, client.headers);

    const auto rows = proxy.rows();
    ASSERT_EQ(rows.size(), 5u);
    std::set<std::string> keys;
    std::set<std::string> upstream_ids;
    for (std::size_t at = 0; at < rows.size(); ++at) {
      const JsonObject& row = rows[at].as_object();
      keys.insert(std::string(*row.at("request_id").if_string()));
      EXPECT_EQ(row.at("status_code"), at == 0 ? 502 : 200);
      if (at > 0) {
        EXPECT_EQ(row.at("output_tokens"), script.output);
        upstream_ids.insert(write_json(row.at("upstream_id")));
      }
    }
    EXPECT_EQ(keys.size(), 5u);
    EXPECT_THAT(upstream_ids, testing::ElementsAre(testing::StartsWith("\"session:")));
  }
}

// A character beyond the first plane whose two UTF-16 halves come in two events: each half becomes at
// most one U+FFFD, and the text around them and the stream stay whole.
TEST(FormatPairs, AnAstralCharacterSplitAcrossTwoEventsSpoilsOnlyItself) {
  for (const Pair& pair : served_pairs()) {
    SCOPED_TRACE(name_of(pair));
    Script script;
    script.pieces = {R"("café \ud83d")", R"("\ude42 Ωμέ")"};
    const Served served = serve(pair, script);
    EXPECT_EQ(served.reply.status, 200u);
    EXPECT_TRUE(served.reply.complete);
    EXPECT_EQ(served.row.at("status_code"), 200) << served.row.at("error_message");
    if (pair.client == pair.provider) {
      // Relayed as it came, halves and all.
      EXPECT_THAT(served.reply.body, HasSubstr(R"(\ud83d)"));
      continue;
    }
    EXPECT_THAT(served.view.text, testing::AnyOf("café \uFFFD\uFFFD Ωμέ", "café \U0001F642 Ωμέ"));
  }
}

/// A request in the client's format whose history holds a finished call of `lookup` with `arguments` (a JSON
/// object's text), and a private member of the request's own.
std::string request_with_a_call(ApiFormat format, std::string_view arguments) {
  const std::string text = json_text_of(arguments);
  switch (format) {
    case ApiFormat::Anthropic:
      return fmt::format(
          R"({{"model":"m","max_tokens":100,"stream":true,"_private":1,"tools":[{{"name":"lookup","input_schema":{{"type":"object"}}}}],"messages":[{{"role":"user","content":"hello"}},{{"role":"assistant","content":[{{"type":"tool_use","id":"t1","name":"lookup","input":{}}}]}},{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t1","content":"ok"}}]}}]}})",
          arguments);
    case ApiFormat::OpenAiResponses:
      return fmt::format(
          R"({{"model":"m","stream":true,"_private":1,"tools":[{{"type":"function","name":"lookup","parameters":{{"type":"object"}}}}],"input":[{{"type":"message","role":"user","content":"hello"}},{{"type":"function_call","call_id":"t1","name":"lookup","arguments":{}}},{{"type":"function_call_output","call_id":"t1","output":"ok"}}]}})",
          text);
    case ApiFormat::OpenAiChat:
      return fmt::format(
          R"({{"model":"m","stream":true,"_private":1,"messages":[{{"role":"user","content":"hello"}},{{"role":"assistant","tool_calls":[{{"id":"t1","type":"function","function":{{"name":"lookup","arguments":{}}}}}]}},{{"role":"tool","tool_call_id":"t1","content":"ok"}}]}})",
          text);
    case ApiFormat::GeminiNative:
      return fmt::format(
          R"({{"_private":1,"contents":[{{"role":"user","parts":[{{"text":"hello"}}]}},{{"role":"model","parts":[{{"functionCall":{{"name":"lookup","args":{}}}}}]}},{{"role":"user","parts":[{{"functionResponse":{{"name":"lookup","response":{}}}}}]}}]}})",
          arguments, arguments);
  }
  return {};
}

/// The arguments of each earlier call in a request of `format`, as values, and with `results` the Gemini
/// tool results too.
std::vector<Json> calls_in(ApiFormat format, const Json& body, bool results) {
  std::vector<Json> found;
  const auto parsed = [&](JsonView text) {
    if (auto value = parse_json(text.text())) found.push_back(std::move(*value));
  };
  const JsonView request(body);
  for (const Json& entry : request[format == ApiFormat::GeminiNative      ? "contents"
                                   : format == ApiFormat::OpenAiResponses ? "input"
                                                                          : "messages"]
                               .items()) {
    const JsonView item(entry);
    if (format == ApiFormat::Anthropic) {
      for (const Json& block : item["content"].items())
        if (JsonView(block)["type"] == "tool_use") found.push_back(JsonView(block)["input"].copy());
    } else if (format == ApiFormat::OpenAiChat) {
      for (const Json& call : item["tool_calls"].items()) parsed(JsonView(call)["function"]["arguments"]);
    } else if (format == ApiFormat::OpenAiResponses) {
      if (item["type"] == "function_call") parsed(item["arguments"]);
    } else {
      for (const Json& part : item["parts"].items()) {
        if (JsonView(part)["functionCall"].exists())
          found.push_back(JsonView(part)["functionCall"]["args"].copy());
        if (results && JsonView(part)["functionResponse"].exists())
          found.push_back(JsonView(part)["functionResponse"]["response"].copy());
      }
    }
  }
  return found;
}

// A tool call's arguments are the tool's data: private-looking keys in them, at any depth, reach the provider
// as the client sent them, whatever format they are carried in, while the request's own private members go.
TEST(FormatPairs, ToolCallArgumentsReachTheProviderAsSent) {
  constexpr std::string_view arguments = R"({"_id":"x","deep":{"_k":[{"_n":2}]},"limit":1})";
  for (const Pair& pair : served_pairs()) {
    SCOPED_TRACE(name_of(pair));
    FakeProvider upstream(ProviderReply::sse(provider_events(pair.provider, Script{})));
    test::RunningProxy proxy;
    const Client client = client_of(pair.client);
    add_pair_provider(proxy, pair, upstream);
    const auto reply = proxy.post(client.path, request_with_a_call(pair.client, arguments), client.headers);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    ASSERT_EQ(upstream.request_count(), 1u);
    const Json sent = quilvane::test::json(upstream.requests().front().body);
    EXPECT_FALSE(JsonView(sent)["_private"].exists());
    const std::vector<Json> calls = calls_in(pair.provider, sent, pair.client == ApiFormat::GeminiNative);
    ASSERT_FALSE(calls.empty()) << upstream.requests().front().body;
    for (const Json& call : calls) EXPECT_EQ(call, quilvane::test::json(arguments));
  }
}

// A lone UTF-16 half in a `\u` escape, which the JSON grammar allows and a client writes where it cuts a long
// line inside a character: every pair carries the request on, the escape as the client wrote it, in a body
// a provider reads as JSON and as UTF-8. A Claude request is read as an index or as a tree by its size, so
// both a short text and a long one go.
TEST(FormatPairs, ALoneSurrogateEscapeIsCarriedToEveryFormat) {
  constexpr std::string_view kHalf = R"(\ud83d)";
  for (const Pair& pair : served_pairs()) {
    for (const std::size_t padding : {std::size_t{0}, std::size_t{8192}}) {
      SCOPED_TRACE(fmt::format("{}, {} bytes more", name_of(pair), padding));
      FakeProvider upstream(ProviderReply::sse(provider_events(pair.provider, Script{})));
      test::RunningProxy proxy;
      const Client client = client_of(pair.client);
      add_pair_provider(proxy, pair, upstream);
      const std::string text = fmt::format("{}cut here: {}", std::string(padding, 'a'), kHalf);
      std::string body = client.body;
      body.replace(body.find("hello"), 5, text);
      const auto reply = proxy.post(client.path, body, client.headers);
      EXPECT_EQ(reply.status, 200u) << reply.body;
      if (upstream.request_count() != 1) {
        ADD_FAILURE() << "the provider was asked " << upstream.request_count() << " times";
        continue;
      }
      const std::string sent = upstream.requests().front().body;
      EXPECT_EQ(valid_utf8_prefix(sent), sent.size());
      EXPECT_THAT(sent, HasSubstr(fmt::format("cut here: {}", kHalf)));
      bool kept = false;
      EXPECT_TRUE(parse_json_keeping_lone_surrogates(sent, {}, &kept)) << sent;
      EXPECT_TRUE(kept);
    }
  }
}

}  // namespace
}  // namespace quilvane::proxy
