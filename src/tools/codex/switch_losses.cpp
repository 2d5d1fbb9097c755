// What a switch of Codex would drop from its live files.
#include "tools/switch_losses.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "formats/toml_document.h"
#include "projection/common_config.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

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
  if (switch_takes_snippet(target) && !is_blank(snippet)) {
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

}  // namespace

/// The top-level keys and tables of Codex's `config.toml` that neither the target nor the snippet has; those
/// that say which provider Codex talks to, and the MCP tables that the MCP list writes back, aside. Then the
/// comments the switch takes out of the file, each by its text.
std::vector<std::string> codex_switch_drops(const Json& live, const Provider& target,
                                            std::string_view snippet) {
  const std::string_view text = JsonView(live)["config"].text();
  const auto now = toml_keys(text);
  const auto mine = toml_keys(JsonView(target.settings_config)["config"].text());
  // A file that does not parse is the core's to report elsewhere; guessing here would only mislead.
  if (!now || !mine) return {};
  const auto shared = switch_takes_snippet(target) ? toml_keys(snippet).value_or(std::vector<std::string>())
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

}  // namespace quilvane
