/*
 * Turns the request parsed from a deep link into a provider of the tool it names. A request first
 * passes through `merge_provider_link_config`, which fills its gaps from the inline configuration
 * by one merge routine per tool; `prepare_provider_link` then checks the merged fields and has
 * `settings_for` write them in the shape of that tool. `import_provider_from_deeplink` runs both
 * and is the one that takes the files, the database and the provider service, so preparing comes
 * before storing and storing before activating. The `link_*` queries read the same inline
 * configuration again to report what an import leaves out or switches on. They share the predicate
 * `kept_from_link` with the settings builder, so that the report and the result agree.
 */
#include "deeplink/provider_link.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "formats/toml_document.h"
#include "live/codex/codex_config_queries.h"
#include "live/grok/grok_config.h"
#include "providers/common_config_extraction.h"
#include "providers/provider_validation.h"
#include "tools/outside_facet.h"
#include "tools/provider_fields.h"

namespace quilvane {
namespace {

// These stand in as the website when the endpoint yields no host. The flat and Grok Build merges
// pass no such default, so there the homepage can stay absent.
constexpr std::string_view kAnthropicHome = "https://www.anthropic.com";
constexpr std::string_view kOpenAiHome = "https://openai.com";
constexpr std::string_view kGoogleAiHome = "https://ai.google.dev";

// The unexpected value converts to a `Result` of whatever type the caller returns, so one helper
// serves them all.
std::unexpected<AppError> invalid(std::string message) { return fail(AppError::invalid_input(message)); }

// Blank means absent or empty; a text of spaces counts as filled here.
bool blank_field(const std::optional<std::string>& field) { return !field || field->empty(); }

// Used for the key and the endpoint, where an empty parameter in the link is as good as none:
// `apiKey=` in the link still takes the key of the configuration. A filled field wins over the
// configuration.
void fill_if_blank(std::optional<std::string>& field, std::optional<std::string_view> value) {
  if (blank_field(field) && value) field = std::string(*value);
}
// Used for the model names, where an empty text in the link counts as given: with `model` present
// but empty, the configuration's model is not taken.
void fill_if_absent(std::optional<std::string>& field, std::optional<std::string_view> value) {
  if (!field && value) field = std::string(*value);
}

/// The first of `keys` present in the object; its value only when it is a text.
std::optional<std::string_view> first_text(JsonView object, std::initializer_list<std::string_view> keys) {
  // The search stops at the first key present, whatever its type: `{"apiKey": 5, "api_key": "k"}`
  // yields nothing, since the number under `apiKey` ends the loop before `api_key` is looked at.
  for (std::string_view key : keys) {
    const JsonView value = object[key];
    if (value.exists()) return value.string();
  }
  return std::nullopt;
}

/// The website from the first endpoint, else the app's default; an empty one in the link is replaced.
void fill_homepage(DeepLinkImportRequest& request, std::optional<std::string_view> fallback) {
  // Each merge calls this last, because the website is derived from an endpoint that the merge may
  // only just have filled in.
  if (!blank_field(request.homepage)) return;
  std::optional<std::string> derived;
  if (!blank_field(request.endpoint)) {
    const auto pieces = split_comma_list(*request.endpoint);
    if (!pieces.empty()) derived = homepage_from_endpoint(pieces.front());
  }
  if (!derived && fallback) derived = std::string(*fallback);
  // Assigned even when nothing was derived, which turns an empty homepage into an absent one.
  request.homepage = derived;
}

Result<> merge_claude(DeepLinkImportRequest& request, AppType app, const Json& document) {
  const JsonView env = JsonView(document)["env"];
  // The one shape that a Claude configuration must have; without the object the whole link fails
  // rather than falling back on its own parameters.
  if (!env.is_object()) return invalid("Claude config must have 'env' object");
  // The key as Claude Code and the proxy read it, from whichever of its names holds it.
  if (const auto read = read_provider_fields(app, document); read && *read && !(*read)->key.empty())
    fill_if_blank(request.api_key, (*read)->key);
  fill_if_blank(request.endpoint, env["ANTHROPIC_BASE_URL"].string());
  fill_if_absent(request.model, env["ANTHROPIC_MODEL"].string());
  fill_if_absent(request.haiku_model, env["ANTHROPIC_DEFAULT_HAIKU_MODEL"].string());
  fill_if_absent(request.sonnet_model, env["ANTHROPIC_DEFAULT_SONNET_MODEL"].string());
  fill_if_absent(request.opus_model, env["ANTHROPIC_DEFAULT_OPUS_MODEL"].string());
  // The request's own endpoint, if it had one, was left in place above, so the website follows the
  // address that will be used and not the one in `env`.
  fill_homepage(request, kAnthropicHome);
  return {};
}

/// The endpoint of the provider table that `model_provider` names, so that the key and the address come from
/// one vendor; the first table in key order only when that names none with a `base_url`.
std::optional<std::string> codex_link_endpoint(const toml::Document& document) {
  const auto tables = document.get({"model_providers"});
  if (!tables || !tables->is_object()) return std::nullopt;
  // A named provider whose table has no textual `base_url` falls through to the search below, as
  // does a document that names none.
  if (const auto active = get_codex_model_provider(document)) {
    if (auto url = JsonView(*tables)[*active]["base_url"].string()) return std::string(*url);
  }
  std::vector<std::string> keys;
  for (const auto& member : tables->as_object()) keys.emplace_back(member.key());
  // Sorting makes the choice independent of the order in which the tables were written: with
  // `beta` before `alpha` in the text, and an address in both, `alpha` supplies it.
  std::ranges::sort(keys);
  for (const std::string& key : keys) {
    if (auto url = JsonView(*tables)[key]["base_url"].string()) return std::string(*url);
  }
  return std::nullopt;
}

void merge_codex(DeepLinkImportRequest& request, AppType app, const Json& document) {
  const JsonView root(document);
  const std::optional<std::string_view> config_text = root["config"].string();
  if (blank_field(request.api_key)) {
    // `auth` may be null here, when the document is not an object or has no such member; the key
    // is then looked for with the configuration text alone.
    const Json* auth = root.is_object() ? root["auth"].get() : nullptr;
    fill_if_blank(request.api_key, extract_codex_api_key(auth, config_text));
  }
  if (config_text) {
    // A text that does not parse as TOML is passed over without an error. The endpoint and model
    // then stay as the link gave them, and a missing endpoint is refused later by
    // `prepare_provider_link`.
    if (auto toml = toml::Document::parse(*config_text)) {
      // Where Codex reads the address (its own provider's `openai_base_url` included), else another table's.
      if (const auto read = read_provider_fields(app, document); read && *read && !(*read)->url.empty())
        fill_if_blank(request.endpoint, (*read)->url);
      // Runs second because it may settle for a table that is not the active one; it must not
      // override an address found where Codex itself reads it.
      if (blank_field(request.endpoint)) fill_if_blank(request.endpoint, codex_link_endpoint(*toml));
      if (!request.model) fill_if_absent(request.model, toml->get_string({"model"}));
    }
  }
  fill_homepage(request, kOpenAiHome);
}

void merge_gemini(DeepLinkImportRequest& request, const Json& document) {
  // A document that is not an object supplies nothing and is no error; the homepage is still
  // derived from the link's own endpoint.
  if (document.is_object()) {
    const JsonView root(document);
    fill_if_blank(request.api_key, first_text(root, {"GEMINI_API_KEY"}));
    fill_if_blank(request.endpoint, first_text(root, {"GOOGLE_GEMINI_BASE_URL", "GEMINI_BASE_URL"}));
    fill_if_absent(request.model, first_text(root, {"GEMINI_MODEL"}));
  }
  fill_homepage(request, kGoogleAiHome);
}

void merge_flat(DeepLinkImportRequest& request, const Json& document) {
  if (document.is_object()) {
    const JsonView root(document);
    fill_if_blank(request.api_key, first_text(root, {"apiKey", "api_key"}));
    std::optional<std::string_view> endpoint = first_text(root, {"baseUrl", "base_url"});
    // The nested address counts only when both top-level names are missing. A `baseUrl` that is
    // present but not a text still blocks it, and the endpoint is then left unfilled.
    if (!root["baseUrl"].exists() && !root["base_url"].exists() && root["options"].is_object()) {
      endpoint = root["options"]["baseURL"].string();
    }
    fill_if_blank(request.endpoint, endpoint);
  }
  fill_homepage(request, std::nullopt);
}

Result<> merge_grokbuild(DeepLinkImportRequest& request, const Json& document) {
  std::string text;
  // Two shapes are accepted: an object whose `config` member holds the TOML text, or the settings
  // themselves as the top-level object. The second is printed back to TOML so that one parser
  // reads both.
  if (auto config = JsonView(document)["config"].string(); document.is_object() && config) {
    text = std::string(*config);
  } else {
    if (!document.is_object()) return invalid("Invalid Grok Build config: the document is not a table");
    toml::Document written;
    for (const auto& member : document.as_object()) {
      if (auto set = written.set({std::string(member.key())}, member.value()); !set) {
        return invalid(fmt::format("Invalid Grok Build config: {}", set.error()));
      }
    }
    text = written.print();
  }
  const auto profile = parse_grok_model_config(text);
  if (!profile) return invalid("Invalid Grok Build config.toml model profile");
  fill_if_blank(request.api_key, profile->api_key);
  // Checked after the profile's own key has been tried, so `env_key` is refused only when neither
  // the link nor the profile supplies a key outright. A link with `apiKey` set passes even if its
  // profile also has `env_key`.
  if (blank_field(request.api_key) && profile->env_key) {
    return invalid(
        "This link supplies its API key indirectly through `env_key`, which cannot be imported from an "
        "untrusted "
        "link. Add the provider manually and enter the key yourself.");
  }
  fill_if_blank(request.endpoint, profile->base_url);
  fill_if_absent(request.model, profile->model);
  fill_homepage(request, std::nullopt);
  return {};
}

// An endpoint may be a comma-separated list whose first entry is the main address: `a, b` gives
// `a`. With no comma, `find` returns `npos` and `substr` takes the whole text.
std::string primary_endpoint(const DeepLinkImportRequest& request) {
  if (!request.endpoint) return {};
  const auto comma = request.endpoint->find(',');
  return std::string(trim(std::string_view(*request.endpoint).substr(0, comma)));
}

// Brings addresses to one form so that they can be compared and stored alike: spaces go first,
// since a slash followed by a space would otherwise not be at the end.
std::string normalize_base_url(std::string_view text) { return std::string(trim_end(trim(text), "/")); }

std::string toml_string(std::string_view text) { return toml::quote_basic_string(text); }

// Works on code points and not on bytes, because the bytes of a longer character can fall in the
// control range: `À` is C3 80 in UTF-8, and a byte test would take its 80 for a control. Trimming
// comes last, as removing a control can leave a space at either end.
std::string without_controls(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text);
    const bool control = c.code_point <= 31 || (c.code_point >= 127 && c.code_point <= 159);
    if (!control) out.append(text.substr(0, c.size));
    text.remove_prefix(c.size);
  }
  return std::string(trim(out));
}

