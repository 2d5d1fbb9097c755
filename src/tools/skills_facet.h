// What a tool is to the skill service: where its skills folder lies, whether it receives entries there, and
// how its enabled flag is kept. The service asks these facets and never names a tool.
#pragma once

#include <span>

#include "base/path.h"
#include "base/result.h"
#include "model/app_type.h"
#include "model/skill.h"

namespace quilvane {

/// How the tool's enabled flag of a skill is known.
enum class SkillFlag {
  /// A column of the skill's row.
  Stored,
  /// Read back from the tool's folder: the skill is on where an entry of its name stands.
  FromFolder,
  /// The tool has no flag: a skill always reads as off for it.
  None,
};

class SkillsFacet {
 public:
  virtual ~SkillsFacet() = default;

  virtual AppType app() const = 0;
  /// The tool's skills folder; nothing is created.
  virtual Result<Path> skills_dir() const = 0;
  virtual SkillFlag flag() const = 0;
  /// False for a tool that has a skills folder but is never given entries in it.
  virtual bool receives_entries() const { return true; }
  /// Entries are made one skill at a time, never reconciled as a whole, and one that stands there already is
  /// replaced or removed only when it is provably the store's own.
  virtual bool guarded_entries() const { return false; }

  bool enabled_in(const SkillApps& apps) const { return flag() != SkillFlag::None && apps.get(app()); }
  void set_in(SkillApps& apps, bool enabled) const {
    if (flag() != SkillFlag::None) apps.set(app(), enabled);
  }
};

/// A tool whose folder comes from a function of the tool paths.
class FolderSkills : public SkillsFacet {
 public:
  using DirFunction = Result<Path> (*)();
  FolderSkills(AppType app, DirFunction dir, SkillFlag flag, bool receives = true, bool guarded = false)
      : app_(app), dir_(dir), flag_(flag), receives_(receives), guarded_(guarded) {}

  AppType app() const override { return app_; }
  Result<Path> skills_dir() const override { return dir_(); }
  SkillFlag flag() const override { return flag_; }
  bool receives_entries() const override { return receives_; }
  bool guarded_entries() const override { return guarded_; }

 private:
  AppType app_;
  DirFunction dir_;
  SkillFlag flag_;
  bool receives_;
  bool guarded_;
};

/// Every tool's facet, in the order of `kAllApps`.
const SkillsFacet& skills_facet(AppType app);
std::span<const SkillsFacet* const> all_skills_facets();
/// The tool that `install_skill` and `uninstall_skill` act on when the front end names none.
AppType default_skills_app();

}  // namespace quilvane
