// Taking a tool's own files in as providers: a hand-configured tool's files as its provider "default", and
// every entry of an additive tool's file as a provider of its own; at start, a row whose entry the file lost.
#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "model/provider_kind.h"
#include "model/tool_traits.h"
#include "platform/write_plan.h"
#include "projection/common_config.h"
#include "providers/provider_rules.h"
#include "providers/provider_service.h"
#include "providers/provider_validation.h"
#include "providers/provider_writes.h"
#include "store/provider_store.h"
#include "tools/provider_fields.h"
#include "tools/takeover_live.h"

namespace quilvane {

namespace {

constexpr std::array kOfficialSeedIds = {"claude-official", "claude-desktop-official", "codex-official",
                                         "gemini-official", "grokbuild-official"};

}  // namespace

Result<bool> ProviderService::import_default_config(Files& files, AppType app) {
  if (!has_current_provider(app)) return false;
  for (const auto& [id, provider] : TRY(get_providers(files, app))) {
    if (std::ranges::find(kOfficialSeedIds, id) == kOfficialSeedIds.end()) return false;
  }
  if (live_config_has_proxy_placeholder(files, app)) {
    return fail(AppError::localized(
        "provider.import.live_taken_over",
        "Live 配置当前处于代理接管状态（包含占位符），不能导入为供应商。"
        "请先关闭代理接管或恢复 Live 配置后重试。",
        "The live config is currently taken over by the proxy (contains placeholders) and cannot be imported "
        "as a provider. Disable proxy takeover or restore the live config first."));
  }
  const ProviderFacts& facts = *tools_.profile(app).provider_facts;
  if (facts.import_refusal) return fail(facts.import_refusal());
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  Json settings = TRY(projector->read_for_import(files));
  if (facts.migrate_model_env_keys) facts.migrate_model_env_keys(settings);
  Provider provider;
  provider.id = "default";
  provider.name = "default";
  provider.category = "custom";
  if (const LoginFacet* login = tools_.profile(app).login)
    login->import_default(provider, settings, *projector);
  // The name the tool's own entry gives the provider, where it gives one.
  if (const auto read = read_provider_fields(app, settings); read && *read && !is_blank((*read)->name))
    provider.name = std::string(trim((*read)->name));
  replace_value(provider.settings_config, std::move(settings));
  TRY(refuse_proxy_own_address(projection_.db, app, provider));
  TRY(save_provider(projection_.db, app, provider));
  TRY(set_current_provider(projection_.db, app, provider.id));
  TRY(settings_.set_local_current_provider_id(files, app, provider.id));
  if (const std::string_view seed = facts.official_seed_after_import; !seed.empty()) {
    if (auto seeded = ensure_official_provider(projection_.db, seed, app); !seeded) {
      log::warn("Failed to ensure {} seed after import: {}", seed, seeded.error());
    }
  }
  return true;
}

Result<std::size_t> ProviderService::import_additive_providers(Files& files, AppType app) {
  LiveProjector* projector = TRY(projection_.projectors.get(app));
  const JsonObject entries = TRY(projector->live_provider_entries(files));
  if (entries.empty()) return std::size_t{0};
  const std::set<std::string> stored_ids = TRY(get_provider_ids(projection_.db, app));
  const ProviderFacts& facts = *tools_.profile(app).provider_facts;
  // The log names the tool as people know it: "Imported Hermes provider 'x' from live config".
  const std::string_view tool = tool_traits(app).display_name;
  std::size_t count = 0;
  for (const auto& member : entries) {
    const std::string id(member.key());
    if (trim(id).empty()) {
      log::warn("Skipping {} provider with empty {}", tool, facts.entry_key_word);
      continue;
    }
    if (!projector->imports_entry(id, member.value())) continue;
    Json settings = member.value();
    // Markers the tool's reader adds are not part of the entry.
    remove_member(settings, "_qvl_source");
    remove_member(settings, "provider_key");
    if (stored_ids.contains(id)) {
      auto existing = get_provider_by_id(projection_.db, id, app);
      if (!existing) {
        log::warn("Failed to look up {} provider '{}': {}", tool, id, existing.error());
        continue;
      }
      if (!*existing) {
        log::warn("{} provider '{}' disappeared while importing live config", tool, id);
        continue;
      }
      if ((*existing)->settings_config == settings) continue;
      Provider updated = **existing;
      updated.settings_config = std::move(settings);
      if (facts.renames_on_import) updated.name = projector->imported_name(id, member.value());
      if (auto saved = save_provider(projection_.db, app, updated); !saved) {
        log::warn("Failed to update {} provider '{}' from live config: {}", tool, id, saved.error());
        continue;
      }
      log::info("Updated {} provider '{}' from live config", tool, id);
    } else {
      Provider created;
      created.id = id;
      created.name = projector->imported_name(id, member.value());
      created.settings_config = std::move(settings);
      meta_of(created).live_config_managed = true;
      if (auto saved = save_provider(projection_.db, app, created); !saved) {
        log::warn("Failed to import {} provider '{}': {}", tool, id, saved.error());
        continue;
      }
      log::info("Imported {} provider '{}' from live config", tool, id);
    }
    ++count;
  }
  return count;
}

void ProviderService::follow_additive_files(Files& files) {
  for (const AppType app : tools_where([](const ToolTraits& tool) { return tool.additive(); })) {
    LiveProjector* projector = projection_.projectors.find(app);
    if (mirror_of(app) || !projector) continue;
    // A file that cannot be read says nothing of what it holds: the rows stay as they are.
    const auto ids = projector->live_provider_ids(files);
    const auto providers = get_providers(files, app);
    if (!ids || !providers) continue;
    const PluginProviders* plugins = tools_.profile(app).provider_facts->plugins;
    for (const auto& [id, provider] : *providers) {
      if (provider.meta && provider.meta->live_config_managed == false) continue;
      if (is_omo(provider) || (plugins && plugins->is_plugin(provider))) continue;
      if (std::ranges::find(*ids, id) != ids->end()) continue;
      Provider out = provider;
      meta_of(out).live_config_managed = false;
      if (auto saved = save_provider(projection_.db, app, out); !saved) {
        log::warn("{} 供应商 {} 不在配置文件中，标记失败: {}", app_id(app), id, saved.error());
      } else {
        log::warn("{} 供应商 {} 不在配置文件中：已标记为未加入", app_id(app), id);
      }
    }
  }
}

}  // namespace quilvane
