// The state that the application builds once at start and hands to the commands that need it.
#pragma once

#include "store/database.h"

namespace quilvane {

struct AppState {
  static constexpr std::string_view kStateKey = "state";

  explicit AppState(Database& db) : db(db) {}

  Database& db;
};

}  // namespace quilvane
