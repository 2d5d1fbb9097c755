#include "proxy/optimizers/media_fallback.h"

#include "base/text.h"
#include "convert/tool_media.h"

namespace quilvane::proxy {
namespace {

constexpr int kMaxDepth = 32;

bool is_image_block_type(JsonView block) {
  const auto type = block["type"].string();
  return type && is_one_of(*type, {"image", "image_url", "input_image"});
}

/// A value whose "mimeType" (else "mime_type") starts with "image/", in any letter case.
bool has_image_mime(JsonView value) {
  const JsonView mime = value["mimeType"].exists() ? value["mimeType"] : value["mime_type"];
  const auto text = mime.string();
  return text && text->size() >= 6 && ascii_lower(text->substr(0, 6)) == "image/";
}

JsonView either(JsonView value, std::string_view camel, std::string_view snake) {
  return value[camel].exists() ? value[camel] : value[snake];
}

bool gemini_part_has_image(JsonView part, int depth = 0) {
  if (depth > kMaxDepth) return false;
  if (has_image_mime(either(part, "inlineData", "inline_data")) ||
      has_image_mime(either(part, "fileData", "file_data")))
    return true;
  const JsonView response = either(part, "functionResponse", "function_response");
  return response.is_object() && std::ranges::any_of(response["parts"].items(), [&](const Json& inner) {
           return gemini_part_has_image(JsonView(inner), depth + 1);
         });
}

bool content_has_image(JsonView content, int depth = 0) {
  if (depth > kMaxDepth || !content.is_array()) return false;
  return std::ranges::any_of(content.items(), [&](const Json& element) {
    const JsonView block(element);
    return is_image_block_type(block) || content_has_image(block["content"], depth + 1) ||
           (block["type"] == "tool_result" && tool_result_has_media(block["content"]));
  });
}

/// The text that stands for an image, keeping the client's cache breakpoint where the image had one.
Json placeholder_block(std::string_view text_type, const Json* replaced = nullptr) {
  JsonObject block{{"type", text_type}, {"text", kUnsupportedImage}};
  if (replaced) {
    if (const Json* cache = JsonView(*replaced)["cache_control"].get()) block["cache_control"] = *cache;
  }
  return block;
}

/// Images in a tool's result, in whatever form it gives them: as parts, data URLs or inside JSON text.
std::size_t replace_tool_result_media(Json& content, std::string_view text_type) {
  JsonArray moved;
  return extract_media_parts(content, moved, MediaMode::ImagesOnly, placeholder_block(text_type),
                             kUnsupportedImage, false);
}

std::size_t replace_blocks(Json& content, std::string_view text_type, int depth = 0) {
  JsonArray* blocks = content.if_array();
  if (!blocks || depth > kMaxDepth) return 0;
  std::size_t count = 0;
  for (Json& element : *blocks) {
    if (is_image_block_type(JsonView(element))) {
      element = placeholder_block(text_type, &element);
      ++count;
      continue;
    }
    Json* inner = element.is_object() ? find_member(element, "content") : nullptr;
    if (!inner) continue;
    count += replace_blocks(*inner, text_type, depth + 1);
    if (JsonView(element)["type"] == "tool_result") count += replace_tool_result_media(*inner, text_type);
  }
  return count;
}

std::size_t replace_input_item(Json& item) {
  std::size_t count = 0;
  if (JsonView(item)["type"] == "input_image") {
    item = placeholder_block("input_text", &item);
    ++count;
  }
  if (!item.is_object()) return count;
  if (Json* content = find_member(item, "content")) count += replace_blocks(*content, "input_text");
  if (Json* output = find_member(item, "output")) count += replace_tool_result_media(*output, "input_text");
  return count;
}

Json* member_either(Json& value, std::string_view camel, std::string_view snake) {
  if (Json* found = find_member(value, camel)) return found;
  return find_member(value, snake);
}

std::size_t replace_gemini_parts(Json& parts) {
  JsonArray* list = parts.if_array();
  if (!list) return 0;
  std::size_t count = 0;
  for (Json& part : *list) {
    if (!part.is_object()) continue;
    const JsonView view(part);
    if (has_image_mime(either(view, "inlineData", "inline_data")) ||
        has_image_mime(either(view, "fileData", "file_data"))) {
      part = JsonObject{{"text", kUnsupportedImage}};
      ++count;
      continue;
    }
    Json* response = member_either(part, "functionResponse", "function_response");
    Json* listed = response && response->is_object() ? find_member(*response, "parts") : nullptr;
    JsonArray* inner = listed ? listed->if_array() : nullptr;
    if (!inner) continue;
    const std::size_t before = inner->size();
    JsonArray kept;
    for (Json& item : *inner)
      if (!gemini_part_has_image(JsonView(item))) kept.push_back(std::move(item));
    *inner = std::move(kept);
    const std::size_t removed = before - inner->size();
    if (removed == 0) continue;
    if (Json* result = find_member(*response, "response"); result && result->is_object())
      result->get_object()["quilvane_media"] = kUnsupportedImage;
    count += removed;
  }
  return count;
}

std::optional<bool> declared_image_support(JsonView entry) {
  if (!entry.is_object()) return std::nullopt;
  for (const auto* key : {"supportsImage", "supports_image", "vision"}) {
    // The first flag given decides, or, when it is no boolean, none does.
    if (!entry[key].exists()) continue;
    if (auto flag = entry[key].boolean()) return flag;
    break;
  }
  for (auto modalities :
       {entry["input"], entry["modalities"]["input"], entry["input_modalities"], entry["inputModalities"]}) {
    if (const auto* list = modalities.array()) {
      return std::ranges::any_of(*list, [](const Json& item) {
        const auto text = JsonView(item).string();
        return text && ascii_lower(trim(*text)) == "image";
      });
    }
  }
  return std::nullopt;
}

std::optional<bool> catalog_image_support(const Json& settings, std::string_view model) {
  const JsonView view(settings);
  for (auto catalog : {view["modelCatalog"]["models"], view["modelCatalog"], view["models"]}) {
    if (const auto* entries = catalog.array()) {
      for (const auto& entry : *entries) {
        if (!catalog_entry_matches_model(entry, std::nullopt, model)) continue;
        if (auto declared = declared_image_support(JsonView(entry))) return declared;
      }
    } else if (const auto* entries = catalog.object()) {
      for (const auto& member : *entries) {
        if (!catalog_entry_matches_model(member.value(), member.key(), model)) continue;
        if (auto declared = declared_image_support(JsonView(member.value()))) return declared;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool catalog_entry_matches_model(const Json& entry, std::optional<std::string_view> key,
                                 std::string_view model) {
  if (key && model_names_match(*key, model)) return true;
  const JsonView view(entry);
  if (!view.is_object()) return false;
  for (const auto* name : {"model", "id", "name"})
    if (const auto text = view[name].string(); text && model_names_match(*text, model)) return true;
  return false;
}

std::size_t sanitize_media_for_text_only_model(Json& body, const Json& settings, bool use_name_heuristic) {
  // The model is asked first: only a text-only one makes the whole conversation worth a walk.
  const auto model = JsonView(body)["model"].string();
  if (!model) return 0;
  if (!model_takes_no_images(settings, *model, use_name_heuristic)) return 0;
  if (!request_has_media(body)) return 0;
  return replace_unsupported_media(body);
}

bool model_takes_no_images(const Json& settings, std::string_view model, bool use_name_heuristic) {
  const auto declared = catalog_image_support(settings, model);
  return model_image_support(model, declared, use_name_heuristic) == ImageSupport::Unsupported;
}

bool request_has_media(const Json& body) {
  const JsonView view(body);
  for (const Json& message : view["messages"].items()) {
    const JsonView item(message);
    if (content_has_image(item["content"]) ||
        (item["role"] == "tool" && tool_result_has_media(item["content"])))
      return true;
  }
  const auto input_has_image = [](JsonView item) {
    return item["type"] == "input_image" || content_has_image(item["content"]) ||
           (item["output"].exists() && tool_result_has_media(item["output"]));
  };
  if (view["input"].is_object() && input_has_image(view["input"])) return true;
  for (const Json& item : view["input"].items())
    if (input_has_image(JsonView(item))) return true;
  for (const Json& content : view["contents"].items()) {
    for (const Json& part : JsonView(content)["parts"].items())
      if (gemini_part_has_image(JsonView(part))) return true;
  }
  return false;
}

std::size_t replace_unsupported_media(Json& body) {
  std::size_t count = 0;
  if (Json* messages = find_member(body, "messages"); messages && messages->is_array()) {
    for (Json& message : messages->get_array()) {
      Json* content = message.is_object() ? find_member(message, "content") : nullptr;
      if (!content) continue;
      count += replace_blocks(*content, "text");
      if (JsonView(message)["role"] == "tool") count += replace_tool_result_media(*content, "text");
    }
  }
  if (Json* input = find_member(body, "input")) {
    if (input->is_object()) {
      count += replace_input_item(*input);
    } else if (input->is_array()) {
      for (Json& item : input->get_array()) count += replace_input_item(item);
    }
  }
  if (Json* contents = find_member(body, "contents"); contents && contents->is_array()) {
    for (Json& content : contents->get_array()) {
      if (Json* parts = content.is_object() ? find_member(content, "parts") : nullptr)
        count += replace_gemini_parts(*parts);
    }
  }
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
