// Repository coordinates (owner, name, branch): their check, the addresses built from them, and the
// coordinates and paths read back from web addresses and the agents lock file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"
#include "base/result.h"

namespace quilvane {

/// Owner, name and branch as they may reach a URL or the database; the error is the coded INVALID_REPO_REF.
Result<> validate_git_ref(std::string_view owner, std::string_view name, std::string_view branch);
/// GitHub's web origin, from the host table ("https://github.com").
std::string github_web_origin();
/// The archive of a branch: <web>/owner/name/archive/refs/heads/<branch>.zip.
std::string archive_url(std::string_view owner, std::string_view name, std::string_view branch);
/// The address must be https on GitHub's web host under /owner/name/archive/refs/heads/.
Result<> check_archive_url(std::string_view url, std::string_view owner, std::string_view name);
/// The web page of a file in a repository; nothing (with a warn line) for coordinates that fail the check.
std::optional<std::string> build_skill_docs_url(std::string_view owner, std::string_view name,
                                                std::string_view branch, std::string_view rel_path);
/// The path after the branch of a /blob/ or /tree/ address.
std::optional<std::string> repo_path_from_web_url(std::string_view url);
/// The repository-relative path of a skill's `SKILL.md`.
std::string skill_doc_path(const std::optional<std::string>& found,
                           const std::optional<std::string>& readme_url, std::string_view directory);

/// One entry of the agents lock file that another skill installer writes.
struct AgentsLockSkill {
  std::optional<std::string> source;
  std::optional<std::string> source_type;
  std::optional<std::string> source_url;
  std::optional<std::string> skill_path;
  std::optional<std::string> branch;
  std::optional<std::string> source_branch;

  using S = AgentsLockSkill;
  static constexpr auto fields =
      record("AgentsLockSkill", optional("source", &S::source), optional("sourceType", &S::source_type),
             optional("sourceUrl", &S::source_url), optional("skillPath", &S::skill_path),
             optional("branch", &S::branch), optional("sourceBranch", &S::source_branch));
};

struct AgentsLockFile {
  std::map<std::string, AgentsLockSkill> skills;

  static constexpr auto fields = record("AgentsLockFile", required("skills", &AgentsLockFile::skills));
};

struct LockRepoCoords {
  std::string owner;
  std::string name;
  std::optional<std::string> branch;
  std::optional<std::string> skill_path;
};

std::map<std::string, LockRepoCoords> collect_lock_repo_coords(
    std::map<std::string, AgentsLockSkill> entries);
std::optional<std::string> trim_optional_text(std::optional<std::string> text);

}  // namespace quilvane
