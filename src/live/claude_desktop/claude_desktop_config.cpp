#include "live/claude_desktop/claude_desktop_config.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "platform/environment.h"
#include "platform/file_rollback.h"
#include "platform/files.h"
#include "platform/json_files.h"
#include "platform/write_plan.h"
#include "settings/settings_store.h"
#include "store/provider_store.h"
#include "store/settings_store.h"

namespace quilvane {
namespace {

constexpr std::string_view kGatewayKeys[] = {"disableDeploymentModeChooser", "inferenceGatewayApiKey",
                                             "inferenceGatewayAuthScheme", "inferenceGatewayBaseUrl",
                                             "inferenceProvider"};

Path claude_desktop_base_dir() {
  if (std::optional<Path> local = get_env_path("LOCALAPPDATA")) return *std::move(local);
  return user_config_dir();
}

/// The exact folder name, else the first sub-folder by path that starts "Claude" and is of the kind.
std::optional<Path> find_claude_folder(const Path& base, bool third_party) {
  const Path exact = base / (third_party ? "Claude-3p" : "Claude");
  if (path_exists(exact)) return exact;
  const auto entries = list_folder(base);
  if (!entries) return std::nullopt;
  std::vector<Path> matches;
  for (const Path& entry : *entries) {
    const std::string name = entry.filename().string();
    if (is_folder(entry) && name.starts_with("Claude") &&
        (name.find("-3p") != std::string::npos) == third_party) {
      matches.push_back(entry);
    }
  }
  if (matches.empty()) return std::nullopt;
  return *std::min_element(matches.begin(), matches.end());
}

bool is_own_entry(const Json& entry) { return JsonView(entry)["id"] == kClaudeDesktopProfileId; }

Json model_item(const ClaudeDesktopModelEntry& entry) {
  if (!entry.label && !entry.supports_1m) return Json(entry.id);
  JsonObject item{{"name", entry.id}};
  if (entry.label) item["labelOverride"] = *entry.label;
  if (entry.supports_1m) item["supports1m"] = true;
  return item;
}

Result<> write_official(Files& files, const ClaudeDesktopPaths& paths) {
  TRY(set_claude_desktop_deployment_mode(files, paths.first_party_config, "1p"));
  TRY(set_claude_desktop_deployment_mode(files, paths.third_party_config, "1p"));
  if (files.path_exists(paths.third_party_config)) {
    JsonObject config = TRY(read_json_object_file(files, paths.third_party_config));
    if (JsonObject* enterprise =
            config.contains("enterpriseConfig") ? config["enterpriseConfig"].if_object() : nullptr) {
      for (const std::string_view key : kGatewayKeys) remove_member(*enterprise, key);
      if (enterprise->empty()) remove_member(config, "enterpriseConfig");
      TRY(write_json_file(files, paths.third_party_config, config));
    }
  }
  TRY(files.delete_file(paths.entry_file));
  return update_claude_desktop_library_meta(files, paths.meta_file, std::nullopt);
}

Result<> write_third_party(Files& files, Database& database, const ClaudeDesktopPaths& paths,
                           const Provider& provider) {
  std::string base_url;
  std::string key;
  std::optional<std::vector<ClaudeDesktopModelEntry>> models;
  if (is_claude_desktop_proxy_mode(provider)) {
    base_url = TRY(get_claude_desktop_gateway_base_url(database));
    key = TRY(get_claude_desktop_gateway_token(database));
    models = route_model_entries(TRY(build_claude_desktop_proxy_routes(provider)));
  } else {
    std::tie(base_url, key) = TRY(get_claude_desktop_direct_credentials(provider));
    if (auto direct = TRY(build_claude_desktop_direct_models(provider)); !direct.empty())
      models = std::move(direct);
  }
  const Json entry = build_claude_desktop_profile_entry(base_url, key, models);
  TRY(set_claude_desktop_deployment_mode(files, paths.first_party_config, "3p"));
  TRY(set_claude_desktop_deployment_mode(files, paths.third_party_config, "3p"));
  TRY(write_json_file(files, paths.entry_file, entry));
  TRY(update_claude_desktop_library_meta(files, paths.meta_file, kClaudeDesktopProfileId));
  log::info("Claude Desktop 3P profile '{}' written for provider '{}'", kClaudeDesktopProfileId, provider.id);
  return {};
}

/// Reads the current provider through the store, for the settings' effective-current lookup.
class StoreProviderDirectory : public ProviderDirectory {
 public:
  explicit StoreProviderDirectory(Database& database) : database_(database) {}
  Result<bool> has_provider(AppType app, std::string_view id) override {
    return TRY(get_provider_by_id(database_, id, app)).has_value();
  }
  Result<std::optional<std::string>> current_provider_id(AppType app) override {
    return get_current_provider_id(database_, app);
  }

