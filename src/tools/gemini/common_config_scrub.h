// Gemini CLI's one-time rewrite at start of the credentials an older version let into its shared snippet.
#pragma once

#include "store/database.h"
#include "tools/startup_facet.h"

namespace quilvane {

/// Credentials that once leaked into the shared Gemini snippet are taken out of it and of what carries the
/// same values, once; the settings table records that it ran.
Result<> scrub_gemini_common_config_credentials(Files& files, Database& db, CredentialTest is_credential);

}  // namespace quilvane
