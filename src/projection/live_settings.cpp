/*
 * Turns a provider's stored settings into what a tool's live files get, and takes the additions
 * out again when live settings are read back. On the way out the common snippet is merged, then
 * Claude's context sizes and blank key are set, then a bound login is resolved, and unreadable
 * files are copied aside before the projector writes. The way back strips the snippet and the
 * injected values, then lets the projector clean up the rest. Both ways judge by the provider's
 * stored settings, so a change to what is injected needs the matching change in what is stripped.
 */
#include "projection/live_settings.h"

#include <atomic>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "model/core_events.h"
#include "model/provider_checks.h"
#include "model/provider_kind.h"
#include "model/tool_traits.h"
#include "platform/files.h"
#include "projection/common_config.h"
#include "store/settings_store.h"

namespace quilvane {

namespace {

// The live write sets or removes these two together, each by the same rule, and the read-back
// strips them the same way.
constexpr std::array kClaudeContextKeys = {std::string_view("CLAUDE_CODE_MAX_CONTEXT_TOKENS"),
                                           std::string_view("CLAUDE_CODE_AUTO_COMPACT_WINDOW")};
// Kept as text, since the value goes into `env` and is recognized on read-back by comparing the
// same text. A file written with a different number here would keep it as if the user had chosen
// it.
constexpr std::string_view kCodexOAuthContext = "372000";
constexpr std::string_view kClaudeApiKey = "ANTHROPIC_API_KEY";
constexpr std::string_view kKimiContext = "262144";
constexpr std::string_view kKimiCodingBaseUrl = "https://api.kimi.com/coding";
constexpr std::array kClaudeModelKeys = {
    std::string_view("ANTHROPIC_MODEL"),
    std::string_view("ANTHROPIC_DEFAULT_HAIKU_MODEL"),
    std::string_view("ANTHROPIC_DEFAULT_SONNET_MODEL"),
    std::string_view("ANTHROPIC_DEFAULT_OPUS_MODEL"),
    std::string_view("ANTHROPIC_DEFAULT_FABLE_MODEL"),
    std::string_view("CLAUDE_CODE_SUBAGENT_MODEL"),
};

bool is_codex_oauth_claude_provider(const Provider& provider) {
  return has_kind(provider, ProviderKind::CodexOauth);
}

// True when at least one model key is filled in and each filled one starts with `gpt-5.6`,
// whatever its case. Blank values are passed over: " GPT-5.6 " beside a blank key gives true,
// adding "gpt-4" gives false, and so does a value that is no string. With no model named at all
// the answer is false.
bool all_env_models_are_gpt_5_6(const JsonObject* env) {
  if (!env) return false;
  bool matched = false;
  for (const std::string_view key : kClaudeModelKeys) {
    const Json* value = env->if_contains(key);
    if (!value) continue;
    if (!value->is_string()) return false;
    const std::string_view text = trim(value->as_string());
    if (text.empty()) continue;
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.starts_with("gpt-5.6")) return false;
    matched = true;
  }
  return matched;
}

// Asks the provider's stored address, not the merged settings. Blanks around it and slashes at its
// end do not matter, but a longer path, such as one ending in `/coding/v1`, does not match.
bool is_kimi_coding_base_url(const Provider& provider) {
  const auto url = JsonView(provider.settings_config)["env"]["ANTHROPIC_BASE_URL"].string();
  if (!url) return false;
  std::string_view text = trim(*url);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text == kKimiCodingBaseUrl;
}

// A snippet that cannot be merged is only logged: `settings` is changed after the parse or merge
// succeeded, so the write goes on with the provider's settings as they were.
void merge_snippet(AppType app, const Provider& provider, const std::string& whole, Json& settings) {
  // The provider's address and key have to leave the snippet before the merge, because
  // `merge_json` lets the snippet's values win. A text that does not read comes back unchanged and
  // fails in the parse below, which logs it.
  const std::string snippet = snippet_without_own_members(app, trim(whole));
  const std::string_view text = snippet;
  const auto failed = [&](const std::string& error) {
    log::warn("Failed to apply common config for {} provider '{}': {}", app_id(app), provider.id, error);
  };
  const ToolTraits& tool = tool_traits(app);
  switch (tool.common_snippet) {
    case CommonSnippet::Json:
    case CommonSnippet::JsonEnv: {
      auto parsed = read_json_snippet(text);
      if (!parsed)
        return failed(fmt::format("Invalid {} common config: {}", tool.variant_name, parsed.error()));
      // The two JSON shapes differ in who wins. Here the snippet covers the whole settings and its
      // values replace the provider's; the `env` shape below only fills gaps. There a provider
      // with A=1 and a snippet with A=2, B=3 end up with A=1, B=3.
      if (tool.common_snippet == CommonSnippet::Json) return merge_json(settings, *parsed);
      if (!settings.is_object()) return;
      if (Json* env = find_member(settings, "env")) {
        // The snippet gives what the provider does not set itself: a provider's own model stays its own.
        JsonObject* own = env->if_object();
        const JsonObject* shared = parsed->if_object();
        if (!own || !shared) return merge_json(*env, *parsed);
        for (const auto& member : *shared) {
          if (!own->contains(member.key())) (*own)[member.key()] = member.value();
        }
      } else {
        // With no `env` to protect, the snippet becomes the whole of it.
        settings.as_object()["env"] = *parsed;
      }
      return;
    }
    case CommonSnippet::Toml: {
      auto merged = merge_codex_common_config_snippet(JsonView(settings)["config"].text(), text, true);
      if (!merged) {
        // The provider's own config is what did not parse: the message says so in the words of this step.
        constexpr std::string_view own = "Invalid Codex config.toml: ";
        const std::string& error = merged.error().text();
        // This prefix has to stay the same as the one `merge_codex_common_config_snippet` puts
        // before its error; if they differ, the message is logged without the words about applying
        // the snippet.
        if (error.starts_with(own)) {
          return failed(fmt::format("Invalid Codex config.toml while applying common config: {}",
                                    std::string_view(error).substr(own.size())));
        }
        return failed(error);
      }
      if (settings.is_object()) settings.as_object()["config"] = std::move(*merged);
      return;
    }
    case CommonSnippet::None: return;
  }
}

/// Claude Code sizes its context from these two keys; providers that need other sizes get them set.
void apply_claude_context_defaults(const Provider& provider, Json& settings) {
  // Taken from the stored provider, not from `settings`, where the snippet is already merged. A
  // context size that came from the snippet is therefore not the provider's own, and is
  // overwritten or removed below.
  const JsonObject* own = JsonView(provider.settings_config)["env"].object();
  if (is_codex_oauth_claude_provider(provider) && settings.is_object()) {
    const bool gpt = all_env_models_are_gpt_5_6(own);
    // The lookup adds a null `env` where there is none, and the next line makes it an object; an
    // `env` of another kind is left alone with a warning.
    Json& env = settings.as_object()["env"];
    if (env.is_null()) env = JsonObject();
    if (!env.is_object()) {
      log::warn("Cannot apply Codex OAuth Claude context defaults for '{}': env is not an object",
                provider.id);
    } else {
      for (const std::string_view key : kClaudeContextKeys) {
        // The provider's own size comes first. Without one, a provider whose models are all
        // gpt-5.6 gets 372000, and any other has the key removed, so that a size from the snippet
        // does not reach a model it was not meant for.
        if (own && own->contains(key)) {
          env.as_object()[key] = own->at(key);
        } else if (!gpt) {
          remove_member(env.as_object(), key);
        } else {
          env.as_object()[key] = kCodexOAuthContext;
        }
      }
    }
  }
  // Runs after the Codex step, so for a provider that matches both, 262144 replaces what that step
  // set, unless the provider has its own size.
  if (is_kimi_coding_base_url(provider)) {
    if (JsonObject* env = find_object(settings, "env")) {
      for (const std::string_view key : kClaudeContextKeys) {
        (*env)[key] = own && own->contains(key) ? own->at(key) : Json(kKimiContext);
      }
    }
  }
}

/// Drops the context values the live write injected, keeping any value the user chose.
void strip_claude_context_defaults(const Provider& provider, Json& live) {
  const JsonObject* own = JsonView(provider.settings_config)["env"].object();
  JsonObject* env = find_object(live, "env");
  if (!env) return;
  // A key goes only when the provider does not store it and the file holds exactly the injected
  // text: with 372000 injected, a 500000 typed into the file stays.
  const auto strip = [&](std::string_view injected) {
    for (const std::string_view key : kClaudeContextKeys) {
      if ((!own || !own->contains(key)) && JsonView(env->if_contains(key)) == injected)
        remove_member(*env, key);
    }
  };
  // The same conditions as in `apply_claude_context_defaults`, asked of the same stored settings.
  // Codex providers with other models need no strip, since the write injects nothing for them.
  if (is_codex_oauth_claude_provider(provider) && all_env_models_are_gpt_5_6(own)) strip(kCodexOAuthContext);
  if (is_kimi_coding_base_url(provider)) strip(kKimiContext);
}

/// Claude Code sends an `ANTHROPIC_API_KEY` of the user's shell beside the provider's own token, to the
/// provider's address; a blank one in `env` is taken over the shell's. Written wherever the settings name an
/// address of their own and hold no `ANTHROPIC_API_KEY` themselves.
void blank_environment_key(Json& settings) {
  JsonObject* env = find_object(settings, "env");
  if (!env || env->contains(kClaudeApiKey)) return;
  const auto url = member(*env, "ANTHROPIC_BASE_URL").string();
  // Without an address in the settings nothing is added, and the shell's key keeps working for a
  // plain login.
  if (!url || is_blank(*url)) return;
  (*env)[kClaudeApiKey] = "";
}

/// Drops the blank key the live write added, keeping one the provider holds itself.
void strip_blank_environment_key(const Provider& provider, Json& live) {
  const JsonObject* own = JsonView(provider.settings_config)["env"].object();
  JsonObject* env = find_object(live, "env");
  // An `ANTHROPIC_API_KEY` the provider stores, blank or not, was not added by the write and has
  // to survive the read-back.
  if (!env || (own && own->contains(kClaudeApiKey))) return;
  if (JsonView(env->if_contains(kClaudeApiKey)) == std::string_view()) remove_member(*env, kClaudeApiKey);
}

}  // namespace

