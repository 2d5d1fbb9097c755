// The checks a provider passes before it is stored or made current, so that a bad one is refused with a
// precise message instead of failing half-way through a live write.
#pragma once

#include "model/app_type.h"
#include "model/provider.h"
#include "store/database.h"
#include "tools/upstream_target.h"

namespace quilvane {

/// The shape of the settings the app's live writer needs, every address it sends the key to
/// (`refuse_address_naming_user`), then the provider's options.
Result<> validate_provider_settings(AppType app, const Provider& provider);
/// Every address the provider's settings send its key to, as its tool reads them, is refused where it names
/// a user before its host ("http://relay@host/"): the key would go to the host after "@". Outside input
/// holds such an address for the import review instead (`tools/outside_facets.cpp`).
Result<> refuse_address_naming_user(AppType app, const Provider& provider);
Result<> refuse_address_naming_user(std::string_view address);
/// A provider the proxy would send its requests to is refused where its address is the proxy's own listen
/// address: the proxy would call itself. The error names the address. Asked on every way in: a provider
/// saved or edited, from a link, an import or a sync, switched to (by the proxy's own switch too) or queued
/// for failover; and the proxy's move to a listen point where a current or queued provider is, is refused
/// the same way (`takeover/proxy_service.cpp`).
Result<> refuse_proxy_own_address(Database& database, AppType app, const Provider& provider);

/// A provider from outside this machine (a universal provider's projection, a link) that carries no key of
/// its own is refused where its tool would send the user's own key or sign-in in its place
/// (`fills_own_key`). The error names what the tool would send.
Result<> refuse_own_key_fallback(AppType app, const Provider& provider);

/// At most 1440 minutes between automatic usage queries.
Result<> validate_usage_query_interval(const UsageScript& script);

struct UsageCredentials {
  std::string api_key;
  std::string base_url;
};
/// The provider's own key and base URL, unless the caller's overrides say otherwise.
UsageCredentials resolve_usage_credentials(AppType app, const Provider& provider,
                                           std::optional<std::string_view> api_key,
                                           std::optional<std::string_view> base_url);

}  // namespace quilvane
