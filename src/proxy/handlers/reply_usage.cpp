#include "proxy/handlers/reply_usage.h"

#include <limits>

#include "base/json_index_view.h"
#include "base/saturating.h"
#include "base/text.h"
#include "convert/stream_events.h"

namespace quilvane::proxy {
namespace {

template <class View>
std::optional<std::uint32_t> count(View value) {
  const auto number = value.u64();
  if (!number) return std::nullopt;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*number, std::numeric_limits<std::uint32_t>::max()));
}

template <class View>
std::optional<std::string> text(View value) {
  if (auto found = value.string(); found && !found->empty()) return std::string(*found);
  return std::nullopt;
}

/// An Anthropic message's usage; also the `message` of a "message_start" event.
template <class View>
std::optional<TokenUsage> anthropic_usage(View message) {
  const View usage = message["usage"];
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

/// The first of the places a cache count is reported that is there decides, even when it holds no count.
template <class View>
std::uint32_t first_reported(View usage, std::initializer_list<std::string_view> members,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> nested,
                             std::optional<std::string_view> last_member = std::nullopt) {
  const bool object = usage.is_object();
  for (const std::string_view member : members) {
    if (object && usage[member].exists()) return count(usage[member]).value_or(0);
  }
  for (const auto& [outer, inner] : nested) {
    if (const View found = usage[outer][inner]; found.exists()) return count(found).value_or(0);
  }
  if (object && last_member && usage[*last_member].exists()) return count(usage[*last_member]).value_or(0);
  return 0;
}

template <class View>
std::uint32_t cache_read_tokens_of(View usage) {
  return first_reported(
      usage, {"cache_read_input_tokens"},
      {{"input_tokens_details", "cached_tokens"}, {"prompt_tokens_details", "cached_tokens"}},
      "prompt_cache_hit_tokens");
}

template <class View>
std::uint32_t cache_creation_tokens_of(View usage) {
  return first_reported(
      usage, {"cache_creation_input_tokens"},
      {{"input_tokens_details", "cache_write_tokens"}, {"prompt_tokens_details", "cache_write_tokens"}});
}

template <class View>
std::optional<TokenUsage> counted(View reply, View usage, std::string_view input_name,
                                  std::string_view output_name) {
  const auto input = count(usage[input_name]);
  const auto output = count(usage[output_name]);
  if (!input || !output) return std::nullopt;
  TokenUsage result;
  result.model = text(reply["model"]);
  result.response_id = text(reply["id"]);
  result.tokens = {*input, *output, cache_read_tokens_of(usage), cache_creation_tokens_of(usage)};
  return result;
}

template <class View>
std::optional<TokenUsage> chat_usage(View completion) {
  return counted(completion, completion["usage"], "prompt_tokens", "completion_tokens");
}

/// A Responses object's usage, in the Chat names when it has them, else in its own.
template <class View>
std::optional<TokenUsage> responses_usage(View response) {
  const View usage = response["usage"];
  if (!usage.is_object()) return std::nullopt;
  if (usage["prompt_tokens"].exists()) return chat_usage(response);
  return counted(response, usage, "input_tokens", "output_tokens");
}

/// The output is what the total holds beyond the prompt, so thinking tokens are counted too.
template <class View>
std::optional<TokenUsage> gemini_usage(View reply) {
  const View usage = reply["usageMetadata"];
  const auto prompt = usage["promptTokenCount"].u64();
  if (!prompt) return std::nullopt;
  // The output is what the total leaves, taken before either is held at 32 bits.
  const std::uint64_t total = usage["totalTokenCount"].u64().value_or(*prompt);
  TokenUsage result;
  result.model = text(reply["modelVersion"]);
  result.response_id = text(reply["responseId"]);
  result.tokens = {saturating_cast<std::uint32_t>(*prompt),
                   saturating_cast<std::uint32_t>(total > *prompt ? total - *prompt : 0),
                   count(usage["cachedContentTokenCount"]).value_or(0), 0};
  return result;
}

template <class View>
std::string error_message(ClientFormat format, View event) {
  if (format == ClientFormat::Responses) {
    const View error = event["type"] == "error" ? event : event["response"]["error"];
    if (auto message = error["message"].string()) return std::string(*message);
    if (auto message = event["error"]["message"].string()) return std::string(*message);
    return "the response failed";
  }
  if (auto message = event["error"]["message"].string()) return std::string(*message);
  return format == ClientFormat::Anthropic ? "error event" : "error chunk";
}

}  // namespace

std::string error_message_of(ClientFormat format, JsonView event) { return error_message(format, event); }

ApiFormat api_format_of(ClientFormat format) {
  switch (format) {
    case ClientFormat::Anthropic: return ApiFormat::Anthropic;
    case ClientFormat::Responses: return ApiFormat::OpenAiResponses;
    case ClientFormat::Chat: return ApiFormat::OpenAiChat;
    case ClientFormat::Gemini: return ApiFormat::GeminiNative;
  }
  return ApiFormat::Anthropic;
}