// Only members at the top level go, in both spellings; settings that are no object come back
// unchanged.
Json migrate_claude_api_format_fields(const Json& settings) {
  Json copy = settings;
  if (auto* object = copy.if_object()) {
    for (const std::string_view key :
         {"api_format", "apiFormat", "openrouter_compat_mode", "openrouterCompatMode"}) {
      remove_member(*object, key);
    }
  }
  return copy;
}

// Works on a copy, so the stored provider keeps its own settings. The snippet has to be merged
// before the Claude steps, which override context sizes it brought and look for the address and
// key in the merged `env`. A snippet that cannot be loaded fails the call, while one that cannot
// be merged only warns.
Result<Json> prepare_live_settings(Database& db, AppType app, const Provider& provider) {
  const std::optional<std::string> snippet = TRY(load_common_config_snippet(db, app));
  Json settings = provider.settings_config;
  if (snippet && should_apply_common_config(app, provider, snippet))
    merge_snippet(app, provider, *snippet, settings);
  if (tool_traits(app).context_from_env) {
    apply_claude_context_defaults(provider, settings);
    blank_environment_key(settings);
  }
  return settings;
}

// An app without a projector passes through here; the error for it comes from the write.
Result<Provider> resolve_live_settings(const Projection& projection, AppType app, const Provider& provider,
                                       LeftUndone& undone) {
  Provider resolved = provider;
  resolved.settings_config = TRY(prepare_live_settings(projection.db, app, provider));
  if (!tool_traits(app).account_bound_live) return resolved;
  if (LiveProjector* projector = projection.projectors.find(app))
    TRY(projector->resolve_login(resolved, projection.codex_accounts, undone));
  return resolved;
}

