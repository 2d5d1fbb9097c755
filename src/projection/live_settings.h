// Turning a stored provider into what its tool's live files get, writing it there, and reading the live files
// back into a provider's form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/event_sink.h"
#include "base/json.h"
#include "base/left_undone.h"
#include "convert/codex_provider_kind.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "projection/live_projector.h"
#include "store/database.h"

namespace quilvane {

/// The Codex sign-ins kept by the accounts service. Until it is plugged in, Codex providers bound to an
/// account cannot be written.
class CodexAccountTokens {
 public:
  virtual ~CodexAccountTokens() = default;
  /// The `auth.json` object carrying the account's current tokens.
  /// A renewed sign-in that cannot be written into the Codex CLI's own login is named to `undone`.
  virtual Result<Json> live_auth(std::string_view account_id, LeftUndone& undone) = 0;
  /// Before the live login of the account is replaced: takes over what the Codex CLI refreshed in it, and
  /// answers the refresh token the live file is expected to hold, if any.
  virtual Result<std::optional<std::string>> adopt_live_credentials(std::string_view account_id) = 0;
  /// The account a provider bound to a ChatGPT sign-in without naming one uses, as the proxy takes it: the
  /// one chosen as default, else the newest; nothing when none is signed in.
  virtual std::optional<std::string> default_account() = 0;
};

/// What every live write needs, handed in by whoever builds the services.
struct Projection {
  Database& db;
  const LiveProjectors& projectors;
  CodexAccountTokens* codex_accounts = nullptr;
};

enum class GeminiAuthType { GoogleOfficial, Packycode, Generic };

GeminiAuthType detect_gemini_auth_type(const Provider& provider);
bool mentions_packycode(std::string_view text);
/// `config.mcpServers` of Gemini settings belong to the MCP list, not to a provider.
void drop_gemini_mcp_servers(Json& settings);

/// A copy without this program's own API-format options, which never reach Claude's file.
Json migrate_claude_api_format_fields(const Json& settings);

/// The settings to write: the app's snippet merged and Claude's context defaults applied.
Result<Json> prepare_live_settings(Database& db, AppType app, const Provider& provider);
/// A copy of the provider with prepared settings, and for Codex the official mark and the account's tokens.
Result<Provider> resolve_live_settings(const Projection& projection, AppType app, const Provider& provider,
                                       LeftUndone& undone);
/// Writes a resolved provider into its tool's files.
/// A live file that the tool's reader cannot read (a trailing comma, a `config.toml` that does not parse, a
/// truncated file) is the user's until proven otherwise: before any write replaces it, a copy is kept beside
/// it as `<file>.damaged-<time>`, owner-only, and `live-file-kept-aside` tells the window.
Result<> write_app_live_settings(Files& files, const Projection& projection, AppType app,
                                 const Provider& resolved);
/// Keeps each of the tool's files aside so, and tells it, where one cannot be read: before any other write
/// replaces them (the takeover's giving back).
Result<> keep_unreadable_live_files(Files& files, const Projection& projection, AppType app);
/// Where `live-file-kept-aside` goes; none until the shell is up.
void set_live_file_notices(EventSink* events);
/// Resolves the provider's settings and writes them.
Result<> write_provider_live_config(Files& files, const Projection& projection, AppType app,
                                    const Provider& provider, LeftUndone& undone);
/// The app's live files in a provider's form.
Result<Json> read_app_live_settings(Files& files, const Projection& projection, AppType app);
/// Read-back live settings without what the live write added, ready to be stored into the provider.
Json backfill_live_settings(const Projection& projection, AppType app, const Provider& provider, Json live);

}  // namespace quilvane