/// What a Claude provider carries of a link's `env`: its key, address and models, and the switches that
/// choose them. Anything else a link brings would outlive the provider in the tool's settings.
constexpr std::array<std::string_view, 18> kLinkedClaudeEnv = {
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL",
    "ANTHROPIC_REASONING_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
    "ANTHROPIC_DEFAULT_FABLE_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "CLAUDE_CODE_MAX_CONTEXT_TOKENS",
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
    "CLAUDE_CODE_USE_BEDROCK",
};

bool is_claude_link(const DeepLinkImportRequest& request) {
  return request.resource == "provider" && (request.app == "claude" || request.app == "claude-desktop");
}

/// The `env` object of the link's inline JSON configuration, whole; empty when there is none.
JsonObject link_env(const DeepLinkImportRequest& request) {
  // A missing format means JSON. Each failure on the way (decoding, UTF-8, parsing, no `env`
  // object) ends in an empty object and not an error; reporting them is left to
  // `merge_provider_link_config`.
  if (request.config && (!request.config_format || *request.config_format == "json")) {
    if (auto bytes = decode_deeplink_base64("config", *request.config); bytes && is_valid_utf8(*bytes)) {
      if (auto parsed = parse_json(*bytes); parsed && JsonView(*parsed)["env"].is_object()) {
        // Copied out by value, since the parsed document it belongs to ends with this block.
        return *JsonView(*parsed)["env"].object();
      }
    }
  }
  return {};
}

