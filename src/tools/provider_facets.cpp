#include "model/provider_checks.h"
#include "model/tool_traits.h"
#include "tools/login_facet.h"
#include "tools/provider_facet.h"
#include "tools/switch_losses.h"
#include "tools/tool_facets.h"

namespace quilvane {

const MirroredProviders* mirrored_providers(AppType app) {
  switch (app) {
    case AppType::Pi: return &pi_mirrored_providers();
    case AppType::Claude:
    case AppType::ClaudeDesktop:
    case AppType::Codex:
    case AppType::Gemini:
    case AppType::GrokBuild:
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes: return nullptr;
  }
  return nullptr;
}

const ProviderFacts& provider_facts(AppType app) {
  static const ProviderFacts plain;
  static const ProviderFacts claude{.syncs_common_config_from_live = true,
                                    .migrate_model_env_keys = &migrate_claude_model_env_keys,
                                    .from_universal = &claude_from_universal};
  static const ProviderFacts claude_desktop{.reads_back_on_switch = false,
                                            .switch_bypasses_takeover = true,
                                            .import_refusal = &claude_desktop_import_refusal,
                                            .imports_providers_of = AppType::Claude};
  static const ProviderFacts codex{.file_holds_mcp_servers = true,
                                   .syncs_common_config_from_live = true,
                                   .leaves_takeover = &codex_provider_is_dorar_public_endpoint,
                                   .from_universal = &codex_from_universal,
                                   .official_follows_unified_history = true};
  static const ProviderFacts gemini{.syncs_common_config_from_live = true,
                                    .from_universal = &gemini_from_universal,
                                    .shell_beats_its_file = true};
  static const ProviderFacts grok{.file_holds_mcp_servers = true,
                                  .official_seed_after_import = "grokbuild-official"};
  static const ProviderFacts opencode{.renames_on_import = true, .plugins = &opencode_plugin_providers()};
  static const ProviderFacts hermes{.entry_key_word = "name"};
  switch (app) {
    case AppType::Claude: return claude;
    case AppType::ClaudeDesktop: return claude_desktop;
    case AppType::Codex: return codex;
    case AppType::GrokBuild: return grok;
    case AppType::OpenCode: return opencode;
    case AppType::Gemini: return gemini;
    case AppType::Hermes: return hermes;
    case AppType::OpenClaw:
    case AppType::Pi: return plain;
  }
  return plain;
}

const LoginFacet* login_facet(AppType app) {
  switch (app) {
    case AppType::Codex: return &codex_login_facet();
    case AppType::Claude:
    case AppType::ClaudeDesktop:
    case AppType::Gemini:
    case AppType::GrokBuild:
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes:
    case AppType::Pi: return nullptr;
  }
  return nullptr;
}

bool reached_only_through_takeover(AppType app, const Provider& provider) {
  if (!tool_traits(app).takeover || !is_account_bound(provider)) return false;
  const LoginFacet* login = login_facet(app);
  return !(login && login->own_sign_in(provider));
}

ProviderSettingsCheck provider_settings_check(AppType app) {
  switch (app) {
    case AppType::Claude: return &check_claude_provider_settings;
    case AppType::ClaudeDesktop: return &check_claude_desktop_provider_settings;
    case AppType::Codex: return &check_codex_provider_settings;
    case AppType::Gemini: return &check_gemini_provider_settings;
    case AppType::GrokBuild: return &check_grok_provider_settings;
    case AppType::OpenCode: return &check_opencode_provider_settings;
    case AppType::OpenClaw: return &check_openclaw_provider_settings;
    case AppType::Hermes: return &check_hermes_provider_settings;
    case AppType::Pi: return &check_pi_provider_settings;
  }
  return nullptr;
}

SwitchDrops switch_drops(AppType app) {
  switch (app) {
    case AppType::Claude: return &claude_switch_drops;
    case AppType::Codex: return &codex_switch_drops;
    case AppType::Gemini: return &gemini_switch_drops;
    case AppType::ClaudeDesktop:
    case AppType::GrokBuild:
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes:
    case AppType::Pi: return nullptr;
  }
  return nullptr;
}

CommonSnippetExtractor common_snippet_extractor(AppType app) {
  switch (app) {
    case AppType::Claude: return &claude_common_snippet;
    case AppType::Codex: return &codex_common_snippet;
    case AppType::Gemini: return &gemini_common_snippet;
    case AppType::OpenCode: return &opencode_common_snippet;
    case AppType::OpenClaw: return &openclaw_common_snippet;
    case AppType::ClaudeDesktop:
    case AppType::GrokBuild:
    case AppType::Hermes:
    case AppType::Pi: return nullptr;
  }
  return nullptr;
}

std::string snippet_json_text(const Json& value) {
  if (value.is_null() || (value.is_object() && value.as_object().empty())) return "{}";
  return write_json_pretty(value);
}

void remove_credential_members(JsonObject& object, CredentialName is_credential) {
  std::vector<std::string> listed;
  for (const auto& member : object) {
    if (is_credential(member.key())) listed.emplace_back(member.key());
  }
  for (const std::string& key : listed) remove_member(object, key);
}

std::string snippet_without(const Json& settings, bool inside_options, std::string_view key,
                            std::string_view url) {
  Json copy = settings;
  if (JsonObject* target = inside_options ? find_object(copy, "options") : copy.if_object()) {
    remove_member(*target, key);
    remove_member(*target, url);
  }
  return snippet_json_text(copy);
}

Result<> settings_must_be_object(const Provider& provider, std::string_view key, std::string_view label) {
  if (provider.settings_config.is_object()) return {};
  return fail(AppError::localized(key, fmt::format("{} 配置必须是 JSON 对象", label),
                                  fmt::format("{} configuration must be a JSON object", label)));
}

}  // namespace quilvane
