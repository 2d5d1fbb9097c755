// Gemini CLI's common snippet: the `.env` entries that are neither the endpoint nor a credential.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

namespace {

/// What reaches or selects a provider: its address, the headers a relay reads its secret from, and the
/// cloud project and place of a Vertex AI one.
bool is_providers_own(std::string_view name) {
  static constexpr std::array kOwn = {"GOOGLE_GEMINI_BASE_URL",    "GEMINI_CLI_CUSTOM_HEADERS",
                                      "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_GENAI_USE_GCA",
                                      "GOOGLE_CLOUD_PROJECT",      "GOOGLE_CLOUD_LOCATION"};
  return std::ranges::find(kOwn, name) != kOwn.end();
}

}  // namespace

Result<std::string> gemini_common_snippet(Json settings, CredentialName is_credential) {
  const JsonObject* env = JsonView(settings)["env"].object();
  if (!env) return std::string("{}");
  JsonObject kept;
  for (const auto& member : *env) {
    if (is_providers_own(member.key()) || is_credential(member.key())) continue;
    if (!member.value().is_string() || trim(member.value().as_string()).empty()) continue;
    kept[member.key()] = trim(member.value().as_string());
  }
  return snippet_json_text(kept);
}

}  // namespace quilvane
