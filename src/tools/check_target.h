// Where each tool's provider is reached, as the stream check asks it: the base URL the tool would use.
#pragma once

#include <string>

#include "model/app_type.h"
#include "model/provider.h"

namespace quilvane::tools {

/// The provider's base URL as its tool reads it, or why there is none.
Result<std::string> check_base_url(AppType app, const Provider& provider);

}  // namespace quilvane::tools
