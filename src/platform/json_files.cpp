/*
 * Reads and writes JSON documents through a `Files` handle; the overloads without one make an
 * empty handle for the call and forward to the same code. A read fetches the file's text, then
 * looks for a kept reading of that text before it parses, so the disk is read even where the
 * parsed value is at hand. Writes sort the keys and go through the handle's atomic write.
 */
#include "platform/json_files.h"

#include "base/json_readings.h"

namespace quilvane {

Result<std::string> read_existing_text_file(Files& files, const Path& path, std::size_t max_bytes) {
  // Checked first so that a missing file is told as a configuration error instead of a failed
  // read.
  if (!files.path_exists(path)) return fail(AppError::config(fmt::format("文件不存在: {}", path)));
  return files.read_text_file(path, max_bytes);
}

namespace {

Result<Json> read_json_text(const Path& path, std::string_view text, boost::json::storage_ptr storage = {}) {
  return map_error(parse_json(text, std::move(storage)),
                   [&](const std::string& error) { return AppError::json(path, error); });
}

}  // namespace

Result<Json> read_json_file(Files& files, const Path& path, std::size_t max_bytes) {
  const std::string text = TRY(read_existing_text_file(files, path, max_bytes));
  // Copied, since the caller gets a value of its own to change, while the kept one is shared and
  // const.
  if (const auto kept = kept_json_reading(text)) return Json(*kept);
  return read_json_text(path, text);
}

Result<std::shared_ptr<const Json>> read_json_file_shared(Files& files, const Path& path,
                                                          std::size_t max_bytes) {
  const std::string text = TRY(read_existing_text_file(files, path, max_bytes));
  if (auto kept = kept_json_reading(text)) return kept;
  // Kept for the scope's readers, and their copies made beside it: in memory of its own, given back whole.
  return keep_json_reading(text, TRY(read_json_text(path, text, document_storage(text.size()))));
}

// The text given back is the sorted, indented form, which may differ from the text `value` was
// parsed from.
Result<std::string> write_json_value_file(Files& files, const Path& path, const Json& value) {
  std::string text = write_json_pretty(sort_json_keys(value));
  TRY(files.write_file_atomically(path, text));
  return text;
}

Result<> write_json_file(Files& files, const Path& path, const Json& value) {
  TRY(write_json_value_file(files, path, value));
  return {};
}

Result<std::string> read_existing_text_file(const Path& path, std::size_t max_bytes) {
  Files no_plan;
  return read_existing_text_file(no_plan, path, max_bytes);
}

Result<Json> read_json_file(const Path& path, std::size_t max_bytes) {
  Files no_plan;
  return read_json_file(no_plan, path, max_bytes);
}

Result<std::shared_ptr<const Json>> read_json_file_shared(const Path& path, std::size_t max_bytes) {
  Files no_plan;
  return read_json_file_shared(no_plan, path, max_bytes);
}

}  // namespace quilvane
