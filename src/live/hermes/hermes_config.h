// Hermes' `config.yaml`: read whole for lookups, and written one top-level section at a time so that the
// user's comments and the sections Quilvane does not know stay byte for byte; a backup precedes each write.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/write_plan.h"
#include "settings/tool_paths.h"

namespace quilvane {

Path get_hermes_config_path();

/// The document as a value (mappings in file order). A missing or blank file is an empty mapping; of a key
/// given twice at the top level the last section counts.
Result<Json> read_hermes_config_yaml(Files& files);

/// Held by every operation that writes a section.
std::mutex& hermes_config_lock();

/// Replaces the first section of `key` (later copies go) or appends it. Nothing is written when the text
/// stays the same, or when the file read as YAML and the new text would not. Gives the backup's path, when
/// the old file was not empty. The caller holds `hermes_config_lock`.
Result<std::optional<std::string>> write_hermes_section(Files& files, std::string_view key,
                                                        const Json& value);
/// Sets one entry of the section's mapping (`mapping` is the section as read) by changing its line alone, the
/// comments of the others kept; otherwise as `write_hermes_section` with the entry set. The caller holds
/// `hermes_config_lock`.
Result<std::optional<std::string>> write_hermes_section_entry(Files& files, std::string_view section,
                                                              const JsonObject& mapping, std::string_view key,
                                                              const Json& value);

}  // namespace quilvane
