// The sections of `openclaw.json` that Quilvane manages: providers under `models`, the agents' defaults,
// `env` and `tools`. Each record keeps the keys it does not name.
#pragma once

#include <cstdint>
#include <map>

#include "live/openclaw/openclaw_config.h"

namespace quilvane {

// The price of a model, nested in OpenClawModelEntry. Both numbers are declared required, so the
// zeros are just the starting values of a record built in code.
struct OpenClawModelCost {
  double input = 0;
  double output = 0;
  // Keys of the cost not named above, kept so that reading and writing back does not lose them.
  JsonObject other;

  static constexpr auto fields =
      record("OpenClawModelCost", required("input", &OpenClawModelCost::input),
             required("output", &OpenClawModelCost::output), other_keys(&OpenClawModelCost::other));
};

// One element of a provider's `models` list. Only `id` is required; an optional member without a
// value is left out of the JSON instead of being written as null.
struct OpenClawModelEntry {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> alias;
  std::optional<OpenClawModelCost> cost;
  // Called `contextWindow` in the file; the largest value that fits is 4294967295.
  std::optional<std::uint32_t> context_window;
  JsonObject other;

  static constexpr auto fields =
      record("OpenClawModelEntry", required("id", &OpenClawModelEntry::id),
             optional("name", &OpenClawModelEntry::name).omit_none(),
             optional("alias", &OpenClawModelEntry::alias).omit_none(),
             optional("cost", &OpenClawModelEntry::cost).omit_none(),
             optional("contextWindow", &OpenClawModelEntry::context_window).omit_none(),
             other_keys(&OpenClawModelEntry::other));
};

// A provider as it stands under `models.providers`. The id is the key there, which is why the
// record has no member for it; upsert_openclaw_provider takes it separately, with the JSON that
// openclaw_provider_to_json makes.
struct OpenClawProviderConfig {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> api;
  std::vector<OpenClawModelEntry> models;
  std::map<std::string, std::string> headers;
  JsonObject other;

  // A missing `models` or `headers` reads as empty, and an empty one is not written, so
  // `"headers": {}` does not survive a trip through the record.
  static constexpr auto fields =
      record("OpenClawProviderConfig", optional("baseUrl", &OpenClawProviderConfig::base_url).omit_none(),
             optional("apiKey", &OpenClawProviderConfig::api_key).omit_none(),
             optional("api", &OpenClawProviderConfig::api).omit_none(),
             defaulted("models", &OpenClawProviderConfig::models).omit_empty(),
             defaulted("headers", &OpenClawProviderConfig::headers).omit_empty(),
             other_keys(&OpenClawProviderConfig::other));
};

struct OpenClawModelCatalogEntry {
  std::optional<std::string> alias;
  JsonObject other;

  static constexpr auto fields =
      record("OpenClawModelCatalogEntry", optional("alias", &OpenClawModelCatalogEntry::alias).omit_none(),
             other_keys(&OpenClawModelCatalogEntry::other));
};
using OpenClawModelCatalog = OrderedMap<OpenClawModelCatalogEntry>;

// The value of `agents.defaults.model`. An object with `fallbacks` but no `primary` is an error
// for the getter, not an absent model.
struct OpenClawDefaultModel {
  std::string primary;
  std::vector<std::string> fallbacks;
  JsonObject other;

  static constexpr auto fields =
      record("OpenClawDefaultModel", required("primary", &OpenClawDefaultModel::primary),
             defaulted("fallbacks", &OpenClawDefaultModel::fallbacks).omit_empty(),
             other_keys(&OpenClawDefaultModel::other));
};

// All of `agents.defaults`. Its `model` and `models` also have getters and setters of their own,
// which leave the other defaults out of the conversion.
struct OpenClawAgentsDefaults {
  std::optional<OpenClawDefaultModel> model;
  std::optional<OpenClawModelCatalog> models;
  // Holds a `timeout` that was read, too; set_openclaw_agents_defaults takes it out before
  // writing.
  JsonObject other;

  static constexpr auto fields =
      record("OpenClawAgentsDefaults", optional("model", &OpenClawAgentsDefaults::model).omit_none(),
             optional("models", &OpenClawAgentsDefaults::models).omit_none(),
             other_keys(&OpenClawAgentsDefaults::other));
};

// Names no key of its own, so the whole `env` object lies in `other`.
struct OpenClawEnvConfig {
  JsonObject other;
  static constexpr auto fields = record("OpenClawEnvConfig", other_keys(&OpenClawEnvConfig::other));
};

// An absent `allow` or `deny` and an empty one are the same here, and both are written as absent.
struct OpenClawToolsConfig {
  std::optional<std::string> profile;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  JsonObject other;

  static constexpr auto fields = record(
      "OpenClawToolsConfig", optional("profile", &OpenClawToolsConfig::profile).omit_none(),
      defaulted("allow", &OpenClawToolsConfig::allow).omit_empty(),
      defaulted("deny", &OpenClawToolsConfig::deny).omit_empty(), other_keys(&OpenClawToolsConfig::other));
};

/// `models.providers` in file order; empty when any step is not an object.
Result<JsonObject> read_openclaw_providers(Files& files);
/// Puts the provider under `models.providers` (an existing id keeps its place) and writes `models`.
Result<OpenClawWriteOutcome> upsert_openclaw_provider(Files& files, std::string_view id,
                                                      const Json& provider);
/// Deletes the id from `models.providers` and writes `models` when there was one; false when there was none.
Result<bool> remove_openclaw_provider(Files& files, std::string_view id);
/// The record in its JSON form: named keys first, then the others.
Json openclaw_provider_to_json(const OpenClawProviderConfig& provider);

// A file without `env` gives an empty record; a section that does not convert is an error.
Result<OpenClawEnvConfig> get_openclaw_env(Files& files);
// Replaces the section whole, so a change to one key should start from the record that
// get_openclaw_env returned.
Result<OpenClawWriteOutcome> set_openclaw_env(Files& files, const OpenClawEnvConfig& env);
Result<OpenClawToolsConfig> get_openclaw_tools(Files& files);
// Also replaces its section whole, the keys in `other` included.
Result<OpenClawWriteOutcome> set_openclaw_tools(Files& files, const OpenClawToolsConfig& tools);
Result<std::optional<OpenClawDefaultModel>> get_openclaw_default_model(Files& files);
// Changes `model` alone; the other members of `agents.defaults` stay.
Result<OpenClawWriteOutcome> set_openclaw_default_model(Files& files, const OpenClawDefaultModel& model);
Result<std::optional<OpenClawModelCatalog>> get_openclaw_model_catalog(Files& files);
Result<OpenClawWriteOutcome> set_openclaw_model_catalog(Files& files, const OpenClawModelCatalog& catalog);
Result<std::optional<OpenClawAgentsDefaults>> get_openclaw_agents_defaults(Files& files);
/// Replaces `agents.defaults` whole, without the legacy `timeout`.
Result<OpenClawWriteOutcome> set_openclaw_agents_defaults(Files& files,
                                                          const OpenClawAgentsDefaults& defaults);
// The entry's JSON straight from the file, without conversion to OpenClawProviderConfig.
Result<Json> get_openclaw_live_provider(Files& files, std::string_view provider_id);

}  // namespace quilvane
