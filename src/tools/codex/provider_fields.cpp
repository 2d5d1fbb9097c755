// Where a Codex provider keeps its address, key and model: the address in the table `model_provider` names
// (else at the top of `config.toml`), the model at the top, the key in `auth.json`'s `OPENAI_API_KEY` or, for
// a provider that keeps it there, in the table's `experimental_bearer_token`.
#include "tools/provider_fields.h"

#include "base/text.h"
#include "live/codex/codex_config_queries.h"

namespace quilvane {
namespace {

AppError config_error(std::string_view error) {
  return AppError::localized("provider.codex.config.invalid",
                             fmt::format("Codex config.toml 无效：{}", error),
                             fmt::format("Codex's config.toml is not valid TOML: {}", error));
}

/// Where the config keeps a bearer token: the active custom table's, else the top's; none when it holds none.
std::optional<toml::KeyPath> bearer_token_path(const toml::Document& document) {
  if (const auto id = get_codex_model_provider(document); id && is_custom_codex_provider_id(*id)) {
    toml::KeyPath path{"model_providers", *id, "experimental_bearer_token"};
    if (document.kind(path) == toml::ItemKind::String) return path;
  }
  if (document.kind({"experimental_bearer_token"}) == toml::ItemKind::String) {
    return toml::KeyPath{"experimental_bearer_token"};
  }
  return std::nullopt;
}

std::string dotted(const toml::KeyPath& path) {
  std::string out;
  for (const std::string& part : path) out += (out.empty() ? "" : ".") + part;
  return out;
}

Result<ProviderRecord> read_codex_fields(const Json& settings) {
  const JsonView view(settings);
  const std::string_view config = view["config"].text();
  toml::Document document;
  if (!is_blank(config)) {
    auto parsed = toml::Document::parse(config);
    if (!parsed) return fail(config_error(parsed.error()));
    document = std::move(*parsed);
  }
  ProviderRecord read;
  read.builtin = codex_uses_builtin_openai(document);
  const auto active = get_codex_model_provider(document);
  read.url = extract_codex_base_url(config).value_or("");
  read.url_at = read.builtin ? "openai_base_url" : dotted({"model_providers", *active, "base_url"});
  // Settings stored with the address beside the text (older ones, and those other programs write) are sent
  // there by the proxy, and read there here.
  const auto beside = [&](std::initializer_list<std::string_view> names) -> std::optional<std::string_view> {
    for (const std::string_view name : names)
      if (const auto text = view[name].string(); text && !is_blank(*text)) return name;
    return std::nullopt;
  };
  if (is_blank(read.url)) {
    if (const auto name = beside({"base_url", "baseURL"})) {
      read.url = std::string(view[*name].text());
      read.url_at = std::string(*name);
    }
  }
  if (const auto key = extract_codex_auth_api_key(view["auth"].copy())) {
    read.key = *key;
    read.key_at = "auth.OPENAI_API_KEY";
  } else if (const auto token = bearer_token_path(document)) {
    read.key = document.get_string(*token).value_or("");
    read.key_at = dotted(*token);
  } else if (const auto variable =
                 read.builtin ? std::nullopt : document.get_string({"model_providers", *active, "env_key"})) {
    read.key_at = fmt::format("${}", *variable);
  } else if (const auto name = beside({"apiKey", "api_key"})) {
    read.key = std::string(view[*name].text());
    read.key_at = std::string(*name);
  } else {
    read.key_at = "auth.OPENAI_API_KEY";
  }
  read.model = document.get_string({"model"}).value_or("");
  if (!read.model.empty()) read.models.push_back(read.model);
  if (!read.builtin) read.name = document.get_string({"model_providers", *active, "name"}).value_or("");
  return read;
}

/// The text of a provider that has none yet: one table of its own, chosen as the model provider.
Result<std::string, std::string> new_codex_config(ProviderIdentity identity) {
  std::string key;
  for (const char c : identity.id)
    key += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  if (key.empty() || !is_custom_codex_provider_id(key)) key = "custom";
  toml::Document document;
  TRY(document.set_string({"model_provider"}, key));
  TRY(insert_codex_table(document, {"model_providers", key},
                         JsonObject{{"name", is_blank(identity.name) ? std::string_view(key) : identity.name},
                                    {"wire_api", "responses"},
                                    {"requires_openai_auth", true}}));
  return document.print_checked();
}

AppError field_error(std::string_view error) { return AppError::message(error); }

Result<Json> write_codex(Json settings, const ProviderFields& fields, ProviderIdentity identity) {
  if (!settings.is_null() && !settings.is_object()) {
    return fail(AppError::localized("provider.codex.settings.not_object", "Codex 配置必须是 JSON 对象",
                                    "Codex configuration must be a JSON object"));
  }
  // A field the form did not change is not written, so that its place and spelling stay as they were.
  const ProviderRecord was = settings.is_null() ? ProviderRecord{} : TRY(read_codex_fields(settings));
  const auto changed = [](const std::optional<std::string>& field, const std::string& held) {
    return field && trim(*field) != held;
  };
  const bool new_provider = settings.is_null() || settings.as_object().empty();
  JsonObject& top = ensure_object(settings);
  std::string config(member(top, "config").text());
  // A text is made for a new provider, or for an address or a model to go in: Codex's own provider keeps
  // none, and an edit of its name or key must not give it a table of its own.
  const bool fresh =
      is_blank(config) &&
      (new_provider || !(is_blank(fields.url.value_or("")) && is_blank(fields.model.value_or(""))));
  if (fresh) config = TRY(map_error(new_codex_config(identity), config_error));
  const toml::Document before = TRY(map_error(toml::Document::parse(config), config_error));

  // The key stays where the provider keeps it: in the table when its token is there and `auth.json` holds
  // none, else in `auth.json`.
  const std::string key(trim(fields.key.value_or("")));
  const bool key_changed = changed(fields.key, was.key);
  // Codex reads such a table's key from the variable alone: a key written anywhere else would not be sent.
  if (key_changed && was.key_at.starts_with('$')) {
    const std::string_view variable = std::string_view(was.key_at).substr(1);
    return fail(AppError::localized(
        "provider.codex.key_in_variable",
        fmt::format("该供应商的密钥由环境变量 {} 提供：请在该变量中设置，或在原始配置中移除 env_key",
                    variable),
        fmt::format(
            "This provider's key comes from the variable {}: set it there, or take env_key out in the "
            "raw settings",
            variable)));
  }
  const auto token = bearer_token_path(before);
  const bool key_in_auth = !token || extract_codex_auth_api_key(member(top, "auth").copy()).has_value();
  if (key_changed && key_in_auth) {
    JsonObject& auth = ensure_object(top["auth"]);
    if (key.empty()) {
      remove_member(auth, "OPENAI_API_KEY");
    } else {
      auth["OPENAI_API_KEY"] = key;
    }
  } else if (key_changed) {
    toml::Document document = before;
    if (key.empty()) {
      document.remove(*token);
    } else {
      TRY(map_error(document.set_string(*token, key), config_error));
    }
    config = TRY(map_error(document.print_checked(), config_error));
  }
  // Codex's settings always carry `auth.json`, empty or not.
  if (!top.contains("auth")) top["auth"] = JsonObject{};
  if (fields.url && (fresh || changed(fields.url, was.url)))
    config = TRY(map_error(set_codex_config_field(config, "base_url", *fields.url), field_error));
  if (changed(fields.model, was.model))
    config = TRY(map_error(set_codex_config_field(config, "model", *fields.model), field_error));
  if (!config.empty() || top.contains("config")) top["config"] = std::move(config);
  return settings;
}

Result<std::optional<ProviderRecord>> read_codex(const Json& settings) { return read_codex_fields(settings); }

constexpr ProviderFieldsFacet kCodex{&read_codex, &write_codex};

}  // namespace

const ProviderFieldsFacet& codex_provider_fields() { return kCodex; }

}  // namespace quilvane
