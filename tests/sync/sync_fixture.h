// A temporary home with the database open in it, for the sync tests.
#pragma once

#include "store/database.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {

// Gives a test a database under its own home; open() must come first, since the SQL helpers go
// through database_, null until then.
class SyncTest : public testing::Test {
 protected:
  Path config_dir() const { return home_ / ".quilvane"; }

  // A second call destroys the earlier database, so references to it dangle.
  Database& open() {
    database_ = must(Database::open(config_dir(), hooks_));
    return *database_;
  }
  void exec(std::string_view sql) {
    auto lock = database_->lock();
    must(lock->execute_batch(sql));
  }
  // -1 means the query gave no value, distinct from a count of 0.
  std::int64_t count(std::string_view sql) {
    auto lock = database_->lock();
    return must(lock->query_integer(sql)).value_or(-1);
  }
  // Names b and a give "a,b"; with no providers group_concat yields NULL, returned as "".
  std::string provider_names() {
    auto lock = database_->lock();
    return must(lock->query_text(
                    "SELECT group_concat(name, ',') FROM (SELECT name FROM providers ORDER BY name)"))
        .value_or(std::nullopt)
        .value_or("");
  }
  // The id doubles as the name, so provider_names() lists ids.
  void add_provider(std::string_view id) {
    exec(fmt::format(
        "INSERT INTO providers (id, app_type, name, settings_config) VALUES ('{0}', 'claude', '{0}', '{{}}')",
        id));
  }

  TempHome home_;
  StoreHooks hooks_;
  // Declared last, so destroyed first, while hooks_ and home_ still exist.
  std::unique_ptr<Database> database_;
};

}  // namespace quilvane::test
