// The common snippet of an entry: its `options` without the provider's key and address.
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<std::string> opencode_common_snippet(Json settings, CredentialName is_credential) {
  (void)is_credential;
  return snippet_without(settings, true, "apiKey", "baseURL");
}

}  // namespace quilvane
