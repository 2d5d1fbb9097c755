// Whether a switch to a provider would leave its tool reaching anything: asked by the switch, which refuses
// one that would not, and by the tray, which does not offer it.
#pragma once

#include "model/app_type.h"
#include "model/provider.h"

namespace quilvane {

/// A switch to a provider whose format the tool's client does not speak and the proxy does not convert to
/// would leave the tool reaching nothing, taken over or not: it is refused, saying why.
Result<> check_format_reachable(AppType app, const Provider& provider);

}  // namespace quilvane
