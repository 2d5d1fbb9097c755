/*
 * Brings a plugin's configuration for OpenCode in line with the provider chosen in the database,
 * and takes it away again. The settings live either in the plugin's own file, written or deleted
 * whole, or in one member of a shared file under `.omo`, edited in place. Writing and disabling
 * hold the operation lock from locating files to updating OpenCode's plugin list, and take the
 * file lock inside it for single steps. When a later step fails, the file changes before it are
 * rolled back unless the file has changed since, and the first error is returned.
 */
#include "live/opencode/omo_config.h"

#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "live/opencode/opencode_config.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/json_files.h"
#include "store/provider_store.h"

namespace quilvane {
namespace {

/// The tool that holds the plugin's providers.
constexpr AppType kApp = AppType::OpenCode;

// The member of the shared file that this code owns; the brackets are part of the key.
constexpr std::string_view kSectionKey = "[opencode]";
// The order is the precedence: resolve_omo_config_path takes the first that exists, so `.jsonc`
// wins over `.json`. Disabling deletes all of them that exist.
constexpr std::string_view kOmoCandidates[] = {"oh-my-openagent.jsonc", "oh-my-openagent.json",
                                               "oh-my-opencode.jsonc", "oh-my-opencode.json"};
// Disabling drops list entries that match either name, while writing adds the single `plugin_name`
// of the variant.
constexpr std::string_view kOmoBaseNames[] = {kOmoPluginName, kOmoLegacyPluginName};
constexpr std::string_view kSlimCandidates[] = {"oh-my-opencode-slim.jsonc", "oh-my-opencode-slim.json"};
constexpr std::string_view kSlimBaseNames[] = {kOmoSlimPluginName};

// Held by write_omo_config and disable_omo_in_opencode for their whole run, so that one does not
// move files under the other. The mutex is not recursive: neither function may call the other.
std::mutex& omo_operation_lock() {
  static std::mutex lock;
  return lock;
}
// Covers one read, check and write of a file. Where both locks are held, this one is taken second.
// write_own_file, write_omo_document_checked and rollback_omo_file take it themselves, so their
// callers must not hold it.
std::mutex& omo_file_lock() {
  static std::mutex lock;
  return lock;
}

AppError section_error(std::string_view what, const Path& path) {
  return AppError::config(fmt::format("OMO [opencode] section {}: {}", what, path_text(path)));
}

// A missing file is `false`, but a failure to look is an error, so a folder that cannot be
// searched is not mistaken for one without the file.
Result<bool> probe(const Path& path) {
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  if (error) return fail(AppError::io(path, error));
  return exists;
}

Result<Path> opencode_folder() {
  const Path config = get_opencode_config_path();
  if (!config.has_parent_path())
    return fail(AppError::config("OpenCode config path has no parent directory"));
  return config.parent_path();
}

// Puts the stored parts together as the file's content. Without settings the result is an empty
// object, which write_omo_config still writes.
JsonObject content_from(const std::optional<OmoProviderSettings>& settings, const OmoVariant& variant) {
  JsonObject content;
  if (!settings) return content;
  // The other fields go in first, so that `agents` and `categories` replace members of the same
  // name among them.
  if (settings->other_fields && settings->other_fields->is_object())
    content = settings->other_fields->as_object();
  if (settings->agents) content["agents"] = *settings->agents;
  if (settings->categories && variant.has_categories) content["categories"] = *settings->categories;
  return content;
}

// Failing to get the time just leaves the date out; reading the configuration goes on.
std::optional<std::string> last_modified_of(const Path& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is formatted as a date.
  const auto system = std::chrono::file_clock::to_sys(time);
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::microseconds>(system));
}

/// The shared file's section write: the smallest edit of the "[opencode]" member.
Result<std::optional<std::string>> write_shared_section(Files& files, const Path& target,
                                                        const JsonObject& content,
                                                        std::optional<std::string>& prior) {
  OmoDocument parsed = TRY(parse_omo_document(files, target));
  // Handed out for the caller, who needs this text to undo the write when the plugin list cannot
  // be updated.
  prior = parsed.prior_text;
  const std::string_view line_break = json5::detect_line_break(parsed.prior_text);
  if (!parsed.value.is_object()) return fail(AppError::config("OMO config root must be a JSON object"));
  // The section is looked up twice: in the plain value, to compare it, and in the round-trip tree,
  // to edit it. The branches below go on only when both agree on whether it is there.
  const Json* old_section = parsed.value.as_object().if_contains(kSectionKey);
  json5::Node& root = *parsed.document.root;
  json5::Member* member = nullptr;
  // The first match is the only one, since parse_omo_document refuses a file with two such
  // sections.
  for (json5::Member& candidate : root.members) {
    if (candidate.written_key() == kSectionKey) {
      member = &candidate;
      break;
    }
  }
  const std::string root_indentation = json5::detect_layout(root, "").indentation;
  bool changed = false;
  // A missing section is added even when the content is empty.
  if (!old_section && !member) {
    TRY(map_error(json5::append_member(root, kSectionKey, content, "", line_break),
                  [](const std::string& error) { return AppError::config(error); }));
    changed = true;
  } else if (!old_section) {
    return fail(section_error("is inconsistent in round-trip document", target));
  } else {
    if (!old_section->is_object()) return fail(section_error("must be an object", target));
    if (!member) return fail(section_error("could not be located in round-trip document", target));
    if (!member->value->is_object()) return fail(section_error("must be an object", target));
    // Values are compared, not text, so a section that already means the same is left as the user
    // wrote it.
    if (!json5::same_value(*old_section, content)) {
      changed = TRY(
          map_error(json5::merge_value(*member->value, *old_section, content, root_indentation, line_break),
                    [](const std::string& error) { return AppError::config(error); }));
    }
  }
  // The plain value has to follow the tree, because write_omo_document_checked refuses a document
  // whose printed text does not match it.
  parsed.value.as_object()[kSectionKey] = content;
  // No text tells write_omo_config that the file was left alone and needs no rollback.
  if (!changed) return std::optional<std::string>();
  return std::optional<std::string>(TRY(write_omo_document_checked(files, parsed)));
}

/// An own file is written whole, unless it already holds exactly the content: then the user's comments stay.
Result<std::optional<std::string>> write_own_file(Files& files, const Path& target, const JsonObject& content,
                                                  std::optional<std::string>& prior) {
  // Held from the read to the write, so that no other holder of this lock changes the file between
  // the comparison and the replacement.
  const std::lock_guard guard(omo_file_lock());
  prior = TRY(files.read_text_file_if_exists(target));
  if (prior) {
    // A file that does not parse fails this condition and is replaced like one with other content.
    if (auto current = json5::parse(*prior); current && json5::same_value(*current, Json(content))) {
      return std::optional<std::string>();
    }
  }
  return std::optional<std::string>(TRY(write_json_value_file(files, target, content)));
}

}  // namespace

