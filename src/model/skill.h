// Skills the program manages, and the repositories it finds them in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "model/app_flags.h"

namespace quilvane {

/// The tools that have skills, each under its id.
const AppKeys& skill_app_keys();
/// The tools a skill is on for. Pi's flag is not stored: it is worked out from Pi's skills folder when skills
/// are listed.
using SkillApps = KeyedAppFlags<skill_app_keys>;

struct InstalledSkill {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  /// The folder's name in the skill store and in every app's skills folder.
  std::string directory;
  std::optional<std::string> repo_owner;
  std::optional<std::string> repo_name;
  std::optional<std::string> repo_branch;
  std::optional<std::string> readme_url;
  SkillApps apps;
  /// Unix seconds.
  std::int64_t installed_at = 0;
  std::optional<std::string> content_hash;
  /// Unix seconds of the last update; 0 until then.
  std::int64_t updated_at = 0;

  bool operator==(const InstalledSkill&) const = default;

  static constexpr auto fields =
      record("InstalledSkill", required("id", &InstalledSkill::id), required("name", &InstalledSkill::name),
             optional("description", &InstalledSkill::description).omit_none(),
             required("directory", &InstalledSkill::directory),
             optional("repoOwner", &InstalledSkill::repo_owner).omit_none(),
             optional("repoName", &InstalledSkill::repo_name).omit_none(),
             optional("repoBranch", &InstalledSkill::repo_branch).omit_none(),
             optional("readmeUrl", &InstalledSkill::readme_url).omit_none(),
             required("apps", &InstalledSkill::apps), required("installedAt", &InstalledSkill::installed_at),
             optional("contentHash", &InstalledSkill::content_hash).omit_none(),
             defaulted("updatedAt", &InstalledSkill::updated_at));
};

struct SkillRepo {
  std::string owner;
  std::string name;
  /// May be empty.
  std::string branch;
  bool enabled = true;

  bool operator==(const SkillRepo&) const = default;

  static constexpr auto fields =
      record("SkillRepo", required("owner", &SkillRepo::owner), required("name", &SkillRepo::name),
             required("branch", &SkillRepo::branch), required("enabled", &SkillRepo::enabled));
};

/// The repositories offered before the user adds any: the two built in, and those the build setting
/// QUILVANE_EXTRA_SKILL_REPOS names. The database's first list and the legacy configuration's default alike.
std::vector<SkillRepo> default_skill_repos();

}  // namespace quilvane