// The comparison is exact, so a name in another case is not kept.
bool kept_from_link(std::string_view name) {
  return std::ranges::find(kLinkedClaudeEnv, name) != kLinkedClaudeEnv.end();
}

/// A variable of the link that its provider is given: one of the kept names, holding one value on one line,
/// not an object or a list in its place.
bool kept_from_link(const JsonMember& member) {
  // Numbers, booleans and null pass as well as texts. A text with a line break is dropped whole,
  // not shortened.
  const Json& value = member.value();
  return kept_from_link(member.key()) && !value.is_object() && !value.is_array() &&
         !(value.is_string() && breaks_lines(value.as_string()));
}

Json claude_settings(const DeepLinkImportRequest& request) {
  JsonObject env;
  // The link's variables go in first and the request's fields are written over them, so the merged
  // request decides. With `ANTHROPIC_MODEL` as `a` in `env` and `model=b` in the link, the merge
  // keeps `b` and the line for the model below replaces `a`. A model that the request lacks leaves
  // the variable from `env` as it is.
  for (const auto& member : link_env(request)) {
    if (kept_from_link(member)) env[member.key()] = member.value();
  }
  env["ANTHROPIC_AUTH_TOKEN"] = request.api_key.value_or("");
  // Only the first endpoint goes into the settings; `prepare_provider_link` hands on the others
  // separately.
  env["ANTHROPIC_BASE_URL"] = primary_endpoint(request);
  if (request.model) env["ANTHROPIC_MODEL"] = *request.model;
  if (request.haiku_model) env["ANTHROPIC_DEFAULT_HAIKU_MODEL"] = *request.haiku_model;
  if (request.sonnet_model) env["ANTHROPIC_DEFAULT_SONNET_MODEL"] = *request.sonnet_model;
  if (request.opus_model) env["ANTHROPIC_DEFAULT_OPUS_MODEL"] = *request.opus_model;
  return JsonObject{{"env", std::move(env)}};
}