// Members are given by position here and in kOmoSlimVariant, so their order must follow the
// declaration of OmoVariant.
const OmoVariant kOmoVariant{
    "oh-my-openagent.jsonc", kOmoCandidates, "omo",      "omo-", "oh-my-openagent@latest",
    kOmoBaseNames,           "OMO",          "Imported", true,   true};
const OmoVariant kOmoSlimVariant{"oh-my-opencode-slim.jsonc",
                                 kSlimCandidates,
                                 "omo-slim",
                                 "omo-slim-",
                                 "oh-my-opencode-slim@latest",
                                 kSlimBaseNames,
                                 "OMO Slim",
                                 "Imported Slim",
                                 false,
                                 false};

Result<std::optional<OmoLocation>> resolve_omo_config_path(Files& files, const OmoVariant& variant,
                                                           const Path& home, const Path& opencode_dir) {
  if (variant.has_shared_file) {
    // A shared file takes precedence over the plugin's own files, and `omo.jsonc` over `omo.json`.
    for (const std::string_view name : {"omo.jsonc", "omo.json"}) {
      const Path shared = home / ".omo" / name;
      if (TRY(probe(shared))) {
        // Parsed for its checks alone, and the result is dropped. A broken shared file is reported
        // here instead of being passed over in favour of an own file.
        TRY(parse_omo_document(files, shared));
        return OmoLocation{OmoFileKind::Shared, shared};
      }
    }
  }
  for (const std::string_view name : variant.candidates) {
    const Path own = opencode_dir / name;
    if (files.path_exists(own)) return OmoLocation{OmoFileKind::Own, own};
  }
  // Finding nothing is a success at this level: locate_omo_config_file makes it an error, while
  // write_omo_config falls back to the default file.
  return std::optional<OmoLocation>();
}

