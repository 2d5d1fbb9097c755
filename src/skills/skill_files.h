// The folder work that the skill operations share: names, copies, fingerprints, front matter and the walk of
// an unpacked repository. None of it takes the skills state lock or touches the database.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/skill.h"
#include "platform/write_plan.h"
#include "skills/skill_records.h"

namespace quilvane {

/// A single plain folder name, trimmed; nothing for a path, a drive prefix, "." or "..", or a hidden name.
std::optional<std::string> sanitize_skill_directory_name(std::string_view text);
/// The name as given when it is clean; else "Invalid skill directory (possible path traversal): {}".
Result<std::string> validate_skill_directory(std::string_view text);
/// A relative path of plain names (`/` and `\` both separate); nothing for anything that could climb out.
std::optional<Path> sanitize_skill_rel_path(std::string_view text);
/// ASCII letters, digits, "-", "." and "_" kept, others turned into "-", "-" trimmed; "skill" when empty.
std::string temp_name_stem(std::string_view directory);

/// The same place: equal components, else equal canonical forms.
bool paths_point_to_same_location(const Path& a, const Path& b);
/// One lies within the other, as given, canonically, or by their canonical parents.
bool paths_overlap(const Path& a, const Path& b);
/// `path` starts with `root`, component by component.
bool path_starts_with(const Path& path, const Path& root);

/// Copies a folder tree, following links; a linked folder that leads back to one being copied is copied once.
/// Execute bits are kept, setuid and setgid never. A destination that the copy created is removed again on
/// failure.
Result<> copy_skill_folder(const Path& source, const Path& destination);
/// SHA-256 over the non-hidden files' relative paths and bytes, in path order: 64 hex digits.
Result<std::string> compute_content_hash(Files& files, const Path& folder);
std::optional<std::string> hash_or_warn(Result<std::string> hash, std::string_view install_name);
/// SHA-256 over every entry's relative path, kind, link target and file bytes: equal exactly when two
/// folders hold the same things.
Result<std::string> skill_dir_fingerprint(Files& files, const Path& folder);

Result<SkillMetadata> read_front_matter(Files& files, const Path& skill_md);
/// The front matter's name (else the fallback) and description; never fails.
std::pair<std::string, std::optional<std::string>> read_skill_md_metadata(Files& files, const Path& skill_md,
                                                                          std::string_view fallback);

/// Collects the skill folders below `current` (a folder with a `SKILL.md` is not descended into).
Result<> scan_repo_tree(const Path& current, const Path& root, const SkillRepo& repo,
                        std::vector<DiscoverableSkill>& collected);

/// A folder link at `link` to the store's skill folder; "创建符号链接失败: {} -> {}" on failure.
Result<> create_dir_symlink(const Path& store_skill, const Path& link);
/// Replaces `target` with a full copy of `store_skill`, built beside it under a temporary name first.
Result<> copy_skill_dir_atomic(Files& files, const Path& store_skill, const Path& target,
                               std::string_view directory);
/// The start of the hidden name of a copy under construction beside a skill's folder.
std::string temp_copy_prefix(std::string_view directory);
/// The last component of a `/`- or `\`-separated path; the whole text when there is none.
std::string_view last_component(std::string_view directory);

/// Sorts by a key, keeping the order of items whose keys are equal.
template <class Items, class Key>
void stable_sort_by(Items& items, Key key) {
  std::vector<std::pair<decltype(key(items.front())), std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(key(items[i]), i);
  std::sort(keys.begin(), keys.end());
  Items sorted;
  sorted.reserve(items.size());
  for (const auto& entry : keys) sorted.push_back(std::move(items[entry.second]));
  items = std::move(sorted);
}

/// Seconds since 1970.
std::int64_t unix_now();

}  // namespace quilvane
