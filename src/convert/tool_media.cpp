/*
 * Finds media inside a tool's result, moves it out as Chat-style content parts and leaves a short
 * text in its place. The walk goes through arrays, the "content" of objects and strings that are
 * JSON themselves, trying each object as a media part before it looks inside. Extraction edits the
 * value it is given and appends to the caller's array, while `tool_result_has_media` only looks.
 * Once something has moved, long data strings in the rest are shortened too, and the rest can be
 * written as a tool message's text with the media put in a user message.
 */
#include "convert/tool_media.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace quilvane {
namespace {

// Each nested value, including JSON inside a string, costs one level. The bound keeps recursion
// finite on deep input; media further down stays where it is.
constexpr int kMaxDepth = 32;
// Applies to plain strings: a shorter image data URL stays as text. An object recognised as a
// media part is moved whatever its size.
constexpr std::size_t kEmbeddedImageMinBytes = 8192;
// Twice the bar of a data URL, since a bare run has no prefix to tell it from ordinary text.
constexpr std::size_t kBareBase64MinBytes = 16384;

std::optional<std::string_view> source_media_type(JsonView source) {
  const JsonView type = source["media_type"].or_else(source["mime_type"]).or_else(source["mimeType"]);
  return type.string();
}

std::optional<std::string_view> part_mime_type(JsonView part) {
  return part["mimeType"].or_else(part["mime_type"]).string();
}

bool is_non_blank_string(JsonView value) { return value.is_string() && !is_blank(value.text()); }
bool is_non_empty_string(JsonView value) { return value.is_string() && !value.text().empty(); }

// The image URL of an Anthropic-style "image" part with inline data, or none.
std::optional<std::string> image_block_url(JsonView part) {
  const JsonView source = part["source"];
  if (source.is_object()) {
    const JsonView type = source["media_type"].or_else(source["mime_type"]).or_else(source["mimeType"]);
    // A stated type other than an image rules the part out; a missing one does not, and becomes
    // "image/png" below.
    if (type.is_string() && !starts_with_ignore_case(type.text(), "image/")) return std::nullopt;
    if (is_non_blank_string(source["url"])) return std::string(source["url"].text());
    if (is_non_empty_string(source["data"])) {
      const std::string_view data = source["data"].text();
      // Data that is already a data URL is kept as it is, or it would get a second prefix. Plain
      // base64 of type "image/jpeg" becomes "data:image/jpeg;base64," and the data.
      if (starts_with_ignore_case(data, "data:image/")) return std::string(data);
      return fmt::format("data:{};base64,{}", source_media_type(source).value_or("image/png"), data);
    }
  }
  // Here the data stands on the part itself. No type is assumed, so a part without an image type
  // is no image.
  const auto mime = part_mime_type(part);
  if (is_non_empty_string(part["data"]) && mime && mime->starts_with("image/")) {
    return fmt::format("data:{};base64,{}", *mime, part["data"].text());
  }
  return std::nullopt;
}

// The image object of an "image_url"-style part, or none.
std::optional<JsonObject> image_url_object(JsonView part) {
  const JsonView url = part["image_url"];
  std::optional<JsonObject> image;
  if (is_non_blank_string(url)) {
    image = JsonObject{{"url", url.text()}};
  } else if (url.is_object() && is_non_blank_string(url["url"])) {
    image = *url.object();
  } else {
    return std::nullopt;
  }
  // The image's own `detail` wins; the part's is used only to fill a gap.
  if (!image->contains("detail") && part["detail"].exists()) (*image)["detail"] = part["detail"].copy();
  return image;
}

JsonObject wrap_image(JsonObject image) {
  return JsonObject{{"type", "image_url"}, {"image_url", std::move(image)}};
}

bool is_embedded_image(std::string_view text) {
  const std::string_view trimmed = trim(text);
  return trimmed.size() >= kEmbeddedImageMinBytes && is_base64_image_data_url(trimmed);
}

// True for an empty text as well, so the caller tests the length first.
bool is_bare_base64(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return is_ascii_alphanumeric(c) || c == '+' || c == '/' || c == '='; });
}

/// What is left of a tool result once its media moved, as the text of a tool message: a string as it is,
/// text parts as their texts one a line (never their JSON, which a model would read as it stands), and
/// anything else as canonical JSON.
std::string tool_text_of(const Json& rest) {
  if (rest.is_string()) return std::string(rest.get_string());
  // An empty array is kept out because `all_of` holds for it, which would turn it into an empty
  // text instead of its JSON.
  if (const auto* items = rest.if_array(); items && !items->empty()) {
    const bool texts = std::ranges::all_of(*items, [](const Json& item) {
      const JsonView part(item);
      return part.is_object() && is_one_of(part["type"].text(), {"text", "input_text", "output_text"}) &&
             part["text"].is_string();
    });
    if (texts) {
      std::vector<std::string_view> lines;
      for (const Json& item : *items) lines.push_back(JsonView(item)["text"].text());
      return join(lines, "\n");
    }
  }
  return to_canonical_json(rest);
}

}  // namespace

