#include "live/grok/grok_config.h"

#include "base/text.h"
#include "base/told_kinds.h"
#include "formats/toml_document.h"
#include "live/local_proxy_url.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace quilvane {
namespace {

AppError invalid_toml(std::string_view message) {
  return AppError::localized("provider.grokbuild.config.invalid_toml",
                             fmt::format("Grok Build config.toml 格式错误: {}", message),
                             fmt::format("Invalid Grok Build config.toml: {}", message));
}

AppError field_missing(std::string_view field) {
  return AppError::localized("provider.grokbuild.field.missing",
                             fmt::format("Grok Build 配置缺少有效的 {} 字段", field),
                             fmt::format("Grok Build configuration is missing a valid {} field", field));
}

AppError default_entry_missing(std::string_view key) {
  return AppError::localized("provider.grokbuild.default_model.missing",
                             fmt::format("Grok Build 配置缺少 [model.\"{}\"]", key),
                             fmt::format("Grok Build configuration is missing [model.\"{}\"]", key));
}

/// The text as a plain value, or the reader's message.
Result<Json, std::string> read_toml_value(std::string_view text) {
  const toml::Document document = TRY(toml::Document::parse(text));
  return document.to_json();
}

std::optional<std::string> non_blank_trimmed(JsonView value) { return owned(non_blank(value.string())); }

}  // namespace

Path get_grok_config_path() { return get_grok_config_dir() / "config.toml"; }

Result<> parse_grok_config_toml(std::string_view text) {
  if (is_blank(text)) return {};
  if (auto parsed = toml::Document::parse(text); !parsed) return fail(invalid_toml(parsed.error()));
  return {};
}

Result<Json> read_grok_live_settings(Files& files) {
  const Path path = get_grok_config_path();
  if (!files.path_exists(path)) {
    return fail(AppError::localized("grokbuild.config.missing", "Grok Build 配置文件不存在",
                                    "Grok Build configuration file not found"));
  }
  std::string text = TRY(files.read_text_file(path));
  // The user's own file: told by its path, as every tool's file that does not parse.
  if (auto parsed = parse_grok_config_toml(text); !parsed) {
    return fail(std::move(parsed.error()).told_as(Told::Toml, {path_text(path)}));
  }
  return JsonObject{{"config", std::move(text)}};
}

Result<> write_grok_live_config(Files& files, const Json& settings) {
  const std::optional<std::string_view> text = JsonView(settings)["config"].string();
  if (!settings.is_object() || !text) {
    return fail(AppError::localized("provider.grokbuild.config.missing", "Grok Build 配置缺少 config 字段",
                                    "Grok Build configuration is missing the config field"));
  }
  TRY(parse_grok_config_toml(*text));
  return files.write_file_atomically(get_grok_config_path(), *text);
}

Result<> validate_grok_config(std::string_view text) {
  const Json root =
      TRY(map_error(read_toml_value(text), [](const std::string& error) { return invalid_toml(error); }));
  if (!root.is_object()) {
    return fail(AppError::localized("provider.grokbuild.config.not_table",
                                    "Grok Build 配置必须是 TOML 表结构",
                                    "Grok Build configuration must be a TOML table"));
  }
  const JsonView models = JsonView(root)["models"];
  if (!models.is_object()) {
    return fail(AppError::localized("provider.grokbuild.models.missing", "Grok Build 配置缺少 [models]",
                                    "Grok Build configuration is missing [models]"));
  }
  const std::optional<std::string> key = non_blank_trimmed(models["default"]);
  if (!key) return fail(field_missing("default"));
  const JsonView model_table = JsonView(root)["model"];
  if (!model_table.is_object()) {
    return fail(AppError::localized("provider.grokbuild.model.missing", "Grok Build 配置缺少 [model.<name>]",
                                    "Grok Build configuration is missing [model.<name>]"));
  }
  const JsonView entry = model_table[*key];
  if (!entry.is_object()) return fail(default_entry_missing(*key));
  for (const std::string_view field : {"model", "base_url", "name"}) {
    if (!non_blank_trimmed(entry[field])) return fail(field_missing(field));
  }
  if (!non_blank_trimmed(entry["api_key"]) && !non_blank_trimmed(entry["env_key"])) {
    return fail(AppError::localized("provider.grokbuild.credentials.missing",
                                    "Grok Build 配置缺少有效的 api_key 或 env_key 字段",
                                    "Grok Build configuration is missing a valid api_key or env_key field"));
  }
  if (!non_blank_trimmed(entry["api_backend"])) return fail(field_missing("api_backend"));
  // Grok Build runs without a `context_window` of the entry's own; one that is written must be a size.
  if (entry["context_window"].exists() &&
      (!entry["context_window"].get()->is_int64() || entry["context_window"].i64().value_or(0) <= 0)) {
    return fail(AppError::localized("provider.grokbuild.context_window.invalid",
                                    "Grok Build context_window 必须是正整数",
                                    "Grok Build context_window must be a positive integer"));
  }
  return {};
}

