/*
 * Picks the model name an upstream gets for a requested one and writes it into the body in place.
 * `target_of` holds the whole rule and both mapping functions ask it, so a lookup by name and a
 * rewritten request agree. A target is copied from the settings as it stands, marker included, so
 * stripping has to follow mapping if it is to cover the mapped name.
 */
#include "proxy/upstream/model_mapper.h"

#include "base/log.h"
#include "base/text.h"

namespace quilvane::proxy {

bool strip_body_model_1m_suffix(Json& body) {
  auto* object = body.if_object();
  if (!object) return false;
  const auto model = JsonView(body)["model"].string();
  if (!model) return false;
  auto stripped = strip_1m_suffix(*model);
  if (stripped.size() == model->size()) return false;
  log::debug("[ModelMapper] 去除本地 1M 标记: {} → {}", *model, stripped);
  (*object)["model"] = std::move(stripped);
  return true;
}

namespace {

/// The target of `model` by the provider's env settings; nothing when no setting maps any model.
std::optional<std::string> target_of(std::string_view model, const Provider& provider, bool& any) {
  const JsonView env = JsonView(provider.settings_config)["env"];
  auto read = [&](std::string_view key) -> std::optional<std::string> {
    if (auto text = env[key].string(); text && !text->empty()) return std::string(*text);
    return std::nullopt;
  };
  const auto default_model = read("ANTHROPIC_MODEL");
  const auto haiku = read("ANTHROPIC_DEFAULT_HAIKU_MODEL");
  const auto sonnet = read("ANTHROPIC_DEFAULT_SONNET_MODEL");
  const auto opus = read("ANTHROPIC_DEFAULT_OPUS_MODEL");
  const auto fable = read("ANTHROPIC_DEFAULT_FABLE_MODEL");
  const auto subagent = read("CLAUDE_CODE_SUBAGENT_MODEL");
  any = default_model || haiku || sonnet || opus || fable || subagent;
  if (!any) return std::nullopt;
  const auto lower = to_lower(model);
  // Fable without a setting of its own borrows the opus one: with only opus set to "m",
  // "claude-fable" becomes "m". With neither set, it falls through to the default.
  if (lower.contains("fable") && (fable || opus)) return fable ? fable : opus;
  if (haiku && lower.contains("haiku")) return haiku;
  if (lower.contains("opus") && opus) return opus;
  if (lower.contains("sonnet") && sonnet) return sonnet;
  // Tested before the default, which would otherwise replace the subagent's model. The comparison
  // ignores the marker, but the name returned keeps it.
  if (subagent && strip_1m_suffix(model) == strip_1m_suffix(*subagent)) return std::string(model);
  if (default_model) return default_model;
  return std::string(model);
}

}  // namespace

std::optional<std::string> mapped_model_name(std::string_view model, const Provider& provider) {
  bool any = false;
  auto target = target_of(model, provider, any);
  if (!target || *target == model) return std::nullopt;
  return target;
}

MappedRequest map_request_model(Json& body, const Provider& provider) {
  auto* object = body.if_object();
  const auto model_text = JsonView(body)["model"].string();
  bool any = false;
  const auto target = target_of(model_text.value_or(""), provider, any);
  if (!any)
    return {object && model_text ? std::optional<std::string>(*model_text) : std::nullopt, std::nullopt};
  if (!object || !model_text) return {};
  // Copied because `model_text` views the string that the write below replaces.
  const std::string model(*model_text);
  // `target` has a value here: once a setting exists, `target_of` returns a name on every path.
  if (*target == model) return {model, std::nullopt};
  log::debug("[ModelMapper] 模型映射: {} → {}", model, *target);
  (*object)["model"] = *target;
  return {model, *target};
}

}  // namespace quilvane::proxy
