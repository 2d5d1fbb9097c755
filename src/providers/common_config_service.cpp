/*
 * Checks and stores the snippet of settings an app's providers share, and keeps the providers in
 * step with it. Storing runs in a fixed order: check, strip the old snippet from providers that
 * carry it, save the new one with its cleared flag, then write the live files. The default import
 * ends with the same stripping step, using whatever snippet is stored by then. Text kept for a
 * name that is no tool goes through the check and the save only.
 */
#include "providers/common_config_service.h"

#include "base/log.h"
#include "base/text.h"
#include "base/told_kinds.h"
#include "formats/toml_document.h"
#include "model/provider_kind.h"
#include "model/tool_traits.h"
#include "platform/write_plan.h"
#include "projection/common_config.h"
#include "providers/common_config_extraction.h"
#include "providers/provider_rules.h"
#include "store/provider_store.h"
#include "store/settings_store.h"
#include "tools/grok/live_model.h"

namespace quilvane {

namespace {

/// The window words it in its own language; the text is the details.
AppError invalid_message(std::string_view format, std::string_view detail) {
  return AppError::message(fmt::format("Invalid {} format: {}", format, detail))
      .told_as(Told::SnippetInvalid, {format});
}

}  // namespace

// Blank text passes, since it means clearing the snippet. A name that is neither a tool nor a
// plugin category, like the Official category, has no language here, so its text is accepted
// unchecked. The JSON `[1]` passes for a plugin category but is refused for a tool whose snippet
// is JSON.
std::optional<AppError> validate_common_config_snippet(std::string_view app_type, std::string_view snippet) {
  if (trim(snippet).empty()) return std::nullopt;
  // The snippet is stored under the name given, so only a tool's own name is that tool's.
  const auto app = enum_from_name<AppType>(app_type);
  // A tool's snippet is in the language its row of the tool table gives, and merged key by key; an OpenCode
  // plugin's is JSON of any shape.
  CommonSnippet language = CommonSnippet::None;
  if (app) {
    language = tool_traits(*app).common_snippet;
  } else if (const auto plugin = enum_from_name<ProviderCategory>(app_type);
             plugin && *plugin != ProviderCategory::Official) {
    language = CommonSnippet::Json;
  }
  switch (language) {
    case CommonSnippet::Json:
    case CommonSnippet::JsonEnv: {
      auto parsed = parse_json(snippet);
      if (!parsed) return invalid_message("JSON", parsed.error());
      // Any other value would take the place of the whole document.
      if (app && !parsed->is_object()) return invalid_message("JSON", "expected an object");
      return std::nullopt;
    }
    case CommonSnippet::Toml:
      if (auto parsed = toml::Document::parse(snippet); !parsed)
        return invalid_message("TOML", parsed.error());
      return std::nullopt;
    case CommonSnippet::None: return std::nullopt;
  }
  return std::nullopt;
}

// Marks each provider that carries the snippet as using the common config and saves it without
// that part. Blank text has nothing to strip and changes nothing.
Result<> normalize_legacy_common_config(Database& db, AppType app, std::string_view snippet) {
  if (trim(snippet).empty()) return {};
  // The settings are only looked at: those that change are replaced whole.
  for (auto& [provider, settings] : TRY(look_at_all_providers(db, app))) {
    // A provider already marked is left alone, so running this again does not strip it twice.
    if (provider.meta && provider.meta->common_config_enabled) continue;
    // Three outcomes: nothing when the provider does not carry the snippet, the stripped settings,
    // or an error from the stripping.
    std::optional<Result<Json>> stripped = carried_common_config_removed(app, provider, *settings, snippet);
    if (!stripped) continue;
    if (!provider.meta) provider.meta.emplace();
    provider.meta->common_config_enabled = true;
    if (*stripped) {
      replace_value(provider.settings_config, std::move(**stripped));
    } else {
      log::warn("Failed to normalize legacy common config for {} provider '{}': {}", app_id(app), provider.id,
                stripped->error());
      // The settings come beside the provider, so they must be put into it before the save. A
      // provider that could not be stripped keeps them whole and is still marked.
      provider.settings_config = *settings;
    }
    TRY(save_provider(db, app, provider));
  }
  return {};
}

Result<> store_common_config_snippet(Files& files, Database& db, ProviderService& providers,
                                     std::string_view app_type, std::string_view snippet,
                                     LeftUndone& undone) {
  // Read before anything is saved, because the stripping below needs the old text and the save
  // replaces it.
  const std::optional<std::string> previous = TRY(load_common_config_snippet(db, app_type));
  // Refused text returns here, before any provider or the stored snippet has changed.
  if (auto invalid = validate_common_config_snippet(app_type, snippet)) return fail(std::move(*invalid));
  const auto app = enum_from_name<AppType>(app_type);
  // Only a tool whose live files take the snippet is written again.
  const bool live_app = app && tool_traits(*app).merges_common_config();
  // Providers may carry the old snippet, not the new one, so the old one is stripped while it is
  // still known.
  if (live_app && previous && !trim(*previous).empty()) {
    TRY(normalize_legacy_common_config(db, *app, *previous));
  }
  // Blank text is stored as no snippet with the cleared flag set; any other text resets the flag.
  const bool blank = trim(snippet).empty();
  TRY(save_common_config_snippet(db, app_type,
                                 blank ? std::nullopt : std::optional<std::string_view>(snippet)));
  TRY(set_common_config_snippet_cleared(db, app_type, blank));
  // Comes last, once the new snippet is stored. An error here is returned although the save has
  // already been made.
  if (live_app) TRY(providers.sync_current_provider_live(files, *app, undone, true));
  return {};
}

}  // namespace quilvane

