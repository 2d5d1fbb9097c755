#include "convert/format_conversions.h"

#include <algorithm>

#include "convert/anthropic_to_responses_reply.h"
#include "convert/anthropic_to_responses_stream.h"
#include "convert/chat_to_anthropic_response.h"
#include "convert/chat_to_anthropic_stream.h"
#include "convert/chat_to_responses_reply.h"
#include "convert/chat_to_responses_stream.h"
#include "convert/claude_request.h"
#include "convert/gemini_to_anthropic_stream.h"
#include "convert/responses_to_anthropic_request.h"
#include "convert/responses_to_anthropic_response.h"
#include "convert/responses_to_anthropic_stream.h"

namespace quilvane {
namespace {

template <class Converter>
class StreamOf final : public StreamConversion {
 public:
  template <class... Args>
  explicit StreamOf(Args&&... args) : converter_(std::forward<Args>(args)...) {}
  void feed(std::string_view bytes, std::string& out) override { converter_.feed(bytes, out); }
  void fail(std::string_view error, std::string& out) override {
    if constexpr (requires { converter_.fail_transport(error, out); }) {
      converter_.fail_transport(error, out);
    } else {
      converter_.fail(error, out);
    }
  }
  void finish(std::string& out) override { converter_.finish(out); }

 private:
  Converter converter_;
};

template <ApiFormat format>
ConvertResult<Json> from_anthropic(Json body, const RequestConversion& in) {
  return transform_claude_request(std::move(body), in.provider, format, in.session_id, in.shadow_store);
}

ConvertResult<Json> responses_to_chat(Json body, const RequestConversion& in) {
  return Json(responses_to_chat_request(std::move(body), in.chat_reasoning));
}

ConvertResult<Json> responses_to_anthropic(Json body, const RequestConversion& in) {
  auto converted = responses_to_anthropic_request(std::move(body), in.anthropic_max_tokens);
  if (!converted) return std::unexpected(TransformError{converted.error().message, true});
  return Json(std::move(*converted));
}

ConvertResult<Json> lifted(ConvertResult<JsonObject> converted) {
  if (!converted) return std::unexpected(std::move(converted.error()));
  return Json(std::move(*converted));
}

const ToolKindMap& kinds_of(const ReplyConversion& in) {
  static const ToolKindMap none;
  return in.tool_kinds ? *in.tool_kinds : none;
}

constexpr FormatConversion kRows[] = {
    {{ApiFormat::Anthropic, ApiFormat::OpenAiChat},
     from_anthropic<ApiFormat::OpenAiChat>,
     [](const ReplyConversion&) -> std::unique_ptr<StreamConversion> {
       return std::make_unique<StreamOf<ChatToAnthropicStream>>();
     },
     [](const Json& body, const ReplyConversion&) { return lifted(chat_to_anthropic_response(body)); },
     ApiFormat::OpenAiChat},
    {{ApiFormat::Anthropic, ApiFormat::OpenAiResponses},
     from_anthropic<ApiFormat::OpenAiResponses>,
     [](const ReplyConversion& in) -> std::unique_ptr<StreamConversion> {
       return std::make_unique<StreamOf<ResponsesToAnthropicStream>>(in.web_search_tool,
                                                                     in.web_search_max_uses);
     },
     [](const Json& body, const ReplyConversion& in) {
       return lifted(responses_to_anthropic_response(body, in.web_search_tool, in.web_search_max_uses));
     },
     ApiFormat::OpenAiResponses},
    {{ApiFormat::Anthropic, ApiFormat::GeminiNative},
     from_anthropic<ApiFormat::GeminiNative>,
     [](const ReplyConversion& in) -> std::unique_ptr<StreamConversion> {
       return std::make_unique<StreamOf<GeminiToAnthropicStream>>(in.shadow, in.tool_schemas);
     },
     [](const Json& body, const ReplyConversion& in) {
       return lifted(gemini_to_anthropic_response(body, in.shadow, in.tool_schemas));
     },
     ApiFormat::GeminiNative},
    {{ApiFormat::OpenAiResponses, ApiFormat::OpenAiChat},
     responses_to_chat,
     [](const ReplyConversion& in) -> std::unique_ptr<StreamConversion> {
       return std::make_unique<StreamOf<ChatToResponsesStream>>(kinds_of(in));
     },
     [](const Json& body, const ReplyConversion& in) {
       return chat_to_responses_response(body, kinds_of(in));
     },
     ApiFormat::OpenAiChat},
    {{ApiFormat::OpenAiResponses, ApiFormat::Anthropic},
     responses_to_anthropic,
     [](const ReplyConversion& in) -> std::unique_ptr<StreamConversion> {
       return std::make_unique<StreamOf<AnthropicToResponsesStream>>(kinds_of(in));
     },
     [](const Json& body, const ReplyConversion& in) {
       return anthropic_to_responses_response(body, kinds_of(in));
     },
     ApiFormat::Anthropic},
};

constexpr bool keys_are_the_converted_pairs() {
  if (std::size(kRows) != kConvertedFormatPairs.size()) return false;
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (!(kRows[i].pair == kConvertedFormatPairs[i])) return false;
  }
  return true;
}
static_assert(keys_are_the_converted_pairs(),
              "each pair of converted_format_pairs() is one row of the table, in its order");

}  // namespace

std::span<const FormatConversion> format_conversions() { return kRows; }

const FormatConversion* find_format_conversion(FormatPair pair) {
  const auto* row = std::ranges::find(kRows, pair, &FormatConversion::pair);
  return row == std::end(kRows) ? nullptr : row;
}

}  // namespace quilvane
