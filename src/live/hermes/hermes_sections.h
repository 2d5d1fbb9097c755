// The sections of Hermes' `config.yaml` that Quilvane manages (`custom_providers`, `model`, `memory`,
// `mcp_servers`), the provider dictionary it only reads, and the two memory files.
#pragma once

#include <cstdint>

#include "base/record.h"
#include "live/hermes/hermes_config.h"
#include "platform/edited_file.h"

namespace quilvane {

/// Providers by name: `custom_providers` first, then the entries of Hermes' own `providers` dictionary whose
/// name is not taken. Each carries `_qvl_source` (and `provider_key` for the dictionary).
Result<JsonObject> read_hermes_providers(Files& files);
Result<std::optional<Json>> read_hermes_live_provider(Files& files, std::string_view name);
/// Writes the provider into `custom_providers` (keeping the old entry's keys the new one lacks).
Result<std::optional<std::string>> upsert_hermes_custom_provider(Files& files, std::string_view name,
                                                                 const Json& settings);
/// Nothing is written when no entry has the name.
Result<std::optional<std::string>> remove_hermes_custom_provider(Files& files, std::string_view name);
/// A provider that lives only in the `providers` dictionary belongs to Hermes and is refused.
Result<> check_hermes_provider_editable(const Json& document, std::string_view name, std::string_view action);
/// camelCase keys to Hermes' snake_case; our markers removed.
void normalize_hermes_provider_settings(JsonObject& settings);
/// `models` as a mapping of id to model becomes an array of models carrying their `id`.
void hermes_models_map_to_array(JsonObject& settings);

struct HermesModelConfig {
  std::optional<std::string> default_model;
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_tokens;
  JsonObject other;

  static constexpr auto fields =
      record("HermesModelConfig", optional("default", &HermesModelConfig::default_model).omit_none(),
             optional("provider", &HermesModelConfig::provider).omit_none(),
             optional("base_url", &HermesModelConfig::base_url).omit_none(),
             optional("context_length", &HermesModelConfig::context_length).omit_none(),
             optional("max_tokens", &HermesModelConfig::max_tokens).omit_none(),
             other_keys(&HermesModelConfig::other));
};

Result<std::optional<HermesModelConfig>> read_hermes_model_config(Files& files);
Result<std::optional<std::string>> write_hermes_model_config(Files& files, const HermesModelConfig& config);
/// Points `model` at the provider: its name, and its first model as the default when it has one.
Result<std::optional<std::string>> write_hermes_model_from_provider(Files& files, std::string_view name,
                                                                    const Json& settings);

enum class HermesMemoryKind { Memory, User };
constexpr auto enum_names(HermesMemoryKind) {
  return std::to_array<EnumName<HermesMemoryKind>>(
      {{HermesMemoryKind::Memory, "memory"}, {HermesMemoryKind::User, "user"}});
}

struct HermesMemoryLimits {
  std::uint64_t memory = 2200;
  std::uint64_t user = 1375;
  bool memory_enabled = true;
  bool user_enabled = true;

  static constexpr auto fields = record("HermesMemoryLimits", required("memory", &HermesMemoryLimits::memory),
                                        required("user", &HermesMemoryLimits::user),
                                        required("memoryEnabled", &HermesMemoryLimits::memory_enabled),
                                        required("userEnabled", &HermesMemoryLimits::user_enabled));
};

struct HermesWriteResult {
  std::optional<std::string> backup_path;
  static constexpr auto fields =
      record("HermesWriteResult", optional("backupPath", &HermesWriteResult::backup_path).omit_none());
};

Result<HermesMemoryLimits> read_hermes_memory_settings(Files& files);
Result<HermesWriteResult> set_hermes_memory_flags(Files& files, HermesMemoryKind kind, bool enabled);
Path get_hermes_memories_dir();
/// With the revision the window saves against.
Result<EditedFile> read_hermes_memory_file(Files& files, HermesMemoryKind kind);
/// Refused where the file no longer has `expected_revision`, the one it was read at.
Result<> write_hermes_memory_file(Files& files, HermesMemoryKind kind, std::string_view expected_revision,
                                  std::string_view text);

Result<JsonObject> read_hermes_mcp_servers(Files& files);
/// Replaces the server, keeping the values of the keys that belong to Hermes (`enabled`, `timeout`, ...).
Result<> upsert_hermes_mcp_server(Files& files, std::string_view id, const Json& definition);
Result<> remove_hermes_mcp_server(Files& files, std::string_view id);

}  // namespace quilvane