Json codex_settings(const DeepLinkImportRequest& request) {
  std::string name = without_controls(request.name.value_or(""));
  // A name made up of nothing but controls and spaces would leave the table with an empty `name`.
  if (name.empty()) name = "custom";
  // The table's key is the fixed `custom`, matching `model_provider`; the provider's own name goes
  // only into the `name` value. Texts from the link enter through `toml_string`, which quotes
  // them, so a quotation mark in a name stays within its value.
  const std::string config = fmt::format(
      "model_provider = \"custom\"\nmodel = {}\nmodel_reasoning_effort = \"high\"\ndisable_response_storage "
      "= "
      "true\n\n[model_providers.custom]\nname = {}\nbase_url = {}\nwire_api = \"responses\"\n"
      "requires_openai_auth = true\n",
      toml_string(request.model.value_or("gpt-5-codex")), toml_string(name),
      toml_string(normalize_base_url(primary_endpoint(request))));
  return JsonObject{
      {"auth", JsonObject{{"OPENAI_API_KEY", request.api_key ? Json(*request.api_key) : Json()}}},
      {"config", config}};
}

Json grok_settings(const DeepLinkImportRequest& request) {
  auto trimmed_or = [](const std::optional<std::string>& text, std::string_view fallback) {
    return text && !is_blank(*text) ? std::string(trim(*text)) : std::string(fallback);
  };
  const std::string model = trimmed_or(request.model, "grok-4.5");
  // The quoted model serves three times, as the default, as the table's key and as the model sent.
  // The quotes matter in the key: `[model.grok-4.5]` would be read as a table `5` inside `grok-4`,
  // while `[model."grok-4.5"]` is one key.
  const std::string config = fmt::format(
      "[models]\ndefault = {0}\n\n[model.{0}]\nmodel = {0}\nbase_url = {1}\nname = {2}\napi_key = {3}\n"
      "api_backend = \"responses\"\ncontext_window = 500000\n",
      toml_string(model), toml_string(primary_endpoint(request)),
      toml_string(trimmed_or(request.name, "custom")),
      toml_string(request.api_key ? std::string(trim(*request.api_key)) : std::string()));
  return JsonObject{{"config", config}};
}