namespace quilvane {

// Makes the same check and the same two writes as store_common_config_snippet for `claude`, so a
// blank snippet sets the cleared flag here too.
Result<> store_claude_common_config_snippet(Database& db, std::string_view snippet) {
  if (auto invalid = validate_common_config_snippet("claude", snippet))
    return fail(AppError(std::move(*invalid)));
  const bool blank = trim(snippet).empty();
  TRY(save_common_config_snippet(db, "claude",
                                 blank ? std::nullopt : std::optional<std::string_view>(snippet)));
  return set_common_config_snippet_cleared(db, "claude", blank);
}

}  // namespace quilvane

namespace quilvane {

// Gives false when the provider import brought nothing in, and then the snippet is left alone.
Result<bool> import_default_config_with_snippet(Files& files, Database& db, ProviderService& providers,
                                                AppType app) {
  if (app == AppType::GrokBuild) {
    if (tools::grok::live_config_names_no_model(files)) {
      // This entry is about to be made current, in the database and in the local settings, so
      // failing to create it ends the import. Below, where the import does not depend on it, the
      // same failure is only logged.
      TRY(ensure_official_provider(db, "grokbuild-official", app));
      TRY(set_current_provider(db, app, "grokbuild-official"));
      TRY(settings_store().set_local_current_provider_id(files, app, std::string("grokbuild-official")));
      return true;
    }
    if (auto seeded = ensure_official_provider(db, "grokbuild-official", app); !seeded) {
      log::warn("Failed to ensure grokbuild-official seed during import: {}", seeded.error());
    }
  }
  if (!TRY(providers.import_default_config(files, app))) return false;
  // Proposes a snippet only when none was ever set. Empty text and `{}` both mean that nothing
  // shareable was left, and neither is stored. The provider is already imported, so a failed store
  // is logged and the import goes on.
  if (TRY(common_config_snippet_never_set(db, app))) {
    auto snippet = extract_common_snippet_from_current_provider(files, providers, app);
    if (snippet && !snippet->empty() && *snippet != "{}") {
      if (auto stored = save_common_config_snippet(db, app, *snippet); !stored) {
        log::warn("Failed to store the common config extracted from {}: {}", app_id(app), stored.error());
      } else if (auto cleared = set_common_config_snippet_cleared(db, app, false); !cleared) {
        log::warn("Failed to clear the common config flag of {}: {}", app_id(app), cleared.error());
      }
    }
  }
  // Loaded again instead of reusing the extracted text, so a snippet stored before this import is
  // stripped from the providers as well.
  const auto snippet = TRY(load_common_config_snippet(db, app));
  if (snippet) TRY(normalize_legacy_common_config(db, app, *snippet));
  return true;
}

}  // namespace quilvane
