// The skills folder as one ZIP archive, `skills.zip` of a sync snapshot: fixed times, folder entries, names
// relative to the folder with "/" between them, and each file's mode, so that a skill's scripts stay
// executable. The reader streams each entry within the limits every reader of a snapshot keeps.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/result.h"

namespace quilvane {

inline constexpr std::size_t kMaxSkillsZipEntries = 10'000;
inline constexpr std::uint64_t kMaxSkillsZipUnpackedBytes = 536'870'912;

/// What an archive came to.
struct SkillsArchive {
  std::string bytes;
  std::size_t entries = 0;
  std::uint64_t unpacked_bytes = 0;
};

/// Canonical folders already walked; true when `folder` is new.
Result<bool> mark_visited_dir(const Path& folder, std::set<Path>& visited);

/// The archive of `skills_dir`; an absent folder gives an archive without entries. Names starting with "."
/// are left out, as are links that lead outside the folder and folders reached a second time.
Result<SkillsArchive> write_skills_zip(const Path& skills_dir);

/// Unpacks `archive_file` into `target` within the limits; unsafe names are skipped.
Result<> unpack_skills_zip(const Path& archive_file, const Path& target);

/// Copies a folder tree, following links, each real folder once; files keep their mode.
Result<> copy_dir_recursive(const Path& source, const Path& destination);

}  // namespace quilvane
