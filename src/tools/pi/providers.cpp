// Pi's providers: the catalogue is Pi's own `models.json`, which the stored providers mirror. Every change
// of the file that a database write follows is undone when that write fails.
#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "live/pi/pi_config.h"
#include "store/provider_store.h"
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

namespace {

constexpr AppType kPi = AppType::Pi;

/// The entry's name when it has one, and the entry itself as the settings.
void apply_pi_live_entry(Provider& provider, const Json& entry) {
  // A missing or blank name leaves the provider's present name standing. Trimming serves the test
  // only, so a name with outer spaces is stored with them.
  if (const auto name = JsonView(entry)["name"].string(); name && !trim(*name).empty()) provider.name = *name;
  provider.settings_config = entry;
}

/// The format the form was given becomes the entry's `api`, which is where Pi keeps it (nothing else is
/// kept of it: the form reads it back from there). An entry of models that names no format for one of them
/// takes Pi's OpenAI Chat Completions client, as most relays speak it: without a format Pi would refuse the
/// whole file.
void take_api_format(Provider& provider) {
  JsonObject* entry = provider.settings_config.if_object();
  if (!entry) return;
  if (provider.meta && provider.meta->api_format) {
    // A format that cannot be parsed does not end the function: it falls through to the default
    // below, as if none had been given.
    if (const auto format = parse_api_format(trim(*provider.meta->api_format))) {
      (*entry)["api"] = models_json_api(*format);
      return;
    }
  }
  if (is_blank(member(*entry, "api").text())) {
    const JsonView models = member(*entry, "models");
    // One model without a format is enough. With models `a` (own `api`) and `b` (none), the entry
    // gets the default for `b`, and the `api` of `a` is left untouched.
    const bool unnamed = std::ranges::any_of(models.items(), [](const Json& model) {
      return model.is_object() && is_blank(JsonView(model)["api"].text());
    });
    // An `api` that is there but blank is not overwritten; check_pi_provider_settings refuses an
    // empty one. Built-in providers need no default, because that check asks no format of their
    // models.
    if (unnamed && !member(*entry, "api").exists() && !pi_built_in_provider(provider.id))
      (*entry)["api"] = models_json_api(ApiFormat::OpenAiChat);
  }
}

void normalize_pi_provider(Provider& provider) {
  // This has to come first: it reads `meta->api_format`, which the rebuilding of `meta` below
  // drops.
  take_api_format(provider);
  provider.in_failover_queue = false;
  if (!provider.meta) return;
  // The metadata is rebuilt from a fresh value, so just the members copied here survive. A new
  // member that Pi providers should keep must be added to this list, or each add, update and
  // script change will lose it.
  ProviderMeta kept;
  kept.usage_script = std::move(provider.meta->usage_script);
  kept.is_partner = provider.meta->is_partner;
  kept.partner_promotion_key = std::move(provider.meta->partner_promotion_key);
  provider.meta = std::move(kept);
}

// Copies from the file to the database only. A stored provider whose key is gone from the file is
// left alone, which is how providers taken out of Pi stay in the catalogue. A failed save ends the
// import, with the rows saved before it already written.
Result<std::size_t> import_pi_providers(Database& db, const JsonObject& entries) {
  const OrderedMap<Provider> stored = TRY(get_all_providers(db, kPi));
  std::size_t count = 0;
  for (const auto& member : entries) {
    Provider provider;
    const Provider* known = stored.find(member.key());
    if (known) {
      // Starting from the stored provider keeps what the file does not hold, such as its metadata,
      // icon and category.
      provider = *known;
    } else {
      provider.id = member.key();
      provider.name = member.key();
      provider.category = "custom";
      provider.icon = "pi";
    }
    apply_pi_live_entry(provider, member.value());
    // Unchanged entries are not saved, so listing an unedited file writes nothing, and the count
    // covers new and changed providers alone.
    if (known && known->name == provider.name && known->settings_config == provider.settings_config) continue;
    TRY(save_provider(db, kPi, provider));
    ++count;
  }
  return count;
}

class PiProviders final : public MirroredProviders {
 public:
  Result<OrderedMap<Provider>> list(Files& files, MirrorContext context) const override {
    {
      // The inner block frees the lock before the final read. Both failures are just logged, so an
      // unreadable `models.json` still leaves the saved catalogue on show.
      const auto guard = context.locks.acquire_blocking(app_id(kPi));
      if (auto entries = context.projector.live_provider_entries(files); !entries) {
        log::warn("Failed to read Pi providers; showing saved catalog: {}", entries.error());
      } else if (auto imported = import_pi_providers(context.db, *entries); !imported) {
        log::warn("Failed to sync Pi providers from native config: {}", imported.error());
      }
    }
    return get_all_providers(context.db, kPi);
  }

