// One call, one row: each tool whose log is imported, on each route it can take through the proxy, streamed
// and whole (OpenCode and Pi on the Claude and Codex routes). A call goes through a running proxy to a
// provider of the route's format, the tool's own log of that call is written from what the client was
// answered (its id, model and counts, as the tool logs them), and the import that follows adds nothing: the
// proxy's row stands, with the call's counts. Claude Code logs the answer's id; a second call of its log with
// the same counts that did not go through the proxy is imported beside it; Grok Build logs no id, and its
// turn of other counts that did not go through the proxy, made while the proxy logged that call, is imported
// beside it.
#include <fstream>

#include <gmock/gmock.h>

#include "base/time.h"
#include "proxy/server/running_proxy.h"
#include "sessions/session_usage_sync.h"
#include "settings/tool_paths.h"
#include "store/sqlite.h"
#include "support/expect.h"
#include "support/fake_provider.h"
#include "tools/codex/usage_import.h"
#include "tools/opencode/sessions.h"
#include "tools/pi/sessions.h"
#include "usage/usage_stats.h"

namespace quilvane::test {
namespace {

using proxy::test::RunningProxy;

/// What every provider answers: 300 fresh input tokens, 900 read from the cache, 40 out, under a model of
/// its own.
constexpr std::uint32_t kFresh = 300, kCached = 900, kOutput = 40;
// This differs from the model names the client asks for in call(), so a log written from the name
// answered can be told from one written from the name asked.
constexpr std::string_view kUpstreamModel = "upstream-model";

// OpenCode and Pi have no AppType of their own in these routes. A tool therefore says whose log is
// written, and the route's app says which client format the call speaks.
enum class Tool { ClaudeCode, Codex, GeminiCli, OpenCode, Pi, GrokBuild };

std::string_view tool_name(Tool tool) {
  switch (tool) {
    case Tool::ClaudeCode: return "Claude Code";
    case Tool::Codex: return "Codex";
    case Tool::GeminiCli: return "Gemini CLI";
    case Tool::OpenCode: return "OpenCode";
    case Tool::Pi: return "Pi";
    case Tool::GrokBuild: return "Grok Build";
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enum.
  return "";
}

/// A route through the proxy: the client format it speaks (by the app whose route it is) and the provider's.
struct Route {
  AppType app;
  ApiFormat provider;
};

// The lists hold 4 routes for Claude Code, 3 for Codex, 1 for Gemini CLI, 7 each for OpenCode and
// Pi and 3 for Grok Build: 25 in all, or 50 calls once each is made streamed and whole.
std::vector<Route> routes_of(Tool tool) {
  const std::vector<Route> claude = {{AppType::Claude, ApiFormat::Anthropic},
                                     {AppType::Claude, ApiFormat::OpenAiChat},
                                     {AppType::Claude, ApiFormat::OpenAiResponses},
                                     {AppType::Claude, ApiFormat::GeminiNative}};
  const std::vector<Route> codex = {{AppType::Codex, ApiFormat::OpenAiResponses},
                                    {AppType::Codex, ApiFormat::OpenAiChat},
                                    {AppType::Codex, ApiFormat::Anthropic}};
  switch (tool) {
    case Tool::ClaudeCode: return claude;
    case Tool::Codex: return codex;
    case Tool::GeminiCli: return {{AppType::Gemini, ApiFormat::GeminiNative}};
    case Tool::GrokBuild:
      return {{AppType::GrokBuild, ApiFormat::OpenAiResponses},
              {AppType::GrokBuild, ApiFormat::OpenAiChat},
              {AppType::GrokBuild, ApiFormat::Anthropic}};
    case Tool::OpenCode:
    case Tool::Pi: {
      // OpenCode and Pi are pointed at the other tools' routes.
      std::vector<Route> all = claude;
      all.insert(all.end(), codex.begin(), codex.end());
      return all;
    }
  }
  return {};
}

std::string sse(const std::vector<std::string>& events) {
  std::string body;
  // The blank line ends an event in a server-sent stream. The last event needs it too, or a reader
  // may wait for more and drop it.
  for (const std::string& event : events) body += event + "\n\n";
  return body;
}

/// The provider's answer in its format, as a stream or whole.
quilvane::test::ProviderReply provider_answer(ApiFormat format, bool stream) {
  // This is 1200, the input as the formats count it that include cached tokens: OpenAiChat,
  // OpenAiResponses and GeminiNative. Anthropic's answer is given kFresh in its place.
  const std::uint32_t total = kFresh + kCached;
  std::string whole;
  std::vector<std::string> events;
  switch (format) {
    case ApiFormat::Anthropic: {
      // Input is 300 here with the 900 cached tokens beside it, not inside it. Adding the two
      // gives the same 1200 the other formats report.
      const std::string usage = fmt::format(
          R"("usage":{{"input_tokens":{},"cache_read_input_tokens":{},"cache_creation_input_tokens":0,"output_tokens":{}}})",
          kFresh, kCached, kOutput);
      whole = fmt::format(
          R"({{"id":"msg_up1","type":"message","role":"assistant","model":"{}","content":[{{"type":"text","text":"hi"}}],"stop_reason":"end_turn",{}}})",
          kUpstreamModel, usage);
      // The stream splits the counts: message_start has the input, the cached tokens and an output
      // of 1, and message_delta has the final output of 40. A reader that kept the first output
      // would log 1.
      events = {fmt::format(
                    R"(event: message_start
data: {{"type":"message_start","message":{{"id":"msg_up1","type":"message","role":"assistant","model":"{}","content":[],"stop_reason":null,"usage":{{"input_tokens":{},"cache_read_input_tokens":{},"cache_creation_input_tokens":0,"output_tokens":1}}}}}})",
                    kUpstreamModel, kFresh, kCached),
                R"(event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                R"(event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})",
                R"(event: content_block_stop
data: {"type":"content_block_stop","index":0})",
                fmt::format(R"(event: message_delta
data: {{"type":"message_delta","delta":{{"stop_reason":"end_turn","stop_sequence":null}},"usage":{{"output_tokens":{}}}}})",
                            kOutput),
                R"(event: message_stop
data: {"type":"message_stop"})"};
      break;
    }
    case ApiFormat::OpenAiChat: {
      // The 900 cached tokens are a part of the 1200 prompt tokens, so the total is 1200 + 40 =
      // 1240 and not 2140.
      const std::string usage = fmt::format(
          R"("usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{},"prompt_tokens_details":{{"cached_tokens":{}}}}})",
          total, kOutput, total + kOutput, kCached);
      whole = fmt::format(
          R"({{"id":"chatcmpl-up1","object":"chat.completion","model":"{}","choices":[{{"index":0,"message":{{"role":"assistant","content":"hi"}},"finish_reason":"stop"}}],{}}})",
          kUpstreamModel, usage);
      // The fields the chunks share, without braces, so that each chunk can wrap them with its own
      // choices. Usage comes in a chunk with empty choices, after the one with the finish reason:
      // a reader that stops at finish_reason misses the counts.
      const std::string head =
          fmt::format(R"("id":"chatcmpl-up1","object":"chat.completion.chunk","model":"{}")", kUpstreamModel);
      events = {
          fmt::format(
              R"(data: {{{},"choices":[{{"index":0,"delta":{{"role":"assistant","content":"hi"}}}}]}})",
              head),
          fmt::format(R"(data: {{{},"choices":[{{"index":0,"delta":{{}},"finish_reason":"stop"}}]}})", head),
          fmt::format(R"(data: {{{},"choices":[],{}}})", head, usage), "data: [DONE]"};
      break;
    }
    case ApiFormat::OpenAiResponses: {
      // The same message object goes into the whole answer and into response.output_item.done, so
      // both ways of answering carry the same content.
      const std::string message =
          R"({"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"hi","annotations":[]}]})";
      whole = fmt::format(
          R"({{"id":"resp_up1","object":"response","status":"completed","model":"{}","output":[{}],"usage":{{"input_tokens":{},"input_tokens_details":{{"cached_tokens":{}}},"output_tokens":{},"total_tokens":{}}}}})",
          kUpstreamModel, message, total, kCached, kOutput, total + kOutput);
      // Usage appears in response.completed alone, which wraps the whole answer built above. The
      // response in response.created has the id and model but no counts.
      events = {
          fmt::format(R"(event: response.created
data: {{"type":"response.created","response":{{"id":"resp_up1","object":"response","status":"in_progress","model":"{}","output":[]}}}})",
                      kUpstreamModel),
          R"(event: response.output_item.added
