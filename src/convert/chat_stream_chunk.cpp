/*
 * Reads one stream payload into plain records, and maps the usage and finish reason of such chunks
 * to their Anthropic forms. The same Reader template runs over an indexed scan of the text or,
 * when the index refuses it, over a parsed tree. Nested reads share one ok flag that is judged at
 * the end, so a single member of the wrong kind voids the whole chunk.
 */
#include "convert/chat_stream_chunk.h"

#include <algorithm>
#include <limits>

#include "base/json_index_view.h"
#include "base/log.h"
#include "base/text.h"
#include "convert/stream_events.h"

namespace quilvane {
namespace {

// Reading fails as a whole as soon as one member has a kind that cannot be meant.
template <class View>
struct Reader {
  // Only ever cleared, never set again, so each chunk needs a fresh Reader.
  bool ok = true;

  // An absent value gives none and leaves ok alone; a value of another kind also gives none but
  // clears ok.
  std::optional<std::string> text(View value) {
    if (!value.has_value()) return std::nullopt;
    if (!value.is_string()) ok = false;
    return owned(value.string());
  }

  /// A count beyond what `Number` holds is held at its largest value, as every token count is.
  template <class Number>
  std::optional<Number> count(View value) {
    if (!value.has_value()) return std::nullopt;
    const auto number = value.u64();
    if (!number) {
      ok = false;
      return std::nullopt;
    }
    // The limit is applied in 64 bits, before the cast. As a 32-bit count 5000000000 becomes
    // 4294967295, where a bare cast would wrap to 705032704.
    return static_cast<Number>(std::min<std::uint64_t>(*number, std::numeric_limits<Number>::max()));
  }

  // An object or absent; anything else fails.
  bool object(View value) {
    if (!value.has_value()) return false;
    if (!value.is_object()) ok = false;
    // Gives ok, not true: after an earlier failure the chunk is lost anyway, so further objects
    // are not read.
    return ok;
  }

  std::optional<ChatStreamUsage> usage(View value) {
    if (!object(value)) return std::nullopt;
    ChatStreamUsage usage;
    usage.prompt_tokens = count<std::uint32_t>(value["prompt_tokens"]).value_or(0);
    usage.completion_tokens = count<std::uint32_t>(value["completion_tokens"]).value_or(0);
    const View details = value["prompt_tokens_details"];
    if (object(details)) {
      usage.cached_tokens = count<std::uint32_t>(details["cached_tokens"]).value_or(0);
      usage.cache_write_tokens = count<std::uint32_t>(details["cache_write_tokens"]).value_or(0);
    }
    // These stay optional because chat_usage_to_anthropic_usage must tell a missing count from a
    // zero one.
    usage.cache_read_input_tokens = count<std::uint32_t>(value["cache_read_input_tokens"]);
    usage.cache_creation_input_tokens = count<std::uint32_t>(value["cache_creation_input_tokens"]);
    return usage;
  }

  ChatToolFragment fragment(View value) {
    ChatToolFragment fragment;
    if (!value.is_object()) {
      ok = false;
      return fragment;
    }
    fragment.index = count<std::uint64_t>(value["index"]);
    fragment.id = text(value["id"]);
    // Called only for its check: a "type" that is no string fails the chunk, and the text itself
    // is not kept.
    text(value["type"]);
    if (object(value["function"])) {
      fragment.name = text(value["function"]["name"]);
      fragment.arguments = text(value["function"]["arguments"]);
    }
    return fragment;
  }

  ChatStreamDelta delta(View value) {
    ChatStreamDelta delta;
    if (!object(value)) return delta;
    delta.content = text(value["content"]);
    // Some upstreams send both keys, one of them null or empty: the one with text wins.
    auto reasoning = text(value["reasoning"]);
    auto reasoning_content = text(value["reasoning_content"]);
    // With "reasoning" empty and "reasoning_content" "x" the result is "x"; if both have text,
    // "reasoning" wins.
    delta.reasoning = reasoning && !reasoning->empty() ? reasoning
                      : reasoning_content              ? reasoning_content
                                                       : reasoning;
    const View calls = value["tool_calls"];
    if (calls.has_value() && !calls.is_array()) ok = false;
    for (const auto& call : calls.items()) delta.tool_calls.push_back(fragment(View(call)));
    return delta;
  }
};

// A wrong shape of the body, the choices or one choice returns at once, while wrong members inside
// only clear ok and are caught at the end. Missing choices are allowed, as in a chunk that brings
// only usage.
template <class View>
std::optional<ChatStreamChunk> read_chunk(View body) {
  if (!body.is_object()) return std::nullopt;
  Reader<View> read;
  ChatStreamChunk chunk;
  chunk.id = read.text(body["id"]).value_or("");
  chunk.model = read.text(body["model"]).value_or("");
  const View choices = body["choices"];
  if (choices.has_value() && !choices.is_array()) return std::nullopt;
  for (const auto& item : choices.items()) {
    const View choice(item);
    if (!choice.is_object()) return std::nullopt;
    chunk.choices.push_back({read.delta(choice["delta"]), read.text(choice["finish_reason"])});
  }
  chunk.usage = read.usage(body["usage"]);
  if (body["error"].has_value()) chunk.error = body["error"].copy();
  if (!read.ok) return std::nullopt;
  return chunk;
}

}  // namespace

std::optional<ChatStreamChunk> read_chat_stream_chunk(std::string_view payload) {
  // One scan of the text; a payload the index does not take (a lone UTF-16 half) is read as a tree.
  if (const auto indexed = IndexedJson::read(payload)) {
    // A payload with a repeated key is refused outright; the tree reader below is not tried.
    if (indexed->repeats_a_key()) return std::nullopt;
    return read_chunk(indexed->root());
  }
  const auto parsed = parse_event_json(payload, true);
  if (!parsed) return std::nullopt;
  return read_chunk(JsonView(*parsed));
}

// Prompt tokens include the cached parts, so both are subtracted, stopping at zero. A prompt of
// 100 with 30 read and 20 written gives an input of 50. The top-level cache counts win over the
// nested ones, even when they are zero.
JsonObject chat_usage_to_anthropic_usage(const ChatStreamUsage& usage) {
  const std::uint32_t cache_read = usage.cache_read_input_tokens.value_or(usage.cached_tokens.value_or(0));
  const std::uint32_t cache_creation =
      usage.cache_creation_input_tokens.value_or(usage.cache_write_tokens.value_or(0));
  std::uint32_t input = usage.prompt_tokens > cache_read ? usage.prompt_tokens - cache_read : 0;
  input = input > cache_creation ? input - cache_creation : 0;
  JsonObject object{{"input_tokens", input}, {"output_tokens", usage.completion_tokens}};
  if (cache_read != 0) object["cache_read_input_tokens"] = cache_read;
  if (cache_creation != 0) object["cache_creation_input_tokens"] = cache_creation;
  return object;
}

std::string_view chat_finish_reason_to_stop_reason(std::string_view finish_reason) {
  // Unknown reasons also come back as Completed, so the word itself is compared with "stop" to
  // decide on the warning.
  const AnswerEnd end = answer_end_of_reason(ApiFormat::OpenAiChat, finish_reason);
  if (end == AnswerEnd::Completed && finish_reason != "stop")
    log::warn("[Claude/OpenRouter] Unknown finish_reason in streaming: {}", finish_reason);
  return anthropic_stop_reason(end);
}

}  // namespace quilvane