  Result<bool> add(Files& files, MirrorContext context, Provider provider, bool add_to_live) const override {
    const auto guard = context.locks.acquire_blocking(app_id(kPi));
    normalize_pi_provider(provider);
    TRY(context.checks.validate(AppType::Pi, provider));
    // A name in the entry must follow the provider's, or the next list() would read the old name
    // back from the file. An entry without a name is not given one.
    if (provider.settings_config.as_object().contains("name"))
      provider.settings_config.as_object()["name"] = provider.name;
    context.checks.strip_usage_credentials(AppType::Pi, provider);
    if (TRY(get_provider_by_id(context.db, provider.id, kPi))) {
      return fail(AppError::invalid_input(fmt::format("Pi provider '{}' already exists", provider.id)));
    }
    if (!add_to_live) {
      // A provider kept out of Pi may not share a key with an entry of the file, since the next
      // import would replace its settings with that entry.
      if (TRY(has_pi_live_provider(files, provider.id))) {
        return fail(AppError::invalid_input(
            fmt::format("Pi provider key '{}' already exists in models.json", provider.id)));
      }
      TRY(save_provider(context.db, kPi, provider));
      return true;
    }
    // The file is written before the database, and `inserted` records whether this call added the
    // entry. Without it, a failed save could take out an entry that was there before.
    const bool inserted = TRY(insert_pi_live_provider(files, provider.id, provider.settings_config));
    if (auto saved = save_provider(context.db, kPi, provider); !saved) {
      if (inserted) {
        if (auto undone = remove_pi_live_provider(files, provider.id, provider.settings_config); !undone) {
          return fail(AppError::config(fmt::format(
              "failed to save Pi provider: {}; native rollback failed: {}", saved.error(), undone.error())));
        }
      }
      return fail(saved.error());
    }
    return true;
  }

  Result<bool> update(Files& files, MirrorContext context, std::optional<std::string> original_id,
                      Provider provider) const override {
    const auto guard = context.locks.acquire_blocking(app_id(kPi));
    const std::string key = original_id.value_or(provider.id);
    // The key names both the database row and the entry in the file, so a new key would be a
    // different provider.
    if (key != provider.id) return fail(AppError::invalid_input("Pi provider keys cannot be renamed"));
    if (!TRY(get_provider_by_id(context.db, key, kPi))) {
      return fail(AppError::invalid_input(fmt::format("Pi provider '{}' not found", key)));
    }
    normalize_pi_provider(provider);
    TRY(context.checks.validate(AppType::Pi, provider));
    context.checks.strip_usage_credentials(AppType::Pi, provider);
    TRY(validate_pi_provider_key(key, provider.settings_config));
    const JsonObject entries = TRY(context.projector.live_provider_entries(files));
    const Json* previous = entries.if_contains(key);
    // A key missing from the file is updated in the database only: editing does not put a provider
    // into Pi. An equal entry is not rewritten and so needs no undoing.
    const bool rewrite = previous && *previous != provider.settings_config;
    if (rewrite) TRY(replace_pi_live_provider(files, key, *previous, provider.settings_config));
    if (auto saved = save_provider(context.db, kPi, provider); !saved) {
      if (rewrite) {
        // The same call with the two values swapped puts the old entry back. `previous` points
        // into `entries`, which therefore has to live until here.
        if (auto undone = replace_pi_live_provider(files, key, provider.settings_config, *previous);
            !undone) {
          return fail(AppError::config(fmt::format(
              "failed to save Pi provider: {}; native rollback failed: {}", saved.error(), undone.error())));
        }
      }
      return fail(saved.error());
    }
    return true;
  }

