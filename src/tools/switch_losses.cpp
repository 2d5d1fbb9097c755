#include "tools/switch_losses.h"

#include <array>

#include "base/text.h"
#include "formats/toml_document.h"
#include "projection/common_config.h"

namespace quilvane {
namespace {

/// The variables that say which provider a tool talks to: a switch replaces them, so their loss is no news.
bool names_the_provider(std::string_view name) {
  static constexpr std::array kPrefixes = {"ANTHROPIC_", "GEMINI_", "GOOGLE_", "OPENAI_", "CLAUDE_CODE_USE_"};
  for (const std::string_view prefix : kPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return name == "API_TIMEOUT_MS";
}

bool takes_snippet(const Provider& target) {
  return target.meta && target.meta->common_config_enabled.value_or(false);
}

const JsonObject* object_at(const Json* value) { return value ? value->if_object() : nullptr; }

bool holds(const JsonObject* object, std::string_view key) { return object && object->contains(key); }

/// A live file that is one JSON object; with `env_only` (Gemini CLI, whose settings are merged into and never
/// replaced) only its variables can be lost.
std::vector<std::string> json_drops(const Json& live, const Provider& target, std::string_view snippet,
                                    bool env_only) {
  Json shared = JsonObject{};
  if (takes_snippet(target) && !is_blank(snippet)) {
    if (auto parsed = parse_json(snippet); parsed && parsed->is_object()) shared = std::move(*parsed);
  }
  const JsonObject* mine = target.settings_config.if_object();
  const JsonObject* now = live.if_object();
  const JsonObject* shared_top = shared.if_object();
  if (!now) return {};
  std::vector<std::string> dropped;
  if (!env_only) {
    for (const auto& member : *now) {
      if (member.key() == "env") continue;
      if (!holds(mine, member.key()) && !holds(shared_top, member.key())) dropped.emplace_back(member.key());
    }
  }
  const JsonObject* mine_env = object_at(mine ? mine->if_contains("env") : nullptr);
  // The snippet of Gemini CLI is its variables alone.
  const JsonObject* shared_env = env_only ? shared_top : object_at(shared_top->if_contains("env"));
  if (const JsonObject* live_env = object_at(now->if_contains("env"))) {
    for (const auto& member : *live_env) {
      if (names_the_provider(member.key()) || holds(mine_env, member.key()) ||
          holds(shared_env, member.key()))
        continue;
      dropped.push_back(fmt::format("env.{}", std::string_view(member.key())));
    }
  }
  return dropped;
}

std::optional<std::vector<std::string>> toml_keys(std::string_view text) {
  if (is_blank(text)) return std::vector<std::string>();
  auto document = toml::Document::parse(text);
  if (!document) return std::nullopt;
  return document->keys({});
}

std::vector<toml::Document::Comment> toml_comments(std::string_view text) {
  if (is_blank(text)) return {};
  auto document = toml::Document::parse(text);
  return document ? document->comments() : std::vector<toml::Document::Comment>();
}

/// The comments of `config.toml` that the file the switch writes (the target's text, with the snippet merged
/// where it takes it) does not hold: the file's own heading, or a note beside a key of the provider's, stays
/// with the provider that leaves. Those of a table named as dropped go with it, and the MCP tables' with the
/// servers.
void codex_dropped_comments(std::string_view now, const Provider& target, std::string_view snippet,
                            std::vector<std::string>& dropped) {
  const std::string_view own = JsonView(target.settings_config)["config"].text();
  std::string written(own);
  if (takes_snippet(target) && !is_blank(snippet)) {
    if (auto merged = merge_codex_common_config_snippet(
            own, snippet_without_own_members(AppType::Codex, trim(snippet)), true))
      written = std::move(*merged);
  }
  std::vector<std::string> kept;
  for (toml::Document::Comment& comment : toml_comments(written)) kept.push_back(std::move(comment.text));
  const std::size_t named = dropped.size();
  for (const toml::Document::Comment& comment : toml_comments(now)) {
    if (!comment.table.empty()) {
      const std::string& top = comment.table.front();
      if (top == "mcp_servers" || top == "mcp" ||
          std::find(dropped.begin(), dropped.begin() + static_cast<std::ptrdiff_t>(named), top) !=
              dropped.begin() + static_cast<std::ptrdiff_t>(named))
        continue;
    }
    // Each comment the written file holds answers for one of the same words here.
    if (const auto held = std::ranges::find(kept, comment.text); held != kept.end()) {
      kept.erase(held);
      continue;
    }
    // The question lists each text once.
    if (std::find(dropped.begin() + static_cast<std::ptrdiff_t>(named), dropped.end(), comment.text) ==
        dropped.end())
      dropped.push_back(comment.text);
  }
}

/// The top-level keys and tables of Codex's `config.toml` that neither the target nor the snippet has; those
/// that say which provider Codex talks to, and the MCP tables that the MCP list writes back, aside. Then the
/// comments the switch takes out of the file, each by its text.
std::vector<std::string> codex_drops(const Json& live, const Provider& target, std::string_view snippet) {
  const std::string_view text = JsonView(live)["config"].text();
  const auto now = toml_keys(text);
  const auto mine = toml_keys(JsonView(target.settings_config)["config"].text());
  // A file that does not parse is the core's to report elsewhere; guessing here would only mislead.
  if (!now || !mine) return {};
  const auto shared = takes_snippet(target) ? toml_keys(snippet).value_or(std::vector<std::string>())
                                            : std::vector<std::string>();
  static constexpr std::array kProviderKeys = {"model_provider", "model", "model_providers", "mcp_servers"};
  std::vector<std::string> dropped;
  for (const std::string& key : *now) {
    if (std::ranges::find(kProviderKeys, key) != kProviderKeys.end()) continue;
    if (std::ranges::find(*mine, key) != mine->end() || std::ranges::find(shared, key) != shared.end())
      continue;
    dropped.push_back(key);
  }
  codex_dropped_comments(text, target, snippet, dropped);
  return dropped;
}

}  // namespace

std::vector<std::string> settings_a_switch_drops(AppType app, const Json& live, const Provider& target,
                                                 std::string_view snippet) {
  switch (app) {
    case AppType::Claude: return json_drops(live, target, snippet, false);
    case AppType::Gemini: return json_drops(live, target, snippet, true);
    case AppType::Codex: return codex_drops(live, target, snippet);
    case AppType::ClaudeDesktop:
    case AppType::GrokBuild:
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes:
    case AppType::Pi: return {};
  }
  return {};
}

}  // namespace quilvane