std::optional<GrokDefaultModel> parse_grok_model_config(std::string_view text) {
  const auto root = read_toml_value(text);
  if (!root || !root->is_object()) return std::nullopt;
  const JsonView models = JsonView(*root)["models"];
  if (!models.is_object() || !models["default"].is_string()) return std::nullopt;
  const JsonView table = JsonView(*root)["model"];
  if (!table.is_object()) return std::nullopt;
  GrokDefaultModel parsed;
  parsed.key = std::string(trim(models["default"].text()));
  const JsonView entry = table[parsed.key];
  if (!entry.is_object()) return std::nullopt;
  for (const std::string_view field : {"model", "base_url", "name", "api_backend"}) {
    if (!entry[field].is_string()) return std::nullopt;
  }
  std::optional<std::int64_t> context_window;
  if (entry["context_window"].exists()) {
    context_window = entry["context_window"].i64();
    if (!context_window || !entry["context_window"].get()->is_int64()) return std::nullopt;
  }
  parsed.model = std::string(trim(entry["model"].text()));
  parsed.base_url = std::string(trim_end(entry["base_url"].text(), "/"));
  parsed.name = std::string(trim(entry["name"].text()));
  parsed.api_backend = std::string(trim(entry["api_backend"].text()));
  parsed.api_key = non_blank_trimmed(entry["api_key"]);
  parsed.env_key = non_blank_trimmed(entry["env_key"]);
  parsed.context_window = context_window.value_or(0);
  return parsed;
}

std::optional<std::string> extract_grok_base_url(std::string_view text) {
  return parse_grok_model_config(text).transform(
      [](GrokDefaultModel entry) { return std::move(entry.base_url); });
}

std::optional<std::pair<std::string, std::string>> extract_grok_api_key(std::string_view text) {
  std::optional<GrokDefaultModel> entry = parse_grok_model_config(text);
  if (!entry) return std::nullopt;
  if (entry->api_key) return std::pair(std::move(entry->base_url), std::move(*entry->api_key));
  if (!entry->env_key) return std::nullopt;
  const std::optional<std::string> variable = get_env(entry->env_key->c_str());
  if (!variable || is_blank(*variable)) return std::nullopt;
  return std::pair(std::move(entry->base_url), std::string(trim(*variable)));
}

std::optional<std::string> extract_grok_inline_api_key(std::string_view text) {
  return parse_grok_model_config(text).and_then(
      [](GrokDefaultModel entry) { return std::move(entry.api_key); });
}

bool grok_api_key_is_proxy_placeholder(std::string_view text) {
  return extract_grok_inline_api_key(text) == kProxyManagedKey;
}

bool grok_base_url_matches(std::string_view text, std::string_view url) {
  const std::optional<GrokDefaultModel> entry = parse_grok_model_config(text);
  return entry && points_at_local_proxy(entry->base_url, url);
}

Result<std::string> set_grok_default_model_field(std::string_view text, std::string_view field,
                                                 std::string_view value) {
  toml::Document document = TRY(
      map_error(toml::Document::parse(text), [](const std::string& error) { return invalid_toml(error); }));
  const std::optional<std::string> stored = document.get_string({"models", "default"});
  const std::string key = stored ? std::string(trim(*stored)) : std::string();
  if (key.empty()) {
    return fail(AppError::localized("provider.grokbuild.default_model.missing",
                                    "Grok Build 配置缺少 models.default",
                                    "Grok Build configuration is missing models.default"));
  }
  if (!document.is_table_like({"model", key})) return fail(default_entry_missing(key));
  TRY(map_error(document.set_string({"model", key, std::string(field)}, value),
                [](const std::string& error) { return AppError::message(error); }));
  return map_error(document.print_checked(), [](const std::string& error) { return invalid_toml(error); });
}

Result<> strip_grok_mcp_servers(Json& settings) {
  const std::optional<std::string_view> text = JsonView(settings)["config"].string();
  if (!settings.is_object() || !text || text->find("mcp") == std::string_view::npos) return {};
  toml::Document document = TRY(map_error(toml::Document::parse(*text), [](const std::string& error) {
    return AppError::message(fmt::format("Invalid Grok Build config.toml: {}", error));
  }));
  bool removed = document.remove({"mcp_servers"});
  if (document.is_table_like({"mcp"})) {
    removed = document.remove({"mcp", "servers"}) || removed;
    if (document.keys({"mcp"}).empty()) document.remove({"mcp"});
  }
  if (removed) {
    settings.as_object()["config"] = TRY(map_error(document.print_checked(), [](const std::string& error) {
      return AppError::message(fmt::format("Invalid Grok Build config.toml: {}", error));
    }));
  }
  return {};
}

}  // namespace quilvane
