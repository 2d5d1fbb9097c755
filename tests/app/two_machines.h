// Two machines' data side by side for the tables of outside input: the one the data is made on (`maker`) and
// this machine's (`user`), each with its sync service, and the SQL the cells read and write them with.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/left_undone.h"
#include "settings/app_directory.h"
#include "store/database.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "sync/snapshot.h"
#include "sync/sql_export.h"
#include "sync/sql_import.h"
#include "sync/sync_service.h"

namespace quilvane::test {

class TwoMachines : public testing::Test {
 protected:
  TwoMachines() {
    std::filesystem::create_directories(home / "maker-skills");
    std::filesystem::create_directories(home / "skills");
    maker = must(Database::open(home / "maker"));
    user = must(Database::open(get_app_config_dir()));
    SyncHooks hooks;
    hooks.skills_dir = [this]() -> Result<Path> { return home / "maker-skills"; };
    maker_sync = std::make_unique<SyncService>(*maker, std::move(hooks));
    SyncHooks own;
    own.skills_dir = [this]() -> Result<Path> { return home / "skills"; };
    user_sync = std::make_unique<SyncService>(*user, std::move(own));
  }

  /// Carries the maker's data here: by the download that WebDAV and S3 both hand their snapshot to, or by an
  /// SQL import.
  void carry(bool download) {
    if (download) {
      const SyncSnapshot snapshot = must(build_sync_snapshot(*maker_sync));
      must(apply_sync_snapshot(*user_sync, snapshot.db_sql, snapshot.skills_zip, undone_));
    } else {
      must(import_sql_text(*user, must(export_sql_snapshot(*maker)), undone_));
    }
  }

  template <typename... Args>
  void exec(Database& database, std::string_view sql, const Args&... args) {
    auto lock = database.lock();
    must(lock->execute(sql, args...));
  }
  template <typename... Args>
  std::string text(Database& database, std::string_view sql, const Args&... args) {
    auto lock = database.lock();
    return must(lock->query_text(sql, args...)).value_or(std::nullopt).value_or("");
  }

  TempHome home;
  std::unique_ptr<Database> maker;
  std::unique_ptr<Database> user;
  std::unique_ptr<SyncService> maker_sync;
  std::unique_ptr<SyncService> user_sync;

 private:
  /// What the carrying goes on without; the tables look at what it left instead.
  LeftUndone undone_;
};

}  // namespace quilvane::test
