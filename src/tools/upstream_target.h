// Where the proxy sends a provider's requests and with what, read from the provider's record: the one
// reading of its settings the form, the checks and the proxy share. The proxy's adapters only join the URL
// and write the headers of what this answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "net/listen_point.h"

namespace quilvane {

/// How the key reaches the provider: as `x-api-key`, as a bearer token (read from an auth token, or for a
/// host that wants one), as a Google key or OAuth token, or as the token of a signed-in account, whose
/// placeholder the proxy swaps for it.
enum class CredentialStrategy : std::uint8_t {
  ApiKeyHeader,
  AuthTokenBearer,
  Bearer,
  GoogleApiKey,
  GoogleOAuth,
  CopilotToken,
  CodexAccount,
  XaiAccount,
};

struct UpstreamCredentials {
  std::string api_key;
  std::optional<std::string> access_token;
  CredentialStrategy strategy = CredentialStrategy::ApiKeyHeader;
};

struct UpstreamTarget {
  std::string base_url;  ///< Without trailing slashes; empty when the provider has none.
  std::string key_at;    ///< Where the key was read: a path of the settings, or "$NAME" for a variable.
  /// None when the provider has no key and signs in with no account: nothing is sent.
  std::optional<UpstreamCredentials> credentials;
  /// The variable the record reads its key from, where this program does not hold it: the client, which
  /// reads the same record, sends the key it holds for it, and that key is taken in its place.
  std::string unread_variable;
};

/// Placeholders of account-based providers; the attempt swaps them for the account's token.
inline constexpr std::string_view kCodexOAuthPlaceholder = "codex_oauth_placeholder";
inline constexpr std::string_view kXaiOAuthPlaceholder = "xai_oauth_placeholder";
inline constexpr std::string_view kCopilotPlaceholder = "copilot_placeholder";

/// The target of a provider of `app`, as the app's client format reaches it through the proxy.
UpstreamTarget read_upstream_target(AppType app, const Provider& provider);
/// The credentials the provider is sent with `key` in place of the one its record names (a key the client
/// sent for a variable this program does not hold), in the header the provider's format reads.
std::optional<UpstreamCredentials> credentials_with_key(AppType app, const Provider& provider,
                                                        std::string key);

/// A provider of a tool whose requests the proxy serves, whose target is the proxy's own listen point, would
/// have the proxy call itself: refused by an error that names the address and the listen point, and with
/// `named` (the tool, say) the provider as well.
Result<> refuse_proxy_own_address(AppType app, const Provider& provider, const net::ListenPoint& listen,
                                  std::string_view named = {});

}  // namespace quilvane
