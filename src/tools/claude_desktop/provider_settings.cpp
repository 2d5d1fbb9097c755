// A Claude Desktop provider must name a route its gateway profile can take.
#include "live/claude_desktop/claude_desktop_routes.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<> check_claude_desktop_provider_settings(const Provider& provider) {
  return validate_claude_desktop_provider(provider);
}

}  // namespace quilvane

namespace quilvane {

AppError claude_desktop_import_refusal() {
  return AppError::localized("claude_desktop.import_unsupported",
                             "Claude Desktop 3P 配置不能通过通用导入读取，请使用“从 Claude 导入兼容供应商”。",
                             "Claude Desktop 3P config cannot be imported through the generic import flow. "
                             "Use 'Import compatible providers from Claude' instead.");
}

}  // namespace quilvane