// Only the part before the first comma is judged and lowercased, so "DATA:IMAGE/PNG;BASE64,"
// matches too. The payload after it is not examined.
bool is_base64_image_data_url(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string head = ascii_lower(text.substr(0, comma));
  return head.size() >= 11 && head.starts_with("data:image/") && head.ends_with(";base64");
}

// A filename alone makes no file: without an id or data there is nothing to pass on.
std::optional<JsonObject> copy_file_part_fields(JsonView part) {
  if (!part["file_id"].exists() && !part["file_data"].exists()) return std::nullopt;
  JsonObject file;
  for (const std::string_view key : {"file_id", "file_data", "filename"}) {
    if (part[key].exists()) file[key] = part[key].copy();
  }
  return file;
}

// Brings the various spellings of a media part to the Chat form, or gives none when the part is
// not media or `mode` does not admit it. Files and audio need `AllMedia`.
std::optional<JsonObject> normalize_media_part(JsonView part, MediaMode mode) {
  if (!part.is_object()) return std::nullopt;
  std::optional<JsonObject> result;
  const JsonView type = part["type"];
  if (type == "image") {
    auto url = image_block_url(part);
    if (!url) return std::nullopt;
    JsonObject image{{"url", std::move(*url)}};
    if (part["detail"].exists()) image["detail"] = part["detail"].copy();
    result = wrap_image(std::move(image));
  } else if (type == "image_url" || type == "input_image") {
    auto image = image_url_object(part);
    if (!image) return std::nullopt;
    result = wrap_image(std::move(*image));
  } else if (!type.exists()) {
    auto image = image_url_object(part);
    // Without a type the object may be ordinary tool data that happens to have an `image_url`, so
    // only an embedded image is accepted, not a link.
    if (!image || !starts_with_ignore_case(member(*image, "url").text(), "data:")) return std::nullopt;
    result = wrap_image(std::move(*image));
  } else if (type == "input_file") {
    if (mode != MediaMode::AllMedia) return std::nullopt;
    auto file = copy_file_part_fields(part);
    if (!file) return std::nullopt;
    return JsonObject{{"type", "file"}, {"file", std::move(*file)}};
  } else if (type == "input_audio" && part["input_audio"].is_object()) {
    if (mode != MediaMode::AllMedia) return std::nullopt;
    return JsonObject{{"type", "input_audio"}, {"input_audio", part["input_audio"].copy()}};
  } else {
    return std::nullopt;
  }
  if (mode == MediaMode::Base64ImagesOnly) {
    const std::string_view url = trim(member(*result, "image_url")["url"].text());
    const std::size_t comma = url.find(',');
    // Besides links this refuses an empty payload: in "data:image/png;base64," the comma is at 21
    // and the size is 22, so nothing follows it.
    if (comma == std::string_view::npos || comma + 1 >= url.size() || !is_base64_image_data_url(url)) {
      return std::nullopt;
    }
  }
  return result;
}

// Searches for images only, so a result with just a file or audio gives false.
bool tool_result_has_media(JsonView value, int depth) {
  if (depth > kMaxDepth || !value.exists()) return false;
  if (value.is_object()) {
    if (normalize_media_part(value, MediaMode::ImagesOnly)) return true;
    // Only "content" is followed; media under another member of an object is not found.
    return depth < kMaxDepth && tool_result_has_media(value["content"], depth + 1);
  }
  if (const auto text = value.string()) {
    if (is_embedded_image(*text)) return true;
    const auto parsed = parse_json(trim(*text));
    return parsed && tool_result_has_media(*parsed, depth + 1);
  }
  for (const Json& item : value.items()) {
    if (tool_result_has_media(item, depth + 1)) return true;
  }
  return false;
}

