/*
 * Checks a server spec: its type, or stdio when none can be read, decides which one field must
 * hold text, and the first broken rule is returned as the error.
 */
#include "base/text.h"
#include "mcp/mcp_projection.h"

namespace quilvane {

std::string_view spec_type(const Json& spec) {
  const auto type = JsonView(spec)["type"].string();
  return type ? *type : "stdio";
}

Result<> validate_server_spec(const Json& spec) {
  if (!spec.is_object()) return fail(AppError::mcp_validation("MCP 服务器连接定义必须为 JSON 对象"));
  const std::string_view type = spec_type(spec);
  // Blanks count as missing: a `command` of three spaces fails just as an absent one does.
  const auto filled = [&](std::string_view key) { return !trim(JsonView(spec)[key].text()).empty(); };
  if (type == "stdio") {
    if (!filled("command")) return fail(AppError::mcp_validation("stdio 类型的 MCP 服务器缺少 command 字段"));
  } else if (type == "http" || type == "sse") {
    if (!filled("url"))
      return fail(AppError::mcp_validation(fmt::format("{} 类型的 MCP 服务器缺少 url 字段", type)));
  } else {
    return fail(
        AppError::mcp_validation("MCP 服务器 type 必须是 'stdio'、'http' 或 'sse'（或省略表示 stdio）"));
  }
  return {};
}

}  // namespace quilvane
