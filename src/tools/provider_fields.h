// The three everyday fields of a provider (its address, key and model), read from and written into the
// provider's own settings where its tool keeps them. The provider form asks these instead of knowing any
// tool's settings: a TOML text is edited as a document (the active provider table, a literal or basic
// string, a key in `auth.json` or in the table), every other member and comment kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/record.h"
#include "model/app_type.h"

namespace quilvane {

struct ProviderFields {
  std::string url;
  std::string key;
  std::string model;

  static constexpr auto fields =
      record("ProviderFields", defaulted("url", &ProviderFields::url), defaulted("key", &ProviderFields::key),
             defaulted("model", &ProviderFields::model));
};

/// What a new provider's settings are made for when they hold nothing yet.
struct ProviderIdentity {
  std::string_view id;
  std::string_view name;
};

/// How one tool keeps the fields. A tool without them is edited as raw settings only.
struct ProviderFieldsFacet {
  /// Nothing when these settings have no place for the fields yet (then they are edited raw).
  Result<std::optional<ProviderFields>> (*read)(const Json& settings);
  /// The settings with the three fields written in; an empty field is taken out where the tool allows it.
  Result<Json> (*write)(Json settings, const ProviderFields& fields, ProviderIdentity identity);
};

/// None for a tool whose providers have no such plain fields.
const ProviderFieldsFacet* provider_fields_facet(AppType app);

/// Nothing for a tool without the fields, or settings without a place for them.
Result<std::optional<ProviderFields>> read_provider_fields(AppType app, const Json& settings);
Result<Json> write_provider_fields(AppType app, Json settings, const ProviderFields& fields,
                                   ProviderIdentity identity);

const ProviderFieldsFacet& codex_provider_fields();
const ProviderFieldsFacet& grok_provider_fields();

}  // namespace quilvane
