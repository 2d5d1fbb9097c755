// What the provider service asks of a tool whose stored providers mirror the entries of its own file one for
// one: the file is the catalogue, each stored row follows its entry, and a change of a provider reaches the
// file and the row together or not at all. The service hands such a tool's provider changes to its facet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/app_switch_locks.h"
#include "base/ordered_map.h"
#include "model/provider.h"
#include "model/universal_provider.h"
#include "projection/live_projector.h"
#include "store/database.h"

namespace quilvane {

/// The checks every stored provider passes, which the provider service applies for every tool alike.
class ProviderChecks {
 public:
  virtual ~ProviderChecks() = default;
  virtual Result<> validate(AppType app, const Provider& provider) = 0;
  virtual Result<> validate_usage_interval(const UsageScript& script) = 0;
  /// Takes out of the usage script the key and address that the provider's own settings hold anyway.
  virtual void strip_usage_credentials(AppType app, Provider& provider) = 0;
};

/// What a facet works with: the database, the tool's switch lock and its live projector.
struct MirrorContext {
  Database& db;
  AppSwitchLocks& locks;
  LiveProjector& projector;
  ProviderChecks& checks;
};

/// The steps that read or write the tool's file take the handle of the plan the command runs under.
class MirroredProviders {
 public:
  virtual ~MirroredProviders() = default;

  /// The stored providers, after the file's entries were taken into them.
  virtual Result<OrderedMap<Provider>> list(Files& files, MirrorContext context) const = 0;
  virtual Result<bool> add(Files& files, MirrorContext context, Provider provider,
                           bool add_to_live) const = 0;
  virtual Result<bool> update(Files& files, MirrorContext context, std::optional<std::string> original_id,
                              Provider provider) const = 0;
  virtual Result<bool> remove(Files& files, MirrorContext context, std::string_view id) const = 0;
  /// Puts the provider into the file, or takes the file's entry into the stored provider when it is there.
  virtual Result<> switch_to(Files& files, MirrorContext context, std::string_view id) const = 0;
  /// Takes the provider out of the file and keeps it stored, with the entry as the file held it.
  virtual Result<> remove_from_live(Files& files, MirrorContext context, std::string_view id) const = 0;
  virtual Result<bool> set_usage_script(MirrorContext context, std::string_view id,
                                        UsageScript script) const = 0;
};

/// The tool's facet; none for a tool whose rows are not mirrored from its file.
const MirroredProviders* mirrored_providers(AppType app);

/// Providers that stand for a plugin's own configuration file rather than an entry of the tool's file: one of
/// them is current in its category, and a switch writes the plugin's file and turns the other plugins off.
class PluginProviders {
 public:
  virtual ~PluginProviders() = default;
  virtual bool is_plugin(const Provider& provider) const = 0;
  virtual Result<> switch_to(Files& files, Database& db, const Provider& provider) const = 0;
  /// Whether the provider is the current one of its plugin.
  virtual Result<bool> is_current(Database& db, const Provider& provider) const = 0;
  /// After the current provider of a plugin was deleted: the plugin is turned off in the tool's file.
  virtual Result<> turn_off(Files& files, const Provider& provider) const = 0;
  /// Stores an edit of a plugin provider; the current one's file is written first, and put back from the
  /// stored row when the row cannot be saved.
  virtual Result<> update(Files& files, Database& db, const Provider& provider) const = 0;
  /// At start, each plugin that has no provider yet takes the settings of its own file as its first one;
  /// what happened is logged.
  virtual void import_at_start(Files& files, Database& db) const = 0;
  /// Takes the provider out of the tool's files: it stops being its plugin's current provider, and the plugin
  /// is written from another current one or turned off.
  virtual Result<> take_out(Files& files, Database& db, const Provider& provider) const = 0;
};

/// The constant facts of a tool's providers that the provider service asks instead of naming the tool.
struct ProviderFacts {
  /// A switch first stores the outgoing provider's live files back into it.
  bool reads_back_on_switch = true;
  /// The tool's provider file holds its MCP tables too, which the provider's text never carries: the
  /// servers written there by the tool or by hand while the program ran are read into the list before a
  /// write of the provider's files.
  bool file_holds_mcp_servers = false;
  /// A switch writes the tool's files itself, never through the proxy's takeover.
  bool switch_bypasses_takeover = false;
  /// On a switch, what the user changed by hand in the shared part of the live files becomes the snippet.
  bool syncs_common_config_from_live = false;
  /// Brings the `env` model keys to their current names before a provider is stored or imported; true when
  /// it changed any. None for a tool whose keys never changed names.
  bool (*migrate_model_env_keys)(Json& settings) = nullptr;
  /// A stored provider updated from its entry in the live file takes the name the entry gives it.
  bool renames_on_import = false;
  /// What the import's log calls an entry's key, in its line for a blank one ("Skipping Hermes provider with
  /// empty name").
  std::string_view entry_key_word = "id";
  /// The seeded official provider that an import of the live files makes sure of afterwards.
  std::string_view official_seed_after_import = {};
  /// The error that refuses the generic import of the tool's live files, for a tool whose files cannot take
  /// it.
  AppError (*import_refusal)() = nullptr;
  /// The tool whose providers the tool's import copies in place of the generic one, where it has one.
  std::optional<AppType> imports_providers_of = std::nullopt;
  const PluginProviders* plugins = nullptr;
  /// A provider the tool reaches directly: a switch to it first turns the proxy's takeover of the tool off.
  bool (*leaves_takeover)(const Provider& provider) = nullptr;
  /// The tool's row standing for a universal provider, none when the tool is not among the record's apps;
  /// none for a tool that no universal provider is turned into.
  std::optional<Provider> (*from_universal)(const UniversalProvider& universal) = nullptr;
  /// The files of the tool's official provider depend on the unified-history setting: a turn of it writes
  /// them anew.
  bool official_follows_unified_history = false;
  /// The tool takes a variable of the user's environment over the one its file sets: a switch names the
  /// provider's variables that the shell's start-up files set too.
  bool shell_beats_its_file = false;
};
const ProviderFacts& provider_facts(AppType app);

/// The shape a tool's provider settings must have before they are stored: what its live writer needs.
using ProviderSettingsCheck = Result<> (*)(const Provider& provider);
ProviderSettingsCheck provider_settings_check(AppType app);

/// Tells the names of secrets (keys, tokens, passwords) among a settings object's members.
using CredentialName = bool (*)(std::string_view name);
/// What a provider's settings hold that every provider of the tool shares (not its endpoint, model or
/// credentials), as the common snippet's text: JSON ("{}" when nothing is left), or the tool's own language.
using CommonSnippetExtractor = Result<std::string> (*)(Json settings, CredentialName is_credential);
/// None for a tool without a common snippet.
CommonSnippetExtractor common_snippet_extractor(AppType app);
/// The snippet's JSON text: "{}" for nothing.
std::string snippet_json_text(const Json& value);
void remove_credential_members(JsonObject& object, CredentialName is_credential);
/// The settings without the endpoint's key and address, at the top or inside `options`.
std::string snippet_without(const Json& settings, bool inside_options, std::string_view key,
                            std::string_view url);

/// Refuses settings that are not a JSON object; `key` must outlive the error, which keeps it as it is.
Result<> settings_must_be_object(const Provider& provider, std::string_view key, std::string_view label);

}  // namespace quilvane