Result<OmoLocation> locate_omo_config_file(Files& files, const OmoVariant& variant) {
  std::optional<OmoLocation> found =
      TRY(resolve_omo_config_path(files, variant, get_home_dir(), TRY(opencode_folder())));
  if (!found) return fail(AppError::omo_config_not_found());
  return *std::move(found);
}

Result<JsonObject> read_omo_config_object(Files& files, const OmoLocation& location) {
  const std::string text = TRY(files.read_text_file(location.path));
  Json value = TRY(map_error(json5::parse(text), [&](const std::string& error) {
    return AppError::config(
        fmt::format("Failed to parse OMO config: {}: {}", path_text(location.path), error));
  }));
  if (!value.is_object()) return fail(AppError::config("Expected JSON object"));
  // In an own file the root object is the content; in a shared file it is just the section below.
  if (location.kind == OmoFileKind::Own) return std::move(value.as_object());
  const Json* section = value.as_object().if_contains(kSectionKey);
  // A shared file without the section gives the same error as no file at all; the plugin's own
  // files are not tried after it.
  if (!section) return fail(AppError::omo_config_not_found());
  if (!section->is_object()) return fail(section_error("must be an object", location.path));
  return section->as_object();
}

// The counterpart of content_from: what is left when the separately stored parts are taken out.
// From `agents`, `categories` and `x`, a variant with categories keeps `x`; one without keeps
// `categories` and `x`.
JsonObject collect_omo_other_fields(const JsonObject& content, const OmoVariant& variant) {
  JsonObject other;
  for (const JsonMember& member : content) {
    if (member.key() == "agents" || (variant.has_categories && member.key() == "categories")) continue;
    other[member.key()] = member.value();
  }
  return other;
}

Result<OmoLocalFileData> read_omo_local_config(Files& files, const OmoVariant& variant) {
  const OmoLocation location = TRY(locate_omo_config_file(files, variant));
  const JsonObject content = TRY(read_omo_config_object(files, location));
  OmoLocalFileData data;
  data.agents = member(content, "agents").copy();
  data.categories = variant.has_categories ? member(content, "categories").copy() : Json();
  JsonObject other = collect_omo_other_fields(content, variant);
  // An empty remainder leaves the member unset, so that it does not show up as an empty object.
  if (!other.empty()) data.other_fields = std::move(other);
  data.file_path = path_text(location.path);
  data.last_modified = last_modified_of(location.path);
  return data;
}

// Splits a provider's stored settings into parts. A member that is absent there stays unset, so
// that content_from leaves its key out of the file.
OmoProviderSettings omo_settings_from_provider(const Provider& provider, const OmoVariant& variant) {
  const JsonView settings(provider.settings_config);
  OmoProviderSettings parts;
  if (settings["agents"].exists()) parts.agents = settings["agents"].copy();
  if (variant.has_categories && settings["categories"].exists())
    parts.categories = settings["categories"].copy();
  if (settings["otherFields"].exists()) parts.other_fields = settings["otherFields"].copy();
  return parts;
}

Result<Provider> import_omo_providers(Files& files, Database& database, const OmoVariant& variant) {
  const OmoLocation location = TRY(locate_omo_config_file(files, variant));
  const JsonObject content = TRY(read_omo_config_object(files, location));
  // Builds the layout that omo_settings_from_provider reads back: `agents` and `categories` at the
  // top, the remaining members under `otherFields`.
  JsonObject settings;
  if (const Json* agents = content.if_contains("agents")) settings["agents"] = *agents;
  if (const Json* categories = content.if_contains("categories"); categories && variant.has_categories) {
    settings["categories"] = *categories;
  }
  if (JsonObject other = collect_omo_other_fields(content, variant); !other.empty()) {
    settings["otherFields"] = std::move(other);
  }
  Provider provider;
  // A new UUID for each import, so importing the same file twice makes two providers.
  provider.id = fmt::format("{}{}", variant.id_prefix, new_uuid());
  provider.name = fmt::format("{} {}", variant.import_name, format_local_time(now(), "%Y-%m-%d %H:%M"));
  provider.settings_config = std::move(settings);
  provider.category = std::string(variant.category);
  provider.created_at = now_unix_millis();
  // The order counts: the provider is stored before it is made current, and the last step reads
  // the current one back from the database.
  TRY(save_provider(database, kApp, provider));
  TRY(set_current_omo_provider(database, kApp, provider.id, variant.category));
  // This also puts the plugin into OpenCode's list, by way of write_omo_config.
  TRY(write_current_omo_live(files, database, variant));
  return provider;
}

