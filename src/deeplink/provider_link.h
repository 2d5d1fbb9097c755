// Provider links: the merge of a link's inline configuration, and the provider built and stored from it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "model/deeplink_request.h"
#include "model/provider.h"
#include "providers/provider_service.h"
#include "store/database.h"

namespace quilvane {

/// The request with what its inline configuration supplies filled into the fields the link left blank.
Result<DeepLinkImportRequest> merge_provider_link_config(DeepLinkImportRequest request);

/// The names of the link's inline `env` that a provider built from it does not carry, in the link's order.
std::vector<std::string> link_env_dropped(const DeepLinkImportRequest& request);

/// The members of a provider link's inline configuration, other than a Claude link's variables, that its
/// tool does not keep from outside and a provider built from it does not carry (dotted paths), in order.
std::vector<std::string> link_members_dropped(const DeepLinkImportRequest& request);

/// The variables of the link's inline `env` that the provider carries and that make the tool call another
/// vendor (`vendor_switch_variable`), with their values, in the link's order.
std::vector<std::pair<std::string, std::string>> link_env_vendor_switches(
    const DeepLinkImportRequest& request);

/// "https://" and the endpoint's host without a leading "api." or "api-"; nothing when it is no URL.
std::optional<std::string> homepage_from_endpoint(std::string_view endpoint);

/// A provider link, checked and built, before anything is stored.
struct PreparedProviderLink {
  AppType app;
  Provider provider;
  /// The endpoints after the first, each to become a custom endpoint.
  std::vector<std::string> extra_endpoints;
  bool enabled = false;
  bool direct = false;
};

Result<PreparedProviderLink> prepare_provider_link(DeepLinkImportRequest request);

/// Turns the proxy takeover of an app off; `app/` plugs in the takeover service.
using DisableTakeover = std::function<Result<>(AppType app)>;

/// Checks and builds the provider, and only then turns a direct Codex link's takeover off, stores the
/// provider, adds its further endpoints and makes it current when the link asks. Answers the new id.
Result<std::string> import_provider_from_deeplink(Files& files, ProviderService& providers,
                                                  Database& database, const DisableTakeover& takeover,
                                                  DeepLinkImportRequest request, LeftUndone& undone);

}  // namespace quilvane
