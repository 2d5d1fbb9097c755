// The generated Codex model catalog: a provider's `modelCatalog` turned into the JSON file that
// `model_catalog_json` in `config.toml` names, with `web_search` set to what the upstream can serve.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/write_plan.h"

namespace quilvane {

inline constexpr std::string_view kCodexModelCatalogFile = "quilvane-model-catalog.json";

/// What the provider's upstream speaks; the proxy converts the other two to Responses.
enum class CodexUpstreamClass { ChatCompletions = 0, NativeResponses = 1, AnthropicMessages = 2 };

/// One model of a provider's `modelCatalog`; each field takes its camelCase key, else its snake_case one.
struct CodexCatalogModelInput {
  std::string model;
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> context_window;
  std::optional<bool> supports_parallel_tool_calls;
  std::optional<std::vector<std::string>> input_modalities;
  std::optional<std::string> base_instructions;
  std::optional<std::vector<std::string>> reasoning_levels;
  std::optional<std::string> default_reasoning_level;
};

/// The accepted models of `settings.modelCatalog.models`, in order, without repeats.
std::vector<CodexCatalogModelInput> parse_codex_catalog_inputs(const Json& settings);

Path get_codex_model_catalog_path();
/// The generated catalog that `model_catalog_json` names, when it lies inside the Codex directory.
std::optional<Path> resolve_codex_model_catalog_path(std::string_view config, const Path& codex_dir);
/// Refused above 32 MiB.
Result<std::string> read_codex_model_catalog_text(Files& files, const Path& path);

/// The provider's `modelCatalog` read back from the generated catalog that `config` names, holding only what
/// differs from the writer's defaults; nothing when there is no such file or no usable model in it.
std::optional<Json> rebuild_codex_model_catalog(Files& files, std::string_view config, const Path& codex_dir);
/// Writes the catalog when there is a model, and answers the config with its two keys adjusted.
Result<std::string> build_codex_model_catalog(Files& files, const Json& settings, std::string_view config,
                                              CodexUpstreamClass upstream);
/// `build_codex_model_catalog` when the settings have a `modelCatalog`, else the config as it is.
Result<std::string> build_codex_model_catalog_if_present(Files& files, const Json& settings,
                                                         std::string_view config,
                                                         CodexUpstreamClass upstream);
/// The catalog, then the provider's live files.
Result<> write_codex_live_with_catalog(Files& files, const Json& settings,
                                       std::optional<std::string_view> category, const Json& auth,
                                       std::optional<std::string_view> config, CodexUpstreamClass upstream);

Result<std::string> set_codex_model_catalog_json(std::string_view config, bool generated);
Result<std::string> set_codex_web_search_disabled(std::string_view config, bool disabled);
void apply_catalog_reasoning_levels(JsonObject& entry, std::optional<std::string_view> fallback_default,
                                    const CodexCatalogModelInput& input);
std::vector<std::string> catalog_input_modalities(std::string_view model,
                                                  const std::optional<std::vector<std::string>>& declared);

}  // namespace quilvane
