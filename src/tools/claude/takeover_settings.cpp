#include "tools/claude/takeover_settings.h"

#include <optional>

#include "base/text.h"
#include "model/model_name.h"
#include "model/provider_checks.h"
#include "tools/takeover_live.h"

namespace quilvane {

namespace {

constexpr std::array kModelKeys = {
    std::string_view("ANTHROPIC_MODEL"),
    std::string_view("ANTHROPIC_REASONING_MODEL"),
    std::string_view("ANTHROPIC_DEFAULT_HAIKU_MODEL"),
    std::string_view("ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME"),
    std::string_view("ANTHROPIC_DEFAULT_SONNET_MODEL"),
    std::string_view("ANTHROPIC_DEFAULT_SONNET_MODEL_NAME"),
    std::string_view("ANTHROPIC_DEFAULT_OPUS_MODEL"),
    std::string_view("ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"),
    std::string_view("ANTHROPIC_DEFAULT_FABLE_MODEL"),
    std::string_view("ANTHROPIC_DEFAULT_FABLE_MODEL_NAME"),
    std::string_view("ANTHROPIC_SMALL_FAST_MODEL"),
    std::string_view("CLAUDE_CODE_SUBAGENT_MODEL"),
};

/// Claude Code logs in with one of these two alone; the other places of a key are the provider's.
constexpr std::string_view kAuthToken = "ANTHROPIC_AUTH_TOKEN";
constexpr std::string_view kApiKey = "ANTHROPIC_API_KEY";

struct Tier {
  std::string_view variable;
  std::string_view name_variable;
  std::string_view fixed_name;
  bool long_context;
};

constexpr Tier kHaiku{"ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
                      "claude-haiku-4-5", false};
constexpr Tier kSonnet{"ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
                       "claude-sonnet-5", true};
constexpr Tier kOpus{"ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME", "claude-opus-5",
                     true};
constexpr Tier kFable{"ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME", "claude-fable-5",
                      true};

std::optional<std::string> env_string_value(const JsonObject& env, std::string_view key) {
  const auto value = member(env, key).string();
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

void add_tier(const JsonObject& env, const Tier& tier, const std::optional<std::string>& source,
              ClaudeModelEntries& entries) {
  if (!source) return;
  std::string value(tier.fixed_name);
  if (tier.long_context && ascii_lower(trim_end(*source)).ends_with("[1m]")) value += "[1M]";
  entries.emplace_back(tier.variable, std::move(value));
  std::string display;
  if (auto named = env_string_value(env, tier.name_variable)) {
    display = std::move(*named);
  } else {
    display = std::string(trim(strip_1m_suffix(*source)));
  }
  if (!display.empty()) entries.emplace_back(tier.name_variable, std::move(display));
}

const std::optional<std::string>& first_of(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b,
                                           const std::optional<std::string>& c) {
  return a ? a : (b ? b : c);
}

}  // namespace

ClaudeModelEntries build_claude_takeover_model_env(const Json& settings) {
  ClaudeModelEntries entries;
  const JsonObject* env = JsonView(settings)["env"].object();
  if (!env) return entries;
  const auto main = env_string_value(*env, "ANTHROPIC_MODEL");
  const auto small = env_string_value(*env, "ANTHROPIC_SMALL_FAST_MODEL");
  const auto haiku = env_string_value(*env, kHaiku.variable);
  const auto sonnet = env_string_value(*env, kSonnet.variable);
  const auto opus = env_string_value(*env, kOpus.variable);
  const auto fable = env_string_value(*env, kFable.variable);
  const auto subagent = env_string_value(*env, "CLAUDE_CODE_SUBAGENT_MODEL");
  add_tier(*env, kHaiku, first_of(haiku, small, main), entries);
  add_tier(*env, kSonnet, first_of(sonnet, main, small), entries);
  add_tier(*env, kOpus, first_of(opus, main, small), entries);
  add_tier(*env, kFable, fable, entries);
  if (subagent) entries.emplace_back("CLAUDE_CODE_SUBAGENT_MODEL", *subagent);
  return entries;
}

/// Every place a provider's key may sit holds the placeholder or nothing, so that no key of the provider is
/// left in the file, and Claude Code finds the placeholder where it reads its key.
void apply_claude_takeover_env(Json& settings, std::string_view origin, ClaudeTakeoverKeyMode mode,
                               const ClaudeModelEntries& entries) {
  JsonObject& root = ensure_object(settings);
  JsonObject& env = ensure_object(root["env"]);
  env["ANTHROPIC_BASE_URL"] = origin;
  for (const std::string_view key : kModelKeys) remove_member(env, key);
  for (const auto& [key, value] : entries) env[key] = value;
  for (const SettingsPlace& place : kClaudeKeyPlaces) {
    JsonObject& holder = place.holder.empty() ? root : env;
    Json* value = holder.if_contains(place.name);
    // A blank holds no key: it stays, so that Claude Code takes no key of the user's shell in its place.
    if (!value || (value->is_string() && is_blank(value->as_string()))) continue;
    if (mode == ClaudeTakeoverKeyMode::Auto || place.holder.empty()) {
      *value = kProxyPlaceholder;
    } else {
      remove_member(holder, place.name);
    }
  }
  switch (mode) {
    case ClaudeTakeoverKeyMode::Auto:
      if (is_blank(member(env, kAuthToken).text()) && is_blank(member(env, kApiKey).text()))
        env[kAuthToken] = kProxyPlaceholder;
      return;
    case ClaudeTakeoverKeyMode::AuthToken: env[kAuthToken] = kProxyPlaceholder; return;
    case ClaudeTakeoverKeyMode::ApiKey: env[kApiKey] = kProxyPlaceholder; return;
  }
}

void apply_claude_takeover_settings(Json& settings, std::string_view origin, const Provider& provider) {
  const bool managed = is_managed_account_provider(provider);
  ClaudeTakeoverKeyMode mode = ClaudeTakeoverKeyMode::Auto;
  if (managed) {
    mode = is_github_copilot_provider(provider) && uses_anthropic_api_key_field(provider)
               ? ClaudeTakeoverKeyMode::ApiKey
               : ClaudeTakeoverKeyMode::AuthToken;
  }
  const ClaudeModelEntries entries =
      build_claude_takeover_model_env(managed ? provider.settings_config : settings);
  apply_claude_takeover_env(settings, origin, mode, entries);
}

void apply_claude_takeover_settings_without_provider(Json& settings, std::string_view origin) {
  const ClaudeModelEntries entries = build_claude_takeover_model_env(settings);
  apply_claude_takeover_env(settings, origin, ClaudeTakeoverKeyMode::Auto, entries);
}

}  // namespace quilvane