data: {"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m1","role":"assistant","status":"in_progress","content":[]}})",
          R"(event: response.output_text.delta
data: {"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"hi"})",
          fmt::format(R"(event: response.output_item.done
data: {{"type":"response.output_item.done","output_index":0,"item":{}}})",
                      message),
          "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" + whole + "}"};
      break;
    }
    case ApiFormat::GeminiNative: {
      const std::string usage = fmt::format(
          R"("usageMetadata":{{"promptTokenCount":{},"cachedContentTokenCount":{},"candidatesTokenCount":{},"totalTokenCount":{}}})",
          total, kCached, kOutput, total + kOutput);
      whole = fmt::format(
          R"({{"candidates":[{{"content":{{"role":"model","parts":[{{"text":"hi"}}]}},"finishReason":"STOP","index":0}}],{},"modelVersion":"{}","responseId":"gem-up1"}})",
          usage, kUpstreamModel);
      // A single event carries the complete answer, and no closing marker follows it: the end of
      // the body ends the stream.
      events = {"data: " + whole};
      break;
    }
  }
  // Both shapes have been built from the same constants by now, so the streamed and the whole
  // answer to one call cannot differ in their counts.
  if (!stream) return quilvane::test::ProviderReply::json(200, whole);
  quilvane::test::ProviderReply reply;
  reply.headers = {{"content-type", "text/event-stream"}};
  reply.body = sse(events);
  return reply;
}

