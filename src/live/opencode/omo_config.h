// The OpenCode plugin files of the OMO family: where each variant keeps its settings (its own JSON file, or
// the "[opencode]" section of a shared hand-edited JSON5 file), reading them back, writing the current plugin
// provider's settings into them, and switching a variant off. Every change is guarded and rolled back.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "formats/json5_document.h"
#include "model/provider.h"
#include "platform/write_plan.h"
#include "store/database.h"

namespace quilvane {

struct OmoVariant {
  std::string_view default_file;
  std::span<const std::string_view> candidates;
  std::string_view category;
  std::string_view id_prefix;
  std::string_view plugin_name;
  std::span<const std::string_view> plugin_base_names;
  std::string_view label;
  std::string_view import_name;
  bool has_categories = false;
  bool has_shared_file = false;
};

extern const OmoVariant kOmoVariant;
extern const OmoVariant kOmoSlimVariant;

enum class OmoFileKind { Shared, Own };
struct OmoLocation {
  OmoFileKind kind = OmoFileKind::Own;
  Path path;
};

/// What an OMO provider's settings hold. A variant without `categories` keeps that member, like any other
/// member it does not manage, in `otherFields`.
struct OmoProviderSettings {
  std::optional<Json> agents;
  std::optional<Json> categories;
  std::optional<Json> other_fields;
};

struct OmoLocalFileData {
  Json agents;
  Json categories;
  Json other_fields;
  std::string file_path;
  std::optional<std::string> last_modified;

  static constexpr auto fields =
      record("OmoLocalFileData", required("agents", &OmoLocalFileData::agents),
             required("categories", &OmoLocalFileData::categories),
             required("otherFields", &OmoLocalFileData::other_fields).holds<std::optional<JsonObject>>(),
             required("filePath", &OmoLocalFileData::file_path),
             optional("lastModified", &OmoLocalFileData::last_modified));
};

/// The shared file as read: its text, its plain value and its round-trip document.
struct OmoDocument {
  Path path;
  std::string prior_text;
  Json value;
  json5::Document document;
};

Result<std::optional<OmoLocation>> resolve_omo_config_path(Files& files, const OmoVariant& variant,
                                                           const Path& home, const Path& opencode_dir);
/// `OmoConfigNotFound` when the variant has no file.
Result<OmoLocation> locate_omo_config_file(Files& files, const OmoVariant& variant);
Result<JsonObject> read_omo_config_object(Files& files, const OmoLocation& location);
Result<OmoLocalFileData> read_omo_local_config(Files& files, const OmoVariant& variant);
/// Every member except `agents`, and except `categories` for a variant that manages them.
JsonObject collect_omo_other_fields(const JsonObject& content, const OmoVariant& variant);

/// Makes a provider of the variant's file, current in its category, and writes the file back in the managed
/// form (which leaves it alone when it already holds exactly that).
Result<Provider> import_omo_providers(Files& files, Database& database, const OmoVariant& variant);
OmoProviderSettings omo_settings_from_provider(const Provider& provider, const OmoVariant& variant);
Result<> write_current_omo_live(Files& files, Database& database, const OmoVariant& variant);
/// The id of the variant's current provider; empty when none is.
Result<std::string> current_omo_provider_id(Database& database, const OmoVariant& variant);
/// Switches the variant off: the current flags go first, so that a failed file change leaves no provider of
/// the category current.
Result<> disable_current_omo(Files& files, Database& database, const OmoVariant& variant);
Result<> write_omo_provider_live(Files& files, const Provider& provider, const OmoVariant& variant);
/// Writes the settings (none: an empty object) and lists the plugin in `opencode.json`; when the second step
/// fails the first is undone.
Result<> write_omo_config(Files& files, const OmoVariant& variant,
                          const std::optional<OmoProviderSettings>& settings);

Result<OmoDocument> parse_omo_document(Files& files, const Path& path);
/// Writes the edited document when the file still holds the text it was read from and the printed text
/// reads back as the intended value.
Result<std::string> write_omo_document_checked(Files& files, const OmoDocument& document);
/// Puts back `prior` (deletes the file when it had none) unless the file no longer holds `written`.
Result<> rollback_omo_file(Files& files, const Path& path, const std::optional<std::string>& written,
                           const std::optional<std::string>& prior);
/// Removes the variant's settings and its `plugin` entries; a failure half way puts everything back.
Result<> disable_omo_in_opencode(Files& files, const OmoVariant& variant);

}  // namespace quilvane
