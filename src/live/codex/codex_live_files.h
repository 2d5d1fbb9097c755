// Codex's two live files, `config.toml` and `auth.json`: where they are, reading them back as a provider's
// settings, and writing a provider's settings into both so that a failure leaves the previous pair.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/write_plan.h"
#include "settings/tool_paths.h"

namespace quilvane {

inline constexpr std::string_view kCodexStateDbFile = "state_5.sqlite";

Path get_codex_config_path();

/// The empty text when there is no file.
Result<std::string> read_codex_config_text(Files& files);
/// A blank text passes; other text must be TOML. The error names the bare `config.toml`.
Result<> validate_codex_config_toml(std::string_view text);
Result<std::string> read_codex_config_validated(Files& files);
/// `{"auth": ..., "config": "..."}`; fails with `codex.live.missing` when neither file exists.
Result<Json> read_codex_live_settings(Files& files);
/// Writes the text as it stands after checking that it is TOML (a blank text is written as it is).
Result<> write_codex_config_text(Files& files, std::string_view text);
/// Writes `auth.json`, then `config.toml`; when the second fails the first is put back.
Result<> write_codex_live_files(Files& files, const Json& auth, std::optional<std::string_view> config);

/// Where the state database may be: the Codex directory first, then `sqlite_home` of the config, else
/// `CODEX_SQLITE_HOME`; no path twice.
std::vector<Path> get_codex_state_db_path(const Path& codex_dir, std::string_view config);

}  // namespace quilvane
