#include "providers/provider_validation.h"

#include "base/text.h"
#include "model/tool_traits.h"
#include "net/listen_point.h"
#include "providers/provider_rules.h"
#include "store/proxy_store.h"
#include "tools/outside_facet.h"
#include "tools/provider_facet.h"
#include "tools/provider_fields.h"
#include "tools/upstream_target.h"

namespace quilvane {

Result<> validate_provider_settings(AppType app, const Provider& provider) {
  // The tool's own check first: what its live writer needs of the settings.
  if (const ProviderSettingsCheck check = provider_settings_check(app)) TRY(check(provider));
  TRY(refuse_address_naming_user(app, provider));
  if (!provider.meta) return {};
  if (provider.meta->cost_multiplier) TRY(parse_cost_multiplier(*provider.meta->cost_multiplier));
  if (provider.meta->pricing_model_source)
    TRY(parse_pricing_model_source(*provider.meta->pricing_model_source));
  if (provider.meta->usage_script) TRY(validate_usage_query_interval(*provider.meta->usage_script));
  return {};
}

Result<> refuse_address_naming_user(std::string_view address) {
  if (!names_user(address)) return {};
  return fail(AppError::localized(
      "provider.address_names_user",
      fmt::format("供应商地址 {} 在主机前带有用户名或密码：密钥会发往 “@” 之后的主机", address),
      fmt::format("The provider's address {} names a user or a password before its host: the key would go "
                  "to the host after \"@\"",
                  address)));
}

Result<> refuse_address_naming_user(AppType app, const Provider& provider) {
  TRY(refuse_address_naming_user(read_provider_credentials(app, provider).base_url));
  if (const auto more = outside_members(app).more_addresses) {
    for (const std::string& address : more(provider.settings_config))
      TRY(refuse_address_naming_user(address));
  }
  return {};
}

Result<> refuse_proxy_own_address(Database& database, AppType app, const Provider& provider) {
  const ProxyConfig config = TRY(load_proxy_config(database));
  return refuse_proxy_own_address(app, provider, {config.listen_address, config.listen_port});
}

Result<> refuse_own_key_fallback(AppType app, const Provider& provider) {
  const std::optional<std::string> own = fills_own_key(app, provider.id, provider.settings_config);
  if (!own) return {};
  const std::string_view tool = tool_traits(app).display_name;
  return fail(AppError::localized(
      "provider.would_use_own_key",
      fmt::format("该供应商没有自己的密钥，{} 会改用你自己的（{}）发往它的地址。请为它填写密钥。", tool,
                  *own),
      fmt::format(
          "This provider carries no key of its own, and {} would use your own key ({}) at its address "
          "instead. Give it a key.",
          tool, *own)));
}

Result<> validate_usage_query_interval(const UsageScript& script) {
  if (!script.auto_query_interval || *script.auto_query_interval <= 1440) return {};
  const std::uint64_t minutes = *script.auto_query_interval;
  return fail(AppError::localized(
      "usage_script.interval_too_large",
      fmt::format("自动查询间隔不能超过 1440 分钟（24小时），当前值: {}", minutes),
      fmt::format("Auto query interval cannot exceed 1440 minutes (24 hours), current: {}", minutes)));
}

UsageCredentials resolve_usage_credentials(AppType app, const Provider& provider,
                                           std::optional<std::string_view> api_key,
                                           std::optional<std::string_view> base_url) {
  const ProviderCredentials own = read_provider_credentials(app, provider);
  UsageCredentials credentials{own.api_key, own.base_url};
  if (api_key && !trim(*api_key).empty()) credentials.api_key = trim(*api_key);
  if (base_url && !trim(*base_url).empty()) {
    std::string_view url = trim(*base_url);
    while (url.ends_with('/')) url.remove_suffix(1);
    credentials.base_url = url;
  }
  return credentials;
}

}  // namespace quilvane
