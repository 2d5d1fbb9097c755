#include "live/hermes/hermes_sections.h"

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"

namespace quilvane {
namespace {

constexpr std::string_view kHermesOwnedServerKeys[] = {
    "enabled", "timeout", "connect_timeout", "tools", "sampling", "roots", "auth"};

JsonArray custom_providers_of(const Json& document) {
  if (const JsonArray* list = JsonView(document)["custom_providers"].array()) return *list;
  return {};
}

bool entry_named(const Json& entry, std::string_view name) { return JsonView(entry)["name"] == name; }

/// The provider's models as a mapping of trimmed id to the rest of each model.
void models_array_to_map(JsonObject& entry) {
  const JsonArray* models = member(entry, "models").array();
  if (!models) return;
  JsonObject by_id;
  for (const Json& model : *models) {
    if (!model.is_object()) continue;
    JsonObject rest = model.as_object();
    const std::optional<Json> id = remove_member(rest, "id");
    const std::optional<std::string_view> trimmed = non_blank(id ? JsonView(*id).string() : std::nullopt);
    if (trimmed) by_id[*trimmed] = std::move(rest);
  }
  entry["models"] = std::move(by_id);
}

Result<std::optional<std::string>> write_model_locked(Files& files, const HermesModelConfig& config) {
  return write_hermes_section(files, "model", to_json(config));
}

Result<std::optional<HermesModelConfig>> model_config_of(const Json& document) {
  const JsonView model = JsonView(document)["model"];
  if (!model.exists()) return std::optional<HermesModelConfig>();
  return map_error(from_json<HermesModelConfig>(model.copy()), [](const std::string& error) {
    return AppError::config(fmt::format("Failed to parse Hermes model config: {}", error));
  });
}

Path memory_file(HermesMemoryKind kind) {
  return get_hermes_memories_dir() / (kind == HermesMemoryKind::Memory ? "MEMORY.md" : "USER.md");
}

JsonObject mcp_servers_of(const Json& document) {
  if (const JsonObject* servers = JsonView(document)["mcp_servers"].object()) return *servers;
  return {};
}

}  // namespace

void normalize_hermes_provider_settings(JsonObject& settings) {
  static constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
      {"baseUrl", "base_url"},
      {"apiKey", "api_key"},
      {"apiMode", "api_mode"},
      {"maxTokens", "max_tokens"},
      {"contextLength", "context_length"}};
  for (const auto& [camel, snake] : kRenames) {
    if (std::optional<Json> value = remove_member(settings, camel)) settings[snake] = std::move(*value);
  }
  for (const std::string_view key : {"api", "_qvl_source", "provider_key"}) remove_member(settings, key);
}

void hermes_models_map_to_array(JsonObject& settings) {
  const JsonObject* models = member(settings, "models").object();
  if (!models) return;
  JsonArray list;
  for (const JsonMember& member : *models) {
    if (member.value().is_object()) {
      JsonObject model = member.value().as_object();
      model["id"] = member.key();
      list.push_back(std::move(model));
    } else if (member.value().is_null()) {
      list.push_back(JsonObject{{"id", member.key()}});
    } else {
      log::warn("Unexpected Hermes model entry for '{}': {}, skipping", std::string_view(member.key()),
                write_json(member.value()));
    }
  }
  settings["models"] = std::move(list);
}

Result<JsonObject> read_hermes_providers(Files& files) {
  const Json document = TRY(read_hermes_config_yaml(files));
  JsonObject providers;
  for (const Json& entry : custom_providers_of(document)) {
    const std::optional<std::string_view> name = JsonView(entry)["name"].string();
    if (!name || !entry.is_object()) continue;
    JsonObject settings = entry.as_object();
    normalize_hermes_provider_settings(settings);
    hermes_models_map_to_array(settings);
    settings["_qvl_source"] = "custom_providers";
    providers[*name] = std::move(settings);
  }
  for (const JsonMember& member : JsonView(document)["providers"].members()) {
    const std::string_view key = trim(member.key());
    if (key.empty()) continue;
    if (!member.value().is_object()) {
      log::debug("Skipping Hermes providers['{}']: not a mapping", key);
      continue;
    }
    JsonObject settings = member.value().as_object();
    const std::string name(non_blank(quilvane::member(settings, "name").string()).value_or(key));
    if (providers.contains(name)) continue;
    settings["name"] = name;
    settings["provider_key"] = key;
    settings["_qvl_source"] = "providers_dict";
    hermes_models_map_to_array(settings);
    providers[name] = std::move(settings);
  }
  return providers;
}

Result<std::optional<Json>> read_hermes_live_provider(Files& files, std::string_view name) {
  const JsonObject providers = TRY(read_hermes_providers(files));
  if (const Json* provider = providers.if_contains(name)) return std::optional<Json>(*provider);
  return std::optional<Json>();
}

Result<> check_hermes_provider_editable(const Json& document, std::string_view name,
                                        std::string_view action) {
  for (const Json& entry : custom_providers_of(document)) {
    if (entry_named(entry, name)) return {};
  }
  for (const JsonMember& member : JsonView(document)["providers"].members()) {
    if (member.value().is_object() && (member.key() == name || entry_named(member.value(), name))) {
      return fail(AppError::config(fmt::format(
          "Provider '{}' is managed by Hermes' 'providers:' dict — {} via Hermes Web UI", name, action)));
    }
  }
  return {};
}

