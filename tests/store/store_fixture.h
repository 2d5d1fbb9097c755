// A temporary home with the database opened in it, and ways to look at the file directly.
#pragma once

#include <sys/stat.h>

#include "store/database.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {

class StoreTest : public testing::Test {
 protected:
  Path config_dir() const { return home_ / ".quilvane"; }
  Path database_file() const { return config_dir() / "quilvane.db"; }

  Database& open() {
    database_ = must(Database::open(config_dir(), hooks_));
    return *database_;
  }

  /// A connection of its own to the file, for setting up and checking.
  sql::Connection raw() const {
    std::filesystem::create_directories(config_dir());
    return must(sql::Connection::open(database_file()));
  }

  static std::int64_t count(sql::Connection& connection, std::string_view sql) {
    return must(connection.query_integer(sql)).value_or(-1);
  }
  std::int64_t count(std::string_view sql) {
    auto lock = database_->lock();
    return count(lock.connection(), sql);
  }

  static unsigned mode_of(const Path& path) {
    struct stat status{};
    ::stat(path.c_str(), &status);
    return status.st_mode & 0777;
  }

  TempHome home_;
  StoreHooks hooks_;
  std::unique_ptr<Database> database_;
};

}  // namespace quilvane::test