// Returns how many parts were moved, in the order met. A matching object is replaced whole by
// `replacement`, a matching string by `replacement_text`, so each place keeps its JSON kind.
std::size_t extract_media_parts(Json& value, JsonArray& media, MediaMode mode, const Json& replacement,
                                std::string_view replacement_text, bool elide, int depth) {
  if (depth > kMaxDepth) return 0;
  if (value.is_object()) {
    if (auto part = normalize_media_part(value, mode)) {
      media.emplace_back(std::move(*part));
      value = replacement;
      return 1;
    }
    Json* content = find_member(value, "content");
    if (!content || depth > kMaxDepth - 1) return 0;
    return extract_media_parts(*content, media, mode, replacement, replacement_text, elide, depth + 1);
  }
  if (value.is_string()) {
    const std::string_view text = value.get_string();
    if (is_embedded_image(text)) {
      // `text` points into `value`, so the image has to be copied out before the next line
      // overwrites it.
      media.emplace_back(JsonObject{{"type", "image_url"}, {"image_url", JsonObject{{"url", trim(text)}}}});
      value = Json(replacement_text);
      return 1;
    }
    auto parsed = parse_json(trim(text));
    if (!parsed) return 0;
    const std::size_t moved =
        extract_media_parts(*parsed, media, mode, replacement, replacement_text, elide, depth + 1);
    // The string is rewritten only when something moved; otherwise it keeps its exact spacing and
    // key order.
    if (moved > 0) {
      // Has to happen before the JSON is turned back into a string, because
      // `elide_long_data_strings` does not parse strings and could not reach inside it later.
      if (elide) elide_long_data_strings(*parsed);
      value = Json(to_canonical_json(*parsed));
    }
    return moved;
  }
  std::size_t moved = 0;
  if (auto* items = value.if_array()) {
    for (Json& item : *items)
      moved += extract_media_parts(item, media, mode, replacement, replacement_text, elide, depth + 1);
  }
  return moved;
}

std::size_t extract_tool_result_media(Json& value, JsonArray& media, MediaMode mode, const Json& replacement,
                                      std::string_view replacement_text) {
  const std::size_t moved = extract_media_parts(value, media, mode, replacement, replacement_text, true, 0);
  // A result without media is left untouched, however long its strings are.
  if (moved > 0) elide_long_data_strings(value);
  return moved;
}

// Goes into every member of an object, unlike the search for media, which follows only "content".
void elide_long_data_strings(Json& value) {
  if (auto* text = value.if_string()) {
    const std::string_view trimmed = trim(std::string_view(*text));
    const bool data_url =
        trimmed.size() >= kEmbeddedImageMinBytes && starts_with_ignore_case(trimmed, "data:");
    const bool bare = trimmed.size() >= kBareBase64MinBytes && is_bare_base64(trimmed);
    // The length tests use the trimmed text, but the note gives the full size: 20000 base64
    // characters and a line feed give "omitted 20001 bytes". The note is built before the
    // assignment replaces the string `text` points to.
    if (data_url || bare) value = Json(fmt::format("[quilvane: omitted {} bytes]", text->size()));
  } else if (auto* items = value.if_array()) {
    for (Json& item : *items) elide_long_data_strings(item);
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) elide_long_data_strings(member.value());
  }
}

std::optional<SplitToolMedia> split_tool_result_media(const Json* content) {
  if (!content) return std::nullopt;
  // Works on a copy, so the caller's content stays as it was even when media moves.
  Json rest = *content;
  SplitToolMedia split;
  // Shaped as a text part so that `tool_text_of` can still join the rest: a text "ok" followed by
  // an image becomes "ok", a line feed and the moved note.
  const Json replacement = JsonObject{{"type", "text"}, {"text", kToolMediaMovedText}};
  if (extract_tool_result_media(rest, split.media, MediaMode::AllMedia, replacement, kToolMediaMovedText) ==
      0) {
    return std::nullopt;
  }
  split.text = tool_text_of(rest);
  return split;
}

// A cheap test by the first character that avoids parsing: only an object, an array or a quoted
// string can hold media inside JSON. True means only that a full search is worthwhile.
bool tool_result_text_may_hold_media(std::string_view text) {
  const std::string_view trimmed = trim(text);
  return is_embedded_image(trimmed) || trimmed.starts_with('{') || trimmed.starts_with('[') ||
         trimmed.starts_with('"');
}

// The label goes in front of the media so that parts of several calls can share one array and
// still be told apart. Without media no lone label is added.
void append_labelled_tool_media(JsonArray& parts, std::string_view call_id, const JsonArray& media) {
  if (media.empty()) return;
  parts.emplace_back(JsonObject{{"type", "text"},
                                {"text", fmt::format("[quilvane: media output of tool call {}]", call_id)}});
  for (const Json& part : media) parts.push_back(part);
}

void push_media_user_message(JsonArray& messages, JsonArray media) {
  // Keeps a user message with empty content out of the conversation.
  if (media.empty()) return;
  messages.emplace_back(JsonObject{{"role", "user"}, {"content", std::move(media)}});
}

}  // namespace quilvane
