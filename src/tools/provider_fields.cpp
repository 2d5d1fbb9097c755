// The tools whose providers keep the fields as JSON members, and the table that hands every tool's out. The
// TOML tools keep theirs in their own folders.
#include "tools/provider_fields.h"

#include <array>
#include <initializer_list>

#include "base/text.h"

namespace quilvane {
namespace {

/// Where one field sits: an object member on a path (`env`, `options` or the top), read from the first
/// of its names that holds a text and written back under the name it was read from, else the first.
struct JsonSlot {
  std::string_view holder;  ///< The member holding the field; empty for the top of the settings.
  std::initializer_list<std::string_view> names;
};

const JsonObject* holder_of(const Json& settings, std::string_view holder) {
  return holder.empty() ? settings.if_object() : JsonView(settings)[holder].object();
}

/// The name that holds a non-empty text, else the first one that holds a text at all.
std::optional<std::string_view> name_in_use(const JsonObject* object, const JsonSlot& slot) {
  if (!object) return std::nullopt;
  for (const std::string_view name : slot.names) {
    if (const auto value = member(*object, name).string(); value && !value->empty()) return name;
  }
  for (const std::string_view name : slot.names) {
    if (member(*object, name).string()) return name;
  }
  return std::nullopt;
}

std::string read_slot(const Json& settings, const JsonSlot& slot) {
  const JsonObject* object = holder_of(settings, slot.holder);
  const auto name = name_in_use(object, slot);
  return name ? std::string(member(*object, *name).text()) : std::string();
}

void write_slot(Json& settings, const JsonSlot& slot, std::string_view value) {
  JsonObject& top = ensure_object(settings);
  const auto name = name_in_use(holder_of(settings, slot.holder), slot);
  if (value.empty()) {
    // Only an empty holder that was there goes with its last member; a holder kept for other members stays.
    if (!name) return;
    JsonObject& object = slot.holder.empty() ? top : ensure_object(top[slot.holder]);
    remove_member(object, *name);
    return;
  }
  JsonObject& object = slot.holder.empty() ? top : ensure_object(top[slot.holder]);
  object[name.value_or(*slot.names.begin())] = value;
}

/// Where a tool's providers keep the model: a member, the first key of a map, or the first entry's `id`.
enum class ModelPlace { Member, FirstMapKey, FirstArrayId };

struct JsonShape {
  JsonSlot url;
  JsonSlot key;
  JsonSlot model;
  ModelPlace model_place = ModelPlace::Member;
};

std::string read_model(const Json& settings, const JsonShape& shape) {
  switch (shape.model_place) {
    case ModelPlace::Member: return read_slot(settings, shape.model);
    case ModelPlace::FirstMapKey: {
      const auto members = JsonView(settings)[*shape.model.names.begin()].members();
      return members.empty() ? std::string() : std::string(members.front().key());
    }
    case ModelPlace::FirstArrayId: {
      const auto items = JsonView(settings)[*shape.model.names.begin()].items();
      return items.empty() ? std::string() : std::string(JsonView(items.front())["id"].text());
    }
  }
  return {};
}

/// A model list that already names models is the user's: the field only starts one.
void write_model(Json& settings, const JsonShape& shape, std::string_view model) {
  switch (shape.model_place) {
    case ModelPlace::Member: write_slot(settings, shape.model, model); return;
    case ModelPlace::FirstMapKey: {
      if (model.empty()) return;
      const std::string_view name = *shape.model.names.begin();
      if (!JsonView(settings)[name].members().empty()) return;
      ensure_object(ensure_object(settings)[name])[model] = JsonObject{{"name", model}};
      return;
    }
    case ModelPlace::FirstArrayId: {
      if (model.empty()) return;
      const std::string_view name = *shape.model.names.begin();
      if (!JsonView(settings)[name].items().empty()) return;
      ensure_array(ensure_object(settings)[name]).push_back(JsonObject{{"id", model}, {"name", model}});
      return;
    }
  }
}

template <const JsonShape& Shape>
Result<std::optional<ProviderFields>> read_json_fields(const Json& settings) {
  return ProviderFields{read_slot(settings, Shape.url), read_slot(settings, Shape.key),
                        read_model(settings, Shape)};
}

template <const JsonShape& Shape>
Result<Json> write_json_fields(Json settings, const ProviderFields& fields, ProviderIdentity) {
  if (!settings.is_null() && !settings.is_object()) {
    return fail(AppError::localized("provider.fields.not_object", "供应商配置必须是 JSON 对象",
                                    "The provider's settings must be a JSON object"));
  }
  // A new provider's settings start with the object its tool reads the fields from, to be filled in.
  const bool fresh = settings.is_null() || settings.as_object().empty();
  if (fresh && !Shape.url.holder.empty()) ensure_object(ensure_object(settings)[Shape.url.holder]);
  write_slot(settings, Shape.url, trim(fields.url));
  write_slot(settings, Shape.key, trim(fields.key));
  write_model(settings, Shape, trim(fields.model));
  return settings;
}

constexpr JsonShape kClaude{
    {"env", {"ANTHROPIC_BASE_URL"}},
    {"env", {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY", "GOOGLE_API_KEY"}},
    {"env", {"ANTHROPIC_MODEL"}}};
constexpr JsonShape kGemini{{"env", {"GOOGLE_GEMINI_BASE_URL"}},
                            {"env", {"GEMINI_API_KEY", "GOOGLE_API_KEY"}},
                            {"env", {"GEMINI_MODEL"}}};
constexpr JsonShape kOpenCode{
    {"options", {"baseURL"}}, {"options", {"apiKey"}}, {"", {"models"}}, ModelPlace::FirstMapKey};
constexpr JsonShape kEntry{{"", {"baseUrl"}}, {"", {"apiKey"}}, {"", {"models"}}, ModelPlace::FirstArrayId};
constexpr JsonShape kHermes{{"", {"base_url"}}, {"", {"api_key"}}, {"", {"models"}}, ModelPlace::FirstMapKey};

template <const JsonShape& Shape>
constexpr ProviderFieldsFacet kJsonFacet{&read_json_fields<Shape>, &write_json_fields<Shape>};

/// OpenCode's providers name the SDK package they load; a new one takes the OpenAI-compatible one.
Result<Json> write_opencode_fields(Json settings, const ProviderFields& fields, ProviderIdentity identity) {
  Json written = TRY(write_json_fields<kOpenCode>(std::move(settings), fields, identity));
  JsonObject& top = ensure_object(written);
  if (is_blank(member(top, "npm").text())) top["npm"] = "@ai-sdk/openai-compatible";
  return written;
}
constexpr ProviderFieldsFacet kOpenCodeFacet{&read_json_fields<kOpenCode>, &write_opencode_fields};

}  // namespace

const ProviderFieldsFacet* provider_fields_facet(AppType app) {
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop: return &kJsonFacet<kClaude>;
    case AppType::Codex: return &codex_provider_fields();
    case AppType::Gemini: return &kJsonFacet<kGemini>;
    case AppType::GrokBuild: return &grok_provider_fields();
    case AppType::OpenCode: return &kOpenCodeFacet;
    case AppType::OpenClaw:
    case AppType::Pi: return &kJsonFacet<kEntry>;
    case AppType::Hermes: return &kJsonFacet<kHermes>;
  }
  return nullptr;
}

Result<std::optional<ProviderFields>> read_provider_fields(AppType app, const Json& settings) {
  const ProviderFieldsFacet* facet = provider_fields_facet(app);
  if (!facet) return std::optional<ProviderFields>();
  return facet->read(settings);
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
