// Gemini CLI's two live files: `.env` (the provider's variables) and the authentication choice in
// `settings.json`, read back as a provider's settings and written from them.
#pragma once

#include "base/json.h"
#include "formats/env_file.h"
#include "platform/write_plan.h"
#include "settings/tool_paths.h"

namespace quilvane {

using GeminiEnv = env::EnvMap;

Path get_gemini_env_path();
Path get_gemini_settings_path();

/// A missing `.env` reads as empty.
Result<GeminiEnv> read_gemini_env(Files& files);
/// The file made to hold exactly `entries`: an existing one is edited in place (comments, blank lines and
/// order kept, lines of names no longer there dropped, new names appended); a new one is one sorted
/// "name=value" line per entry. A name or value holding a line break is refused before anything is written,
/// since it would add variables of its own.
Result<> write_gemini_env(Files& files, const GeminiEnv& entries);

/// `settings.json`, which may hold comments and trailing commas; a missing file reads as an empty object.
Result<Json> read_gemini_settings(Files& files);
/// `settings.json` made to hold `settings` by the smallest edit of its text, keeping its comments.
Result<> write_gemini_settings(Files& files, const Json& settings);
Result<> write_gemini_env_text(Files& files, std::string_view text);

/// `{"env": {...}}`.
Json gemini_env_to_json(const GeminiEnv& entries);
/// The string members of the settings' `env`; anything else is left out.
GeminiEnv gemini_env_from_settings(const Json& settings);

/// Sets `security.auth.selectedType` and keeps the rest of `settings.json`. A file that is not JSON is
/// refused with an error naming it and left as it is.
Result<> write_gemini_auth_selection(Files& files, std::string_view selected_type);

/// `env` must be an object when present, `config` an object or null.
Result<> validate_gemini_settings(const Json& settings);

/// Drops the `.env` lines whose name and value equal an entry; true when the file changed.
Result<bool> scrub_gemini_env_credentials(Files& files, const GeminiEnv& entries);

}  // namespace quilvane
