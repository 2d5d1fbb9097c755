// Each tool's facets, as its own folder makes them. Only the tables that hand them out include this.
#pragma once

#include <memory>

#include "mcp/mcp_projection.h"
#include "projection/live_projector.h"
#include "store/database.h"
#include "tools/install_facet.h"
#include "tools/login_facet.h"
#include "tools/outside_facet.h"
#include "tools/prompt_facet.h"
#include "tools/provider_facet.h"
#include "tools/startup_facet.h"
#include "tools/takeover_facet.h"

namespace quilvane {

std::unique_ptr<LiveProjector> make_claude_projector();
std::unique_ptr<LiveProjector> make_claude_desktop_projector(Database& db);
std::unique_ptr<LiveProjector> make_codex_projector();
std::unique_ptr<LiveProjector> make_gemini_projector();
std::unique_ptr<LiveProjector> make_grok_projector();
std::unique_ptr<LiveProjector> make_opencode_projector();
std::unique_ptr<LiveProjector> make_openclaw_projector();
std::unique_ptr<LiveProjector> make_hermes_projector();
std::unique_ptr<LiveProjector> make_pi_projector();

const MirroredProviders& pi_mirrored_providers();
const LoginFacet& codex_login_facet();
const PluginProviders& opencode_plugin_providers();
AppError claude_desktop_import_refusal();
/// A Codex provider at Dorar's public API (https, "/v1", no query): Codex talks to it without the proxy.
bool codex_provider_is_dorar_public_endpoint(const Provider& provider);

/// The tool's row standing for a universal provider; none when the tool is not among the record's apps.
std::optional<Provider> claude_from_universal(const UniversalProvider& universal);
std::optional<Provider> codex_from_universal(const UniversalProvider& universal);
std::optional<Provider> gemini_from_universal(const UniversalProvider& universal);

/// What a switch of the tool would drop from its live files (`tools/switch_losses.h`).
std::vector<std::string> claude_switch_drops(const Json& live, const Provider& target,
                                             std::string_view snippet);
std::vector<std::string> codex_switch_drops(const Json& live, const Provider& target,
                                            std::string_view snippet);
std::vector<std::string> gemini_switch_drops(const Json& live, const Provider& target,
                                             std::string_view snippet);

Result<std::string> claude_common_snippet(Json settings, CredentialName is_credential);
Result<std::string> codex_common_snippet(Json settings, CredentialName is_credential);
Result<std::string> gemini_common_snippet(Json settings, CredentialName is_credential);
Result<std::string> opencode_common_snippet(Json settings, CredentialName is_credential);
Result<std::string> openclaw_common_snippet(Json settings, CredentialName is_credential);

const OutsideMembers& claude_outside_members();
const OutsideMembers& claude_desktop_outside_members();
const OutsideMembers& codex_outside_members();
const OutsideMembers& gemini_outside_members();
/// A Gemini CLI provider with variables but no key of its own: Gemini CLI takes the user's (its own variable
/// of the environment, or the Google sign-in) in its place. The switch refuses it, and an import holds it.
std::optional<std::string> gemini_fills_key(const Json& settings);
const OutsideMembers& grok_outside_members();
const OutsideMembers& opencode_outside_members();
const OutsideMembers& openclaw_outside_members();
const OutsideMembers& hermes_outside_members();
const OutsideMembers& pi_outside_members();

Result<> check_claude_provider_settings(const Provider& provider);
/// Brings settings written for older Claude Code versions to the current model keys; true when it changed
/// any.
bool migrate_claude_model_env_keys(Json& settings);
Result<> check_claude_desktop_provider_settings(const Provider& provider);
Result<> check_codex_provider_settings(const Provider& provider);
Result<> check_gemini_provider_settings(const Provider& provider);
Result<> check_grok_provider_settings(const Provider& provider);
Result<> check_opencode_provider_settings(const Provider& provider);
Result<> check_openclaw_provider_settings(const Provider& provider);
Result<> check_hermes_provider_settings(const Provider& provider);
Result<> check_pi_provider_settings(const Provider& provider);
/// One of the providers Pi knows itself, by the exact name its file gives it.
bool pi_built_in_provider(std::string_view key);

std::unique_ptr<McpProjection> make_claude_mcp_projection();
std::unique_ptr<McpProjection> make_codex_mcp_projection();
std::unique_ptr<McpProjection> make_gemini_mcp_projection();
std::unique_ptr<McpProjection> make_grok_mcp_projection();
std::unique_ptr<McpProjection> make_opencode_mcp_projection();
std::unique_ptr<McpProjection> make_hermes_mcp_projection();

const TakeoverFacet& claude_takeover_facet();
const TakeoverFacet& codex_takeover_facet();
const TakeoverFacet& gemini_takeover_facet();
const TakeoverFacet& grok_takeover_facet();

const PromptFacet& claude_prompt_facet();
const PromptFacet& codex_prompt_facet();
const PromptFacet& gemini_prompt_facet();
const PromptFacet& grok_prompt_facet();
const PromptFacet& opencode_prompt_facet();
const PromptFacet& openclaw_prompt_facet();
const PromptFacet& hermes_prompt_facet();
const PromptFacet& pi_prompt_facet();

InstallFacet claude_install_facet();
InstallFacet codex_install_facet();
InstallFacet gemini_install_facet();
InstallFacet grok_install_facet();
InstallFacet opencode_install_facet();
InstallFacet openclaw_install_facet();
InstallFacet hermes_install_facet();
InstallFacet pi_install_facet();

const StartupRewrite& gemini_startup_rewrite();

}  // namespace quilvane
