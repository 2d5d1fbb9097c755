// Pi's `models.json` (its providers, edited one entry at a time and never over an edit Pi made meanwhile:
// each read takes a fingerprint that the write must still find) and its `settings.json` defaults.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/api_format.h"
#include "platform/write_plan.h"
#include "settings/tool_paths.h"

namespace quilvane {

inline constexpr std::size_t kPiFileLimit = 1024 * 1024;

Result<Path> get_pi_models_path();

/// Held around every read-modify-write of `models.json`; not re-entrant.
Result<std::unique_lock<std::mutex>> lock_pi_models_file();

/// The file's bytes, at most 1 MiB.
Result<std::string> read_pi_file_limited(Files& files, const Path& path, std::string_view label);
/// UTF-8 JSON or JSONC.
Result<Json> parse_pi_json_file(const Path& path, std::string_view label, std::string_view bytes);

struct PiModelsSnapshot {
  Json value;
  std::string fingerprint;          ///< SHA-256 of the bytes in hex, or "missing"
  std::optional<std::string> text;  ///< the file as read; none when it was missing
};
Result<PiModelsSnapshot> read_pi_models_file(Files& files, const Path& path);
Result<Json> read_pi_models_value(Files& files, const Path& path);
/// `providers` for reading: absent reads as empty.
Result<JsonObject> pi_models_providers(const Json& value, const Path& path);
/// `providers` for changing: added when absent.
Result<JsonObject*> validate_pi_models_json(Json& value, const Path& path);
/// Refuses (`Conflict`) when the file's fingerprint is no longer the expected one.
Result<> write_pi_models_file(Files& files, const Path& path, const Json& value,
                              std::string_view expected_fingerprint);
Result<> validate_pi_provider_key(std::string_view key, const Json& config);

/// Pi's `api` for a provider of one of the program's formats ("anthropic-messages", "openai-completions",
/// "openai-responses", "google-generative-ai"), and the format one of those names; Pi's other clients
/// (Bedrock's, Vertex AI's, Azure's) are none of the program's.
std::string_view models_json_api(ApiFormat format);
std::optional<ApiFormat> api_format_of_models_json_api(std::string_view api);

/// How Pi compares its providers' names: by lower case, the last of one folded name taking the others'
/// place.
std::string models_json_folded_name(std::string_view name);

struct PiSettings {
  std::optional<std::string> default_provider;
  std::optional<std::string> default_model;
  std::optional<std::string> session_dir;
};
Result<PiSettings> read_pi_settings(Files& files);

// Each of these takes the lock, reads a snapshot and writes against its fingerprint. A file that was there is
// changed by the smallest edit of its text, so that the comments and layout of what is not touched stay.
Result<std::vector<std::string>> read_pi_live_provider_ids(Files& files);
Result<bool> has_pi_live_provider(Files& files, std::string_view key);
/// False, writing nothing, when the same entry is there already.
Result<bool> insert_pi_live_provider(Files& files, std::string_view key, const Json& config);
Result<> replace_pi_live_provider(Files& files, std::string_view key, const Json& expected,
                                  const Json& replacement);
Result<std::optional<Json>> remove_pi_live_provider(Files& files, std::string_view key,
                                                    const std::optional<Json>& expected);
Result<bool> delete_pi_live_provider(Files& files, std::string_view key, const std::optional<Json>& expected);
Result<> restore_pi_live_provider(Files& files, std::string_view key, const Json& config);

}  // namespace quilvane
