// Gemini CLI's own sign-in (`oauth_creds.json`), read for the subscription quota; never written. The OAuth
// client that refreshes it belongs to Gemini CLI and is read from its installed program.
#pragma once

#include <optional>
#include <string>

#include "base/path.h"
#include "tools/tool_credentials.h"

namespace quilvane::tools::gemini {

ToolCredentials read_gemini_oauth_credentials();

struct OAuthClient {
  std::string id;
  std::string secret;
};

/// The client id and secret written in the installed Gemini CLI's code: the `gemini` program on PATH, its
/// real file followed through links, and the scripts beside it. Nothing when it is not installed.
std::optional<OAuthClient> find_gemini_cli_oauth_client();
/// The same from the scripts of one folder.
std::optional<OAuthClient> read_oauth_client_from_scripts(const Path& folder);

}  // namespace quilvane::tools::gemini