ClientFormat client_format_of(ApiFormat format) {
  switch (format) {
    case ApiFormat::Anthropic: return ClientFormat::Anthropic;
    case ApiFormat::OpenAiResponses: return ClientFormat::Responses;
    case ApiFormat::OpenAiChat: return ClientFormat::Chat;
    case ApiFormat::GeminiNative: return ClientFormat::Gemini;
  }
  return ClientFormat::Responses;
}

namespace {

template <class View>
std::optional<TokenUsage> usage_of(ClientFormat format, View body) {
  switch (format) {
    case ClientFormat::Anthropic: return anthropic_usage(body);
    case ClientFormat::Responses: return responses_usage(body);
    case ClientFormat::Chat: return chat_usage(body);
    case ClientFormat::Gemini: return gemini_usage(body);
  }
  return std::nullopt;
}

}  // namespace

std::optional<TokenUsage> usage_from_body(ClientFormat format, const Json& body) {
  return usage_of(format, JsonView(body));
}

std::optional<TokenUsage> usage_from_body(ClientFormat format, JsonIndexView body) {
  return usage_of(format, body);
}

std::optional<TokenUsage> usage_as_counted_by(ClientFormat client, ClientFormat read_in,
                                              std::optional<TokenUsage> usage) {
  const auto includes_cache = [](ClientFormat format) { return format != ClientFormat::Anthropic; };
  if (!usage || includes_cache(client) == includes_cache(read_in)) return usage;
  TokenCounts& tokens = usage->tokens;
  const std::uint64_t cached = std::uint64_t{tokens.cache_read} + tokens.cache_creation;
  if (includes_cache(client)) {
    tokens.input = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(tokens.input + cached, std::numeric_limits<std::uint32_t>::max()));
  } else {
    tokens.input = tokens.input > cached ? static_cast<std::uint32_t>(tokens.input - cached) : 0;
  }
  return usage;
}

void StreamUsageReader::feed(std::string_view bytes) {
  last_event_end_.reset();
  if (ending_ == StreamEnding::Failed) return;
  if (!decided_) {
    // A byte-order mark may be cut between two reads: its first bytes are looked at again with the rest.
    const std::string opening = opening_mark_ + std::string(bytes);
    const std::string_view start = past_opening_marks(opening);
    // Blank lines before the first event still count where the event blocks end.
    if (start.empty()) {
      const std::size_t mark = opening.rfind('\xEF');
      const std::string_view rest =
          mark == std::string::npos ? std::string_view() : std::string_view(opening).substr(mark);
      opening_mark_ = rest.size() < 3 ? rest : std::string_view();
      return reader_.append(bytes);
    }
    decided_ = true;
    std::string().swap(opening_mark_);
    json_mode_ = start.front() == '{' || start.front() == '[';
    // One JSON answer is held from its first character.
    if (json_mode_) bytes = bytes.substr(bytes.size() - std::min(bytes.size(), start.size()));
  }
  if (json_mode_) {
    if (json_body_.size() + bytes.size() > limit_) {
      std::string().swap(json_body_);
      too_large_ = true;
      failed("the answer is larger than the limit");
      return;
    }
    json_body_.append(bytes);
    return;
  }
  const SseLineState before = reader_.line_state();
  reader_.append(bytes);
  std::size_t blocks = 0;
  std::size_t last_block = 0;
  while (const auto block = reader_.next()) {
    ++blocks;
    const bool seen = last_event_seen_;
    handle_block(*block);
    if (!seen && last_event_seen_) last_block = blocks;
  }
  // Where the relay ends the client's bytes: the blocks are found again in the bytes as they came.
  if (last_block > 0) last_event_end_ = nth_sse_block_end(bytes, before, last_block);
  if (reader_.overflowed()) {
    too_large_ = true;
    failed("an event is larger than the limit");
  }
}

void StreamUsageReader::finish() {
  if (finished_ || ending_ == StreamEnding::Failed) return;
  finished_ = true;
  if (!json_mode_) {
    if (reader_.has_pending()) {
      reader_.append("\n\n");
      while (const auto block = reader_.next()) handle_block(*block);
    }
    return;
  }
  auto body = parse_json(json_body_);
  std::string().swap(json_body_);
  if (!body) {
    failed("the answer is neither events nor JSON");
    return;
  }
  if (const auto* items = JsonView(*body).array()) {
    for (const Json& item : *items) handle_event(JsonView(item));
    if (ending_ == StreamEnding::Open) complete();
    return;
  }
  if (auto usage = usage_from_body(format_, *body)) usage_ = std::move(usage);
  end_ = answer_end_of_whole(api_format_of(format_), JsonView(*body));
  if (JsonView(*body)["error"].exists() && !usage_) {
    failed(std::string(JsonView(*body)["error"]["message"].string().value_or("the answer is an error")));
  } else {
    complete();
  }
}

