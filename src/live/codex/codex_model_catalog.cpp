/*
 * Turns the models listed in a provider's settings into the JSON model catalog that Codex reads,
 * and keeps the matching keys in the Codex config text in step with it. The settings are parsed
 * into inputs, expanded to full entries from a template or from the built-in DeepSeek catalog, and
 * written to one generated file in the Codex directory. Config edits work on text and hand the new
 * text back, so the caller has to store it. The reverse path starts from a config, finds the
 * generated file it names and recovers the settings from it. A catalog path that names some other
 * file is treated as the user's own and left alone.
 */
#include "live/codex/codex_model_catalog.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/log.h"
#include "base/text.h"
#include "live/codex/codex_catalog_templates.h"
#include "live/codex/codex_config_queries.h"
#include "live/codex/codex_model_template.h"
#include "live/codex/codex_provider_tables.h"
#include "model/model_image_support.h"
#include "model/vendor_hosts.h"
#include "platform/json_files.h"
#include "settings/tool_paths.h"

namespace quilvane {
namespace {

// 32 MiB, that is 33554432 bytes. A file of exactly this size is still accepted.
constexpr std::uint64_t kMaxCatalogBytes = 32 * 1024 * 1024;
// Used when the config gives no context window. Building and rebuilding must share this value, as
// rebuilding drops a window equal to it.
constexpr std::uint64_t kDefaultContextWindow = 128000;

struct ReasoningLevel {
  std::string_view effort;
  std::string_view description;
};

// The order matters. Levels are written to the catalog in this order whatever order the settings
// use, and the last one that the provider supports becomes the default when no better choice
// exists.
constexpr std::array<ReasoningLevel, 8> kReasoningLevels = {{
    {"none", "Disable Thinking"},
    {"minimal", "Minimal reasoning"},
    {"low", "Fast responses with lighter reasoning"},
    {"medium", "Balances speed and reasoning depth for everyday tasks"},
    {"high", "Greater reasoning depth for complex problems"},
    {"xhigh", "Extra high reasoning depth for complex problems"},
    {"max", "Maximum reasoning depth for the hardest problems"},
    {"ultra", "Ultra reasoning depth"},
}};

// Compared with the lowercased part of the model name after its last slash, so an entry with a
// capital letter or a slash would never match.
constexpr std::array<std::string_view, 5> kNoWebSearchModelPrefixes = {"mimo", "longcat", "minimax",
                                                                       "qwen3-coder", "glm"};

/// The camelCase member when it is there at all, else the snake_case one.
JsonView field(JsonView object, std::string_view camel, std::string_view snake) {
  // A camelCase member that is present but unusable still hides its snake_case twin. The caller
  // then sees the field as not given.
  const JsonView value = object[camel];
  return value.exists() ? value : object[snake];
}

std::optional<std::string> trimmed_text(JsonView value) {
  const auto text = value.string();
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// Takes a positive integer, or text holding one: " +128000 " gives 128000. Zero, negative numbers,
// "128k", an empty text and digits too large for 64 bits all give nothing, so the caller falls
// back to its default.
std::optional<std::uint64_t> context_window(JsonView value) {
  if (const Json* json = value.get()) {
    if (json->is_int64())
      return json->get_int64() > 0 ? std::optional<std::uint64_t>(json->get_int64()) : std::nullopt;
    if (json->is_uint64()) return json->get_uint64() > 0 ? std::optional(json->get_uint64()) : std::nullopt;
  }
  const auto text = value.string();
  if (!text) return std::nullopt;
  std::string_view digits = trim(*text);
  // std::from_chars rejects a leading plus, so one is taken off here. A second one fails the digit
  // check below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Overflow is reported through error, since the digit check has already ruled out stray
  // characters.
  if (error != std::errc() || end != digits.data() + digits.size() || number == 0) return std::nullopt;
  return number;
}

// Items that are not strings are skipped. An array with nothing usable in it gives the same result
// as no array, so an empty list never counts as a declaration. Without trimming, items are kept
// exactly as written, blank ones included.
std::optional<std::vector<std::string>> string_list(JsonView value, bool trimmed) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : value.items()) {
    const auto text = JsonView(item).string();
    if (!text) continue;
    if (!trimmed) {
      out.emplace_back(*text);
    } else if (!is_blank(*text)) {
      out.emplace_back(trim(*text));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The model name is the one required field; without it the whole item is dropped. Other fields
// that are missing or unusable stay empty and are settled later, when the entry is built.
// Reasoning levels are trimmed because they are matched exactly against the known efforts: " high
// " is recognised, "High" is not.
std::optional<CodexCatalogModelInput> parse_input(JsonView item) {
  auto model = trimmed_text(item["model"]);
  if (!model) return std::nullopt;
  CodexCatalogModelInput input;
  input.model = std::move(*model);
  input.display_name = trimmed_text(field(item, "displayName", "display_name"));
  input.context_window = context_window(field(item, "contextWindow", "context_window"));
  input.supports_parallel_tool_calls =
      field(item, "supportsParallelToolCalls", "supports_parallel_tool_calls").boolean();
  input.input_modalities = string_list(field(item, "inputModalities", "input_modalities"), false);
  input.base_instructions = trimmed_text(field(item, "baseInstructions", "base_instructions"));
  input.reasoning_levels = string_list(field(item, "reasoningLevels", "reasoning_levels"), true);
  input.default_reasoning_level =
      trimmed_text(field(item, "defaultReasoningLevel", "default_reasoning_level"));
  return input;
}

// Looks at the file name alone, so a bare name and an absolute path ending in it both count.
// Whether the directory is acceptable is a separate question, answered by
// resolve_codex_model_catalog_path.
bool names_generated_file(std::string_view value) {
  const Path name = Path(std::string(trim(value))).filename();
  const std::string text = name.string();
  return is_valid_utf8(text) && text == kCodexModelCatalogFile;
}

Json modalities_json(const std::vector<std::string>& list) {
  JsonArray out;
  for (const std::string& item : list) out.emplace_back(item);
  return out;
}

// Starts from a copy of the template, so template keys that are not set or removed here reach the
// catalog as they are. The model's position sets its priority: the third model, index 2, gets
// 1002, which keeps the order of the settings.
JsonObject entry_from_template(const Json& templ, const CodexCatalogModelInput& input, std::size_t index,
                               std::uint64_t default_context, CodexUpstreamClass upstream) {
  JsonObject entry = templ.is_object() ? templ.as_object() : JsonObject();
  const std::string& shown = input.display_name ? *input.display_name : input.model;
  entry["slug"] = input.model;
  entry["display_name"] = shown;
  entry["description"] = shown;
  const std::uint64_t window = input.context_window.value_or(default_context);
  entry["context_window"] = window;
  entry["max_context_window"] = window;
  entry["priority"] = 1000 + index;
  entry["additional_speed_tiers"] = JsonArray();
  entry["service_tiers"] = JsonArray();
  entry["availability_nux"] = nullptr;
  entry["upgrade"] = nullptr;
  entry["input_modalities"] = modalities_json(catalog_input_modalities(input.model, input.input_modalities));
  // For Chat Completions the template's tool keys stay, and the provider's base instructions and
  // parallel tool call setting are not applied. The other upstreams lose those tool keys, get a
  // plain shell command tool and take both settings.
  if (upstream != CodexUpstreamClass::ChatCompletions) {
    for (std::string_view key : {"apply_patch_tool_type", "web_search_tool_type", "tools", "model_messages"})
      remove_member(entry, key);
    entry["shell_type"] = "shell_command";
    if (input.base_instructions) entry["base_instructions"] = *input.base_instructions;
    if (input.supports_parallel_tool_calls)
      entry["supports_parallel_tool_calls"] = *input.supports_parallel_tool_calls;
  }
  // Read from the template and copied, because applying the levels overwrites the same key in the
  // entry while the fallback is still needed.
  const auto fallback = owned(JsonView(templ)["default_reasoning_level"].string());
  apply_catalog_reasoning_levels(entry, fallback, input);
  return entry;
}

// Prefers the built-in entry whose slug matches the model without regard to case, then lays over
// it the values the provider gave. A matched entry keeps the slug as the built-in catalog spells
// it. An unmatched model gets a small entry of its own, and the built-in template supplies what is
// missing.
JsonObject entry_from_deepseek(const Json& catalog, const CodexCatalogModelInput& input, std::size_t index) {
  JsonObject entry;
  std::optional<std::string> remembered_default;
  const Json* found = nullptr;
  for (const Json& model : JsonView(catalog)["models"].items()) {
    const auto slug = JsonView(model)["slug"].string();
    if (model.is_object() && slug && equals_ignore_case(*slug, input.model)) {
      found = &model;
      break;
    }
  }
  if (found) {
    entry = found->as_object();
    remembered_default = owned(JsonView(*found)["default_reasoning_level"].string());
  } else {
    const std::string& shown = input.display_name ? *input.display_name : input.model;
    entry["slug"] = input.model;
    entry["display_name"] = shown;
    entry["description"] = shown;
    entry["priority"] = 1000 + index;
    entry["input_modalities"] =
        modalities_json(catalog_input_modalities(input.model, input.input_modalities));
  }
  if (input.display_name) entry["display_name"] = *input.display_name;
  // With no window given, a matched entry keeps its own and an unmatched one leaves it to the
  // template fill. The window from the config plays no part on this path, unlike in
  // entry_from_template.
  if (input.context_window) {
    entry["context_window"] = *input.context_window;
    entry["max_context_window"] = *input.context_window;
  }
  if (input.supports_parallel_tool_calls)
    entry["supports_parallel_tool_calls"] = *input.supports_parallel_tool_calls;
  // Modalities the provider declared are written word for word, replacing the list of the matched
  // entry or the one worked out above for an unmatched model.
  if (input.input_modalities) entry["input_modalities"] = modalities_json(*input.input_modalities);
  if (input.base_instructions) entry["base_instructions"] = *input.base_instructions;
  apply_catalog_reasoning_levels(entry, remembered_default, input);
  Json filled = std::move(entry);
  // Runs last, so that the provider's values are already in the entry when the gaps are looked
  // for.
  fill_missing_from_builtin_template(filled);
  return std::move(filled.as_object());
}

/// Upstreams that speak Responses but serve Codex no web search tool.
bool web_search_unavailable(std::string_view config) {
  // The host is checked first and settles the matter by itself. The model name is looked at for
  // other hosts, since such models can also be served from elsewhere.
  if (auto url = extract_codex_base_url(config);
      url && host_matches_domains(*url, vendor_hosts::kNoCodexWebSearch))
    return true;
  auto document = toml::Document::parse(config);
  if (!document) return false;
  const auto model = document->get_string({"model"});
  if (!model) return false;
  const std::string lower = ascii_lower(trim(*model));
  // Drops a vendor prefix: "vendor/GLM-4" becomes "glm-4", which starts with "glm". A name without
  // a slash is used whole.
  const std::string_view last =
      std::string_view(lower).substr(lower.rfind('/') == std::string::npos ? 0 : lower.rfind('/') + 1);
  return std::any_of(kNoWebSearchModelPrefixes.begin(), kNoWebSearchModelPrefixes.end(),
                     [&](std::string_view prefix) { return last.starts_with(prefix); });
}

bool is_deepseek_upstream(std::string_view config) {
  const auto url = extract_codex_base_url(config);
  // Every string contains the empty string, so without the first test an empty constant would
  // match all URLs.
  return !vendor_hosts::kDeepSeek.empty() && url && ascii_lower(*url).contains(vendor_hosts::kDeepSeek);
}

}  // namespace

// Keeps the order of the settings, which later sets the priorities. Names are compared after
// trimming and with regard to case; of two equal ones the first wins and the later one is dropped
// whole, not merged.
std::vector<CodexCatalogModelInput> parse_codex_catalog_inputs(const Json& settings) {
  std::vector<CodexCatalogModelInput> inputs;
  for (const Json& item : JsonView(settings)["modelCatalog"]["models"].items()) {
    if (!item.is_object()) continue;
    auto input = parse_input(item);
    if (!input || std::any_of(inputs.begin(), inputs.end(), [&](const CodexCatalogModelInput& known) {
          return known.model == input->model;
        }))
      continue;
    inputs.push_back(std::move(*input));
  }
  return inputs;
}

Path get_codex_model_catalog_path() { return get_codex_config_dir() / kCodexModelCatalogFile; }

// Gives a path only when the config names the generated file and that file lies within codex_dir.
// The path is checked twice: as written, and again after symbolic links are resolved, as a link
// inside the directory can lead out of it. A relative value is taken from codex_dir.
std::optional<Path> resolve_codex_model_catalog_path(std::string_view config, const Path& codex_dir) {
  if (is_blank(config)) return std::nullopt;
  auto document = toml::Document::parse(config);
  if (!document) return std::nullopt;
  const auto value = document->get_string({"model_catalog_json"});
  if (!value || is_blank(*value) || !names_generated_file(*value)) return std::nullopt;
  const Path named(std::string(trim(*value)));
  const Path candidate = named.is_absolute() ? named : codex_dir / named;
  if (!is_path_within(candidate, codex_dir)) {
    log::warn("Codex model_catalog_json 指向配置目录外: {}（允许目录: {}）", candidate, codex_dir);
    return std::nullopt;
  }
  std::error_code error;
  // symlink_status does not follow links. A file not yet there is returned as named, while a
  // dangling link counts as existing and then fails in canonical below.
  if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) return candidate;
  const Path canonical = std::filesystem::canonical(candidate, error);
  if (error) {
    log::warn("Codex model_catalog_json canonicalize 失败: {}: {}", candidate, error.message());
    return std::nullopt;
  }
  std::error_code dir_error;
  // Both sides have to be resolved before they are compared. If codex_dir is itself reached
  // through a link, a resolved file would otherwise seem to lie outside it.
  Path canonical_dir = std::filesystem::canonical(codex_dir, dir_error);
  if (dir_error) canonical_dir = codex_dir;
  if (is_path_within(canonical, canonical_dir)) return canonical;
  log::warn("Codex model_catalog_json 经符号链接解析到配置目录外: {} -> {}（允许目录: {}）", candidate,
            canonical, canonical_dir);
  return std::nullopt;
}

// The size is checked before reading, so an oversized file is turned down without being loaded.
// The same limit goes to the read, as the file may change in between.
Result<std::string> read_codex_model_catalog_text(Files& files, const Path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return fail(AppError::io(path, error));
  if (size > kMaxCatalogBytes)
    return fail(AppError::config(fmt::format("文件 {} 超过大小上限 {} 字节", path, kMaxCatalogBytes)));
  return files.read_text_file(path, kMaxCatalogBytes);
}

// The reverse of build_codex_model_catalog: recovers the name, display name, context window,
// parallel tool calls and modalities of the models in the generated file. Gives nothing when the
// config names no such file, or when the file cannot be read or parsed or holds no usable model.
std::optional<Json> rebuild_codex_model_catalog(Files& files, std::string_view config,
                                                const Path& codex_dir) {
  const std::optional<Path> path = resolve_codex_model_catalog_path(config, codex_dir);
  if (!path || !files.path_exists(*path)) return std::nullopt;
  const auto text = read_codex_model_catalog_text(files, *path);
  if (!text) {
    log::warn("拒绝读取越界或过大的 Codex 模型目录 {}: {}", *path, text.error());
    return std::nullopt;
  }
  const auto catalog = parse_json(*text);
  if (!catalog || !JsonView(*catalog)["models"].is_array()) return std::nullopt;

  // Only what differs from what the writer would fill in by itself is a setting of the provider.
  const std::uint64_t default_context =
      extract_codex_model_context_window(config).value_or(kDefaultContextWindow);
  JsonArray models;
  for (const Json& item : JsonView(*catalog)["models"].items()) {
    const JsonView entry(item);
    const std::string_view slug = trim(entry["slug"].text());
    if (!entry.is_object() || slug.empty()) continue;
    JsonObject model{{"model", slug}};
    if (const std::string_view name = trim(entry["display_name"].text()); !name.empty() && name != slug)
      model["displayName"] = name;
    // With no window in the config the default is 128000: an entry of 128000 adds nothing, one of
    // 256000 is kept as the provider's setting.
    if (const auto window = entry["context_window"].u64();
        window && *window != 0 && *window != default_context)
      model["contextWindow"] = *window;
    if (const auto parallel = entry["supports_parallel_tool_calls"].boolean())
      model["supportsParallelToolCalls"] = *parallel;
    if (entry["input_modalities"].is_array()) {
      std::vector<std::string> modalities;
      for (const Json& modality : entry["input_modalities"].items()) {
        if (modality.is_string()) modalities.emplace_back(modality.as_string());
      }
      // Compared with what the model name alone would give. A list that differs, even just in
      // order, is kept as a declaration.
      if (!modalities.empty() && modalities != catalog_input_modalities(slug, std::nullopt))
        model["inputModalities"] = modalities_json(modalities);
    }
    models.emplace_back(std::move(model));
  }
  if (models.empty()) return std::nullopt;
  return JsonObject{{"models", std::move(models)}};
}

// With generated set, the key is added when absent, and an older path to our file is shortened to
// the bare name; a value naming another file stays. Without it, the key is removed only if it
// names our file. When nothing has to change the input text is returned as it came, not printed
// anew, but a config that does not parse is an error in every case.
Result<std::string> set_codex_model_catalog_json(std::string_view config, bool generated) {
  toml::Document document = TRY(parse_codex_config(config));
  const auto value = document.get_string({"model_catalog_json"});
  const bool ours = value && names_generated_file(*value);
  if (generated) {
    if (value == kCodexModelCatalogFile || (value && !ours)) return std::string(config);
    if (auto set = document.set_string({"model_catalog_json"}, kCodexModelCatalogFile); !set)
      return fail_message("Invalid Codex config.toml: {}", set.error());
  } else {
    if (!ours) return std::string(config);
    document.remove({"model_catalog_json"});
  }
  return print_codex_config(document);
}

// Disabling replaces whatever value the key had, and that value is not remembered. Enabling
// therefore removes the key instead of restoring it, and does so only when it says "disabled", so
// another choice by the user stays.
Result<std::string> set_codex_web_search_disabled(std::string_view config, bool disabled) {
  toml::Document document = TRY(parse_codex_config(config));
  const auto value = document.get_string({"web_search"});
  if (disabled) {
    if (value == "disabled") return std::string(config);
    if (auto set = document.set_string({"web_search"}, "disabled"); !set)
      return fail_message("Invalid Codex config.toml: {}", set.error());
  } else {
    if (value != "disabled") return std::string(config);
    document.remove({"web_search"});
  }
  return print_codex_config(document);
}

// Leaves the entry as it is when the provider lists no levels, or none that is known; a default
// given without levels is then ignored too. fallback_default must not point into entry, which is
// changed while the fallback is still in use.
void apply_catalog_reasoning_levels(JsonObject& entry, std::optional<std::string_view> fallback_default,
                                    const CodexCatalogModelInput& input) {
  if (!input.reasoning_levels) return;
  std::vector<const ReasoningLevel*> canonical;
  // Walking the known levels instead of the input sorts them, removes duplicates and drops unknown
  // names: "high", "turbo", "low" becomes low, high.
  for (const ReasoningLevel& level : kReasoningLevels) {
    if (std::find(input.reasoning_levels->begin(), input.reasoning_levels->end(), level.effort) !=
        input.reasoning_levels->end())
      canonical.push_back(&level);
  }
  if (canonical.empty()) return;
  JsonArray supported;
  for (const ReasoningLevel* level : canonical)
    supported.push_back(JsonObject{{"effort", level->effort}, {"description", level->description}});
  entry["supported_reasoning_levels"] = std::move(supported);
  auto listed = [&](std::optional<std::string_view> effort) {
    return effort && std::any_of(canonical.begin(), canonical.end(),
                                 [&](const ReasoningLevel* level) { return level->effort == *effort; });
  };
  const std::optional<std::string_view> given = input.default_reasoning_level;
  // The default must be one of the supported levels. With low and high supported, a given "medium"
  // is passed over; a fallback of "low" is then taken, and without a listed fallback the strongest
  // level, high, is used.
  entry["default_reasoning_level"] = listed(given)              ? *given
                                     : listed(fallback_default) ? *fallback_default
                                                                : canonical.back()->effort;
}

// Reduces the question to whether the model takes images. A declared list counts as yes or no by
// whether it has "image" in it; without a list the flag stays empty and the model name is what is
// left to go by. Other declared kinds, such as "audio", do not appear in the result.
std::vector<std::string> catalog_input_modalities(std::string_view model,
                                                  const std::optional<std::vector<std::string>>& declared) {
  std::optional<bool> flag;
  if (declared)
    flag = std::any_of(declared->begin(), declared->end(),
                       [](const std::string& item) { return equals_ignore_case(item, "image"); });
  if (model_image_support(model, flag, true) == ImageSupport::Unsupported) return {"text"};
  return {"text", "image"};
}

// Writes the catalog file but only returns the config text. With no usable models it writes no
// catalog, takes our key out of the config and sets web search by the upstream alone.
Result<std::string> build_codex_model_catalog(Files& files, const Json& settings, std::string_view config,
                                              CodexUpstreamClass upstream) {
  const Path catalog_path = get_codex_model_catalog_path();
  const std::vector<CodexCatalogModelInput> inputs = parse_codex_catalog_inputs(settings);
  if (inputs.empty()) {
    const std::string text = TRY(set_codex_model_catalog_json(config, false));
    return set_codex_web_search_disabled(text, upstream == CodexUpstreamClass::AnthropicMessages);
  }

  JsonArray entries;
  const Json deepseek = TRY(map_error(parse_json(deepseek_catalog_text()), [](const std::string& error) {
    return AppError::message(fmt::format("built-in DeepSeek catalog: {}", error));
  }));
  // The DeepSeek entries serve a native Responses upstream at DeepSeek, and only if the built-in
  // catalog has models. In all other cases the entries come from a template.
  if (upstream == CodexUpstreamClass::NativeResponses && is_deepseek_upstream(config) &&
      !JsonView(deepseek)["models"].items().empty()) {
    for (std::size_t index = 0; index < inputs.size(); ++index)
      entries.push_back(entry_from_deepseek(deepseek, inputs[index], index));
  } else {
    const std::uint64_t default_context =
        extract_codex_model_context_window(config).value_or(kDefaultContextWindow);
    Json templ;
    if (upstream == CodexUpstreamClass::ChatCompletions) {
      templ = TRY(get_gpt55_template(files));
    } else {
      templ = TRY(map_error(parse_json(native_responses_template_text()), [](const std::string& error) {
        return AppError::message(fmt::format("built-in Responses template: {}", error));
      }));
    }
    for (std::size_t index = 0; index < inputs.size(); ++index)
      entries.push_back(entry_from_template(templ, inputs[index], index, default_context, upstream));
  }

  const std::string with_catalog = TRY(set_codex_model_catalog_json(config, true));
  // Anthropic Messages upstreams always lose web search, native Responses ones depending on host
  // and model. For Chat Completions this is false, so a "disabled" left from an earlier provider
  // is removed.
  const bool disabled =
      upstream == CodexUpstreamClass::AnthropicMessages ||
      (upstream == CodexUpstreamClass::NativeResponses && web_search_unavailable(with_catalog));
  std::string text = TRY(set_codex_web_search_disabled(with_catalog, disabled));
  // The file is written last, after both config edits have succeeded, so a config that cannot be
  // parsed leaves the existing catalog untouched.
  TRY(write_json_file(files, catalog_path, JsonObject{{"models", std::move(entries)}}));
  return text;
}

// The presence of the key decides, not its content. An empty modelCatalog still goes through the
// build, which clears our keys from the config; without the key the config is returned unchanged,
// even if it names a generated catalog.
Result<std::string> build_codex_model_catalog_if_present(Files& files, const Json& settings,
                                                         std::string_view config,
                                                         CodexUpstreamClass upstream) {
  if (const auto* object = settings.if_object(); object && object->contains("modelCatalog"))
    return build_codex_model_catalog(files, settings, config, upstream);
  return std::string(config);
}

Result<> write_codex_live_with_catalog(Files& files, const Json& settings,
                                       std::optional<std::string_view> category, const Json& auth,
                                       std::optional<std::string_view> config, CodexUpstreamClass upstream) {
  std::optional<std::string> text;
  // Built before the live files are written, so an error here ends the call first. Without a
  // config no catalog is built, and the missing text is passed on as such.
  if (config) text = TRY(build_codex_model_catalog(files, settings, *config, upstream));
  return write_codex_third_party_live(files, category, auth, text);
}

}  // namespace quilvane