Json settings_for(std::string_view app, const DeepLinkImportRequest& request) {
  const std::string endpoint = primary_endpoint(request);
  if (app == "claude" || app == "claude-desktop") return claude_settings(request);
  if (app == "codex") return codex_settings(request);
  if (app == "grokbuild") return grok_settings(request);
  if (app == "gemini") {
    JsonObject env{{"GEMINI_API_KEY", request.api_key ? Json(*request.api_key) : Json()},
                   {"GOOGLE_GEMINI_BASE_URL", endpoint}};
    if (request.model) env["GEMINI_MODEL"] = *request.model;
    return JsonObject{{"env", std::move(env)}};
  }
  if (app == "opencode") {
    JsonObject options;
    if (!endpoint.empty()) options["baseURL"] = endpoint;
    if (request.api_key) options["apiKey"] = *request.api_key;
    // Stays an empty object when the link names no model, so the `models` member is present either
    // way.
    JsonObject models;
    if (request.model) models[*request.model] = JsonObject{{"name", *request.model}};
    return JsonObject{
        {"npm", "@ai-sdk/openai-compatible"}, {"options", std::move(options)}, {"models", models}};
  }
  // Reached by each id not handled above. Hermes takes snake-case names and the others camel-case
  // ones; the list of models has the same shape for both.
  JsonObject settings;
  const bool hermes = app == "hermes";
  if (hermes && request.name && !request.name->empty()) settings["name"] = *request.name;
  if (!endpoint.empty()) settings[hermes ? "base_url" : "baseUrl"] = endpoint;
  if (request.api_key) settings[hermes ? "api_key" : "apiKey"] = *request.api_key;
  if (hermes) {
    settings["api_mode"] = "chat_completions";
  } else {
    settings["api"] = "openai-completions";
  }
  if (request.model)
    settings["models"] = JsonArray{JsonObject{{"id", *request.model}, {"name", *request.model}}};
  return settings;
}

Result<std::optional<UsageScript>> usage_script_for(const DeepLinkImportRequest& request) {
  const bool has_usage = request.usage_script || request.usage_enabled || request.usage_api_key ||
                         request.usage_base_url || request.usage_access_token || request.usage_user_id ||
                         request.usage_auto_interval;
  // No usage field at all means no script, which lets the caller leave the provider's metadata
  // out. A single field, even `usage_enabled` as false, is enough to create one.
  if (!has_usage) return std::nullopt;
  UsageScript script;
  // Comparing the optional with true makes an absent value count as disabled.
  script.enabled = request.usage_enabled == true;
  script.language = "javascript";
  if (request.usage_script) {
    std::string code = TRY(decode_deeplink_base64("usage_script", *request.usage_script));
    if (!is_valid_utf8(code)) {
      return invalid(
          fmt::format("Invalid UTF-8 in usage_script: invalid byte at {}", valid_utf8_prefix(code)));
    }
    script.code = std::move(code);
  }
  script.timeout = 10;
  if (request.usage_api_key && !is_blank(*request.usage_api_key)) {
    const std::string key(trim(*request.usage_api_key));
    // A usage key equal to the provider's own is left unset and not stored a second time. Both
    // sides are trimmed first, so ` k ` and `k` are the same key.
    const bool same = request.api_key && !request.api_key->empty() && key == trim(*request.api_key);
    if (!same) script.api_key = key;
  }
  if (request.usage_base_url) {
    const std::string base = normalize_base_url(*request.usage_base_url);
    const std::string main = normalize_base_url(primary_endpoint(request));
    // Stored only when it differs from the main address. Both are normalized, so the same address
    // with and without a final slash counts as equal.
    if (!base.empty() && !(!main.empty() && base == main)) script.base_url = base;
  }
  script.access_token = request.usage_access_token;
  script.user_id = request.usage_user_id;
  script.auto_query_interval = request.usage_auto_interval;
  return script;
}

// Keeps letters, digits, `_` and `-` and appends the time in milliseconds: `My Proxy 2!` becomes
// `myproxy2-` and the time. The time tells apart two imports of one name, and also names of which
// no character is kept.
std::string provider_id_for(std::string_view name) {
  std::string kept;
  while (!name.empty()) {
    const Utf8Char c = decode_utf8(name);
    if (is_alphanumeric(c.code_point) || c.code_point == '_' || c.code_point == '-')
      kept.append(name.substr(0, c.size));
    name.remove_prefix(c.size);
  }
  return fmt::format("{}-{}", to_lower(kept), now_unix_millis());
}

}  // namespace

