// Codex's common snippet: its `config.toml` without the provider's model, endpoint, provider tables and the
// MCP servers (which belong to the MCP list).
#include "base/text.h"
#include "formats/toml_document.h"
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

namespace {

/// The text with each line of blanks emptied, a run of them made one and its line breaks made LF, but for the
/// lines of the values in `spanning` (as `toml::Document::print` gives them), which stay as they are.
std::string tidy_blank_lines(std::string_view text, const std::vector<toml::TextSpan>& spanning) {
  std::string out;
  bool blank_run = false;
  auto span = spanning.begin();
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, next - start);
    while (span != spanning.end() && span->end <= start) ++span;
    const bool spanned = span != spanning.end() && span->begin < next;
    start = next;
    if (!spanned) {
      line = strip_suffix(line, "\n").value_or(line);
      line = strip_suffix(line, "\r").value_or(line);
    }
    if (!spanned && trim(line).empty()) {
      if (!blank_run) out += "\n";
      blank_run = true;
      continue;
    }
    blank_run = false;
    out.append(line);
    if (!line.ends_with('\n')) out += "\n";
  }
  return out;
}

}  // namespace

Result<std::string> codex_common_snippet(Json settings, CredentialName is_credential) {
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
  std::vector<toml::TextSpan> spanning;
  const std::string snippet(trim(tidy_blank_lines(document->print(spanning), spanning)));
  // The lines tidied are blanks between items: the snippet reads as what is left of the file, and the steps
  // after this one that want its value take it from here.
  toml::keep_text_value(snippet, *document);
  return snippet;
}

}  // namespace quilvane
