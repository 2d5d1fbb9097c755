/*
 * Rewrites the tool schemas of a Chat body in place when the base URL is a Moonshot host, logging
 * only when something changed.
 */
#include "proxy/vendors/moonshot.h"

#include "base/log.h"
#include "convert/moonshot_tool_schema.h"

namespace quilvane::proxy {

void shape_moonshot_chat_request(Json& body, std::string_view base_url, std::string_view provider_id) {
  if (!is_moonshot_host(base_url)) return;
  if (const auto changed = fix_moonshot_tool_schemas(body); changed > 0)
    log::debug(
        "[Codex] Moved `$ref` siblings into allOf for {} tool schema(s) (Moonshot upstream, provider={})",
        changed, provider_id);
}

}  // namespace quilvane::proxy
