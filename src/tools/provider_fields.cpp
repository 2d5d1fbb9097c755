// The tools whose providers keep the fields as JSON members, and the table that hands every tool's out. The
// TOML tools keep theirs in their own folders.
#include "tools/provider_fields.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/text.h"
#include "live/hermes/hermes_sections.h"
#include "live/pi/pi_config.h"
#include "model/provider_checks.h"
#include "platform/environment.h"

namespace quilvane {
namespace {

/// Where one field sits: the places it may be read from, the first that holds a text that is not blank
/// (else the first that holds a text at all), written back to the place it was read from, else the first.
using JsonSlot = std::span<const SettingsPlace>;

template <std::size_t N>
struct Places {
  std::array<SettingsPlace, N> places;
  constexpr operator JsonSlot() const { return places; }  // NOLINT(google-explicit-constructor)
};
template <class... Names>
constexpr auto in(std::string_view holder, Names... names) {
  return Places<sizeof...(Names)>{{SettingsPlace{holder, names}...}};
}

std::string read_slot(const Json& settings, JsonSlot slot) {
  return std::string(text_in_use(settings, slot));
}

std::string place_path(SettingsPlace place) {
  if (place.holder.empty()) return std::string(place.name);
  std::string path;
  path.reserve(place.holder.size() + 1 + place.name.size());
  return path.append(place.holder).append(".").append(place.name);
}

void write_slot(Json& settings, JsonSlot slot, std::string_view value) {
  JsonObject& top = ensure_object(settings);
  const auto place = place_in_use(settings, slot);
  const auto object_of = [&](SettingsPlace at) -> JsonObject& {
    return at.holder.empty() ? top : ensure_object(top[at.holder]);
  };
  if (value.empty()) {
    // Only an empty holder that was there goes with its last member; a holder kept for other members stays.
    if (!place) return;
    remove_member(object_of(*place), place->name);
    return;
  }
  const SettingsPlace at = place.value_or(slot.front());
  object_of(at)[at.name] = value;
}

/// Where a tool's providers keep the model: a member, the first key of a map, or the first entry's `id`.
enum class ModelPlace { Member, FirstMapKey, FirstArrayId };

struct JsonShape {
  JsonSlot url;
  JsonSlot key;
  JsonSlot model;
  ModelPlace model_place = ModelPlace::Member;
  std::string_view name = {};  ///< The member naming the provider, for an entry that has one.
};

std::vector<std::string> read_models(const Json& settings, const JsonShape& shape) {
  std::vector<std::string> models;
  switch (shape.model_place) {
    case ModelPlace::Member:
      if (auto model = read_slot(settings, shape.model); !model.empty()) models.push_back(std::move(model));
      break;
    case ModelPlace::FirstMapKey:
      for (const auto& entry : JsonView(settings)[shape.model.front().name].members())
        models.emplace_back(entry.key());
      break;
    case ModelPlace::FirstArrayId:
      for (const Json& entry : JsonView(settings)[shape.model.front().name].items())
        if (const auto id = JsonView(entry)["id"].string(); id && !id->empty()) models.emplace_back(*id);
      break;
  }
  return models;
}

/// The field edits the first model of a list: a model the list names already moves to the front; another
/// takes the first entry's key or `id`, a display name that only repeated the old id following it. The rest
/// of the entries stays.
void write_model(Json& settings, const JsonShape& shape, std::string_view model) {
  const std::string_view name = shape.model.front().name;
  switch (shape.model_place) {
    case ModelPlace::Member: write_slot(settings, shape.model, model); return;
    case ModelPlace::FirstMapKey: {
      if (model.empty()) return;
      JsonObject& models = ensure_object(ensure_object(settings)[name]);
      if (models.empty()) {
        models[model] = JsonObject{{"name", model}};
        return;
      }
      const std::string first(models.begin()->key());
      if (first == model) return;
      const bool named = models.contains(model);
      JsonObject reordered;
      if (named) reordered[model] = models.at(model);
      for (auto& entry : models) {
        if (entry.key() == model) continue;
        Json value = std::move(entry.value());
        if (!named && entry.key() == first) {
          if (JsonObject* object = value.if_object(); object && member(*object, "name").text() == first)
            (*object)["name"] = model;
          reordered[model] = std::move(value);
        } else {
          reordered[entry.key()] = std::move(value);
        }
      }
      models = std::move(reordered);
      return;
    }
    case ModelPlace::FirstArrayId: {
      if (model.empty()) return;
      JsonArray& models = ensure_array(ensure_object(settings)[name]);
      const auto named = std::ranges::find_if(
          models, [&](const Json& entry) { return JsonView(entry)["id"].string() == std::optional(model); });
      if (named != models.end()) {
        Json entry = std::move(*named);
        models.erase(named);
        models.insert(models.begin(), std::move(entry));
        return;
      }
      if (models.empty() || !models.front().is_object()) {
        models.insert(models.begin(), JsonObject{{"id", model}, {"name", model}});
        return;
      }
      JsonObject& first = models.front().as_object();
      const std::string was(member(first, "id").text());
      if (member(first, "name").text() == was) first["name"] = model;
      first["id"] = model;
      return;
    }
  }
}

/// The slot's text and the path it is read from (or would be written to), in one look.
void read_placed(const Json& settings, JsonSlot slot, std::string& text, std::string& at) {
  const auto placed = placed_text(settings, slot);
  if (placed) text = placed->text;
  at = place_path(placed ? placed->place : slot.front());
}

template <const JsonShape& Shape>
Result<std::optional<ProviderRecord>> read_json_fields(const Json& settings) {
  ProviderRecord read;
  read_placed(settings, Shape.url, read.url, read.url_at);
  read_placed(settings, Shape.key, read.key, read.key_at);
  read.models = read_models(settings, Shape);
  if (!read.models.empty()) read.model = read.models.front();
  if (!Shape.name.empty()) read.name = std::string(JsonView(settings)[Shape.name].text());
  return read;
}

template <const JsonShape& Shape>
Result<Json> write_json_fields(Json settings, const ProviderFields& fields, ProviderIdentity) {
  if (!settings.is_null() && !settings.is_object()) {
    return fail(AppError::localized("provider.fields.not_object", "供应商配置必须是 JSON 对象",
                                    "The provider's settings must be a JSON object"));
  }
  // A new provider's settings start with the object its tool reads the fields from, to be filled in.
  const bool fresh = settings.is_null() || settings.as_object().empty();
  if (fresh && !Shape.url.front().holder.empty())
    ensure_object(ensure_object(settings)[Shape.url.front().holder]);
  if (fields.url) write_slot(settings, Shape.url, trim(*fields.url));
  if (fields.key) write_slot(settings, Shape.key, trim(*fields.key));
  if (fields.model) write_model(settings, Shape, trim(*fields.model));
  return settings;
}

// The address and key are the ones the proxy sends: the first of their places that holds one.
constexpr auto kClaudeModel = in("env", "ANTHROPIC_MODEL");
constexpr JsonShape kClaude{kClaudeUrlPlaces, kClaudeKeyPlaces, kClaudeModel};
constexpr auto kGeminiModel = in("env", "GEMINI_MODEL");
constexpr JsonShape kGemini{kGeminiUrlPlaces, kGeminiKeyPlaces, kGeminiModel};
constexpr auto kOpenCodeUrl = in("options", "baseURL");
constexpr auto kOpenCodeKey = in("options", "apiKey");
constexpr auto kModels = in("", "models");
constexpr JsonShape kOpenCode{kOpenCodeUrl, kOpenCodeKey, kModels, ModelPlace::FirstMapKey, "name"};
constexpr auto kEntryUrl = in("", "baseUrl");
constexpr auto kEntryKey = in("", "apiKey");
constexpr JsonShape kEntry{kEntryUrl, kEntryKey, kModels, ModelPlace::FirstArrayId};
constexpr auto kHermesUrl = in("", "base_url");
constexpr auto kHermesKey = in("", "api_key");
constexpr JsonShape kHermes{kHermesUrl, kHermesKey, kModels, ModelPlace::FirstMapKey, "name"};

template <const JsonShape& Shape>
constexpr ProviderFieldsFacet kJsonFacet{&read_json_fields<Shape>, &write_json_fields<Shape>};

/// Pi sends a model's requests to the model's own `baseUrl` where it names one, else to its provider's:
/// the address read and written is the one of the model the record names, the first.
const Json* pi_model_with_own_url(const Json& settings) {
  const JsonView first = JsonView(settings)["models"][0];
  const auto url = first["baseUrl"].string();
  return first.is_object() && url && !url->empty() ? first.get() : nullptr;
}

Result<std::optional<ProviderRecord>> read_pi_fields(const Json& settings) {
  std::optional<ProviderRecord> read = TRY(read_json_fields<kEntry>(settings));
  if (const Json* model = pi_model_with_own_url(settings)) {
    read->url = std::string(JsonView(*model)["baseUrl"].text());
    read->url_at = "models.0.baseUrl";
  }
  // Pi keeps the format as its `api`; the form shows it as one of the program's where it is one.
  if (const auto format = api_format_of_models_json_api(JsonView(settings)["api"].text()))
    read->format = std::string(api_format_id(*format));
  return read;
}

Result<Json> write_pi_fields(Json settings, const ProviderFields& fields, ProviderIdentity identity) {
  // The model first: the address goes where the model then first in the list reads it.
  ProviderFields model_and_key = fields;
  model_and_key.url.reset();
  Json written = TRY(write_json_fields<kEntry>(std::move(settings), model_and_key, identity));
  if (!fields.url) return written;
  const std::string_view url = trim(*fields.url);
  if (!pi_model_with_own_url(written)) {
    write_slot(written, kEntry.url, url);
    return written;
  }
  JsonObject& model = written.as_object()["models"].as_array().front().as_object();
  if (!url.empty()) {
    model["baseUrl"] = url;
    return written;
  }
  // Taken out of the model alone, the provider's address would take its place.
  remove_member(model, "baseUrl");
  write_slot(written, kEntry.url, "");
  return written;
}
constexpr ProviderFieldsFacet kPiFacet{&read_pi_fields, &write_pi_fields};

/// OpenCode's providers name the SDK package they load; a new one takes the OpenAI-compatible one.
Result<Json> write_opencode_fields(Json settings, const ProviderFields& fields, ProviderIdentity identity) {
  Json written = TRY(write_json_fields<kOpenCode>(std::move(settings), fields, identity));
  JsonObject& top = ensure_object(written);
  if (is_blank(member(top, "npm").text())) top["npm"] = "@ai-sdk/openai-compatible";
  return written;
}
constexpr ProviderFieldsFacet kOpenCodeFacet{&read_json_fields<kOpenCode>, &write_opencode_fields};

/// Hermes' writer moves the aliases `baseUrl` and `apiKey` over `base_url` and `api_key`: the record reads
/// the settings as that writer leaves them, and a field is written where it was read, so that no alias
/// takes its place.
constexpr std::pair<std::string_view, std::string_view> kHermesAliases[] = {{"baseUrl", "base_url"},
                                                                            {"apiKey", "api_key"}};

Result<std::optional<ProviderRecord>> read_hermes_fields(const Json& settings) {
  if (!settings.is_object()) return read_json_fields<kHermes>(settings);
  Json written = settings;
  normalize_hermes_provider_settings(written.as_object());
  std::optional<ProviderRecord> read = TRY(read_json_fields<kHermes>(written));
  if (read && settings.as_object().contains("baseUrl")) read->url_at = "baseUrl";
  if (read && settings.as_object().contains("apiKey")) read->key_at = "apiKey";
  return read;
}

Result<Json> write_hermes_fields(Json settings, const ProviderFields& fields, ProviderIdentity identity) {
  ProviderFields model_only = fields;
  model_only.url.reset();
  model_only.key.reset();
  Json written = TRY(write_json_fields<kHermes>(std::move(settings), model_only, identity));
  const std::optional<std::string>* given[] = {&fields.url, &fields.key};
  for (std::size_t i = 0; i < std::size(kHermesAliases); ++i) {
    if (!*given[i]) continue;
    const auto [alias, name] = kHermesAliases[i];
    const std::string_view value = trim(**given[i]);
    JsonObject& top = ensure_object(written);
    if (value.empty()) {
      remove_member(top, alias);
      remove_member(top, name);
    } else {
      top[top.contains(alias) ? alias : name] = value;
    }
  }
  return written;
}
constexpr ProviderFieldsFacet kHermesFacet{&read_hermes_fields, &write_hermes_fields};

}  // namespace

const ProviderFieldsFacet* provider_fields_facet(AppType app) {
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop: return &kJsonFacet<kClaude>;
    case AppType::Codex: return &codex_provider_fields();
    case AppType::Gemini: return &kJsonFacet<kGemini>;
    case AppType::GrokBuild: return &grok_provider_fields();
    case AppType::OpenCode: return &kOpenCodeFacet;
    case AppType::OpenClaw: return &kJsonFacet<kEntry>;
    case AppType::Pi: return &kPiFacet;
    case AppType::Hermes: return &kHermesFacet;
  }
  return nullptr;
}