 private:
  Database& database_;
};

}  // namespace

Result<ClaudeDesktopPaths> get_claude_desktop_paths() {
  const Path base = claude_desktop_base_dir();
  const Path first = find_claude_folder(base, false).value_or(base / "Claude");
  const Path third = find_claude_folder(base, true).value_or(base / "Claude-3p");
  const Path library = third / "configLibrary";
  return ClaudeDesktopPaths{first / "claude_desktop_config.json", third / "claude_desktop_config.json",
                            library, library / fmt::format("{}.json", kClaudeDesktopProfileId),
                            library / "_meta.json"};
}

Result<Path> get_claude_desktop_library_dir() { return TRY(get_claude_desktop_paths()).library_dir; }

Result<JsonObject> read_json_object_file(Files& files, const Path& path) {
  if (!files.path_exists(path)) return JsonObject{};
  Json value = TRY(read_json_file(files, path));
  if (!value.is_object()) return JsonObject{};
  return std::move(value.as_object());
}

Result<> set_claude_desktop_deployment_mode(Files& files, const Path& path, std::string_view mode) {
  JsonObject config = TRY(read_json_object_file(files, path));
  config["deploymentMode"] = mode;
  return write_json_file(files, path, config);
}

Result<> update_claude_desktop_library_meta(Files& files, const Path& meta_path,
                                            std::optional<std::string_view> applied_id) {
  JsonObject meta = TRY(read_json_object_file(files, meta_path));
  JsonArray entries;
  for (const Json& entry : JsonView(member(meta, "entries")).items()) {
    if (!is_own_entry(entry)) entries.push_back(entry);
  }
  if (applied_id) {
    entries.push_back(JsonObject{{"id", *applied_id}, {"name", "Quilvane"}});
    meta["appliedId"] = *applied_id;
  } else if (member(meta, "appliedId") == kClaudeDesktopProfileId) {
    const auto next = std::find_if(entries.begin(), entries.end(),
                                   [](const Json& entry) { return JsonView(entry)["id"].is_string(); });
    if (next != entries.end()) {
      meta["appliedId"] = JsonView(*next)["id"].copy();
    } else {
      remove_member(meta, "appliedId");
    }
  }
  meta["entries"] = std::move(entries);
  return write_json_file(files, meta_path, meta);
}

Json build_claude_desktop_profile_entry(std::string_view base_url, std::string_view key,
                                        const std::optional<std::vector<ClaudeDesktopModelEntry>>& models) {
  JsonObject entry{{"coworkEgressAllowedHosts", JsonArray{Json("*")}},
                   {"disableDeploymentModeChooser", true},
                   {"inferenceGatewayApiKey", key},
                   {"inferenceGatewayAuthScheme", "bearer"},
                   {"inferenceGatewayBaseUrl", base_url},
                   {"inferenceProvider", "gateway"}};
  if (models) {
    JsonArray items;
    for (const ClaudeDesktopModelEntry& model : *models) items.push_back(model_item(model));
    entry["inferenceModels"] = std::move(items);
  }
  return entry;
}

Result<> write_claude_desktop_live(Files& files, Database& database, const Provider& provider) {
  const bool official = provider.id == kClaudeDesktopOfficialProviderId;
  if (!official) TRY(validate_claude_desktop_provider(provider));
  const ClaudeDesktopPaths paths = TRY(get_claude_desktop_paths());
  FileRollback rollback(files);
  TRY(rollback.capture(
      {paths.first_party_config, paths.third_party_config, paths.entry_file, paths.meta_file}));
  const Result<> written =
      official ? write_official(files, paths) : write_third_party(files, database, paths, provider);
  if (written) {
    rollback.commit();
    return {};
  }
  if (Result<> restored = rollback.restore(); !restored) {
    log::error("Failed to rollback Claude Desktop config after error: {}", restored.error());
    return fail(AppError::message(fmt::format("{}; rollback failed: {}", written.error(), restored.error()))
                    .told_as(Told::FilesNotRestored, restored.error().told_values()));
  }
  return written;
}

Result<ClaudeDesktopStatus> build_claude_desktop_status(Files& files, Database& database,
                                                        bool proxy_running) {
  const ClaudeDesktopPaths paths = TRY(get_claude_desktop_paths());
  ClaudeDesktopStatus status;
  const JsonObject meta = read_json_object_file(files, paths.meta_file).value_or(JsonObject{});
  status.applied_id = owned(member(meta, "appliedId").string());
  const auto& listed = JsonView(member(meta, "entries")).items();
  status.configured =
      files.path_exists(paths.entry_file) || std::any_of(listed.begin(), listed.end(), is_own_entry);

  const JsonObject entry = read_json_object_file(files, paths.entry_file).value_or(JsonObject{});
  status.actual_base_url = owned(member(entry, "inferenceGatewayBaseUrl").string());
  for (const Json& model : member(entry, "inferenceModels").items()) {
    const std::optional<std::string_view> name =
        model.is_string() ? JsonView(model).string() : JsonView(model)["name"].string();
    if (name && !is_claude_family_model(*name)) status.stale_raw_models = true;
  }
  const auto token = get_setting(database, "claude_desktop_gateway_token");
  status.gateway_token_configured = token && *token && !is_blank(**token);

  constexpr AppType app = AppType::ClaudeDesktop;
  StoreProviderDirectory directory(database);
  const auto current_id = settings_store().get_effective_current_provider(files, directory, app);
  std::optional<Provider> current;
  if (current_id && *current_id) {
    if (auto found = get_provider_by_id(database, **current_id, app); found) current = *std::move(found);
  }
  if (current) {
    const bool proxy = is_claude_desktop_proxy_mode(*current);
    status.mode = proxy ? "proxy" : "direct";
    if (proxy) {
      if (auto url = get_claude_desktop_gateway_base_url(database))
        status.expected_base_url = *std::move(url);
      status.missing_route_mappings = !build_claude_desktop_proxy_routes(*current);
    } else if (auto credentials = get_claude_desktop_direct_credentials(*current)) {
      status.expected_base_url = credentials->first;
    }
  }
  status.profile_path = path_text(paths.entry_file);
  status.config_library_path = path_text(paths.library_dir);
  status.proxy_running = proxy_running;
  return status;
}

}  // namespace quilvane
