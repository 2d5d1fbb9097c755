// Gemini CLI's common snippet: the `.env` entries that are neither the endpoint nor a credential.
#include "base/text.h"
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<std::string> gemini_common_snippet(Json settings, CredentialName is_credential) {
  const JsonObject* env = JsonView(settings)["env"].object();
  if (!env) return std::string("{}");
  JsonObject kept;
  for (const auto& member : *env) {
    if (member.key() == "GOOGLE_GEMINI_BASE_URL" || is_credential(member.key())) continue;
    if (!member.value().is_string() || trim(member.value().as_string()).empty()) continue;
    kept[member.key()] = trim(member.value().as_string());
  }
  return snippet_json_text(kept);
}

}  // namespace quilvane
