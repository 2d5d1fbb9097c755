// Whether a model takes images: what its catalog entry declares, else what its name says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilvane {

enum class ImageSupport { Supported, Unsupported, Unknown };

/// A declaration wins. Without one, and with `use_name_heuristic`, a model known to take text only is
/// `Unsupported`; every other answer is `Unknown`.
ImageSupport model_image_support(std::string_view model, std::optional<bool> declared,
                                 bool use_name_heuristic);

/// Trimmed, without any leading "models/", lower-case, and without a "[1m]" suffix.
std::string normalize_model_name(std::string_view name);
/// Whether two names name one model: the same normalised, or the same after a provider segment and "/"
/// on either side ("vendor/m" is "m").
bool model_names_match(std::string_view first, std::string_view second);

}  // namespace quilvane
