// A test home with a database and the skill service, and the helpers the skill tests share.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/files.h"
#include "platform/folder_links.h"
#include "platform/own_files.h"
#include "skills/skill_files.h"
#include "skills/skill_service.h"
#include "store/database.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "zip_fixture.h"

namespace quilvane::test {

class SkillTest : public testing::Test {
 protected:
  SkillTest() {
    // Temporary folders go below the home, so that a test sees every one that is left behind.
    std::filesystem::create_directories(home_ / "tmp");
    setenv("TMPDIR", (home_ / "tmp").c_str(), 1);
    setenv("PI_CODING_AGENT_DIR", (home_ / ".pi" / "agent").c_str(), 1);
    db_ = must(Database::open(home_ / ".quilvane"));
    service_ = std::make_unique<SkillService>(*db_);
  }
  ~SkillTest() override { unsetenv("TMPDIR"); }

  Path write_zip(const std::string& name, const std::vector<ZipEntry>& entries) {
    const Path file = home_ / "downloads" / name;
    std::filesystem::create_directories(file.parent_path());
    must(own_files::write_file_atomically(file, make_zip(entries)));
    return file;
  }
  Path store() { return must(service_->storage_dir()); }
  Path tool_dir(AppType app) { return must(service_->app_skills_dir(app)); }
  bool temp_is_empty() { return std::filesystem::is_empty(home_ / "tmp"); }

  TempHome home_;
  /// The handle of work under no plan, which these steps run as.
  Files no_plan_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<SkillService> service_;
};

inline std::vector<ZipEntry> pdf_skill() {
  return {{"pdf/SKILL.md", "---\nname: pdf\ndescription: Reads PDF files\n---\nUse it.\n"},
          {"pdf/tool.sh", "#!/bin/sh\necho pdf\n", 0755}};
}

}  // namespace quilvane::test
