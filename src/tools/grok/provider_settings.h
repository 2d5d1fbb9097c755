// The shape a Grok Build provider's settings must have, checked where it is stored and where it is written.
#pragma once

#include <string_view>

#include "base/result.h"
#include "model/provider.h"

namespace quilvane {

/// The provider's copy of `config.toml`, once its settings are an object that holds one.
Result<std::string_view> grok_provider_config(const Provider& provider);

}  // namespace quilvane