Result<> write_current_omo_live(Files& files, Database& database, const OmoVariant& variant) {
  const std::optional<Provider> current =
      TRY(get_current_provider_in_category(database, kApp, variant.category));
  // Without a current provider an empty configuration is written and the plugin still gets listed;
  // disable_current_omo is the way to remove both.
  if (!current) return write_omo_config(files, variant, std::nullopt);
  return write_omo_config(files, variant, omo_settings_from_provider(*current, variant));
}

Result<std::string> current_omo_provider_id(Database& database, const OmoVariant& variant) {
  const std::optional<Provider> current =
      TRY(get_current_provider_in_category(database, kApp, variant.category));
  // An empty id stands for no current provider.
  return current ? current->id : std::string();
}

Result<> disable_current_omo(Files& files, Database& database, const OmoVariant& variant) {
  // The mark is cleared on each provider of the category, not just on the one reported as current.
  for (const auto& [id, provider] : TRY(get_all_providers(database, kApp))) {
    if (provider.category == variant.category) {
      TRY(clear_current_provider_in_category(database, kApp, id, variant.category));
    }
  }
  return disable_omo_in_opencode(files, variant);
}

// Writes the given provider's settings without making it the current one in the database.
Result<> write_omo_provider_live(Files& files, const Provider& provider, const OmoVariant& variant) {
  return write_omo_config(files, variant, omo_settings_from_provider(provider, variant));
}

Result<> write_omo_config(Files& files, const OmoVariant& variant,
                          const std::optional<OmoProviderSettings>& settings) {
  const std::lock_guard operation(omo_operation_lock());
  const Path folder = TRY(opencode_folder());
  const JsonObject content = content_from(settings, variant);
  // With no file yet, the plugin's default file in OpenCode's folder is chosen; a shared file is
  // edited but not created here.
  const OmoLocation target = TRY(resolve_omo_config_path(files, variant, get_home_dir(), folder))
                                 .value_or(OmoLocation{OmoFileKind::Own, folder / variant.default_file});
  TRY(create_folders(target.path.parent_path()));

  std::optional<std::string> prior;
  std::optional<std::string> written;
  if (target.kind == OmoFileKind::Own) {
    written = TRY(write_own_file(files, target.path, content, prior));
  } else {
    written = TRY(write_shared_section(files, target.path, content, prior));
  }

  // The plugin is listed after its configuration is in place, so a failed write does not leave a
  // newly listed plugin behind.
  if (auto listed = add_opencode_plugin(files, get_opencode_config_path(), variant.plugin_name); !listed) {
    // Without `written` the file is as it was, and there is nothing to undo.
    if (written) {
      if (auto undone = rollback_omo_file(files, target.path, written, prior); !undone) {
        // Just logged, because the caller should get the plugin error that led here.
        log::warn("Failed to roll back {} config after plugin sync error: {}", variant.label, undone.error());
      }
    }
    return listed;
  }
  if (written) log::info("{} config written to {}", variant.label, path_text(target.path));
  return {};
}

