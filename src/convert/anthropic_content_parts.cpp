/*
 * Translates single request parts between the Responses or Chat shapes and Anthropic's. Image and
 * file parts become blocks with a base64 or URL source, and a part that cannot be expressed yields
 * no value instead of an error. Tool outputs are split into text blocks followed by the images
 * pulled out of them, with an error marker lifted into a flag. Thinking blocks are packed into
 * prefixed text and unpacked again, the same check guarding both directions.
 */
#include "convert/anthropic_content_parts.h"

#include "base/canonical_json.h"
#include "base/encoding.h"
#include "base/text.h"
#include "convert/tool_media.h"

namespace quilvane {
namespace {

JsonObject source_block(std::string_view type, JsonObject source) {
  return JsonObject{{"type", type}, {"source", std::move(source)}};
}

JsonObject base64_source(std::string_view media_type, std::string_view data) {
  return JsonObject{{"type", "base64"}, {"media_type", media_type}, {"data", data}};
}

JsonObject url_source(std::string_view url) { return JsonObject{{"type", "url"}, {"url", url}}; }

bool is_text_part(JsonView part) {
  return is_one_of(part["type"].text(), {"text", "input_text", "output_text"});
}

// A text-like part or string of a tool output: the marker sets the flag, anything else becomes a text block.
void add_text(ToolResultContent& content, std::string_view text, bool keep_empty) {
  // The marker must be the whole text. With anything before or after it, the text is kept as an
  // ordinary block and the flag stays unset.
  if (text == kToolResultErrorMarker) {
    content.is_error = true;
  } else if (keep_empty || !text.empty()) {
    content.blocks.push_back(JsonObject{{"type", "text"}, {"text", text}});
  }
}

// A text part whose text is not a string adds nothing. Any other element is kept as its canonical
// JSON, so an unknown shape still reaches the model as readable text.
void add_element(ToolResultContent& content, const Json& element) {
  JsonView part(element);
  if (part.is_object() && is_text_part(part)) {
    if (auto text = part["text"].string()) add_text(content, *text, true);
  } else {
    content.blocks.push_back(JsonObject{{"type", "text"}, {"text", to_canonical_json(element)}});
  }
}

}  // namespace

std::optional<JsonObject> image_part_to_anthropic_block(JsonView part) {
  JsonView image = part["image_url"];
  // Both spellings are read: an object holding url, and image_url as a plain string.
  std::optional<std::string_view> url = image.is_object() ? image["url"].string() : image.string();
  if (!url || url->size() < 5) return std::nullopt;
  if (starts_with_ignore_case(*url, "data:")) {
    auto pieces = split_once(url->substr(5), ",");
    if (!pieces) return std::nullopt;
    // For data:image/jpeg;base64,AAAA the text after the scheme splits at the first comma into
    // image/jpeg;base64 and AAAA, and cutting at the semicolon leaves image/jpeg. Without a
    // semicolon, find gives npos and the whole piece is kept.
    std::string_view media_type = pieces->first.substr(0, pieces->first.find(';'));
    if (media_type.empty()) media_type = "image/png";
    return source_block("image", base64_source(media_type, pieces->second));
  }
  if (starts_with_ignore_case(*url, "http://") || starts_with_ignore_case(*url, "https://"))
    return source_block("image", url_source(*url));
  return std::nullopt;
}

std::optional<JsonObject> file_part_to_anthropic_document(JsonView part) {
  if (!part.is_object()) return std::nullopt;
  std::optional<JsonObject> block;
  // A web URL wins over inline data when a part has both; file_data is read only if file_url is
  // not one.
  const std::string_view file_url = part["file_url"].text();
  if (file_url.starts_with("http://") || file_url.starts_with("https://")) {
    block = source_block("document", url_source(file_url));
  } else if (auto data = strip_prefix(part["file_data"].text(), "data:")) {
    auto pieces = split_once(*data, ",");
    // A data URL without a comma, or with nothing after it, gives no document at all.
    if (!pieces || pieces->second.empty()) return std::nullopt;
    std::string_view media_type = pieces->first.substr(0, pieces->first.find(';'));
    if (media_type.empty()) media_type = "application/pdf";
    block = source_block("document", base64_source(media_type, pieces->second));
  } else {
    return std::nullopt;
  }
  if (auto title = part["filename"].string(); title && !title->empty()) (*block)["title"] = *title;
  return block;
}

std::optional<ToolResultContent> tool_result_media_to_anthropic_content(const Json& value) {
  // The extraction changes its argument, taking images out and leaving the placeholder text, so it
  // works on a copy and the caller's value stays intact.
  Json copy = value;
  JsonArray media;
  const Json placeholder = JsonObject{{"type", "input_text"}, {"text", kToolMediaNativeText}};
  if (extract_tool_result_media(copy, media, MediaMode::ImagesOnly, placeholder, kToolMediaNativeText) == 0)
    return std::nullopt;
  ToolResultContent content;
  JsonView view(copy);
  if (auto text = view.string()) {
    // An output that is one empty string adds no block, whereas an empty text element inside an
    // array is kept.
    add_text(content, *text, false);
  } else if (view.is_array()) {
    for (const Json& element : view.items()) add_element(content, element);
  } else if (view.is_object()) {
    add_element(content, copy);
  }
  // Images come after the text blocks. One that cannot be turned into a block is skipped, and its
  // placeholder remains in the text.
  for (const Json& part : media)
    if (auto block = image_part_to_anthropic_block(part)) content.blocks.push_back(std::move(*block));
  return content;
}

std::optional<std::string> encode_thinking_replay(JsonView block) {
  const std::string_view type = block["type"].text();
  // A thinking block needs a non-empty signature and a redacted one needs data; without them there
  // is nothing to replay.
  const bool replayable = (type == "thinking" && !block["signature"].text().empty()) ||
                          (type == "redacted_thinking" && !block["data"].text().empty());
  if (!replayable) return std::nullopt;
  return std::string(kThinkingReplayPrefix) + base64url_encode(write_json(*block.get()));
}

std::optional<Json> decode_thinking_replay(std::string_view text) {
  auto encoded = strip_prefix(text, kThinkingReplayPrefix);
  // The encoder writes no padding, so an equals sign shows that the text did not come from it.
  if (!encoded || encoded->find('=') != std::string_view::npos) return std::nullopt;
  auto bytes = base64url_decode(*encoded);
  if (!bytes) return std::nullopt;
  auto block = parse_json(*bytes);
  // Encoding again serves purely as the check: a payload that decodes to {"type":"text"} is valid
  // JSON but not replayable, and is refused.
  if (!block || !encode_thinking_replay(*block)) return std::nullopt;
  return std::move(*block);
}

std::optional<JsonObject> anthropic_tool_from_chat_tool(JsonView tool) {
  JsonView function = tool["function"];
  if (!tool.is_object() || !function.is_object()) return std::nullopt;
  auto name = non_blank(function["name"].string());
  if (!name) return std::nullopt;
  JsonView parameters = function["parameters"];
  // Missing, non-object or empty parameters become an object schema with no properties, so a tool
  // without arguments still has an input schema.
  Json schema = parameters.is_object() && !parameters.object()->empty()
                    ? parameters.copy()
                    : Json(JsonObject{{"type", "object"}, {"properties", JsonObject{}}});
  // Works on the copied schema, so a missing or different type is set to object without touching
  // the caller's tool.
  if (member(schema.get_object(), "type") != "object") schema.get_object()["type"] = "object";
  JsonObject definition{{"name", *name}, {"input_schema", std::move(schema)}};
  if (function["description"].is_string()) definition["description"] = function["description"].copy();
  // Tests whether a boolean is present, not its value, so an explicit false is carried over too.
  if (function["strict"].boolean()) definition["strict"] = *function["strict"].boolean();
  return definition;
}

void remove_thinking_blocks(JsonArray& content) {
  JsonArray kept;
  for (Json& block : content) {
    // The view is read before the block is moved below. Blocks that stay keep their order.
    if (is_one_of(JsonView(block)["type"].text(), {"thinking", "redacted_thinking"}) &&
        JsonView(block)["type"].is_string())
      continue;
    kept.push_back(std::move(block));
  }
  content = std::move(kept);
}

}  // namespace quilvane
