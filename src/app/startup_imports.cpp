#include "app/startup_imports.h"

#include <filesystem>
#include <map>

#include "base/log.h"
#include "model/tool_traits.h"
#include "platform/environment.h"
#include "platform/temporary_files.h"
#include "platform/write_plan.h"
#include "settings/tool_paths.h"
#include "store/library_store.h"
#include "store/provider_store.h"
#include "tools/codex/takeover_files.h"
#include "tools/prompt_facet.h"
#include "tools/skills_facet.h"

namespace quilvane {

void remove_left_temporary_files(const Path& config_dir, AppState& state) {
  std::map<Path, bool> folders = {
      {config_dir, true}, {get_home_dir() / ".quilvane", true}, {get_home_dir(), false}};
  for (const Path& place : temporary_places()) folders.try_emplace(place, false);
  const auto beside = [&](const Path& file) { folders.try_emplace(file.parent_path(), false); };
  for (const AppType app : kAllApps) {
    if (LiveProjector* projector = state.projectors.find(app)) {
      for (const Path& file : projector->live_files()) beside(file);
    }
    if (auto prompt = get_prompt_file_path(app)) beside(*prompt);
  }
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (auto folder = facet->skills_dir()) folders.try_emplace(*folder, false);
  }
  // The skill store where it is not in the configuration folder.
  folders.try_emplace(get_home_dir() / ".agents" / "skills", false);
  for (const auto& [folder, below] : folders) {
    if (const std::size_t removed = remove_left_temporaries(folder, below); removed > 0)
      log::info("Removed {} temporary files left in {}", removed, folder);
  }
  std::error_code no_folder;
  if (const Path system = std::filesystem::temp_directory_path(no_folder); !no_folder) {
    if (const std::size_t removed = remove_left_download_folders(system); removed > 0)
      log::info("Removed {} download folders left in {}", removed, system);
  }
  settle_codex_auth_transactions();
}

namespace {

/// Each single-provider tool's provider brought in from its files, where it has none.
void import_default_configs(Files& files, AppState& state) {
  for (const AppType app : tools_where([](const ToolTraits& tool) { return tool.imports_live_config; })) {
    auto imported = state.providers.import_default_config(files, app);
    if (!imported) {
      log::debug("○ No live config to import for {}: {}", app_id(app), imported.error());
    } else if (*imported) {
      log::info("✓ Imported live config for {} as default provider", app_id(app));
    } else {
      log::debug("○ {} already has providers; live import skipped", app_id(app));
    }
  }
}

/// The providers of the tools whose files hold many: the rows that mirror a file, the additive imports, and
/// the plugins' own files.
void import_tools_files(Files& files, AppState& state) {
  // Listing the providers of a tool whose rows mirror its file (Pi's models.json) brings them in.
  for (const ToolProfile& tool : state.tools.all()) {
    if (!tool.mirrored) continue;
    if (auto listed = state.providers.get_providers(files, tool.app()); !listed) {
      log::warn("✗ Failed to import {} providers: {}", tool.traits->variant_name, listed.error());
    }
  }
  for (const AppType app : tools_where([](const ToolTraits& tool) { return tool.additive(); })) {
    const std::string_view name = tool_traits(app).display_name;
    if (auto imported = state.providers.import_additive_providers(files, app); !imported) {
      log::warn("✗ Failed to import {} providers: {}", name, imported.error());
    } else if (*imported > 0) {
      log::info("✓ Synced {} {} provider(s) from live config", *imported, name);
    } else {
      log::debug("○ No {} provider changes from live config", name);
    }
  }
  for (const ToolProfile& tool : state.tools.all()) {
    if (const PluginProviders* plugins = tool.provider_facts->plugins)
      plugins->import_at_start(files, state.db);
  }
}

}  // namespace

void import_live_providers(AppState& state, Database& database, bool notice_confirmed) {
  // Whether the user had providers before this start brought any in.
  const bool had_providers = !is_providers_table_empty(database).value_or(true);
  // At the start, unasked: an import that writes the tool's file (a plugin's own config) lays its change over
  // the file as it is then.
  WritePlan::laid_over().run([&](Files& files) { import_default_configs(files, state); });
  // The official providers are there before the tools' own files are read, as they are for every later
  // import.
  seed_official_providers_at_start(database);
  if (had_providers && !notice_confirmed) log::info("✓ First-run welcome notice pending");
  WritePlan::laid_over().run([&](Files& files) { import_tools_files(files, state); });
}

void seed_official_providers_at_start(Database& database) {
  if (auto seeded = seed_official_providers(database); !seeded) {
    log::warn("✗ Failed to seed official providers: {}", seeded.error());
  } else if (*seeded > 0) {
    log::info("✓ Seeded {} official provider(s)", *seeded);
  }
}

void import_mcp_servers_once(AppState& state) {
  const auto empty = is_mcp_table_empty(state.db);
  if (!empty || !*empty) return;
  log::info("MCP table empty, importing from live configurations...");
  // At the start, under no plan.
  Files no_plan;
  if (auto imported = state.mcp.import_from_apps(no_plan); !imported) {
    log::warn("✗ Failed to import MCP servers: {}", imported.error());
  } else {
    log::info("✓ Imported {} MCP servers from the apps", *imported);
  }
}

}  // namespace quilvane
