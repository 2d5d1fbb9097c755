#include "live/codex/codex_config_queries.h"

#include <array>

#include "base/log.h"
#include "base/text.h"

namespace quilvane {
namespace {

constexpr std::array<std::string_view, 5> kBuiltinIds = {"amazon-bedrock", "amazon-bedrock-runtime", "openai",
                                                         "ollama", "lmstudio"};

std::optional<toml::Document> parse_quietly(std::string_view config) {
  auto document = toml::Document::parse(config);
  if (!document) return std::nullopt;
  return std::move(*document);
}

/// Null, a blank string and an empty array or object are empty; booleans and numbers never are.
bool is_empty_member(const Json& value) {
  if (value.is_null()) return true;
  if (const auto* text = value.if_string()) return is_blank(*text);
  if (const auto* array = value.if_array()) return array->empty();
  if (const auto* object = value.if_object()) return object->empty();
  return false;
}

/// The path of the active provider's table when it is a custom id holding a table.
std::optional<toml::KeyPath> active_custom_table(const toml::Document& document) {
  const auto id = get_codex_model_provider(document);
  if (!id || !is_custom_codex_provider_id(*id)) return std::nullopt;
  if (!document.is_table_like({"model_providers"})) return std::nullopt;
  toml::KeyPath path{"model_providers", *id};
  if (!document.is_table_like(path)) return std::nullopt;
  return path;
}

}  // namespace

bool is_custom_codex_provider_id(std::string_view id) {
  if (is_blank(id)) return false;
  for (std::string_view builtin : kBuiltinIds)
    if (id == builtin) return false;
  return true;
}

std::vector<std::string> collect_custom_codex_provider_keys(const toml::Document& document,
                                                            const toml::KeyPath& table) {
  std::vector<std::string> out;
  for (std::string& key : document.keys(table)) {
    toml::KeyPath path = table;
    path.push_back(key);
    if (is_custom_codex_provider_id(key) && document.is_table_like(path)) out.push_back(std::move(key));
  }
  return out;
}

std::optional<std::string> get_codex_model_provider(const toml::Document& document) {
  const auto value = document.get_string({"model_provider"});
  if (!value || is_blank(*value)) return std::nullopt;
  return std::string(trim(*value));
}

bool codex_uses_builtin_openai(const toml::Document& document) {
  const auto id = get_codex_model_provider(document);
  return !id || *id == "openai";
}

std::optional<std::string> extract_codex_base_url(std::string_view config) {
  const auto document = parse_quietly(config);
  if (!document) return std::nullopt;
  // Codex's own provider reads its address from `openai_base_url` and never from a top-level `base_url`.
  if (codex_uses_builtin_openai(*document)) return document->get_string({"openai_base_url"});
  if (const auto id = document->get_string({"model_provider"})) {
    if (auto url = document->get_string({"model_providers", *id, "base_url"})) return url;
  }
  return document->get_string({"base_url"});
}

std::optional<std::string> extract_codex_bearer_token(std::string_view config) {
  if (config.find("experimental_bearer_token") == std::string_view::npos) return std::nullopt;
  const auto document = parse_quietly(config);
  if (!document) return std::nullopt;
  std::optional<std::string> token;
  if (const auto table = active_custom_table(*document)) {
    toml::KeyPath path = *table;
    path.push_back("experimental_bearer_token");
    if (document->kind(path) == toml::ItemKind::String) token = document->get_string(path);
  }
  if (!token) token = document->get_string({"experimental_bearer_token"});
  if (!token || is_blank(*token)) return std::nullopt;
  return std::string(trim(*token));
}

std::optional<std::string> extract_codex_auth_api_key(const Json& auth) {
  const auto key = JsonView(auth)["OPENAI_API_KEY"].string();
  if (!key || is_blank(*key)) return std::nullopt;
  return std::string(trim(*key));
}

std::optional<std::string> extract_codex_api_key(const Json* auth, std::optional<std::string_view> config) {
  if (auth) {
    if (auto key = extract_codex_auth_api_key(*auth)) return key;
  }
  if (config) return extract_codex_bearer_token(*config);
  return std::nullopt;
}

std::optional<std::uint64_t> extract_codex_model_context_window(std::string_view config) {
  const auto document = parse_quietly(config);
  if (!document || document->kind({"model_context_window"}) != toml::ItemKind::Integer) return std::nullopt;
  const auto held = document->get({"model_context_window"});
  const auto value = held ? JsonView(*held).i64() : std::nullopt;
  if (!value || *value <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

bool codex_auth_has_non_key_entries(const Json& auth) {
  const auto* object = auth.if_object();
  if (!object) return false;
  for (const auto& member : *object) {
    if (member.key() == "auth_mode" || member.key() == "OPENAI_API_KEY") continue;
    if (!is_empty_member(member.value())) return true;
  }
  return false;
}

bool codex_auth_has_credentials(const Json& auth) {
  if (!auth.is_object()) return false;
  if (auto key = JsonView(auth)["OPENAI_API_KEY"].string(); key && !is_blank(*key)) return true;
  return codex_auth_has_non_key_entries(auth);
}

bool host_matches_domains(std::string_view url, std::span<const std::string_view> domains) {
  std::string_view rest = trim(url);
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    rest = rest.substr(1, rest.find(']') == std::string_view::npos ? rest.npos : rest.find(']') - 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  const std::string host = ascii_lower(trim_end(rest, "."));
  if (host.empty()) return false;
  for (std::string_view domain : domains) {
    const std::string wanted = ascii_lower(trim_start(domain, "."));
    if (host == wanted || (host.size() > wanted.size() && host.ends_with(wanted) &&
                           host[host.size() - wanted.size() - 1] == '.'))
      return true;
  }
  return false;
}

Result<std::string, std::string> set_codex_config_field(std::string_view config, std::string_view field,
                                                        std::string_view value) {
  auto parsed = toml::Document::parse(config);
  if (!parsed) return fail(fmt::format("TOML parse error: {}", parsed.error()));
  toml::Document document = std::move(*parsed);
  const std::string_view trimmed = trim(value);
  auto put = [&](const toml::KeyPath& path) -> Result<void, std::string> {
    if (trimmed.empty()) {
      document.remove(path);
      return {};
    }
    return document.set_string(path, trimmed);
  };

  if (field == "model") {
    TRY(put({"model"}));
  } else if (field == "base_url" || field == "wire_api") {
    // A blank `model_provider` names no table: Codex then uses its own provider, which takes the address
    // from `openai_base_url` and has no wire to choose.
    const auto provider = get_codex_model_provider(document);
    if (!provider || *provider == "openai") {
      if (field == "base_url") TRY(put({"openai_base_url"}));
    } else if (*provider == "ollama" || *provider == "lmstudio") {
      return fail(
          fmt::format("Codex 禁止覆盖内置 provider `{}`（0.148 起会拒绝加载整份配置），无法改写其 "
                      "{}；请改用自定义 provider id",
                      *provider, field));
    } else {
      if (document.kind({"model_providers"}) != toml::ItemKind::None &&
          !document.is_table_like({"model_providers"})) {
        log::warn("config.toml 的 model_providers 不是表，已重置为空表");
        document.remove({"model_providers"});
      }
      TRY(document.create_table({"model_providers"}, toml::TableStyle::Standard));
      const toml::KeyPath entry{"model_providers", *provider};
      if (document.kind(entry) == toml::ItemKind::None)
        TRY(document.create_table(entry, toml::TableStyle::Standard));
      if (document.is_table_like(entry)) {
        const auto name = document.get_string({"model_providers", *provider, "name"});
        if (is_custom_codex_provider_id(*provider) && (!name || is_blank(*name)))
          TRY(document.set_string({"model_providers", *provider, "name"}, *provider));
        TRY(put({"model_providers", *provider, std::string(field)}));
      } else {
        log::warn("config.toml 的 [model_providers.{}] 结构异常，{} 改写为顶层字段", *provider, field);
        TRY(put({std::string(field)}));
      }
    }
  } else {
    return fail(fmt::format("unsupported field: {}", field));
  }
  return document.print_checked();
}

JsonObject build_codex_provider_table(std::optional<std::string_view> base_url, bool supports_websockets) {
  JsonObject table{{"name", "OpenAI"},
                   {"requires_openai_auth", true},
                   {"supports_websockets", supports_websockets},
                   {"wire_api", "responses"}};
  if (base_url) table["base_url"] = trim_end(*base_url, "/");
  return table;
}

Result<void, std::string> insert_codex_table(toml::Document& document, const toml::KeyPath& path,
                                             const JsonObject& entries) {
  TRY(document.create_table(path, toml::TableStyle::Standard));
  for (const auto& member : entries) {
    toml::KeyPath key = path;
    key.emplace_back(member.key());
    TRY(document.set(key, member.value()));
  }
  return {};
}

void strip_codex_bearer_placeholders(toml::Document& document, const toml::KeyPath& table) {
  for (const std::string& key : document.keys(table)) {
    toml::KeyPath token = table;
    token.push_back(key);
    if (!document.is_table_like(token)) continue;
    token.push_back("experimental_bearer_token");
    if (document.get_string(token) == kProxyManagedKey) document.remove(token);
  }
}

Result<toml::Document> parse_codex_config(std::string_view config) {
  auto document = toml::Document::parse(config);
  if (!document) return fail_message("Invalid Codex config.toml: {}", document.error());
  return std::move(*document);
}

Result<std::string> print_codex_config(const toml::Document& document) {
  auto text = document.print_checked();
  if (!text) return fail_message("Invalid Codex config.toml: {}", text.error());
  return std::move(*text);
}

}  // namespace quilvane