void StreamUsageReader::complete() {
  if (ending_ == StreamEnding::Open) ending_ = StreamEnding::Complete;
}

void StreamUsageReader::failed(std::string message) {
  if (ending_ == StreamEnding::Failed) return;
  ending_ = StreamEnding::Failed;
  failure_ = std::move(message);
}

void StreamUsageReader::handle_block(std::string_view block) {
  const SseFields fields = read_sse_fields(block);
  if (!fields.data || fields.data->empty()) return;
  if (trim(*fields.data) == "[DONE]") {
    if (read_done_marker(api_format_of(format_)).role == EventRole::Terminal) {
      complete();
      last_event_seen_ = ending_ == StreamEnding::Complete;
    }
    return;
  }
  // Most of a stream's events are output, which the reader keeps nothing of.
  if (is_plain_output_event(api_format_of(format_), fields.event, *fields.data)) return;
  // One scan of the event's text; an event the index does not take (a lone UTF-16 half) is read as a tree.
  if (auto data = IndexedJson::read(*fields.data)) {
    handle_event(data->root(), fields.event);
  } else if (auto tree = parse_event_json(*fields.data)) {
    handle_event(JsonView(*tree), fields.event);
  }
}

template <class View>
void StreamUsageReader::handle_event(View event, std::optional<std::string_view> name) {
  // How the stream ends is the format's table's; what it used, each format's own members.
  const StreamEventReading reading = read_stream_event(api_format_of(format_), name, event);
  if (reading.end && ending_ == StreamEnding::Open) end_ = reading.end;
  switch (reading.role) {
    case EventRole::Terminal:
      complete();
      // A Chat stream's counts follow the chunk that ends its answer, up to its "[DONE]"; a Gemini
      // stream's may come in a chunk of their own after it (below).
      if (format_ != ClientFormat::Chat && format_ != ClientFormat::Gemini)
        last_event_seen_ = ending_ == StreamEnding::Complete;
      break;
    case EventRole::Error: failed(error_message(format_, event)); break;
    default: break;
  }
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
        const View usage = event["usage"];
        TokenCounts& tokens = usage_->tokens;
        if (auto output = count(usage["output_tokens"])) tokens.output = *output;
        const auto input = count(usage["input_tokens"]);
        const auto read = count(usage["cache_read_input_tokens"]);
        const auto created = count(usage["cache_creation_input_tokens"]);
        // A smaller input than the start's is the count without the cached part, which the delta then
        // gives; a larger one adds nothing the start did not say, and only fills a cache count still 0.
        if (input && *input > 0 &&
            (tokens.input == 0 || *input < tokens.input || (delta_replaced_ && *input == tokens.input))) {
          tokens.input = *input;
          if (read) tokens.cache_read = *read;
          if (created) tokens.cache_creation = *created;
          delta_replaced_ = true;
        } else {
          if (read && tokens.cache_read == 0) tokens.cache_read = *read;
          if (created && tokens.cache_creation == 0) tokens.cache_creation = *created;
        }
      }
      return;
    }
    case ClientFormat::Responses: {
      const auto type = event["type"].string();
      if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
        if (auto usage = responses_usage(event["response"])) usage_ = std::move(usage);
      }
      return;
    }
    case ClientFormat::Chat:
      if (event["usage"].is_object()) {
        if (auto usage = chat_usage(event)) usage_ = std::move(usage);
      }
      return;
    case ClientFormat::Gemini: read_gemini_chunk(event); return;
  }
}

template <class View>
void StreamUsageReader::read_gemini_chunk(View event) {
  for (const auto& element : event["candidates"].items()) {
    const View candidate(element);
    const std::uint64_t bit = std::uint64_t{1}
                              << std::min<std::uint64_t>(candidate["index"].u64().value_or(0), 63);
    candidates_seen_ |= bit;
    if (const auto reason = candidate["finishReason"].string(); reason && !reason->empty())
      candidates_finished_ |= bit;
  }
  if (const View counts = event["usageMetadata"]; counts.exists())
    counts_whole_ = counts["promptTokenCount"].u64() && counts["totalTokenCount"].u64();
  if (auto usage = gemini_usage(event)) usage_ = std::move(usage);
  // Gemini has no end marker: the stream is over once every candidate has finished and the counts
  // came whole, in the chunk that ends the last one or in one after.
  last_event_seen_ = last_event_seen_ || (ending_ == StreamEnding::Complete && counts_whole_ &&
                                          (candidates_seen_ & ~candidates_finished_) == 0);
}

}  // namespace quilvane::proxy
