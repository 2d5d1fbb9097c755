#include "proxy/optimizers/media_fallback.h"

#include "base/text.h"

namespace quilvane::proxy {
namespace {

bool is_media_block(const Json& value) {
  const JsonView view(value);
  const auto type = view["type"].string();
  if (type && is_one_of(*type, {"image", "document", "input_image", "input_file", "image_url"})) return true;
  return view["inlineData"].exists() || view["inline_data"].exists() || view["fileData"].exists();
}

bool has_media(const Json& value, int depth) {
  if (depth > 32) return false;
  if (value.is_object()) {
    if (is_media_block(value)) return true;
    for (const auto& member : value.get_object())
      if (has_media(member.value(), depth + 1)) return true;
  } else if (value.is_array()) {
    for (const auto& element : value.get_array())
      if (has_media(element, depth + 1)) return true;
  }
  return false;
}

bool is_image_block(const Json& value) {
  const auto type = JsonView(value)["type"].string();
  return type && is_one_of(*type, {"image", "input_image", "image_url"});
}

std::size_t replace(Json& value, int depth) {
  if (depth > 32) return 0;
  std::size_t count = 0;
  if (auto* array = value.if_array()) {
    for (auto& element : *array) {
      if (is_image_block(element)) {
        const bool responses =
            JsonView(element)["type"].string() == std::optional<std::string_view>("input_image");
        element = JsonObject{{"type", responses ? "input_text" : "text"}, {"text", kUnsupportedImage}};
        ++count;
      } else {
        count += replace(element, depth + 1);
      }
    }
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) count += replace(member.value(), depth + 1);
  }
  return count;
}

}  // namespace

bool request_has_media(const Json& body) {
  const JsonView view(body);
  for (const auto* key : {"messages", "input", "contents"})
    if (const Json* part = view[key].get(); part && has_media(*part, 0)) return true;
  return false;
}

std::size_t replace_unsupported_media(Json& body) {
  std::size_t count = 0;
  for (const auto* key : {"messages", "input"})
    if (Json* part = find_member(body, key)) count += replace(*part, 0);
  return count;
}

bool is_media_refusal(std::string_view body) {
  std::string text(body);
  if (auto parsed = parse_json(body)) {
    const JsonView view(*parsed);
    bool found = false;
    for (auto pointer : {view["error"]["message"], view["message"], view["detail"], view["error"]}) {
      if (auto message = pointer.string()) {
        text = *message;
        found = true;
        break;
      }
    }
    if (!found) text = write_json(*parsed);
  }
  const auto lower = ascii_lower(text);
  if (contains_any(lower, {"only support text", "only supports text"})) return true;
  return contains_any(lower, {"image", "vision", "multimodal", "multi-modal", "modality", "modalities",
                              "media", "attachment"}) &&
         contains_any(lower, {"unsupported", "not supported", "does not support", "doesn't support",
                              "do not support", "don't support", "text only", "text-only",
                              "invalid content type", "invalid message content", "unknown variant",
                              "unknown content type", "unrecognized content type", "cannot process",
                              "cannot handle", "can't process", "can't handle", "unable to process"});
}

}  // namespace quilvane::proxy
