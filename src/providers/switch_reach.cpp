#include "providers/switch_reach.h"

#include "base/told.h"
#include "model/api_format.h"
#include "model/provider_checks.h"
#include "model/provider_kind.h"
#include "model/tool_traits.h"
#include "tools/login_facet.h"

namespace quilvane {

Result<> check_format_reachable(AppType app, const Provider& provider) {
  const ToolTraits& traits = tool_traits(app);
  if (!traits.takeover || !traits.client_format) return {};
  TRY(refuse_unreachable_account(app, provider));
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

Result<> refuse_unreachable_account(AppType app, const Provider& provider) {
  const ToolTraits& traits = tool_traits(app);
  if (!traits.client_format || !is_account_bound(provider)) return {};
  const auto kind = bound_account_kind(provider);
  if (!kind) return {};
  const ApiFormat spoken = account_wire_format(*kind);
  if (spoken == *traits.client_format || proxy_converts(*traits.client_format, spoken)) return {};
  const std::string_view client = api_format_display_name(*traits.client_format);
  const std::string_view account = account_display_name(*kind);
  return fail(AppError::localized(
      "provider.account_unreachable",
      fmt::format(
          "{} 的客户端使用 {} 格式，{} 账号使用 {} 格式，代理不能转换：绑定该账号的供应商“{}”无法连接。"
          "请不选账号，填写供应商自己的密钥。",
          traits.display_name, client, account, api_format_display_name(spoken), provider.name),
      fmt::format("{} speaks {}, and a {} account answers in {}, which the proxy does not convert {} to: "
                  "\"{}\", bound to the account, would reach nothing. Choose no account and give the "
                  "provider a key of its own.",
                  traits.display_name, client, account, api_format_display_name(spoken), client,
                  provider.name)));
}

Result<> refuse_account_without_takeover(AppType app, const Provider& provider) {
  if (!reached_only_through_takeover(app, provider)) return {};
  return fail_told(Told::AccountNeedsTakeover, {app_id(app)},
                   "{} provider '{}' is bound to a signed-in account and is reached only through the local "
                   "proxy's takeover",
                   tool_traits(app).display_name, provider.id);
}

}  // namespace quilvane