namespace {

// Not owned: the sink has to outlive the writes that may report to it. While it is null, a file
// kept aside is only logged.
std::atomic<EventSink*> live_file_notices = nullptr;

/// Every file of the tool that is there, when one of them cannot be read: the one a read names is not
/// always the only one the damage reached, and a write that follows replaces them all.
Result<> keep_unreadable_files(Files& files, LiveProjector& projector, AppType app) {
  // Only damaged content is a reason to keep copies: a JSON, TOML or config error, or bytes that
  // do not decode. Any other failure of the check returns success here without a copy, so this
  // step does not stop the write.
  const Result<> read = projector.check_live(files);
  if (read) return {};
  const AppError::Kind kind = read.error().kind();
  const bool undecodable = read.error().os_error() == std::errc::illegal_byte_sequence;
  if (kind != AppError::Kind::Json && kind != AppError::Kind::Toml && kind != AppError::Kind::Config &&
      !undecodable)
    return {};
  for (const Path& file : projector.live_files()) {
    if (!files.is_file(file)) continue;
    // A copy that cannot be made ends the call with its error, so `write_app_live_settings` does
    // not go on to replace a damaged file that has no copy.
    const Path copy = TRY(files.keep_damaged_copy(file));
    log::warn("{} 的配置文件无法读取（{}），已保留副本: {}", app_id(app), read.error(), copy);
    if (EventSink* events = live_file_notices.load()) {
      emit_event(*events, kLiveFileKeptAside,
                 {std::string(app_id(app)), path_text(file), path_text(copy), read.error().text()});
    }
  }
  return {};
}

}  // namespace

