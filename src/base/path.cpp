#include "base/path.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace quilvane {

std::string path_text(const Path& path) { return to_valid_utf8(path.native()); }

Path normalize_path_lexically(const Path& path) {
  Path normal;
  for (const Path& component : path) {
    if (component.empty() || component == ".") continue;
    if (component == ".." && normal.has_filename() && normal.filename() != "..") {
      normal = normal.parent_path();
    } else {
      normal /= component;
    }
  }
  return normal;
}

std::string normalize_path_for_compare(const Path& path) {
  std::string text = path_text(normalize_path_lexically(path));
  std::ranges::replace(text, '\\', '/');
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

bool is_path_within(const Path& path, const Path& directory) {
  const std::string inner = normalize_path_for_compare(path);
  const std::string outer = normalize_path_for_compare(directory);
  return inner == outer || inner.starts_with(outer == "/" ? outer : outer + '/');
}

}  // namespace quilvane

fmt::format_context::iterator fmt::formatter<quilvane::Path>::format(const quilvane::Path& path,
                                                                     format_context& context) const {
  return formatter<string_view>::format(quilvane::path_text(path), context);
}
