/*
 * Gathers from a request what its reply will need, and later reshapes the provider's answer with
 * it, either piece by piece or as one body. The facts are filled first; both reshaping paths then
 * give the plan's converter pointers into them, so the facts must stay alive and in place until
 * the converter is gone. Where a Responses client is served by a Chat provider, both paths also
 * record the answer's tool calls in a history guarded by its mutex.
 */
#include "proxy/handlers/reply_conversion.h"

#include "convert/anthropic_to_responses_request.h"
#include "convert/codex_chat_history.h"
#include "convert/xai_responses.h"
#include "proxy/forwarder.h"

namespace quilvane::proxy {
namespace {

ReplyConversion reply_input(const RequestFacts& facts, GeminiShadowTarget shadow) {
  // This call may read the tools on the spot; the schema pointer below goes to the copy cached in
  // the facts, not to a temporary.
  const RequestFacts::ClientTools& tools = facts.client_tools();
  return {&facts.tool_kinds, &tools.schemas, tools.web_search_tool, tools.web_search_max_uses,
          std::move(shadow)};
}

RequestFacts::ClientTools client_tools_of(JsonView body) {
  RequestFacts::ClientTools tools;
  tools.schemas = index_tool_schemas(body);
  // The name is built into a string of its own, because the body it was read from may be gone when
  // a converter uses it.
  if (const auto name = web_search_tool_name(body)) tools.web_search_tool.emplace(*name);
  tools.web_search_max_uses = web_search_max_uses(body);
  return tools;
}

/// xAI's Responses events, with the client's namespaced tool names put back.
class NamespacedToolNames final : public StreamConversion {
 public:
  explicit NamespacedToolNames(const NamespaceToolMap& namespaces) : stream_(namespaces) {}
  void feed(std::string_view bytes, std::string& out) override { stream_.feed(bytes, out); }
  // An upstream failure adds no event to this stream, and its text is dropped.
  void fail(std::string_view, std::string&) override {}
  void finish(std::string& out) override { stream_.finish(out); }

 private:
  XaiResponsesStream stream_;
};

/// The Responses events made of a Chat provider's, passed on as they are, with the tool calls they finish
/// recorded before the client has them.
class RecordedToolCalls final : public StreamConversion {
 public:
  RecordedToolCalls(std::unique_ptr<StreamConversion> converter, std::shared_ptr<SharedCodexHistory> history)
      : converter_(std::move(converter)), history_(std::move(history)) {}
  void feed(std::string_view bytes, std::string& out) override {
    // The buffer may already hold earlier output, so only what this call appends is recorded: with
    // 100 bytes before and 140 after, the last 40. The inner converter must therefore never
    // shorten the buffer, or substr would throw.
    const std::size_t from = out.size();
    converter_->feed(bytes, out);
    record(std::string_view(out).substr(from));
  }
  void fail(std::string_view error, std::string& out) override {
    const std::size_t from = out.size();
    converter_->fail(error, out);
    record(std::string_view(out).substr(from));
  }
  void finish(std::string& out) override {
    const std::size_t from = out.size();
    converter_->finish(out);
    record(std::string_view(out).substr(from));
  }

 private:
  void record(std::string_view events) {
    if (events.empty()) return;
    // The recorder sees the stream's non-empty output in order and runs outside the lock, which is
    // taken only once there is something to store.
    const auto recordings = recorder_.feed(events);
    if (recordings.empty()) return;
    const std::scoped_lock lock(history_->mutex);
    CodexChatHistoryRecorder::apply(history_->history, recordings);
  }

  std::unique_ptr<StreamConversion> converter_;
  std::shared_ptr<SharedCodexHistory> history_;
  CodexChatHistoryRecorder recorder_;
};

/// The tool calls of a Responses client's answer from a Chat provider are recorded.
bool records_tool_calls(const FormatPlan& plan, const RequestFacts& facts) {
  // The null test on the history has to stay, since the code that acts on a true result locks its
  // mutex without testing again.
  return facts.tool_call_history && plan.conversion &&
         plan.is(ApiFormat::OpenAiResponses, ApiFormat::OpenAiChat);
}

}  // namespace

const RequestFacts::ClientTools& RequestFacts::client_tools() const {
  if (!client_tools_read) {
    if (body_index) {
      const Json tools = tool_members_read_alone(*body_index);
      client_tools_read = client_tools_of(JsonView(tools));
    } else {
      // With no index there is nothing to read, but an empty set must still be stored, as the
      // return below dereferences it.
      client_tools_read.emplace();
    }
  }
  return *client_tools_read;
}

std::unique_ptr<RequestFacts> facts_of(ClientFormat client, bool relayed, const Intake& read) {
  auto owned = std::make_unique<RequestFacts>();
  RequestFacts& facts = *owned;
  facts.streaming = JsonView(read.body)["stream"].is_true();
  if (relayed || client != ClientFormat::Anthropic) facts.client_tools_read.emplace();
  if (relayed) return owned;
  if (client == ClientFormat::Responses) {
    facts.tool_kinds = tool_kind_map_from_request(read.body);
    facts.namespaces = namespace_tool_map(read.body);
  } else if (client == ClientFormat::Anthropic && read.index) {
    facts.body_text = read.text;
    facts.body_index = read.index;
  } else if (client == ClientFormat::Anthropic) {
    // Without an index the tools are read at once, as the facts keep no hold on the parsed body.
    facts.client_tools_read = client_tools_of(JsonView(read.body));
  }
  return owned;
}

bool reshapes(const FormatPlan& plan) { return plan.converts() || plan.flattens_namespaces(); }

std::unique_ptr<StreamConversion> make_stream_converter(const FormatPlan& plan, const RequestFacts& facts,
                                                        GeminiShadowTarget shadow) {
  if (plan.conversion) {
    auto converter = plan.conversion->stream(reply_input(facts, std::move(shadow)));
    if (!records_tool_calls(plan, facts)) return converter;
    return std::make_unique<RecordedToolCalls>(std::move(converter), facts.tool_call_history);
  }
  if (plan.flattens_namespaces()) return std::make_unique<NamespacedToolNames>(facts.namespaces);
  return nullptr;
}

Result<Json, ProxyError> convert_whole_body(const FormatPlan& plan, Json body, const RequestFacts& facts,
                                            const GeminiShadowTarget& shadow) {
  if (plan.flattens_namespaces()) {
    restore_namespace_tool_names(body, facts.namespaces);
    rewrite_xai_function_call_arguments_event(body);
    return body;
  }
  if (!plan.conversion) return body;
  auto converted = plan.conversion->whole(body, reply_input(facts, shadow));
  if (!converted) {
    // The converter's own flag decides which error is reported: an invalid request, or else a
    // failed transform.
    return fail(converted.error().invalid_request ? ProxyError::invalid_request(converted.error().message)
                                                  : ProxyError::transform(converted.error().message));
  }
  if (records_tool_calls(plan, facts)) {
    // Recording comes before the return, which moves the converted answer out.
    const std::scoped_lock lock(facts.tool_call_history->mutex);
    facts.tool_call_history->history.record_response(*converted);
  }
  return std::move(*converted);
}

}  // namespace quilvane::proxy
