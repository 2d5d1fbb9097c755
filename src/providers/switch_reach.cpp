#include "providers/switch_reach.h"

#include "base/told.h"
#include "model/api_format.h"
#include "model/provider_checks.h"
#include "model/tool_traits.h"
#include "tools/login_facet.h"

namespace quilvane {

Result<> check_format_reachable(AppType app, const Provider& provider) {
  const ToolTraits& traits = tool_traits(app);
  if (!traits.takeover || !traits.client_format) return {};
  const auto format = declared_api_format(provider);
  if (!format || *format == *traits.client_format || proxy_converts(*traits.client_format, *format))
    return {};
  const std::string_view client = api_format_display_name(*traits.client_format);
  const std::string_view wanted = api_format_display_name(*format);
  return fail(AppError::localized(
      "switch.format_unreachable",
      fmt::format("{} 的客户端使用 {} 格式，代理不能转换为 {} 格式：切换到“{}”后 {} 将无法连接。请选择 {} "
                  "格式的供应商。",
                  traits.display_name, client, wanted, provider.name, traits.display_name, client),
      fmt::format("{} speaks {}, and the proxy does not convert that to {}: after a switch to \"{}\" {} "
                  "would reach nothing. Choose a provider in the {} format.",
                  traits.display_name, client, wanted, provider.name, traits.display_name, client)));
}

Result<> refuse_account_without_takeover(AppType app, const Provider& provider) {
  if (!reached_only_through_takeover(app, provider)) return {};
  return fail_told(Told::AccountNeedsTakeover, {app_id(app)},
                   "{} provider '{}' is bound to a signed-in account and is reached only through the local "
                   "proxy's takeover",
                   tool_traits(app).display_name, provider.id);
}

}  // namespace quilvane