Result<std::optional<std::string>> upsert_hermes_custom_provider(Files& files, std::string_view name,
                                                                 const Json& settings) {
  const std::lock_guard guard(hermes_config_lock());
  const Json document = TRY(read_hermes_config_yaml(files));
  TRY(check_hermes_provider_editable(document, name, "edit"));
  JsonArray list = custom_providers_of(document);

  Json entry = settings.is_object() ? settings : Json(JsonObject{});
  JsonObject& fields = entry.as_object();
  normalize_hermes_provider_settings(fields);
  models_array_to_map(fields);
  std::optional<std::string> default_model;
  if (const JsonObject* models = member(fields, "models").object(); models && !models->empty()) {
    default_model = std::string(models->begin()->key());
  }
  fields["name"] = name;
  if (default_model) {
    fields["model"] = *default_model;
  } else {
    remove_member(fields, "model");
  }

  auto old =
      std::find_if(list.begin(), list.end(), [&](const Json& item) { return entry_named(item, name); });
  if (old == list.end()) {
    list.push_back(std::move(entry));
  } else {
    if (const JsonObject* previous = old->if_object()) {
      for (const JsonMember& member : *previous) {
        if (!fields.contains(member.key())) fields[member.key()] = member.value();
      }
    }
    *old = std::move(entry);
  }
  return write_hermes_section(files, "custom_providers", list);
}

Result<std::optional<std::string>> remove_hermes_custom_provider(Files& files, std::string_view name) {
  const std::lock_guard guard(hermes_config_lock());
  const Json document = TRY(read_hermes_config_yaml(files));
  TRY(check_hermes_provider_editable(document, name, "remove"));
  JsonArray list = custom_providers_of(document);
  const std::size_t before = list.size();
  JsonArray kept;
  for (Json& entry : list) {
    if (!entry_named(entry, name)) kept.push_back(std::move(entry));
  }
  if (kept.size() == before) return std::optional<std::string>();
  return write_hermes_section(files, "custom_providers", kept);
}

Result<std::optional<HermesModelConfig>> read_hermes_model_config(Files& files) {
  return model_config_of(TRY(read_hermes_config_yaml(files)));
}

Result<std::optional<std::string>> write_hermes_model_config(Files& files, const HermesModelConfig& config) {
  const std::lock_guard guard(hermes_config_lock());
  return write_model_locked(files, config);
}

Result<std::optional<std::string>> write_hermes_model_from_provider(Files& files, std::string_view name,
                                                                    const Json& settings) {
  const std::optional<std::string_view> first_id = non_blank(JsonView(settings)["models"][0]["id"].string());
  // Read under the lock, so that an edit of another `model` key made meanwhile is not lost.
  const std::lock_guard guard(hermes_config_lock());
  HermesModelConfig config =
      TRY(model_config_of(TRY(read_hermes_config_yaml(files)))).value_or(HermesModelConfig{});
  if (first_id) config.default_model = std::string(*first_id);
  config.provider = std::string(name);
  return write_model_locked(files, config);
}

Result<HermesMemoryLimits> read_hermes_memory_settings(Files& files) {
  const Json document = TRY(read_hermes_config_yaml(files));
  const JsonView memory = JsonView(document)["memory"];
  HermesMemoryLimits limits;
  limits.memory = memory["memory_char_limit"].u64().value_or(limits.memory);
  limits.user = memory["user_char_limit"].u64().value_or(limits.user);
  limits.memory_enabled = memory["memory_enabled"].boolean().value_or(true);
  limits.user_enabled = memory["user_profile_enabled"].boolean().value_or(true);
  return limits;
}

Result<HermesWriteResult> set_hermes_memory_flags(Files& files, HermesMemoryKind kind, bool enabled) {
  const std::lock_guard guard(hermes_config_lock());
  const Json document = TRY(read_hermes_config_yaml(files));
  JsonObject memory;
  if (const JsonObject* current = JsonView(document)["memory"].object()) memory = *current;
  const std::string_view flag = kind == HermesMemoryKind::Memory ? "memory_enabled" : "user_profile_enabled";
  return HermesWriteResult{TRY(write_hermes_section_entry(files, "memory", memory, flag, Json(enabled)))};
}

Path get_hermes_memories_dir() { return get_hermes_dir() / "memories"; }

Result<EditedFile> read_hermes_memory_file(Files& files, HermesMemoryKind kind) {
  return edited_file(TRY(files.read_text_file_if_exists(memory_file(kind))));
}

Result<> write_hermes_memory_file(Files& files, HermesMemoryKind kind, std::string_view expected_revision,
                                  std::string_view text) {
  return write_edited_file(files, memory_file(kind), expected_revision, text, "Hermes memory file");
}

Result<JsonObject> read_hermes_mcp_servers(Files& files) {
  return mcp_servers_of(TRY(read_hermes_config_yaml(files)));
}

Result<> upsert_hermes_mcp_server(Files& files, std::string_view id, const Json& definition) {
  const std::lock_guard guard(hermes_config_lock());
  JsonObject servers = mcp_servers_of(TRY(read_hermes_config_yaml(files)));
  Json server = definition;
  if (const JsonObject* old = member(servers, id).object()) {
    JsonObject merged;
    for (const std::string_view key : kHermesOwnedServerKeys) {
      if (const Json* value = old->if_contains(key)) merged[key] = *value;
    }
    for (const JsonMember& member : JsonView(definition).members()) {
      if (!merged.contains(member.key())) merged[member.key()] = member.value();
    }
    server = std::move(merged);
  }
  servers[id] = std::move(server);
  TRY(write_hermes_section(files, "mcp_servers", servers));
  return {};
}

Result<> remove_hermes_mcp_server(Files& files, std::string_view id) {
  const std::lock_guard guard(hermes_config_lock());
  JsonObject servers = mcp_servers_of(TRY(read_hermes_config_yaml(files)));
  remove_member(servers, id);
  TRY(write_hermes_section(files, "mcp_servers", servers));
  return {};
}

}  // namespace quilvane
