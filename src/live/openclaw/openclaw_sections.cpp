/*
 * Reads and writes single sections of OpenClaw's configuration. The getters parse the file afresh
 * on each call and turn the JSON at a key path into a record, or hand the JSON itself back.
 * Setters that change part of a section take a snapshot, edit its value in memory and pass the
 * whole top-level section on together with `snapshot.state`, so that edit and write rest on the
 * same read.
 */
#include "live/openclaw/openclaw_sections.h"

namespace quilvane {
namespace {

/// The value at the end of the keys, or nothing when a step is missing or not an object.
std::optional<Json> walk(const Json& root, std::initializer_list<std::string_view> keys) {
  JsonView at(root);
  for (const std::string_view key : keys) {
    // With the keys agents, defaults, model and a file where `agents` is a string, the second
    // round stops here, and the result is the same as for a missing key.
    if (!at.is_object() || !at[key].exists()) return std::nullopt;
    at = at[key];
  }
  return at.copy();
}

template <class T>
Result<std::optional<T>> read_section(Files& files, std::initializer_list<std::string_view> keys,
                                      std::string_view what) {
  const Json root = TRY(parse_openclaw_config(files));
  const std::optional<Json> value = walk(root, keys);
  // A missing section is a success without a value; one that is there but does not fit T becomes
  // an error below.
  if (!value) return std::optional<T>();
  return map_error(from_json<T>(*value), [&](const std::string& error) {
    return AppError::config(fmt::format("Failed to parse {}: {}", what, error));
  });
}

/// Sets one member of `agents.defaults`, building the section from the same read that the writer checks.
Result<OpenClawWriteOutcome> set_agents_default_member(Files& files, std::string_view key, Json value) {
  OpenClawSnapshot snapshot = TRY(read_openclaw_snapshot(files));
  JsonObject& root = ensure_object(snapshot.value);
  JsonObject& agents = ensure_object(root["agents"]);
  JsonObject& defaults = ensure_object(agents["defaults"]);
  defaults[key] = std::move(value);
  // The writer gets all of `agents`, so the neighbours of the changed member have to come from the
  // snapshot.
  return write_openclaw_config(files, snapshot.state, "agents", root["agents"]);
}

}  // namespace

Result<JsonObject> read_openclaw_providers(Files& files) {
  const Json root = TRY(parse_openclaw_config(files));
  // Copied out, because the object belongs to `root`, which ends with this function.
  if (const JsonObject* providers = JsonView(root)["models"]["providers"].object()) return *providers;
  return JsonObject{};
}

Result<OpenClawWriteOutcome> upsert_openclaw_provider(Files& files, std::string_view id,
                                                      const Json& provider) {
  OpenClawSnapshot snapshot = TRY(read_openclaw_snapshot(files));
  JsonObject& root = ensure_object(snapshot.value);
  // Only a file without `models` gets the merge mode; an existing section keeps its own mode, or
  // its lack of one.
  if (!root.contains("models")) root["models"] = JsonObject{{"mode", "merge"}, {"providers", JsonObject{}}};
  JsonObject& models = ensure_object(root["models"]);
  // The entry is replaced whole: members that the old one had and `provider` lacks are gone.
  ensure_object(models["providers"])[id] = provider;
  // The other providers, and the user's comments among them, stay as they are written.
  return edit_openclaw_config(files, snapshot.state, "models", root["models"]);
}

Result<bool> remove_openclaw_provider(Files& files, std::string_view id) {
  OpenClawSnapshot snapshot = TRY(read_openclaw_snapshot(files));
  // find_member is dereferenced only after find_object has found `models`, so the pointer is not
  // null there.
  JsonObject* providers = find_object(snapshot.value, "models")
                              ? find_object(*find_member(snapshot.value, "models"), "providers")
                              : nullptr;
  // Returning here leaves the file untouched when there is nothing to remove.
  if (!providers || !remove_member(*providers, id)) return false;
  // The id is already gone from `snapshot.value`, since `providers` points into it.
  TRY(edit_openclaw_config(files, snapshot.state, "models", snapshot.value.as_object()["models"]));
  return true;
}

Json openclaw_provider_to_json(const OpenClawProviderConfig& provider) { return to_json(provider); }

Result<OpenClawEnvConfig> get_openclaw_env(Files& files) {
  return TRY(read_section<OpenClawEnvConfig>(files, {"env"}, "env config")).value_or(OpenClawEnvConfig{});
}

Result<OpenClawWriteOutcome> set_openclaw_env(Files& files, const OpenClawEnvConfig& env) {
  return write_openclaw_config(files, "env", to_json(env));
}

Result<OpenClawToolsConfig> get_openclaw_tools(Files& files) {
  return TRY(read_section<OpenClawToolsConfig>(files, {"tools"}, "tools config"))
      .value_or(OpenClawToolsConfig{});
}

Result<OpenClawWriteOutcome> set_openclaw_tools(Files& files, const OpenClawToolsConfig& tools) {
  return write_openclaw_config(files, "tools", to_json(tools));
}

Result<std::optional<OpenClawDefaultModel>> get_openclaw_default_model(Files& files) {
  return read_section<OpenClawDefaultModel>(files, {"agents", "defaults", "model"}, "agents.defaults.model");
}

Result<OpenClawWriteOutcome> set_openclaw_default_model(Files& files, const OpenClawDefaultModel& model) {
  return set_agents_default_member(files, "model", to_json(model));
}

Result<std::optional<OpenClawModelCatalog>> get_openclaw_model_catalog(Files& files) {
  return read_section<OpenClawModelCatalog>(files, {"agents", "defaults", "models"},
                                            "agents.defaults.models");
}

Result<OpenClawWriteOutcome> set_openclaw_model_catalog(Files& files, const OpenClawModelCatalog& catalog) {
  Json value = to_json(catalog);
  // Keeps `agents.defaults.models` an object, whatever form the catalog converts to.
  if (!value.is_object()) value = JsonObject{};
  return set_agents_default_member(files, "models", std::move(value));
}

Result<std::optional<OpenClawAgentsDefaults>> get_openclaw_agents_defaults(Files& files) {
  return read_section<OpenClawAgentsDefaults>(files, {"agents", "defaults"}, "agents.defaults");
}

Result<OpenClawWriteOutcome> set_openclaw_agents_defaults(Files& files,
                                                          const OpenClawAgentsDefaults& defaults) {
  OpenClawSnapshot snapshot = TRY(read_openclaw_snapshot(files));
  JsonObject& root = ensure_object(snapshot.value);
  Json converted = to_json(defaults);
  // The record names no `timeout`, so one that was read sits in `other` and would be written out
  // again.
  remove_member(converted, "timeout");
  ensure_object(root["agents"])["defaults"] = std::move(converted);
  return write_openclaw_config(files, snapshot.state, "agents", root["agents"]);
}

Result<Json> get_openclaw_live_provider(Files& files, std::string_view provider_id) {
  const JsonObject providers = TRY(read_openclaw_providers(files));
  // An unknown id gives a default Json, not an error.
  if (const Json* provider = providers.if_contains(provider_id)) return *provider;
  return Json();
}

}  // namespace quilvane
