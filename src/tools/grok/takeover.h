// Grok Build under takeover: its default model's entry in `config.toml` points at the proxy's "/grokbuild/v1"
// with the placeholder as its key and the Responses backend.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "tools/takeover_live.h"

namespace quilvane {

/// The proxy's address for Grok Build: the origin with "/grokbuild/v1".
std::string grok_url(std::string_view origin);
/// Points the default model's entry of the live value's `config` at `url` with the placeholder key.
Outcome<> apply_grok_takeover_entry(Json& live, std::string_view url);

}  // namespace quilvane
