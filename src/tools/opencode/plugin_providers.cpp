// OpenCode's two plugins (OMO and OMO Slim) each have a provider category of their own: its current provider
// is written into the plugin's file, and the two plugins exclude each other.
#include "base/log.h"
#include "live/opencode/omo_config.h"
#include "model/provider_kind.h"
#include "platform/write_plan.h"
#include "store/provider_store.h"
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr AppType kOpenCode = AppType::OpenCode;

// Gives one of two answers and no third: whatever is not in the OmoSlim category gets the OMO
// variant, so ask it only about plugin providers.
const OmoVariant& variant_of(const Provider& provider) {
  return has_category(provider, ProviderCategory::OmoSlim) ? kOmoSlimVariant : kOmoVariant;
}

/// Only while the variant's category has no provider (a list that cannot be read counts as none).
void import_variant(Files& files, Database& db, const OmoVariant& variant) {
  // One provider in the category is enough to stop, whatever its id, so a later start does not
  // import the same file again.
  if (const auto providers = get_all_providers(db, kOpenCode)) {
    for (const auto& [id, provider] : *providers) {
      if (provider.category == variant.category) return;
    }
  }
  const Result<Provider> imported = import_omo_providers(files, db, variant);
  if (imported) {
    log::info("✓ Imported {} config from local as provider '{}'", variant.label, imported->name);
  } else if (imported.error().kind() == AppError::Kind::OmoConfigNotFound) {
    // A missing plugin file is the ordinary case and logs only at debug level. Other failures
    // warn, and neither is passed on to the caller.
    log::debug("○ No {} config to import", variant.label);
  } else {
    log::warn("✗ Failed to import {} config from local: {}", variant.label, imported.error());
  }
}

class OpenCodePlugins final : public PluginProviders {
 public:
  bool is_plugin(const Provider& provider) const override { return is_omo(provider); }

  // The database mark comes first because write_current_omo_live is given no provider, only the
  // database and the variant. The other plugin is disabled last, once this one's file is written.
  // The provider must have a category, which is dereferenced unchecked.
  Result<> switch_to(Files& files, Database& db, const Provider& provider) const override {
    const bool slim = has_category(provider, ProviderCategory::OmoSlim);
    TRY(set_current_omo_provider(db, kOpenCode, provider.id, *provider.category));
    TRY(write_current_omo_live(files, db, slim ? kOmoSlimVariant : kOmoVariant));
    TRY(disable_omo_in_opencode(files, slim ? kOmoVariant : kOmoSlimVariant));
    return {};
  }

  Result<bool> is_current(Database& db, const Provider& provider) const override {
    return is_current_in_category(db, kOpenCode, provider.id, *provider.category);
  }

  Result<> turn_off(Files& files, const Provider& provider) const override {
    return disable_omo_in_opencode(files, variant_of(provider));
  }

  // For the current provider the file is written before the record is saved. If the save then
  // fails, the file is written again from the database, which still holds the earlier record. The
  // caller gets the save error either way; a failed restore is only logged.
  Result<> update(Files& files, Database& db, const Provider& provider) const override {
    const OmoVariant& variant = variant_of(provider);
    const bool current = TRY(is_current(db, provider));
    if (current) TRY(write_omo_provider_live(files, provider, variant));
    Result<> saved = save_provider(db, kOpenCode, provider);
    if (!saved && current) {
      if (auto restored = write_current_omo_live(files, db, variant); !restored)
        log::warn("Failed to roll back {} config after DB save error: {}", variant.label, restored.error());
    }
    return saved;
  }

  void import_at_start(Files& files, Database& db) const override {
    import_variant(files, db, kOmoVariant);
    import_variant(files, db, kOmoSlimVariant);
  }

  // After this provider's mark is cleared, the category is asked again for a current one. If
  // another provider is still current, its file is written anew; if none is, the plugin is
  // disabled.
  Result<> take_out(Files& files, Database& db, const Provider& provider) const override {
    const OmoVariant& variant = variant_of(provider);
    TRY(clear_current_provider_in_category(db, kOpenCode, provider.id, variant.category));
    if (TRY(get_current_provider_in_category(db, kOpenCode, variant.category)))
      return write_current_omo_live(files, db, variant);
    return disable_omo_in_opencode(files, variant);
  }
};

}  // namespace

const PluginProviders& opencode_plugin_providers() {
  static const OpenCodePlugins plugins;
  return plugins;
}

}  // namespace quilvane
