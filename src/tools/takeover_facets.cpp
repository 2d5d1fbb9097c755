#include <optional>

#include "base/log.h"
#include "tools/takeover_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

const TakeoverFacet* takeover_facet(AppType app) {
  switch (app) {
    case AppType::Claude: return &claude_takeover_facet();
    case AppType::Codex: return &codex_takeover_facet();
    case AppType::Gemini: return &gemini_takeover_facet();
    case AppType::GrokBuild: return &grok_takeover_facet();
    case AppType::ClaudeDesktop:
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes:
    case AppType::Pi: return nullptr;
  }
  return nullptr;
}

Json with_members_not_kept(const TakeoverFacet& facet, const Json& settings, Json kept) {
  JsonObject* object = kept.if_object();
  const JsonObject* own = settings.if_object();
  if (!object || !own) return kept;
  for (const auto& member : *own) {
    if (!facet.keeps_member(member.key()) && !object->contains(member.key()))
      (*object)[member.key()] = member.value();
  }
  return kept;
}

bool put_harvested_key(Provider& target, std::string_view label, std::string_view section,
                       std::string_view key, const std::string& token) {
  Json& settings = target.settings_config;
  if (settings.is_null()) settings = JsonObject();
  if (!settings.is_object()) {
    log::warn("{} provider settings_config 格式异常（非对象），跳过写入 Token (provider: {})", label,
              target.id);
    return false;
  }
  JsonObject& part = ensure_object(settings.as_object()[section]);
  part[key] = token;
  return true;
}

std::optional<std::string> real_key_at(JsonView value) {
  const auto text = value.string();
  if (!text || text->empty() || *text == kProxyPlaceholder) return std::nullopt;
  return std::string(*text);
}

}  // namespace quilvane