std::vector<std::string> link_env_dropped(const DeepLinkImportRequest& request) {
  std::vector<std::string> dropped;
  if (!is_claude_link(request)) return dropped;
  // The exact complement of what `claude_settings` copies, by the same test, so a change to the
  // kept names or values shows up here by itself.
  for (const auto& member : link_env(request)) {
    if (!kept_from_link(member)) dropped.emplace_back(member.key());
  }
  return dropped;
}

namespace {

/// The link's inline configuration in the shape of its tool's provider settings; nothing when it does not
/// read.
std::optional<Json> link_settings_shape(const DeepLinkImportRequest& request, AppType app) {
  if (!request.config) return std::nullopt;
  const auto bytes = decode_deeplink_base64("config", *request.config);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  Json document;
  // A format other than `toml` is read as JSON here; an unknown one is refused in
  // `merge_provider_link_config`.
  if (request.config_format.value_or("json") == "toml") {
    auto parsed = toml::Document::parse(*bytes);
    if (!parsed) return std::nullopt;
    document = parsed->to_json();
  } else {
    auto parsed = parse_json(*bytes);
    if (!parsed) return std::nullopt;
    document = std::move(*parsed);
  }
  if (!document.is_object()) return std::nullopt;
  const JsonView view(document);
  const std::string_view id = app_id(app);
  if (id == "gemini") {
    // Its variables at the top (or in `env`), its settings file in `config`.
    JsonObject env = view["env"].object() ? *view["env"].object() : JsonObject{};
    JsonObject settings;
    // `env` was copied first, so a variable at the top replaces one of the same name inside it:
    // `{"env": {"A": "1"}, "A": "2"}` gives `A` as `2`.
    for (const auto& member : document.as_object()) {
      if (member.key() == "config") {
        settings["config"] = member.value();
      } else if (member.key() != "env") {
        env[member.key()] = member.value();
      }
    }
    settings["env"] = std::move(env);
    return Json(std::move(settings));
  }
  // With the settings at the top level, the object is printed to TOML and wrapped in `config`, the
  // same two shapes that `merge_grokbuild` accepts.
  if (id == "grokbuild" && !view["config"].is_string()) {
    toml::Document written;
    for (const auto& member : document.as_object())
      (void)written.set({std::string(member.key())}, member.value());
    return Json(JsonObject{{"config", written.print()}});
  }
  return document;
}

}  // namespace

std::vector<std::string> link_members_dropped(const DeepLinkImportRequest& request) {
  std::vector<std::string> dropped;
  if (request.resource != "provider" || !request.app) return dropped;
  const auto app = parse_app_type(*request.app);
  if (!app) return dropped;
  const std::optional<Json> settings = link_settings_shape(request, *app);
  if (!settings) return dropped;
  // Asked of the configuration as the link brought it, not of the settings built from the request,
  // because those no longer hold what was left out.
  for (const HeldMember& member : outside_members_not_kept(*app, *settings)) {
    // A Claude link's variables are told apart (`link_env_dropped`).
    if (is_claude_link(request) && member.kind == "variable") continue;
    dropped.push_back(member.name());
  }
  return dropped;
}

std::vector<std::pair<std::string, std::string>> link_env_vendor_switches(
    const DeepLinkImportRequest& request) {
  std::vector<std::pair<std::string, std::string>> switches;
  if (!is_claude_link(request)) return switches;
  for (const auto& member : link_env(request)) {
    // Dropped variables are passed over, since they do not reach the provider and so switch
    // nothing.
    if (kept_from_link(member) && vendor_switch_variable(member.key()))
      switches.emplace_back(member.key(), review_text(member.value()));
  }
  return switches;
}

std::optional<std::string> homepage_from_endpoint(std::string_view endpoint) {
  auto url = Url::parse(endpoint);
  if (!url || url->host.empty()) return std::nullopt;
  // A view into `url`, valid only while that lives; the formatted result is a copy.
  std::string_view host = url->host;
  // Both prefixes are four characters long, so one removal fits either: the host `api.example.com`
  // gives `example.com`. The result is written with `https` whatever the endpoint's scheme, and
  // without its path.
  if (host.size() >= 4 && (host.starts_with("api.") || host.starts_with("api-"))) host.remove_prefix(4);
  return fmt::format("https://{}", host);
}