Result<OmoDocument> parse_omo_document(Files& files, const Path& path) {
  // One text is parsed into two forms: a plain value for comparing, and a tree that can be edited
  // and printed again with its comments. The text is kept to detect later changes on disk.
  OmoDocument parsed{path, TRY(files.read_text_file(path)), Json(), json5::Document{}};
  parsed.value = TRY(map_error(json5::parse(parsed.prior_text), [&](const std::string& error) {
    return AppError::config(fmt::format("Failed to parse OMO config: {}: {}", path_text(path), error));
  }));
  parsed.document = TRY(map_error(json5::Document::parse(parsed.prior_text), [&](const std::string& error) {
    return AppError::config(
        fmt::format("Failed to parse OMO config as round-trip JSON5: {}: {}", path_text(path), error));
  }));
  if (!parsed.document.root || !parsed.document.root->is_object()) {
    return fail(AppError::config("OMO config root must be a JSON object"));
  }
  // With two sections, the plain value and the edited member could stand for different ones, so
  // such a file is refused.
  std::size_t sections = 0;
  for (const json5::Member& member : parsed.document.root->members)
    sections += member.written_key() == kSectionKey;
  if (sections > 1) return fail(AppError::config("OMO config contains duplicate [opencode] sections"));
  return parsed;
}

Result<std::string> write_omo_document_checked(Files& files, const OmoDocument& document) {
  const std::lock_guard guard(omo_file_lock());
  const std::string current = TRY(files.read_text_file(document.path));
  // The edit was made on `prior_text`; writing it over a newer file would lose what another
  // program saved meanwhile.
  if (current != document.prior_text) {
    return fail(AppError::config("OMO config changed on disk. Please reload and try again."));
  }
  const std::string text = document.document.print();
  const auto invalid = [](const std::string& error) {
    return AppError::config(
        fmt::format("Refusing to write invalid OMO config after round-trip serialization: {}", error));
  };
  // The printed text has to pass both parsers and match `value` before the file is touched, so a
  // faulty edit of the tree ends as an error with the file unchanged.
  TRY(map_error(json5::Document::parse(text), invalid));
  const Json reread = TRY(map_error(json5::parse(text), invalid));
  // Whoever edits the tree must make the same change in `value`, or the write is refused here.
  if (!json5::same_value(reread, document.value)) {
    return fail(AppError::config(
        "Refusing to write OMO config: serialized output does not match the intended state"));
  }
  TRY(files.write_file_atomically(document.path, text));
  // The caller keeps this text, so that rollback_omo_file can tell whether the file is still the
  // one written here.
  return text;
}

Result<> rollback_omo_file(Files& files, const Path& path, const std::optional<std::string>& written,
                           const std::optional<std::string>& prior) {
  const std::lock_guard guard(omo_file_lock());
  const std::optional<std::string> current = TRY(files.read_text_file_if_exists(path));
  // An absent file compares as an empty optional: after a deletion `written` is empty, and the
  // rollback goes ahead only while the file is still missing.
  if (current != written) {
    return fail(AppError::config(
        fmt::format("Config changed after Quilvane wrote it; refusing to roll back {}", path_text(path))));
  }
  // Without prior text there was no file before the change, so undoing it means deleting the file.
  if (prior) return files.write_file_atomically(path, *prior);
  return files.delete_file(path);
}

namespace {

/// A file the disabling changed: what it held before (nothing: no file) and what it holds now.
struct OmoChange {
  Path path;
  std::optional<std::string> prior;
  std::optional<std::string> written;
};

/// The variant's file shared by every host, where it has one and it is there.
Result<std::optional<Path>> shared_omo_file(const OmoVariant& variant) {
  // Unlike resolve_omo_config_path this does not parse the file and does not look at own files:
  // disabling treats the shared file and the own files separately.
  if (!variant.has_shared_file) return std::nullopt;
  for (const std::string_view name : {"omo.jsonc", "omo.json"}) {
    const Path candidate = get_home_dir() / ".omo" / name;
    if (TRY(probe(candidate))) return candidate;
  }
  return std::nullopt;
}

/// The shared file's section for OpenCode goes.
Result<> drop_shared_section(Files& files, const Path& shared, std::vector<OmoChange>& changes) {
  OmoDocument parsed = TRY(parse_omo_document(files, shared));
  auto& members = parsed.document.root->members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].written_key() != kSectionKey) continue;
    // Taken out of the tree and of the plain value alike, since the checked write compares the
    // two.
    json5::remove_member(*parsed.document.root, i);
    if (parsed.value.is_object()) remove_member(parsed.value.as_object(), kSectionKey);
    std::string written = TRY(write_omo_document_checked(files, parsed));
    // Recorded after the write has succeeded, so that a rollback covers only changes that took
    // place.
    changes.push_back({shared, parsed.prior_text, std::move(written)});
    // The removal has shifted the members behind it, and there is at most one section, so the loop
    // must not go on.
    break;
  }
  return {};
}

