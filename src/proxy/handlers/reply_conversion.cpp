#include "proxy/handlers/reply_conversion.h"

#include "convert/anthropic_to_responses_request.h"
#include "convert/xai_responses.h"

namespace quilvane::proxy {
namespace {

ReplyConversion reply_input(const RequestFacts& facts, GeminiShadowTarget shadow) {
  const RequestFacts::ClientTools& tools = facts.client_tools();
  return {&facts.tool_kinds, &tools.schemas, tools.web_search_tool, tools.web_search_max_uses,
          std::move(shadow)};
}

RequestFacts::ClientTools client_tools_of(JsonView body) {
  RequestFacts::ClientTools tools;
  tools.schemas = index_tool_schemas(body);
  if (const auto name = web_search_tool_name(body)) tools.web_search_tool.emplace(*name);
  tools.web_search_max_uses = web_search_max_uses(body);
  return tools;
}

/// xAI's Responses events, with the client's namespaced tool names put back.
class NamespacedToolNames final : public StreamConversion {
 public:
  explicit NamespacedToolNames(const NamespaceToolMap& namespaces) : stream_(namespaces) {}
  void feed(std::string_view bytes, std::string& out) override { stream_.feed(bytes, out); }
  void fail(std::string_view, std::string&) override {}
  void finish(std::string& out) override { stream_.finish(out); }

 private:
  XaiResponsesStream stream_;
};

}  // namespace

const RequestFacts::ClientTools& RequestFacts::client_tools() const {
  if (!client_tools_read) {
    if (body_index) {
      const Json tools = tool_members_read_alone(*body_index);
      client_tools_read = client_tools_of(JsonView(tools));
    } else {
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
    facts.client_tools_read = client_tools_of(JsonView(read.body));
  }
  return owned;
}

bool reshapes(const FormatPlan& plan) { return plan.converts() || plan.flattens_namespaces(); }

std::unique_ptr<StreamConversion> make_stream_converter(const FormatPlan& plan, const RequestFacts& facts,
                                                        GeminiShadowTarget shadow) {
  if (plan.conversion) return plan.conversion->stream(reply_input(facts, std::move(shadow)));
  if (plan.flattens_namespaces()) return std::make_unique<NamespacedToolNames>(facts.namespaces);
  return nullptr;
}

Result<Json, ProxyError> convert_whole_body(const FormatPlan& plan, Json body, const RequestFacts& facts,
                                            const GeminiShadowTarget& shadow) {
  if (plan.flattens_namespaces()) {
    restore_namespace_tool_names(body, facts.namespaces);
    return body;
  }
  if (!plan.conversion) return body;
  auto converted = plan.conversion->whole(body, reply_input(facts, shadow));
  if (!converted) {
    return fail(converted.error().invalid_request ? ProxyError::invalid_request(converted.error().message)
                                                  : ProxyError::transform(converted.error().message));
  }
  return std::move(*converted);
}

}  // namespace quilvane::proxy
