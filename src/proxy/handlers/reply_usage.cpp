#include "proxy/handlers/reply_usage.h"

#include <limits>

#include "base/text.h"

namespace quilvane::proxy {
namespace {

std::optional<std::uint32_t> count(JsonView value) {
  const auto number = value.u64();
  if (!number) return std::nullopt;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*number, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<std::string> text(JsonView value) {
  if (auto found = value.string(); found && !found->empty()) return std::string(*found);
  return std::nullopt;
}

/// An Anthropic message's usage; also the `message` of a "message_start" event.
std::optional<TokenUsage> anthropic_usage(JsonView message) {
  const JsonView usage = message["usage"];
  const auto input = count(usage["input_tokens"]);
  const auto output = count(usage["output_tokens"]);
  if (!input || !output) return std::nullopt;
  TokenUsage result;
  result.model = text(message["model"]);
  result.response_id = text(message["id"]);
  result.tokens = {*input, *output, count(usage["cache_read_input_tokens"]).value_or(0),
                   count(usage["cache_creation_input_tokens"]).value_or(0)};
  return result;
}

/// A Responses object's usage, in its own names or the Chat ones.
std::optional<TokenUsage> responses_usage(JsonView response) {
  const JsonView usage = response["usage"];
  auto input = count(usage["input_tokens"]);
  auto output = count(usage["output_tokens"]);
  std::uint32_t cached = count(usage["input_tokens_details"]["cached_tokens"]).value_or(0);
  if (!input || !output) {
    input = count(usage["prompt_tokens"]);
    output = count(usage["completion_tokens"]);
    cached = count(usage["prompt_tokens_details"]["cached_tokens"]).value_or(0);
  }
  if (!input || !output) return std::nullopt;
  TokenUsage result;
  result.model = text(response["model"]);
  result.response_id = text(response["id"]);
  result.tokens = {*input, *output, cached, count(usage["cache_creation_input_tokens"]).value_or(0)};
  return result;
}

std::optional<TokenUsage> chat_usage(JsonView completion) {
  const JsonView usage = completion["usage"];
  const auto input = count(usage["prompt_tokens"]);
  const auto output = count(usage["completion_tokens"]);
  if (!input || !output) return std::nullopt;
  TokenUsage result;
  result.model = text(completion["model"]);
  result.response_id = text(completion["id"]);
  result.tokens = {*input, *output,
                   count(usage["prompt_tokens_details"]["cached_tokens"])
                       .or_else([&] { return count(usage["cache_read_input_tokens"]); })
                       .value_or(0),
                   count(usage["cache_creation_input_tokens"]).value_or(0)};
  return result;
}

/// The output is what the total holds beyond the prompt, so thinking tokens are counted too.
std::optional<TokenUsage> gemini_usage(JsonView reply) {
  const JsonView usage = reply["usageMetadata"];
  const auto prompt = count(usage["promptTokenCount"]);
  if (!prompt) return std::nullopt;
  const std::uint32_t total = count(usage["totalTokenCount"]).value_or(*prompt);
  TokenUsage result;
  result.model = text(reply["modelVersion"]);
  result.response_id = text(reply["responseId"]);
  result.tokens = {*prompt, total > *prompt ? total - *prompt : 0,
                   count(usage["cachedContentTokenCount"]).value_or(0), 0};
  return result;
}

}  // namespace

std::optional<TokenUsage> usage_from_body(ClientFormat format, const Json& body) {
  switch (format) {
    case ClientFormat::Anthropic: return anthropic_usage(body);
    case ClientFormat::Responses: return responses_usage(body);
    case ClientFormat::Chat: return chat_usage(body);
    case ClientFormat::Gemini: return gemini_usage(body);
  }
  return std::nullopt;
}

void StreamUsageReader::feed(std::string_view bytes) {
  reader_.append(bytes);
  while (const auto block = reader_.next()) {
    const SseFields fields = read_sse_fields(*block);
    if (!fields.data || fields.data->empty() || *fields.data == "[DONE]") continue;
    if (auto data = parse_json(*fields.data)) handle_event(*data);
  }
}

void StreamUsageReader::handle_event(const Json& data) {
  const JsonView event(data);
  switch (format_) {
    case ClientFormat::Anthropic: {
      const auto type = event["type"].string();
      if (type == "message_start") {
        if (auto usage = anthropic_usage(event["message"])) {
          usage_ = std::move(usage);
        } else if (!usage_) {
          // Some upstreams give the output only at the end; keep the id and model until then.
          usage_ = TokenUsage{text(event["message"]["model"]), text(event["message"]["id"]), {}};
          usage_->tokens.input = count(event["message"]["usage"]["input_tokens"]).value_or(0);
          usage_->tokens.cache_read = count(event["message"]["usage"]["cache_read_input_tokens"]).value_or(0);
          usage_->tokens.cache_creation =
              count(event["message"]["usage"]["cache_creation_input_tokens"]).value_or(0);
        }
      } else if (type == "message_delta" && usage_) {
        const JsonView usage = event["usage"];
        if (auto output = count(usage["output_tokens"])) usage_->tokens.output = *output;
        if (auto input = count(usage["input_tokens"]); input && *input > 0) usage_->tokens.input = *input;
        if (auto read = count(usage["cache_read_input_tokens"]); read && *read > 0) {
          usage_->tokens.cache_read = *read;
        }
      }
      return;
    }
    case ClientFormat::Responses:
      if (event["type"].string() == "response.completed") {
        if (auto usage = responses_usage(event["response"])) usage_ = std::move(usage);
      }
      return;
    case ClientFormat::Chat:
      if (event["usage"].is_object()) {
        if (auto usage = chat_usage(event)) usage_ = std::move(usage);
      }
      return;
    case ClientFormat::Gemini:
      if (auto usage = gemini_usage(event)) usage_ = std::move(usage);
      return;
  }
}

}  // namespace quilvane::proxy
