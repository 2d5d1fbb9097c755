// The model a Claude-app provider really serves for each family of Claude models, and the local "[1m]"
// marker that asks for a one-million-token context and that no upstream understands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "model/model_name.h"
#include "model/provider.h"

namespace quilvane::proxy {

struct MappedRequest {
  std::optional<std::string> requested_model;
  /// Present only when the model was changed.
  std::optional<std::string> mapped_model;
};

/// Rewrites the body's "model" by the provider's env settings. Never fails.
MappedRequest map_request_model(Json& body, const Provider& provider);
/// The model the provider's env settings map `model` to, when that is another one.
std::optional<std::string> mapped_model_name(std::string_view model, const Provider& provider);
using quilvane::strip_1m_suffix;
/// Whether the body's model lost its marker.
bool strip_body_model_1m_suffix(Json& body);

}  // namespace quilvane::proxy