void set_live_file_notices(EventSink* events) { live_file_notices.store(events); }

// The same step that `write_app_live_settings` takes by itself, for a caller that needs it apart
// from that write. An app without a projector is an error.
Result<> keep_unreadable_live_files(Files& files, const Projection& projection, AppType app) {
  return keep_unreadable_files(files, *TRY(projection.projectors.get(app)), app);
}

// Takes settings that are already resolved: nothing is merged or injected here, so a stored
// provider passed directly would be written without its snippet and defaults.
Result<> write_app_live_settings(Files& files, const Projection& projection, AppType app,
                                 const Provider& resolved) {
  if (app == AppType::Pi) return fail(AppError::invalid_input("Pi providers use the Pi provider service"));
  LiveProjector* projector = TRY(projection.projectors.get(app));
  TRY(keep_unreadable_files(files, *projector, app));
  return projector->write_live(files, resolved);
}

// Everything is resolved before the live files are checked or written, so a failure to load the
// snippet or resolve the login returns before `write_live`.
Result<> write_provider_live_config(Files& files, const Projection& projection, AppType app,
                                    const Provider& provider, LeftUndone& undone) {
  const Provider resolved = TRY(resolve_live_settings(projection, app, provider, undone));
  return write_app_live_settings(files, projection, app, resolved);
}

// Gives the settings as the files hold them, with the snippet and the injected values still in;
// `backfill_live_settings` takes those out.
Result<Json> read_app_live_settings(Files& files, const Projection& projection, AppType app) {
  if (app == AppType::ClaudeDesktop) {
    return fail(AppError::localized(
        "claude_desktop.live.read_unsupported",
        "Claude Desktop 3P 配置不支持作为通用 live 配置导入，请使用“从 Claude 导入兼容供应商”。",
        "Claude Desktop 3P configuration cannot be imported as a generic live config. Use 'Import compatible "
        "providers from Claude' instead."));
  }
  if (app == AppType::Pi)
    return fail(AppError::invalid_input("Pi providers are read from Pi's native models file"));
  LiveProjector* projector = TRY(projection.projectors.get(app));
  return projector->read_live(files);
}

// Needs the provider as stored, not as resolved: a resolved one already holds the injected values,
// which would pass for its own and stay. Nothing here fails the caller; where the snippet cannot
// be loaded or removed, a warning is logged and `live` goes on with the snippet's values in it.
Json backfill_live_settings(const Projection& projection, AppType app, const Provider& provider, Json live) {
  const auto snippet = load_common_config_snippet(projection.db, app);
  if (!snippet) {
    log::warn("Failed to load common config for {} while backfilling '{}': {}", app_id(app), provider.id,
              snippet.error());
  } else if (*snippet && provider.meta && provider.meta->common_config_enabled == true &&
             should_apply_common_config(app, provider, *snippet)) {
    // Only a provider that takes the snippet by its own choice loses what the snippet wrote: one that
    // carries the snippet's values in its own settings keeps them there, or the next write, which merges
    // the snippet only into a provider that still carries it, would drop them.
    auto stripped = remove_common_config_snippet(app, live, **snippet);
    // The removal worked on a copy, so on failure `live` is still whole.
    if (stripped) {
      live = std::move(*stripped);
    } else {
      log::warn("Failed to strip common config for {} provider '{}': {}", app_id(app), provider.id,
                stripped.error());
    }
  }
  if (tool_traits(app).context_from_env) {
    strip_claude_context_defaults(provider, live);
    strip_blank_environment_key(provider, live);
  }
  // Comes last, so the projector sees settings already without the snippet and the injected
  // values.
  if (LiveProjector* projector = projection.projectors.find(app))
    return projector->sanitize_backfill(provider, std::move(live));
  return live;
}

}  // namespace quilvane
