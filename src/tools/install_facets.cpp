/*
 * Builds the table of managed tools once, on first use, and finds a tool in it by its exact id;
 * the pointer returned points into that table, and an unknown id gives null.
 */
#include "tools/install_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

const std::vector<InstallFacet>& install_facets() {
  static const std::vector<InstallFacet> facets = {
      claude_install_facet(),   codex_install_facet(),    gemini_install_facet(), grok_install_facet(),
      opencode_install_facet(), openclaw_install_facet(), hermes_install_facet(), pi_install_facet()};
  return facets;
}

const InstallFacet* find_install_facet(std::string_view tool) {
  for (const InstallFacet& facet : install_facets()) {
    if (facet.tool == tool) return &facet;
  }
  return nullptr;
}

}  // namespace quilvane