// Builds the settings in the shape of the route's app. The Claude, Codex and Grok Build branches
// add api_format only when the provider speaks another format than the app's own, so the plain
// route also covers settings without that key.
Provider provider_for(const Route& route, const quilvane::test::FakeProvider& upstream) {
  Provider provider;
  provider.id = "p1";
  provider.name = "Fake";
  const std::string format(api_format_id(route.provider));
  switch (route.app) {
    case AppType::Claude:
      // The provider serves the client's model under a name of its own.
      provider.settings_config = json(fmt::format(
          R"({{"env":{{"ANTHROPIC_BASE_URL":"{}","ANTHROPIC_API_KEY":"sk-real","ANTHROPIC_MODEL":"{}"}}{}}})",
          upstream.url(), kUpstreamModel,
          route.provider == ApiFormat::Anthropic ? "" : R"(,"api_format":")" + format + "\""));
      break;
    case AppType::Codex:
      // The base address ends in /v1 here and in the Grok Build settings, while the Claude and
      // Gemini settings hold the bare address of the provider.
      provider.settings_config = json(fmt::format(
          R"({{"auth":{{"OPENAI_API_KEY":"sk-real"}},"base_url":"{}/v1"{}}})", upstream.url(),
          route.provider == ApiFormat::OpenAiResponses ? "" : R"(,"api_format":")" + format + "\""));
      break;
    case AppType::GrokBuild:
      // Grok Build's settings are TOML text inside a JSON string. The model in it is the one
      // call() asks for, and api_backend stays "responses" on each route, because it is the
      // client's side. The provider's format goes beside the text, as api_format.
      provider.settings_config = JsonObject{
          {"config", fmt::format("[models]\ndefault = \"fast\"\n\n[model.fast]\nmodel = \"grok-code-1\"\n"
                                 "name = \"Fast\"\nbase_url = \"{}/v1\"\napi_key = \"sk-real\"\n"
                                 "api_backend = \"responses\"\ncontext_window = 128000\n",
                                 upstream.url())}};
      if (route.provider != ApiFormat::OpenAiResponses)
        provider.settings_config.as_object()["api_format"] = format;
      break;
    // Gemini ends up here. Its one route has a provider of the same format, so there is no
    // api_format to add.
    default:
      provider.settings_config = json(fmt::format(
          R"({{"env":{{"GOOGLE_GEMINI_BASE_URL":"{}","GEMINI_API_KEY":"sk-real"}}}})", upstream.url()));
  }
  return provider;
}

/// What the client asked for, and what it was answered, as the client reads it.
struct Answered {
  // Not found in the answer's body: read_answer leaves it empty and call() fills it in.
  std::string model;
  std::string id;
  std::string answered_model;
  /// As the client's format counts them: Anthropic's input leaves the cached tokens out.
  std::uint64_t input = 0, cached = 0, output = 0;
};

