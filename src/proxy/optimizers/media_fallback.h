// Images for upstreams that take only text: whether a request carries media, and the request with its image
// blocks replaced by a short text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "model/model_image_support.h"

namespace quilvane::proxy {

inline constexpr std::string_view kUnsupportedImage = "[Unsupported Image]";

/// An image in messages, tool results, Responses input items or Gemini contents.
bool request_has_media(const Json& body);
/// Replaces every image found there by the text "[Unsupported Image]" (a block keeps its `cache_control`);
/// gives how many.
std::size_t replace_unsupported_media(Json& body);
/// Whether a catalog entry, or the key it is kept under, names the model ("vendor/m" names "m").
bool catalog_entry_matches_model(const Json& entry, std::optional<std::string_view> key,
                                 std::string_view model);
/// For a model whose catalog entry (or, with the heuristic, whose name) says it takes no images: every image
/// replaced before sending. `settings` is the provider's; gives the number replaced.
std::size_t sanitize_media_for_text_only_model(Json& body, const Json& settings, bool use_name_heuristic);
/// Whether the provider's catalog (or, with the heuristic, the model's name) says the model takes no images.
bool model_takes_no_images(const Json& settings, std::string_view model, bool use_name_heuristic);

/// Whether an upstream's refusal says that it takes no images (the message of a 400, 415, 422 or 501).
bool is_media_refusal(std::string_view body);

}  // namespace quilvane::proxy
