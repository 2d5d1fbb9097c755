#include "proxy/handlers/reply_conversion.h"

#include "convert/anthropic_to_responses_request.h"
#include "convert/xai_responses.h"

namespace quilvane::proxy {
namespace {

ReplyConversion reply_input(const RequestFacts& facts, GeminiShadowTarget shadow) {
  return {&facts.tool_kinds, &facts.tool_schemas, facts.web_search_tool, facts.web_search_max_uses,
          std::move(shadow)};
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

std::unique_ptr<RequestFacts> facts_of(ClientFormat client, bool relayed, const Json& body) {
  auto owned = std::make_unique<RequestFacts>();
  RequestFacts& facts = *owned;
  facts.streaming = JsonView(body)["stream"].is_true();
  if (relayed) return owned;
  if (client == ClientFormat::Responses) {
    facts.tool_kinds = tool_kind_map_from_request(body);
    facts.namespaces = namespace_tool_map(body);
  } else if (client == ClientFormat::Anthropic) {
    facts.tool_schemas = index_tool_schemas(body);
    if (const auto name = web_search_tool_name(JsonView(body))) facts.web_search_tool.emplace(*name);
    facts.web_search_max_uses = web_search_max_uses(JsonView(body));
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
