// Storing an app's common-config snippet, and making the current provider's live files follow it.
#pragma once

#include "providers/provider_service.h"

namespace quilvane {

/// The snippet checked in its scope's language: a tool's as its row of the tool table gives (a JSON one must
/// be an object, being merged key by key), an OpenCode plugin category's as JSON of any shape. None when it
/// passes.
std::optional<AppError> validate_common_config_snippet(std::string_view app_type, std::string_view snippet);

/// Checks the snippet for its app type, stores it (a blank one clears it) and rewrites the current provider.
/// Claude and Gemini snippets must be JSON objects: anything else would replace the whole settings.
Result<> store_common_config_snippet(Files& files, Database& db, ProviderService& providers,
                                     std::string_view app_type, std::string_view snippet, LeftUndone& undone);

/// The older Claude-only form: checked and stored, without touching providers or live files.
Result<> store_claude_common_config_snippet(Database& db, std::string_view snippet);

/// The command's import of a hand-configured tool: a Grok Build file without models selects the official
/// provider; an imported provider proposes the app's first snippet.
Result<bool> import_default_config_with_snippet(Files& files, Database& db, ProviderService& providers,
                                                AppType app);

/// Providers whose own settings still carry the snippet lose it and are marked as using the common config.
Result<> normalize_legacy_common_config(Database& db, AppType app, std::string_view snippet);

}  // namespace quilvane
