// The routing that files the official login's conversations under the provider id "custom", so that they
// share one history with the third-party providers: injected into the official provider's `config.toml` text
// while the unified history is on, and taken out again. A `custom` table the user wrote is never touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "formats/toml_document.h"

namespace quilvane {

inline constexpr std::string_view kUnifiedProviderId = "custom";

/// Whether the table at `path` is exactly the one the injection writes.
bool is_unified_routing_table(const toml::Document& document, const toml::KeyPath& path);

Result<std::string> apply_codex_unified_routing(std::string_view config);
Result<std::string> strip_codex_unified_routing(std::string_view config);

/// For the official provider while the unified history is on: injects into `settings.config`.
Result<> apply_codex_official_unified_routing(std::optional<std::string_view> category, Json& settings);
Result<> codex_settings_config_without_routing(Json& settings);

}  // namespace quilvane
