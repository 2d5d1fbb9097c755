// Repository archives downloaded from GitHub's web host and unpacked, and the public skills directory's
// search. Both hosts come from the host table (model/vendor_hosts.h); only https is spoken.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "model/skill.h"
#include "platform/folder_links.h"
#include "skills/skill_records.h"

namespace quilvane {

struct DownloadedRepo {
  TempFolder folder;
  /// The branch whose archive was used.
  std::string branch;
};

/// The archive of the repository's branch, falling back to main and then master only when a branch is not
/// there (404). Bounded to `limit` over every attempt; redirects only to GitHub's own hosts over https; the
/// body at most 128 MiB.
Result<DownloadedRepo> download_repo(const SkillRepo& repo, std::stop_token stop = {},
                                     std::chrono::seconds limit = std::chrono::seconds(60));

/// The skills a repository offers, from its archive.
Result<std::vector<DiscoverableSkill>> fetch_repo_skills(const SkillRepo& repo, std::stop_token stop = {});

Result<SkillsShSearchResult> search_skills_directory(std::string_view query, std::uint64_t limit,
                                                     std::uint64_t offset);

}  // namespace quilvane
