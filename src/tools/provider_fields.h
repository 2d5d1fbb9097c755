// The three everyday fields of a provider (its address, key and model), read from and written into the
// provider's own settings where its tool keeps them. The provider form asks these instead of knowing any
// tool's settings: a TOML text is edited as a document (the active provider table, a literal or basic
// string, a key in `auth.json` or in the table), every other member and comment kept.
//
// The form and the card read the record (the commands `read_provider_fields` and `write_provider_fields`);
// the stream check, the usage queries, the provider checks and the import review read its credentials
// (`read_provider_credentials`); the proxy reads its target (`read_upstream_target`,
// `tools/upstream_target.h`). A write names the fields it changes and puts each where the tool reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "model/app_type.h"
#include "model/provider.h"

namespace quilvane {

/// A provider's settings as its tool reads them: each everyday field with the place it sits in, so that
/// every reader (the form, the card, the checks) takes the same reading.
struct ProviderRecord {
  std::string url;
  std::string url_at;  ///< Where the address sits, as a path of the settings ("openai_base_url").
  std::string key;
  std::string key_at;  ///< Where the key sits, or "$NAME" for the variable it is read from.
  std::string model;   ///< The model the form edits: the first of `models`.
  std::vector<std::string> models;
  std::string name;      ///< The name the tool's own entry gives the provider; empty when none.
  bool builtin = false;  ///< The tool's own provider, not an entry or a table of the provider's own.
  std::string format;    ///< The stored id of the format the provider declares, when it declares one.

  static constexpr auto fields =
      record("ProviderRecord", defaulted("url", &ProviderRecord::url),
             defaulted("urlAt", &ProviderRecord::url_at), defaulted("key", &ProviderRecord::key),
             defaulted("keyAt", &ProviderRecord::key_at), defaulted("model", &ProviderRecord::model),
             defaulted("models", &ProviderRecord::models), defaulted("name", &ProviderRecord::name),
             defaulted("builtin", &ProviderRecord::builtin), defaulted("format", &ProviderRecord::format));
};

/// The fields a write changes. One left out is not written: a form that never read a field cannot take it
/// out of the settings.
struct ProviderFields {
  std::optional<std::string> url;
  std::optional<std::string> key;
  std::optional<std::string> model;

  static constexpr auto fields = record("ProviderFields", optional("url", &ProviderFields::url).omit_none(),
                                        optional("key", &ProviderFields::key).omit_none(),
                                        optional("model", &ProviderFields::model).omit_none());
};

/// What a new provider's settings are made for when they hold nothing yet.
struct ProviderIdentity {
  std::string_view id;
  std::string_view name;
};

/// How one tool keeps the fields. A tool without them is edited as raw settings only.
struct ProviderFieldsFacet {
  /// Nothing when these settings have no place for the fields yet (then they are edited raw).
  Result<std::optional<ProviderRecord>> (*read)(const Json& settings);
  /// The settings with the fields given written in where the tool reads them, everything else of them kept;
  /// an empty field is taken out where the tool allows it.
  Result<Json> (*write)(Json settings, const ProviderFields& fields, ProviderIdentity identity);
};

/// None for a tool whose providers have no such plain fields.
const ProviderFieldsFacet* provider_fields_facet(AppType app);

/// Nothing for a tool without the fields, or settings without a place for them.
Result<std::optional<ProviderRecord>> read_provider_fields(AppType app, const Json& settings);
/// The record of a provider, with the format it declares (in its `meta` or its settings) filled in.
Result<std::optional<ProviderRecord>> read_provider_record(AppType app, const Provider& provider);
Result<Json> write_provider_fields(AppType app, Json settings, const ProviderFields& fields,
                                   ProviderIdentity identity);

/// A provider's address and key as its tool sends them, for the checks, the usage queries and the import's
/// comparisons.
struct ProviderCredentials {
  std::string base_url;  ///< Without trailing slashes.
  std::string api_key;
};

/// Read from the provider's record, the one reading of its settings: a key the tool takes from a variable
/// (`$NAME`) is that variable's value here. Empty for settings the tool cannot read.
ProviderCredentials read_provider_credentials(AppType app, const Provider& provider);
/// The record's key, or the value of the variable it is read from (trimmed).
std::string resolved_provider_key(const ProviderRecord& record);

const ProviderFieldsFacet& codex_provider_fields();
const ProviderFieldsFacet& grok_provider_fields();

}  // namespace quilvane