// Runs over the events in order and lets later values replace earlier ones; a whole answer is
// handled as a list of one. A body that cannot be parsed gives no values, so the counts stay 0 and
// the caller's comparisons fail.
Answered read_answer(AppType app, bool stream, std::string_view body) {
  std::vector<Json> values;
  if (stream) {
    values = proxy::test::event_data(body);
  } else if (auto data = parse_json(body)) {
    values.push_back(std::move(*data));
  }
  Answered answer;
  for (const Json& value : values) {
    JsonView event(value);
    if (app == AppType::Claude) {
      // The start event nests its fields one level down. Stepping into it lets the lines below
      // read a stream and a whole answer alike.
      if (event["type"] == "message_start") event = event["message"];
      // A field is replaced only when the event has it, because the counts are spread over several
      // events. With the provider's own stream, input 300 and cached 900 stay from message_start,
      // while output goes from 1 to 40 at message_delta.
      if (auto id = event["id"].string()) answer.id = *id;
      if (auto model = event["model"].string()) answer.answered_model = *model;
      const JsonView usage = event["usage"];
      if (auto input = usage["input_tokens"].u64()) answer.input = *input;
      if (auto cached = usage["cache_read_input_tokens"].u64()) answer.cached = *cached;
      if (auto output = usage["output_tokens"].u64()) answer.output = *output;
    } else if (app == AppType::Codex || app == AppType::GrokBuild) {
      // Stream events wrap the response, and a whole answer is the response itself.
      if (event["response"].is_object()) event = event["response"];
      // Events without usage are passed over, so id, model and counts are taken together from one
      // event, the last that has usage. A count absent from that event reads as 0.
      if (!event["usage"].is_object()) continue;
      answer.id = event["id"].text();
      answer.answered_model = event["model"].text();
      answer.input = event["usage"]["input_tokens"].u64().value_or(0);
      answer.cached = event["usage"]["input_tokens_details"]["cached_tokens"].u64().value_or(0);
      answer.output = event["usage"]["output_tokens"].u64().value_or(0);
    } else {
      // The same rule as for Codex: the last event with usage supplies all the values. Input stays
      // at 1200 here, with the cached 900 inside it.
      if (!event["usageMetadata"].is_object()) continue;
      answer.id = event["responseId"].text();
      answer.answered_model = event["modelVersion"].text();
      answer.input = event["usageMetadata"]["promptTokenCount"].u64().value_or(0);
      answer.cached = event["usageMetadata"]["cachedContentTokenCount"].u64().value_or(0);
      answer.output = event["usageMetadata"]["candidatesTokenCount"].u64().value_or(0);
    }
  }
  return answer;
}

// Sends one request in the app's own format and returns the answer as that client would read it.
// The app alone decides path, headers and model; the provider's format plays no part, since
// converting is the proxy's work.
Answered call(RunningProxy& proxy, AppType app, bool stream) {
  Answered answer;
  quilvane::proxy::test::ClientReply reply;
  if (app == AppType::Claude) {
    answer.model = "claude-sonnet-4-5-20250929";
    reply = proxy.post(
        "/v1/messages",
        fmt::format(
            R"({{"model":"{}","max_tokens":100,"stream":{},"messages":[{{"role":"user","content":"hello"}}]}})",
            answer.model, stream),
        {{"x-api-key", "PROXY_MANAGED"}, {"anthropic-version", "2023-06-01"}});
  } else if (app == AppType::Codex) {
    answer.model = "gpt-5-codex";
    reply = proxy.post("/v1/responses",
                       fmt::format(R"({{"model":"{}","stream":{},"input":"hello"}})", answer.model, stream),
                       {{"Authorization", "Bearer PROXY_MANAGED"}});
  } else if (app == AppType::GrokBuild) {
    // The body is the same as for Codex. The path prefix is what sets a Grok Build request apart,
    // and the model must match the one in the settings from provider_for.
    answer.model = "grok-code-1";
    reply = proxy.post("/grokbuild/v1/responses",
                       fmt::format(R"({{"model":"{}","stream":{},"input":"hello"}})", answer.model, stream),
                       {{"Authorization", "Bearer PROXY_MANAGED"}});
  } else {
    answer.model = "gemini-2.5-pro";
    // Gemini puts both the model and the choice of streaming in the address, so the body has
    // neither. The fake provider looks for streamGenerateContent for this reason.
    reply = proxy.post(fmt::format("/v1beta/models/{}:{}", answer.model,
                                   stream ? "streamGenerateContent?alt=sse" : "generateContent"),
                       R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}]})",
                       {{"x-goog-api-key", "PROXY_MANAGED"}});
  }
  // This does not stop the test. A failed call goes on with whatever the body holds, and the
  // reply's text is printed to show why.
  EXPECT_EQ(reply.status, 200u) << reply.body;
  Answered read = read_answer(app, stream, reply.body);
  read.model = answer.model;
  return read;
}