Result<std::optional<ProviderRecord>> read_provider_fields(AppType app, const Json& settings) {
  const ProviderFieldsFacet* facet = provider_fields_facet(app);
  if (!facet) return std::optional<ProviderRecord>();
  return facet->read(settings);
}

Result<std::optional<ProviderRecord>> read_provider_record(AppType app, const Provider& provider) {
  std::optional<ProviderRecord> read = TRY(read_provider_fields(app, provider.settings_config));
  if (read) {
    if (const auto format = declared_api_format(provider)) read->format = std::string(api_format_id(*format));
  }
  return read;
}

std::string resolved_provider_key(const ProviderRecord& record) {
  if (!record.key.empty() || !record.key_at.starts_with('$')) return record.key;
  return std::string(trim(get_env(record.key_at.substr(1).c_str()).value_or("")));
}

ProviderCredentials read_provider_credentials(AppType app, const Provider& provider) {
  const auto record = read_provider_fields(app, provider.settings_config);
  // Settings the tool cannot read send nothing anywhere.
  if (!record || !*record) return {};
  return {std::string(trim_end((*record)->url, "/")), resolved_provider_key(**record)};
}

Result<Json> write_provider_fields(AppType app, Json settings, const ProviderFields& fields,
                                   ProviderIdentity identity) {
  const ProviderFieldsFacet* facet = provider_fields_facet(app);
  if (!facet) {
    return fail(AppError::localized("provider.fields.none", "该工具的供应商只能编辑原始配置",
                                    "This tool's providers are edited as raw settings only"));
  }
  return facet->write(std::move(settings), fields, identity);
}

}  // namespace quilvane
