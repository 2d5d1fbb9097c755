// What a tool rewrites once at start: settings that an older version stored wrongly. The start-up runs each
// rewrite before the first command that can switch, under the tool's switch lock, and the settings table
// records that it ran.
#pragma once

#include <string_view>

#include "model/app_type.h"
#include "store/database.h"

namespace quilvane {

class Files;

/// Whether an environment variable of that name holds a credential: the provider service's rule, handed in.
using CredentialTest = bool (*)(std::string_view name);

struct StartupRewrite {
  Result<> (*run)(Files& files, Database& db, CredentialTest is_credential);
  /// The warning logged when the rewrite fails, with its error for "{}".
  std::string_view failure;
};

/// None for a tool with nothing to rewrite.
const StartupRewrite* startup_rewrite(AppType app);

}  // namespace quilvane