// Opening a file does not create its folders, so they are made first. The stream is a temporary:
// it is closed at the end of the statement, and the text is on disk before an import reads it. An
// existing file is overwritten.
void write_file(const Path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

/// The tool's own log of the call, as the tool writes it; Claude Code's holds a call of the same counts
/// that did not go through the proxy after it.
void write_tool_log(Tool tool, AppType app, const Answered& answer) {
  const std::string now = format_rfc3339(from_unix_seconds(now_unix_seconds()));
  switch (tool) {
    case Tool::ClaudeCode: {
      std::string log;
      // The two lines have the same time, model and counts and differ in the id alone. An import
      // that matched by counts would drop the direct call as well. The model is the answered one,
      // unlike in the other tools' logs.
      for (const std::string& id : {answer.id, std::string("msg_direct")}) {
        log += fmt::format(
            R"({{"type":"assistant","sessionId":"s1","timestamp":"{}","message":{{"id":"{}","model":"{}","stop_reason":"end_turn","usage":{{"input_tokens":{},"cache_read_input_tokens":{},"cache_creation_input_tokens":0,"output_tokens":{}}}}}}})",
            now, id, answer.answered_model, answer.input, answer.cached, answer.output);
        log += "\n";
      }
      write_file(get_claude_config_dir() / "projects/-w/s1.jsonl", log);
      break;
    }
    case Tool::Codex: {
      // The thread id stands both in the file name and in the session_meta line, and the two have
      // to agree.
      constexpr std::string_view thread = "0195a3b2-7c4d-4e5f-8a9b-0c1d2e3f4a5b";
      // The session has one call, so the running total and the last usage are equal: 1200 input
      // with 900 of it cached, and 40 output. No answer id is written, and the model is the one
      // asked for, in a line before the counts.
      write_file(get_codex_config_dir() /
                     fmt::format("sessions/2025/01/01/rollout-2025-01-01T00-00-00-{}.jsonl", thread),
                 fmt::format(
                     R"({{"timestamp":"{0}","type":"session_meta","payload":{{"id":"{1}"}}}}
{{"timestamp":"{0}","type":"turn_context","payload":{{"model":"{2}"}}}}
{{"timestamp":"{0}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{3},"cached_input_tokens":{4},"output_tokens":{5}}},"last_token_usage":{{"input_tokens":{3},"cached_input_tokens":{4},"output_tokens":{5}}}}}}}}}
)",
                     now, thread, answer.model, answer.input, answer.cached, answer.output));
      break;
    }
    case Tool::GeminiCli:
      // The input already includes the cached tokens, so the total is 1200 + 40 = 1240. The ids in
      // this log are its own and not the answer's.
      write_file(
          get_gemini_dir() / "tmp/p/chats/session-1.json",
          fmt::format(
              R"({{"sessionId":"g1","messages":[{{"id":"u1","type":"user","content":"hello"}},{{"id":"a1","type":"gemini","model":"{}","timestamp":"{}","content":"hi","tokens":{{"input":{},"output":{},"cached":{},"thoughts":0,"tool":0,"total":{}}}}}]}})",
              answer.model, now, answer.input, answer.output, answer.cached, answer.input + answer.output));
      break;
    case Tool::GrokBuild: {
      // Grok Build logs a turn once it is over: it is imported when its ten-minute hold has passed, with
      // the proxy's row of the call beside it. The second turn, of other counts, went straight out.
      const std::int64_t at = now_unix_seconds() - 700;
      std::string log;
      // With the call's input at 1200 the second turn has 1207. Time, model and the other counts
      // are the same, so the input and the prompt id are all that separate the turns.
      for (const auto& [prompt, input] : {std::pair{"p1", answer.input}, std::pair{"p2", answer.input + 7}}) {
        log += fmt::format(
            R"({{"method":"_x.ai/session/update","timestamp":{},"params":{{"update":{{"sessionUpdate":"turn_completed","prompt_id":"{}","usage":{{"modelUsage":{{"{}":{{"inputTokens":{},"outputTokens":{},"cachedReadTokens":{}}}}}}}}}}}}})",
            at, prompt, answer.model, input, answer.output, answer.cached);
        log += "\n";
      }
      write_file(get_grok_config_dir() / "sessions/g1/updates.jsonl", log);
      break;
    }
    // On a Codex route the input of 1200 becomes 1200 - 900 = 300; on a Claude route it is 300
    // already. The subtraction is unsigned, so it relies on the cached tokens being part of the
    // input.
    case Tool::OpenCode: {
      // OpenCode counts its input without the cached tokens, whatever the format counted.
      const std::uint64_t fresh = app == AppType::Claude ? answer.input : answer.input - answer.cached;
      std::filesystem::create_directories(opencode_database_path().parent_path());
      auto database = must(sql::Connection::open(opencode_database_path()));
      // The times in the columns are just 1, while the message's own JSON holds the present time
      // in milliseconds, with completion after creation. The connection goes out of scope at the
      // end of this case, before the import runs.
      must(database.execute_batch(fmt::format(
          "CREATE TABLE session (id TEXT, time_updated INTEGER);"
          "CREATE TABLE message (id TEXT, session_id TEXT, data TEXT, time_created INTEGER, time_updated "
          "INTEGER);"
          "INSERT INTO session VALUES ('ses_1', 1);"
          R"(INSERT INTO message VALUES ('msg_oc1', 'ses_1', '{{"role":"assistant","providerID":"quilvane","modelID":"{}","tokens":{{"input":{},"output":{},"reasoning":0,"cache":{{"read":{},"write":0}}}},"time":{{"created":{},"completed":{}}}}}', 1, 1);)",
          answer.model, fresh, answer.output, answer.cached, now_unix_seconds() * 1000,
          now_unix_seconds() * 1000 + 1)));
      break;
    }
    case Tool::Pi: {
      // Pi too counts its input without the cached tokens, and names the model it asked for.
      const std::uint64_t fresh = app == AppType::Claude ? answer.input : answer.input - answer.cached;
      const auto root = resolve_pi_session_root();
      // A failure here leaves this helper alone, without a log written. The caller goes on and its
      // later checks run against a missing log.
      ASSERT_TRUE(std::holds_alternative<PiSessionRoot>(root));
      write_file(std::get<PiSessionRoot>(root).directory / "--w--/s1.jsonl",
                 fmt::format(
                     R"({{"type":"session","id":"pi-s1","timestamp":"{0}","cwd":"/w"}}
{{"type":"message","id":"e1","timestamp":"{0}","message":{{"role":"assistant","provider":"quilvane","model":"{1}","usage":{{"input":{2},"output":{3},"cacheRead":{4},"cacheWrite":0}}}}}}
)",
                     now, answer.model, fresh, answer.output, answer.cached));
      break;
    }
  }
}

/// One cell: the call, the tool's log of it, the import, and what the request log then holds.
void call_then_import(Tool tool, const Route& route, bool stream) {
  // The provider picks stream or whole from the request that reaches it, not from the test's flag,
  // so the proxy has to pass the choice on. It is declared before the proxy and therefore outlives
  // it, and its handler borrows the route only for this call.
  quilvane::test::FakeProvider upstream([&](const quilvane::test::ProviderRequest& request) {
    const bool streams =
        request.body.contains(R"("stream":true)") || request.target.contains("streamGenerateContent");
    return provider_answer(route.provider, streams);
  });
  RunningProxy proxy;
  // This state is cleared apart from the session_log_sync table, here and again before the second
  // import. Left over from an earlier cell in the same process, it could change what this one
  // imports.
  reset_codex_sync_state();
  proxy.add_current_provider(route.app, provider_for(route, upstream));
  const Answered answer = call(proxy, route.app, stream);
  // The proxy's row has to be in before the import, or there would be nothing to match the log
  // against. A failure ends this cell only, and the test's loop goes on to the next.
  ASSERT_EQ(proxy.rows().size(), 1u);
  // What the client was told is the call: the same counts as the provider's, in the client's terms.
  EXPECT_EQ(answer.output, kOutput);
  EXPECT_EQ(answer.cached, kCached);
  // A Claude client must see 300 and the other clients 1200, whichever format the provider counted
  // in. This is where a wrong conversion between formats shows.
  EXPECT_EQ(answer.input, route.app == AppType::Claude ? kFresh : kFresh + kCached);

  // Moves the proxy's row back by the same 700 seconds as the turns in the log. That is past the
  // 600-second hold and keeps row and turn at about the same time; without it they would lie some
  // 700 seconds apart.
  if (tool == Tool::GrokBuild)
    must(proxy.database().lock()->execute("UPDATE proxy_request_logs SET created_at = created_at - 700"));
  write_tool_log(tool, route.app, answer);
  const SessionSyncResult result = sync_session_usage_all_tools(proxy.database());
  EXPECT_THAT(result.errors, testing::IsEmpty());
  // Marks the two tools whose log holds a second call that has no row from the proxy. One more
  // row, one more request and another 40 output tokens are expected for them below.
  const bool direct_call = tool == Tool::ClaudeCode || tool == Tool::GrokBuild;
  EXPECT_EQ(result.imported, direct_call ? 1u : 0u);

  const auto rows = proxy.rows();
  ASSERT_EQ(rows.size(), direct_call ? 2u : 1u);
  const JsonObject& row = rows.front().as_object();
  EXPECT_EQ(row.at("status_code"), 200);
  // Input is stored in the client's terms, 300 or 1200. For Grok Build this also shows that the
  // first row is the proxied call, as the direct turn has 1207; Claude Code's two calls have equal
  // counts and cannot be told apart here.
  EXPECT_EQ(row.at("input_tokens"), answer.input);
  EXPECT_EQ(row.at("cache_read_tokens"), kCached);
  EXPECT_EQ(row.at("output_tokens"), kOutput);
  const UsageSummary summary = must(get_usage_summary(proxy.database(), {}));
  EXPECT_EQ(summary.total_requests, direct_call ? 2u : 1u);
  EXPECT_EQ(summary.total_output_tokens, (direct_call ? 2u : 1u) * kOutput);

  // The log imported before the proxy's row was in: the statistics still count the call once.
  {
    // The block gives the lock back before the import below is handed the same database.
    auto lock = proxy.database().lock();
    // The proxy's row is set aside and removed, and the sync records are cleared so that the log
    // is read again from its start. A direct call imported earlier stays, since its row does not
    // come from the proxy.
    must(lock->execute_batch(
        "CREATE TEMP TABLE held AS SELECT * FROM proxy_request_logs WHERE data_source = 'proxy';"
        "DELETE FROM proxy_request_logs WHERE data_source = 'proxy'; DELETE FROM session_log_sync;"));
  }
  reset_codex_sync_state();
  // One row is new for each tool: the proxied call, which now has no proxy row to match. For
  // Claude Code and Grok Build the direct call is already stored and must not be added again.
  EXPECT_EQ(sync_session_usage_all_tools(proxy.database()).imported, 1u);
  // A temporary table is visible only to the connection that made it, so this needs the same one
  // as above. Copying with * works because the held table took its columns, in order, from this
  // very table.
  must(proxy.database().lock()->execute_batch("INSERT INTO proxy_request_logs SELECT * FROM held;"));
  // The table now has both the imported and the proxy's row of the call, so the statistics must
  // leave one out. For Claude Code that is three rows counted as two requests, for Codex two rows
  // counted as one.
  EXPECT_EQ(must(get_usage_summary(proxy.database(), {})).total_requests, direct_call ? 2u : 1u);
}

TEST(UsageImportRoutes, ACallThroughTheProxyAndTheToolsOwnLogAreOneRow) {
  // The tools are listed by hand: a new value of the enum is not tested until it is added here.
  for (const Tool tool :
       {Tool::ClaudeCode, Tool::Codex, Tool::GeminiCli, Tool::OpenCode, Tool::Pi, Tool::GrokBuild}) {
    for (const Route& route : routes_of(tool)) {
      for (const bool stream : {true, false}) {
        // The checks sit in a shared helper, so their own location is the same for each cell. The
        // trace adds tool, route, provider format and mode to a failure, and ends with the loop's
        // turn.
        SCOPED_TRACE(fmt::format("{} through the {} route to a provider of {}, {}", tool_name(tool),
                                 app_id(route.app), api_format_id(route.provider),
                                 stream ? "streamed" : "whole"));
        call_then_import(tool, route, stream);
      }
    }
  }
}

}  // namespace
}  // namespace quilvane::test
