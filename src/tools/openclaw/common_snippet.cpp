// The common snippet of an entry: the entry without the provider's key and address.
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<std::string> openclaw_common_snippet(Json settings, CredentialName is_credential) {
  (void)is_credential;
  return snippet_without(settings, false, "apiKey", "baseUrl");
}

}  // namespace quilvane