  Result<bool> remove(Files& files, MirrorContext context, std::string_view id) const override {
    const auto guard = context.locks.acquire_blocking(app_id(kPi));
    // An id the database does not know counts as already removed, and the file is not touched,
    // even if it has an entry under that key.
    if (!TRY(get_provider_by_id(context.db, id, kPi))) return true;
    const std::optional<Json> removed = TRY(remove_pi_live_provider(files, id, std::nullopt));
    if (auto deleted = delete_provider_row(context.db, kPi, id); !deleted) {
      // `removed` holds the entry as it stood in the file, which is what goes back. It is empty
      // when the file had none, and then there is nothing to restore.
      if (removed) {
        if (auto undone = restore_pi_live_provider(files, id, *removed); !undone) {
          return fail(
              AppError::config(fmt::format("failed to delete Pi provider: {}; native rollback failed: {}",
                                           deleted.error(), undone.error())));
        }
      }
      return fail(deleted.error());
    }
    return true;
  }

  Result<> switch_to(Files& files, MirrorContext context, std::string_view id) const override {
    const auto guard = context.locks.acquire_blocking(app_id(kPi));
    std::optional<Provider> provider = TRY(get_provider_by_id(context.db, id, kPi));
    if (!provider) return fail(AppError::invalid_input(fmt::format("Pi provider '{}' not found", id)));
    const JsonObject entries = TRY(context.projector.live_provider_entries(files));
    // An entry already in Pi wins over the stored copy: the database is refreshed from it and the
    // file is not written. Only a provider absent from the file is validated and written there.
    if (const Json* entry = entries.if_contains(id)) {
      apply_pi_live_entry(*provider, *entry);
      TRY(save_provider(context.db, kPi, *provider));
    } else {
      TRY(context.checks.validate(AppType::Pi, *provider));
      TRY(context.projector.write_live(files, *provider));
    }
    return {};
  }

  Result<> remove_from_live(Files& files, MirrorContext context, std::string_view id) const override {
    const auto guard = context.locks.acquire_blocking(app_id(kPi));
    std::optional<Provider> provider = TRY(get_provider_by_id(context.db, id, kPi));
    if (!provider) return fail(AppError::invalid_input(fmt::format("Pi provider '{}' not found", id)));
    const std::optional<Json> removed = TRY(remove_pi_live_provider(files, id, std::nullopt));
    if (!removed) return {};
    // The entry is kept in the database, so that taking it out of Pi loses nothing.
    apply_pi_live_entry(*provider, *removed);
    // The save follows the removal because the removal is what hands over the entry as last edited
    // in Pi. If it fails, the entry goes back into the file, so it is not lost from both places.
    if (auto saved = save_provider(context.db, kPi, *provider); !saved) {
      if (auto undone = restore_pi_live_provider(files, id, *removed); !undone) {
        return fail(AppError::config(
            fmt::format("failed to preserve Pi provider before removal: {}; native rollback failed: {}",
                        saved.error(), undone.error())));
      }
      return fail(saved.error());
    }
    return {};
  }

  Result<bool> set_usage_script(MirrorContext context, std::string_view id,
                                UsageScript script) const override {
    const auto guard = context.locks.acquire_blocking(app_id(kPi));
    TRY(context.checks.validate_usage_interval(script));
    std::optional<Provider> provider = TRY(get_provider_by_id(context.db, id, kPi));
    if (!provider) return fail(AppError::invalid_input(fmt::format("Pi provider '{}' not found", id)));
    if (!provider->meta) provider->meta.emplace();
    provider->meta->usage_script = std::move(script);
    // Runs after the script is set, and keeps it, since `usage_script` is among the members that
    // survive the rebuilding of the metadata.
    normalize_pi_provider(*provider);
    context.checks.strip_usage_credentials(AppType::Pi, *provider);
    TRY(save_provider(context.db, kPi, *provider));
    return true;
  }
};

}  // namespace

const MirroredProviders& pi_mirrored_providers() {
  static const PiProviders providers;
  return providers;
}

}  // namespace quilvane
