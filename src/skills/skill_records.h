// The records that the skill service exchanges with the front end and keeps in its files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/told.h"
#include "model/skill.h"

namespace quilvane {

/// A skill that an enabled repository offers.
struct DiscoverableSkill {
  /// "owner/name:directory".
  std::string key;
  std::string name;
  std::string description;
  /// The skill folder relative to the repository root, `/`-separated.
  std::string directory;
  std::optional<std::string> readme_url;
  std::string repo_owner;
  std::string repo_name;
  /// The branch whose archive was downloaded.
  std::string repo_branch;

  bool operator==(const DiscoverableSkill&) const = default;

  using S = DiscoverableSkill;
  static constexpr auto fields =
      record("DiscoverableSkill", required("key", &S::key), required("name", &S::name),
             required("description", &S::description), required("directory", &S::directory),
             optional("readmeUrl", &S::readme_url), required("repoOwner", &S::repo_owner),
             required("repoName", &S::repo_name), required("repoBranch", &S::repo_branch));
};

/// One item of the skill list: offered by a repository, installed, or both.
struct SkillListing {
  std::string key;
  std::string name;
  std::string description;
  std::string directory;
  std::optional<std::string> readme_url;
  bool installed = false;
  std::optional<std::string> repo_owner;
  std::optional<std::string> repo_name;
  std::optional<std::string> repo_branch;

  using S = SkillListing;
  static constexpr auto fields = record(
      "Skill", required("key", &S::key), required("name", &S::name), required("description", &S::description),
      required("directory", &S::directory), optional("readmeUrl", &S::readme_url),
      required("installed", &S::installed), optional("repoOwner", &S::repo_owner),
      optional("repoName", &S::repo_name), optional("repoBranch", &S::repo_branch));
};

struct ImportSkillSelection {
  std::string directory;
  SkillApps apps;

  using S = ImportSkillSelection;
  static constexpr auto fields =
      record("ImportSkillSelection", required("directory", &S::directory), defaulted("apps", &S::apps));
};

/// A skill folder in a tool's folder, the shared agents folder or the store that no row manages.
struct UnmanagedSkill {
  std::string directory;
  std::string name;
  std::optional<std::string> description;
  /// Tool ids, "agents" or "quilvane", in scan order.
  std::vector<std::string> found_in;
  std::string path;

  using S = UnmanagedSkill;
  static constexpr auto fields =
      record("UnmanagedSkill", required("directory", &S::directory), required("name", &S::name),
             optional("description", &S::description).omit_none(), required("foundIn", &S::found_in),
             required("path", &S::path));
};

/// What a backup's `meta.json` holds.
struct SkillBackupMetadata {
  InstalledSkill skill;
  std::int64_t backup_created_at = 0;
  std::string source_path;

  using S = SkillBackupMetadata;
  static constexpr auto fields =
      record("SkillBackupMetadata", required("skill", &S::skill),
             required("backupCreatedAt", &S::backup_created_at), required("sourcePath", &S::source_path));
};

struct SkillBackupEntry {
  std::string backup_id;
  std::string backup_path;
  std::int64_t created_at = 0;
  InstalledSkill skill;
  /// Where the copied folder was: the store, or a tool's folder when it was the user's own.
  std::string source_path;

  using S = SkillBackupEntry;
  static constexpr auto fields =
      record("SkillBackupEntry", required("backupId", &S::backup_id), required("backupPath", &S::backup_path),
             required("createdAt", &S::created_at), required("skill", &S::skill),
             required("sourcePath", &S::source_path));
};

struct SkillUninstallResult {
  std::optional<std::string> backup_path;
  std::optional<std::string> preserved_pi_path;
  std::optional<bool> pi_cleanup_incomplete;
  /// What the uninstall went on without: a tool's entry that could not be removed, an old backup that
  /// could not be pruned.
  std::vector<Warning> warnings;

  using S = SkillUninstallResult;
  static constexpr auto fields =
      record("SkillUninstallResult", optional("backupPath", &S::backup_path).omit_none(),
             optional("preservedPiPath", &S::preserved_pi_path).omit_none(),
             optional("piCleanupIncomplete", &S::pi_cleanup_incomplete).omit_none(),
             defaulted("warnings", &S::warnings).omit_empty());
};

struct SkillUpdateInfo {
  std::string id;
  std::string name;
  std::optional<std::string> current_hash;
  std::string remote_hash;

  using S = SkillUpdateInfo;
  static constexpr auto fields =
      record("SkillUpdateInfo", required("id", &S::id), required("name", &S::name),
             optional("currentHash", &S::current_hash), required("remoteHash", &S::remote_hash));
};

struct StorageMigrationResult {
  std::uint64_t migrated_count = 0;
  std::uint64_t skipped_count = 0;
  std::vector<std::string> errors;

  using S = StorageMigrationResult;
  static constexpr auto fields =
      record("StorageMigrationResult", required("migratedCount", &S::migrated_count),
             required("skippedCount", &S::skipped_count), required("errors", &S::errors));
};

struct SkillsMigrationResult {
  std::uint64_t count = 0;
  std::optional<std::string> error;

  using S = SkillsMigrationResult;
  static constexpr auto fields =
      record("SkillsMigrationResult", required("count", &S::count), optional("error", &S::error).omit_none());
};

/// One row of the skill table of an older schema, kept as a snapshot for the start-up migration.
struct LegacySkillMigrationRow {
  std::string directory;
  std::string app_type;

  using S = LegacySkillMigrationRow;
  static constexpr auto fields = record("LegacySkillMigrationRow", required("directory", &S::directory),
                                        required("app_type", &S::app_type));
};

struct SkillsShSearchItem {
  std::string key;
  std::string name;
  std::string directory;
  std::string repo_owner;
  std::string repo_name;
  std::string repo_branch;
  std::uint64_t installs = 0;
  std::optional<std::string> readme_url;

  using S = SkillsShSearchItem;
  static constexpr auto fields =
      record("SkillsShSearchItem", required("key", &S::key), required("name", &S::name),
             required("directory", &S::directory), required("repoOwner", &S::repo_owner),
             required("repoName", &S::repo_name), required("repoBranch", &S::repo_branch),
             required("installs", &S::installs), optional("readmeUrl", &S::readme_url));
};

struct SkillsShSearchResult {
  std::vector<SkillsShSearchItem> skills;
  std::uint64_t total_count = 0;
  std::string query;

  using S = SkillsShSearchResult;
  static constexpr auto fields =
      record("SkillsShSearchResult", required("skills", &S::skills), required("totalCount", &S::total_count),
             required("query", &S::query));
};

/// The front matter of a `SKILL.md`.
struct SkillMetadata {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

}  // namespace quilvane
