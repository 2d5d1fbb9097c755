// Files that hold one JSON document: read and written under no plan, or by the file functions of a handle.
#pragma once

#include <memory>

#include "base/record.h"
#include "platform/files.h"
#include "platform/write_plan.h"

namespace quilvane {

/// The text of a file that must exist.
Result<std::string> read_existing_text_file(const Path& path, std::size_t max_bytes = kSettingsFileLimit);

/// Within a `SharedJsonReadings`, a copy of its reading of the text the file holds, where it has one.
Result<Json> read_json_file(const Path& path, std::size_t max_bytes = kSettingsFileLimit);
/// The file's reading for a reader that only looks at it, shared with the other readers of a
/// `SharedJsonReadings` and kept for them.
Result<std::shared_ptr<const Json>> read_json_file_shared(const Path& path,
                                                          std::size_t max_bytes = kSettingsFileLimit);

template <class T>
Result<T> read_json_file_typed(const Path& path, std::size_t max_bytes = kSettingsFileLimit) {
  const std::string text = TRY(read_existing_text_file(path, max_bytes));
  return map_error(from_json_text<T>(text),
                   [&](const std::string& error) { return AppError::json(path, error); });
}

/// The same, by the file functions of a handle (`platform/write_plan.h`).
Result<std::string> read_existing_text_file(Files& files, const Path& path,
                                            std::size_t max_bytes = kSettingsFileLimit);
Result<Json> read_json_file(Files& files, const Path& path, std::size_t max_bytes = kSettingsFileLimit);
Result<std::shared_ptr<const Json>> read_json_file_shared(Files& files, const Path& path,
                                                          std::size_t max_bytes = kSettingsFileLimit);
template <class T>
Result<T> read_json_file_typed(Files& files, const Path& path, std::size_t max_bytes = kSettingsFileLimit) {
  const std::string text = TRY(read_existing_text_file(files, path, max_bytes));
  return map_error(from_json_text<T>(text),
                   [&](const std::string& error) { return AppError::json(path, error); });
}
/// Writes the value indented and with sorted keys, and gives the text written.
Result<std::string> write_json_value_file(Files& files, const Path& path, const Json& value);
Result<> write_json_file(Files& files, const Path& path, const Json& value);

}  // namespace quilvane
