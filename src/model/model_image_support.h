// Whether a model takes images: what its catalog entry declares, else what its name says.
#pragma once

#include <optional>
#include <string_view>

namespace quilvane {

enum class ImageSupport { Supported, Unsupported, Unknown };

/// A declaration wins. Without one, and with `use_name_heuristic`, a model known to take text only is
/// `Unsupported`; every other answer is `Unknown`.
ImageSupport model_image_support(std::string_view model, std::optional<bool> declared,
                                 bool use_name_heuristic);

}  // namespace quilvane
