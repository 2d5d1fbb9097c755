/*
 * Turns paths into text for display and comparison, and drops the Windows extended-length prefix
 * where the plain form means the same. Everything here works on the text alone: no file is looked
 * up and no symbolic link followed.
 */
#include "base/path.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace quilvane {

std::string path_text(const Path& path) { return to_valid_utf8(path.native()); }

Path normalize_path_lexically(const Path& path) {
  Path normal;
  for (const Path& component : path) {
    // A trailing slash yields an empty last component, so "a/b/" becomes "a/b".
    if (component.empty() || component == ".") continue;
    // A ".." with no name left to cancel is kept: "a/../../b" becomes "../b".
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
  // Both separators compare equal; letter case still counts.
  std::ranges::replace(text, '\\', '/');
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

bool is_path_within(const Path& path, const Path& directory) {
  const std::string inner = normalize_path_for_compare(path);
  const std::string outer = normalize_path_for_compare(directory);
  // The added slash keeps "/a/bc" out of "/a/b"; the root already ends in one.
  return inner == outer || inner.starts_with(outer == "/" ? outer : outer + '/');
}

namespace {

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text);
    // Characters above 0xFFFF take a surrogate pair, hence two units.
    units += c.code_point > 0xFFFF ? 2 : 1;
    text.remove_prefix(c.size);
  }
  return units;
}

bool is_reserved_device_name(std::string_view stem) {
  static constexpr std::string_view kPlain[] = {"aux", "nul", "prn", "con"};
  const std::string lower = ascii_lower(stem);
  if (std::ranges::find(kPlain, lower) != std::end(kPlain)) return true;
  // "com1" to "com9" match, "com0" and "com10" do not.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

bool is_ordinary_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name) || utf16_length(name) > 255)
    return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || std::string_view(R"("*/:<>?\|)").contains(c)) return false;
  }
  if (name.ends_with(' ') || name.ends_with('.')) return false;
  // Without a dot, `rfind` gives npos and the minimum takes the whole name. "nul .txt" gives "nul
  // " and, once trimmed, the reserved "nul".
  std::string_view stem = name.substr(0, std::min(name.rfind('.'), name.size()));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  return !is_reserved_device_name(stem);
}

}  // namespace

std::string without_extended_length_prefix(std::string_view path) {
  constexpr std::string_view kPrefix = R"(\\?\)";
  // The minimum keeps `substr` from throwing on a path shorter than the prefix.
  const std::string_view ordinary = path.substr(std::min(kPrefix.size(), path.size()));
  const bool drive_root = path.starts_with(kPrefix) && ordinary.size() >= 3 && is_ascii_alpha(ordinary[0]) &&
                          ordinary[1] == ':' && ordinary[2] == '\\';
  // Network forms such as \\?\UNC\server have no drive letter and stay as they are, as do paths
  // too long without the prefix.
  if (!drive_root || utf16_length(ordinary) > 260) return std::string(path);
  const std::string_view names = ordinary.substr(3);
  if (!names.empty()) {
    for (std::size_t begin = 0;;) {
      const std::size_t end = std::min(names.find('\\', begin), names.size());
      // One name that Windows would read differently without the prefix keeps the whole path
      // unchanged. An empty name counts too, so a trailing backslash after a folder keeps the
      // prefix.
      if (!is_ordinary_name(names.substr(begin, end - begin))) return std::string(path);
      if (end == names.size()) break;
      begin = end + 1;
    }
  }
  return std::string(ordinary);
}

}  // namespace quilvane

fmt::format_context::iterator fmt::formatter<quilvane::Path>::format(const quilvane::Path& path,
                                                                     format_context& context) const {
  return formatter<string_view>::format(quilvane::path_text(path), context);
}