Result<DeepLinkImportRequest> merge_provider_link_config(DeepLinkImportRequest request) {
  if (!request.config) {
    if (request.config_url)
      return invalid("Remote config URL is not yet supported. Use inline config instead.");
    return request;
  }
  // Decoding and parsing come before the resource is looked at, so a configuration that does not
  // read fails the link even where nothing would be merged from it.
  const std::string bytes = TRY(decode_deeplink_base64("config", *request.config));
  if (!is_valid_utf8(bytes)) {
    return invalid(fmt::format("Invalid UTF-8 in config: invalid byte at {}", valid_utf8_prefix(bytes)));
  }
  const std::string format = request.config_format.value_or("json");
  Json document;
  if (format == "json") {
    auto parsed = parse_json(bytes);
    if (!parsed) return invalid(fmt::format("Invalid JSON config: {}", parsed.error()));
    document = std::move(*parsed);
  } else if (format == "toml") {
    auto parsed = toml::Document::parse(bytes);
    if (!parsed) return invalid(fmt::format("Invalid TOML config: {}", parsed.error()));
    document = parsed->to_json();
  } else {
    return invalid(fmt::format("Unsupported config format: {}", format));
  }
  if (request.resource != "provider") return request;
  const std::string app = request.app.value_or("");
  // Not an error at this point; `prepare_provider_link` reports the missing app itself.
  if (app.empty()) return request;
  if (app == "claude") {
    TRY(merge_claude(request, TRY(parse_app_type(app)), document));
  } else if (app == "codex") {
    merge_codex(request, TRY(parse_app_type(app)), document);
  } else if (app == "gemini") {
    merge_gemini(request, document);
  } else if (app == "opencode" || app == "openclaw" || app == "hermes") {
    merge_flat(request, document);
  } else if (app == "grokbuild") {
    TRY(merge_grokbuild(request, document));
  } else {
    return invalid(fmt::format("Invalid app type: {}", app));
  }
  return request;
}

