// A Pi provider's settings are its entry in `models.json`, under a key Pi accepts. Pi checks every entry
// when it loads the file, and one it refuses takes the whole file with it (every provider there goes
// "Unknown", the user's own included): an entry is refused here by the same rules first.
#include <algorithm>

#include "base/text.h"
#include "live/pi/pi_config.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

// The reason goes unchanged into both the Chinese and the English sentence, so callers pass a
// short English phrase that reads well inside parentheses.
AppError refused(std::string_view key, std::string_view why) {
  return AppError::localized(
      "provider.pi_entry_refused",
      fmt::format("Pi 会拒绝供应商 “{}” 的配置（{}），连同 models.json 里的其他供应商", key, why),
      fmt::format("Pi would refuse provider '{}' ({}), and every other provider of models.json with it", key,
                  why));
}

/// A member that, when there (a `null` included), must be a text that is not empty.
bool bad_text(JsonView member) {
  // A missing member passes, while `null`, `7` and `""` fail. A text of one space passes, since
  // only emptiness is tested.
  return member.exists() && (!member.is_string() || member.string()->empty());
}

}  // namespace

bool pi_built_in_provider(std::string_view key) {
  // The match is exact, so a key that differs from a built-in name only in case gives false here.
  // The check for folded names below depends on that difference.
  const std::span<const std::string_view> names = pi_outside_members().built_in_providers;
  return std::ranges::find(names, key) != names.end();
}

Result<> check_pi_provider_settings(const Provider& provider) {
  TRY(validate_pi_provider_key(provider.id, provider.settings_config));
  const std::string_view key = provider.id;
  // The exact built-in key is let through, since such an entry adjusts Pi's own provider. Only
  // another spelling of it is refused: with a built-in `abc`, the key `ABC` fails and `abc` goes
  // on.
  if (!pi_built_in_provider(key) && names_built_in_provider(AppType::Pi, key)) {
    const std::string own = provider_name_as_read(AppType::Pi, key);
    return fail(AppError::localized(
        "provider.same_folded_name",
        fmt::format("Pi 不分大小写地读取供应商名：“{}” 会顶替 Pi 自带的 “{}”", key, own),
        fmt::format("Pi reads provider names without case: '{}' would take the place of Pi's own '{}'", key,
                    own)));
  }
  const JsonView entry(provider.settings_config);
  for (const std::string_view name : {"name", "baseUrl", "apiKey", "api"}) {
    if (bad_text(entry[name])) return fail(refused(key, fmt::format("\"{}\" must be a text", name)));
  }
  if (entry["headers"].exists()) {
    // A `null` or a list gives no object and is refused, while an empty object passes because
    // there is no member to fail the test.
    const JsonObject* headers = entry["headers"].object();
    if (!headers || !std::ranges::all_of(*headers, [](const JsonMember& m) { return m.value().is_string(); }))
      return fail(refused(key, "\"headers\" must name texts"));
  }
  // `boolean()` gives an optional, so `!` asks whether a boolean is there at all; the value
  // `false` passes.
  if (entry["authHeader"].exists() && !entry["authHeader"].boolean())
    return fail(refused(key, "\"authHeader\" must be true or false"));
  const JsonView models = entry["models"];
  if (models.exists() && !models.array()) return fail(refused(key, "\"models\" must be a list"));
  const bool built_in = pi_built_in_provider(key);
  const bool has_api = entry["api"].is_string();
  for (const Json& item : models.items()) {
    const JsonView model(item);
    if (!model.is_object() || !model["id"].is_string() || model["id"].string()->empty())
      return fail(refused(key, "each model needs an \"id\""));
    for (const std::string_view name : {"name", "api", "baseUrl"}) {
      if (bad_text(model[name]))
        return fail(refused(key, fmt::format("a model's \"{}\" must be a text", name)));
    }
    for (const std::string_view name : {"contextWindow", "maxTokens"}) {
      // A number that cannot be read as a double falls back to 0 and is refused along with 0 and
      // -1, while 0.5 passes.
      if (model[name].exists() && !(model[name].is_number() && model[name].f64().value_or(0) > 0))
        return fail(refused(key, fmt::format("a model's \"{}\" must be a number above 0", name)));
    }
    // A model's format may come from the model, from the entry around it, or from Pi itself when
    // the provider is built in. One of the three is enough.
    if (!built_in && !has_api && !model["api"].is_string())
      return fail(refused(key, fmt::format("no API format for model \"{}\"", model["id"].text())));
  }
  const bool has_models = !models.items().empty();
  const JsonView overrides = entry["modelOverrides"];
  // An entry has to change something: `{"name": "x"}` alone is refused, even for a built-in key,
  // while a `baseUrl` alone passes. An empty `models` list counts as no models.
  if (!has_models && !entry["baseUrl"].is_string() && !entry["headers"].exists() &&
      !entry["compat"].exists() && overrides.members().empty())
    return fail(refused(key, "no address and no models"));
  if (has_models && !built_in) {
    if (!entry["baseUrl"].is_string()) return fail(refused(key, "models without an address"));
    if (!entry["apiKey"].is_string()) return fail(refused(key, "models without an API key"));
  }
  return {};
}

}  // namespace quilvane