/// The variant's plugins leave OpenCode's plugin list, where the config was not changed meanwhile.
Result<> drop_plugins_from_config(Files& files, const OmoVariant& variant) {
  const std::lock_guard guard(opencode_config_lock());
  const Path config_path = get_opencode_config_path();
  // Read before the parse, which reads the file by itself. A change at any point from here on then
  // shows up in the comparison before the write.
  const std::optional<std::string> remembered = TRY(files.read_text_file_if_exists(config_path));
  JsonObject config = TRY(parse_opencode_config(files, config_path));
  JsonArray* list = config.contains("plugin") ? config["plugin"].if_array() : nullptr;
  // No list, or a `plugin` that is not an array, is left as it is and counts as success.
  if (!list) return {};
  JsonArray kept;
  for (const Json& element : *list) {
    // An element that is not a string is kept, because it cannot be matched against the names.
    const auto text = JsonView(element).string();
    if (!text || !opencode_plugin_matches(*text, variant.plugin_base_names)) kept.push_back(element);
  }
  // Nothing was dropped, so the file is not rewritten.
  if (kept.size() == list->size()) return {};
  // When the last entry goes, the key goes with it instead of staying as an empty list.
  if (kept.empty()) {
    remove_member(config, "plugin");
  } else {
    *list = std::move(kept);
  }
  if (TRY(files.read_text_file_if_exists(config_path)) != remembered) {
    return fail(AppError::config("OpenCode config changed on disk. Please reload and try again."));
  }
  return write_opencode_config(files, config_path, config);
}

}  // namespace

Result<> disable_omo_in_opencode(Files& files, const OmoVariant& variant) {
  const std::lock_guard operation(omo_operation_lock());
  const Path folder = TRY(opencode_folder());
  // The files are looked up before the first change, so a failing probe returns with nothing to
  // undo.
  const std::optional<Path> shared = TRY(shared_omo_file(variant));
  std::vector<Path> own_files;
  // Every candidate present is collected, not just the first, since resolve_omo_config_path would
  // otherwise find the next one in line.
  for (const std::string_view name : variant.candidates) {
    if (TRY(probe(folder / name))) own_files.push_back(folder / name);
  }

  std::vector<OmoChange> changes;
  // Put in a lambda so that each early return inside ends at the one place below that undoes the
  // changes made so far.
  const auto apply = [&]() -> Result<> {
    if (shared) TRY(drop_shared_section(files, *shared, changes));
    for (const Path& own : own_files) {
      // Released at the end of each round. The rollback below locks the same mutex, so it must not
      // be held any longer.
      const std::lock_guard guard(omo_file_lock());
      std::optional<std::string> prior = TRY(files.read_text_file_if_exists(own));
      // The file has vanished since it was probed, so there is nothing to delete or to restore.
      if (!prior) continue;
      TRY(files.delete_file(own));
      changes.push_back({own, std::move(prior), std::nullopt});
    }
    // Comes last and is not recorded in `changes`: if it fails, the file changes before it are
    // undone, and no step after it would have to restore the plugin list.
    return drop_plugins_from_config(files, variant);
  };

  if (auto applied = apply(); !applied) {
    // Undone in reverse order. A rollback that fails is logged, and the remaining ones are still
    // tried.
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
      if (auto undone = rollback_omo_file(files, change->path, change->written, change->prior); !undone) {
        log::warn("Failed to roll back OMO disable change at {}: {}", path_text(change->path),
                  undone.error());
      }
    }
    return applied;
  }
  // With no file changed there is nothing to report, even if the plugin list was.
  if (!changes.empty()) {
    std::vector<std::string> paths;
    for (const OmoChange& change : changes) paths.push_back(path_text(change.path));
    log::info("{} config files updated or deleted: {}", variant.label, join(paths, ", "));
  }
  return {};
}

}  // namespace quilvane
