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

std::string normalized_model(std::string_view text) {
  auto model = ascii_lower(trim(text));
  if (model.starts_with("models/")) model.erase(0, 7);
  return model;
}

bool entry_matches(JsonView entry, std::string_view model) {
  for (const auto* key : {"model", "id", "name"})
    if (auto text = entry[key].string(); text && normalized_model(*text) == model) return true;
  return false;
}

std::optional<bool> declared_image_support(JsonView entry) {
  for (const auto* key : {"supportsImage", "supports_image", "vision"})
    if (auto flag = entry[key].boolean()) return flag;
  for (auto modalities : {entry["input_modalities"], entry["inputModalities"], entry["modalities"]["input"],
                          entry["modalities"]}) {
    if (const auto* list = modalities.array()) {
      return std::ranges::any_of(*list, [](const Json& item) {
        return JsonView(item).string() == std::optional<std::string_view>("image");
      });
    }
  }
  return std::nullopt;
}

std::optional<bool> catalog_image_support(const Json& settings, std::string_view model) {
  const JsonView view(settings);
  for (auto catalog : {view["modelCatalog"]["models"], view["modelCatalog"], view["models"]}) {
    if (const auto* entries = catalog.array()) {
      for (const auto& entry : *entries)
        if (entry_matches(JsonView(entry), model))
          if (auto declared = declared_image_support(JsonView(entry))) return declared;
    } else if (const auto* entries = catalog.object()) {
      for (const auto& member : *entries)
        if (normalized_model(member.key()) == model)
          if (auto declared = declared_image_support(JsonView(member.value()))) return declared;
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t sanitize_media_for_text_only_model(Json& body, const Json& settings, bool use_name_heuristic) {
  // The model is asked first: only a text-only one makes the whole conversation worth a walk.
  const auto model = JsonView(body)["model"].string();
  if (!model) return 0;
  const auto declared = catalog_image_support(settings, normalized_model(*model));
  if (model_image_support(*model, declared, use_name_heuristic) != ImageSupport::Unsupported) return 0;
  if (!request_has_media(body)) return 0;
  return replace_unsupported_media(body);
}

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
