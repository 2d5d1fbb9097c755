#include "platform/json_files.h"

namespace quilvane {

Result<std::string> read_existing_text_file(const Path& path, std::size_t max_bytes) {
  if (!path_exists(path)) return fail(AppError::config(fmt::format("文件不存在: {}", path)));
  return read_text_file(path, max_bytes);
}

Result<Json> read_json_file(const Path& path, std::size_t max_bytes) {
  return read_json_file_typed<Json>(path, max_bytes);
}

Result<std::string> write_json_value_file(const Path& path, const Json& value) {
  std::string text = write_json_pretty(sort_json_keys(value));
  TRY(write_file_atomically(path, text));
  return text;
}

Result<> write_json_file(const Path& path, const Json& value) {
  TRY(write_json_value_file(path, value));
  return {};
}

}  // namespace quilvane
