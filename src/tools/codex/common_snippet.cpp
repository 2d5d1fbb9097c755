// Codex's common snippet: its `config.toml` without the provider's model, endpoint, provider tables and the
// MCP servers (which belong to the MCP list).
#include "base/text.h"
#include "formats/toml_document.h"
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<std::string> codex_common_snippet(const Json& settings, CredentialName is_credential) {
  (void)is_credential;
  const auto config = JsonView(settings)["config"].string();
  if (!config || config->empty()) return std::string();
  auto document = toml::Document::parse(*config);
  if (!document) return fail_message("TOML parse error: {}", document.error());
  // One pass over the file takes out what is the provider's own.
  std::vector<toml::KeyPath> own = {{"model"},
                                    {"model_provider"},
                                    {"base_url"},
                                    {"wire_api"},
                                    {"model_providers"},
                                    {"mcp_servers"},
                                    {"experimental_bearer_token"},
                                    {"model_catalog_json"}};
  const bool mcp = document->is_table_like({"mcp"});
  if (mcp) own.push_back({"mcp", "servers"});
  if (document->get_string({"web_search"}) == "disabled") own.push_back({"web_search"});
  document->remove_all(own);
  if (mcp && document->keys({"mcp"}).empty()) document->remove({"mcp"});
  std::string out;
  bool blank_run = false;
  const std::string printed = document->print();
  for (const std::string_view line : split_lines(printed)) {
    if (trim(line).empty()) {
      if (!blank_run) out += "\n";
      blank_run = true;
      continue;
    }
    blank_run = false;
    out.append(line);
    out += "\n";
  }
  std::string snippet(trim(out));
  // Without a text that spans lines, the lines tidied above are blanks between items: the snippet reads as
  // what is left of the file, and the steps after this one that want its value take it from here.
  if (printed.find("\"\"\"") == std::string::npos && printed.find("'''") == std::string::npos)
    toml::keep_text_value(snippet, *document);
  return snippet;
}

}  // namespace quilvane
