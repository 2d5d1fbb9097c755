// Every tool's profile: its traits from the tool table and the facets its own folder (src/tools/<tool>/)
// makes. The services are handed the profiles (through `app/`) and loop over them; none of them names a tool.
#pragma once

#include <array>
#include <span>

#include "mcp/mcp_projection.h"
#include "model/tool_traits.h"
#include "projection/live_projector.h"
#include "store/database.h"
#include "tools/login_facet.h"
#include "tools/prompt_facet.h"
#include "tools/provider_facet.h"
#include "tools/startup_facet.h"
#include "tools/takeover_facet.h"

namespace quilvane {

struct ToolProfile {
  const ToolTraits* traits = nullptr;
  /// The live files this program writes for a provider; none where it writes none yet.
  LiveProjector* projector = nullptr;
  /// None for a tool the proxy does not take over.
  const TakeoverFacet* takeover = nullptr;
  /// None for a tool that reads no prompt file.
  const PromptFacet* prompts = nullptr;
  /// None for a tool whose stored providers do not mirror its file entry for entry.
  const MirroredProviders* mirrored = nullptr;
  const ProviderFacts* provider_facts = nullptr;
  /// None for a tool whose providers all carry keys of their own.
  const LoginFacet* login = nullptr;
  /// The shape the tool's provider settings must have before they are stored.
  ProviderSettingsCheck check_settings = nullptr;
  /// None for a tool with nothing to rewrite at start.
  const StartupRewrite* startup = nullptr;

  AppType app() const { return traits->app; }
};

/// The live projector of every tool that has one, each over its tool's own file code.
LiveProjectors make_live_projectors(Database& db);

/// The tool's MCP projection; nothing for a tool without an MCP section.
std::unique_ptr<McpProjection> make_mcp_projection(AppType app);

class ToolRegistry {
 public:
  /// The profiles over `projectors`, which must outlive the registry.
  explicit ToolRegistry(const LiveProjectors& projectors);

  const ToolProfile& profile(AppType app) const { return profiles_[static_cast<std::size_t>(app)]; }
  std::span<const ToolProfile> all() const { return profiles_; }

 private:
  std::array<ToolProfile, kAllApps.size()> profiles_;
};

}  // namespace quilvane
