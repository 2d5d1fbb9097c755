// Paths as text: showing and comparing them without touching the disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace quilvane {

using Path = std::filesystem::path;

/// The path as valid UTF-8; bytes that are not become U+FFFD. This is also what formatting a path gives.
std::string path_text(const Path& path);

/// Drops "." and resolves ".." against the component before it. Links are not followed.
Path normalize_path_lexically(const Path& path);

/// The normalised path with forward slashes and without a trailing one. Letter case is kept.
std::string normalize_path_for_compare(const Path& path);

/// Whether `path` is `directory` or lies below it, judged by the text alone.
bool is_path_within(const Path& path, const Path& directory);

/// A Windows extended-length drive path (`\\?\C:\...`) in its ordinary form when it can be written so: every
/// component an ordinary, valid name and the whole within 260 UTF-16 code units. Any other text is kept.
std::string without_extended_length_prefix(std::string_view path);

}  // namespace quilvane

template <>
struct fmt::formatter<quilvane::Path> : formatter<string_view> {
  format_context::iterator format(const quilvane::Path& path, format_context& context) const;
};