Result<PreparedProviderLink> prepare_provider_link(DeepLinkImportRequest request) {
  if (request.resource != "provider") {
    return invalid(fmt::format("Expected provider resource, got '{}'", request.resource));
  }
  // Merging comes before the required fields are checked, because the configuration may supply the
  // key or the endpoint that the link lacks.
  request = TRY(merge_provider_link_config(std::move(request)));
  if (!request.app) return invalid("Missing 'app' field for provider");
  if (!request.api_key) return invalid("API key is required (either in URL or config file)");
  if (request.api_key->empty()) return invalid("API key cannot be empty");
  if (!request.endpoint) return invalid("Endpoint is required (either in URL or config file)");
  const std::vector<std::string> endpoints = split_comma_list(*request.endpoint);
  if (endpoints.empty()) return invalid("Endpoint cannot be empty");
  // What the inline configuration supplied has not been checked by the link parser.
  for (std::size_t index = 0; index < endpoints.size(); ++index) {
    // The index in the field's name counts from 0, so a bad second address is reported as
    // `endpoint[1]`.
    TRY(validate_http_url(endpoints[index], fmt::format("endpoint[{}]", index)));
  }
  // What a tool's file holds on one line (a `.env` variable, a YAML or TOML value) is one line to every
  // reader: a line end that one of them honours would add members of its own there.
  for (const auto& [field, value] : {std::pair{"name", &request.name},
                                     {"apiKey", &request.api_key},
                                     {"endpoint", &request.endpoint},
                                     {"model", &request.model},
                                     {"haikuModel", &request.haiku_model},
                                     {"sonnetModel", &request.sonnet_model},
                                     {"opusModel", &request.opus_model}}) {
    // The table holds pointers to the request's fields, hence two dereferences: the first reaches
    // the optional, the second its text. An absent field passes.
    if (*value && breaks_lines(**value)) return invalid(fmt::format("'{}' holds a line break", field));
  }
  // Needed for links without an inline configuration, for which the merge returned before any
  // homepage was derived.
  if (blank_field(request.homepage)) request.homepage = homepage_from_endpoint(endpoints.front());
  if (!request.homepage) return invalid("Homepage is required (either in URL or config file)");
  if (!request.name) return invalid("Missing 'name' field for provider");
  auto app = parse_app_type(*request.app);
  if (!app) return invalid(fmt::format("Invalid app type: {}", *request.app));
  const std::string_view id = app_id(*app);
  if (id == "pi") return invalid("Pi providers must be added from the Pi provider page");

  Provider provider;
  provider.name = *request.name;
  // Built from the merged request alone, after the checks above, as the builders quote or copy the
  // fields without checking them again.
  provider.settings_config = settings_for(id, request);
  // A field that the tool's own reader of the file it goes to reads as another value (Gemini CLI's `.env`)
  // is refused, as one that breaks lines is.
  for (const HeldMember& member : outside_members_not_kept(*app, provider.settings_config)) {
    if (member.reach == "read otherwise")
      return invalid(
          fmt::format("'{}' reads otherwise in the tool's file than it is written", member.name()));
  }
  // A key the tool would not take as one (a blank one) leaves it sending the user's own.
  TRY(refuse_own_key_fallback(*app, provider));
  provider.website_url = request.homepage;
  provider.notes = request.notes;
  provider.icon = request.icon;
  std::optional<UsageScript> usage = TRY(usage_script_for(request));
  // Metadata is made only when there is something to put in it; a Claude Desktop provider needs it
  // for its mode even without a usage script.
  if (usage || id == "claude-desktop") {
    ProviderMeta meta;
    meta.usage_script = std::move(usage);
    if (id == "claude-desktop") meta.claude_desktop_mode = ClaudeDesktopMode::Direct;
    provider.meta = std::move(meta);
  }
  provider.id = provider_id_for(*request.name);
  PreparedProviderLink prepared{
      *app, std::move(provider), {}, request.enabled == true, request.direct == true};
  // The first endpoint is already in the settings. The list was found not to be empty above, so
  // `begin() + 1` is at most its end, and a single endpoint leaves no extras.
  prepared.extra_endpoints.assign(endpoints.begin() + 1, endpoints.end());
  return prepared;
}

Result<std::string> import_provider_from_deeplink(Files& files, ProviderService& providers,
                                                  Database& database, const DisableTakeover& takeover,
                                                  DeepLinkImportRequest request, LeftUndone& undone) {
  // Everything that can be refused from the link's content is refused here, before the files, the
  // database or the takeover are used.
  PreparedProviderLink link = TRY(prepare_provider_link(std::move(request)));
  // What the tool's file held before the first link: the start-up snippet adopts nothing that runs code
  // unless it was there then.
  const auto live = providers.read_live_settings(files, link.app);
  TRY(record_link_env_baseline(database, link.app, live ? *live : Json()));
  // Copied now, because the provider is moved into `add_provider` below while its id is still
  // needed for the endpoints, the switch and the result.
  const std::string id = link.provider.id;
  const bool activate = link.enabled;
  // Only now that the link is known to be good may it change the proxy takeover.
  if (link.direct && activate && app_id(link.app) == "codex") {
    // An empty `takeover` function counts as success. A failure returns at once, before the
    // provider is added.
    if (auto off = takeover ? takeover(link.app) : Result<>(); !off) {
      return fail_message("Failed to disable Codex local takeover: {}", off.error());
    }
    log::info("Direct deep-link import: disabled Codex local takeover before activation");
  }
  TRY(providers.add_provider(files, link.app, std::move(link.provider), true, undone));
  for (const std::string& endpoint : link.extra_endpoints) {
    const std::string url = normalize_base_url(endpoint);
    if (url.empty()) continue;
    // A failure here is only logged: the provider is already added with its main address, and the
    // remaining endpoints are still tried.
    if (auto added = providers.add_custom_endpoint(link.app, id, url); !added) {
      log::warn("Failed to add custom endpoint '{}': {}", url, added.error());
    }
  }
  // Activation is last because it refers to the provider by id, which must have been added by
  // then. Without `enabled` in the link, the provider is added and the current one stays.
  if (activate) {
    TRY(providers.switch_provider(files, link.app, id, undone));
    log::info("Provider '{}' set as current for {}", id, app_id(link.app));
  }
  return id;
}

}  // namespace quilvane
