/*
 * Derives shareable snippet text from provider settings, and keeps variables that arrived with a
 * deep link out of it. One database setting holds a JSON object with a baseline for each app id:
 * record_link_env_baseline writes it, and drop_variables_after_link_baseline compares an `env`
 * against it. Extraction from the current provider runs that filter on a copy of the settings,
 * then hands the copy to the app's own extractor.
 */
#include "providers/common_config_extraction.h"

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "model/tool_traits.h"
#include "providers/provider_rules.h"
#include "store/settings_store.h"
#include "tools/provider_facet.h"

namespace quilvane {
namespace {

constexpr std::string_view kLinkEnvBaselineKey = "deeplink_env_baseline";

// Text that is missing, not JSON or not an object reads as no baselines at all; only a failed
// database read is an error.
Result<JsonObject> read_baselines(Database& database) {
  const auto text = TRY(get_setting(database, kLinkEnvBaselineKey));
  if (!text) return JsonObject{};
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return JsonObject{};
  return parsed->as_object();
}

// The digest is taken over the JSON text, so the string "1" and the number 1 differ, and a change
// in how write_json formats a value would stop stored digests from matching.
std::string baseline_digest(const Json& value) { return "sha256:" + sha256_hex(write_json(value)); }

/// A baseline kept before the values were digests holds them as they were.
bool in_baseline(const JsonObject& baseline, std::string_view name, const Json& value) {
  const Json* before = baseline.if_contains(name);
  if (!before) return false;
  return *before == value || (before->is_string() && before->as_string() == baseline_digest(value));
}

/// The variables of the app's stored snippet.
JsonObject snippet_variables(Database& database, AppType app) {
  // A snippet that cannot be read or parsed counts as sharing nothing, so it exempts no variable
  // from the filter.
  const auto text = load_common_config_snippet(database, app);
  if (!text || !*text) return {};
  const auto parsed = parse_json(**text);
  if (!parsed || !parsed->is_object()) return {};
  // Gemini CLI's snippet is its `.env` itself; Claude Code's holds an `env`.
  if (tool_traits(app).common_snippet == CommonSnippet::JsonEnv) return parsed->as_object();
  const JsonObject* env = JsonView(*parsed)["env"].object();
  return env ? *env : JsonObject{};
}

}  // namespace

Result<> record_link_env_baseline(Database& database, AppType app, const Json& live) {
  JsonObject all = TRY(read_baselines(database));
  // The first record stays. Recording again after a link could take that link's variables for ones
  // that were there before it.
  if (all.contains(app_id(app))) return {};
  JsonObject baseline;
  if (const JsonObject* env = JsonView(live)["env"].object()) {
    for (const auto& member : *env) baseline[member.key()] = baseline_digest(member.value());
  }
  // Stored even when empty: an empty object says that a link came and no variable preceded it,
  // while a missing member says that no link came.
  all[app_id(app)] = std::move(baseline);
  return set_setting(database, kLinkEnvBaselineKey, write_json(Json(std::move(all))));
}

Result<std::optional<JsonObject>> link_env_baseline(Database& database, AppType app) {
  const JsonObject all = TRY(read_baselines(database));
  const Json* baseline = all.if_contains(app_id(app));
  if (!baseline || !baseline->is_object()) return std::nullopt;
  return baseline->as_object();
}

// A variable stays if the snippet shares it with the same value, if it differs from written_from,
// or if the baseline holds it with that value. With a baseline of A=1, an empty snippet and no
// written_from, an `env` of A=1 and B=2 loses B; had A become 3, it would go too.
std::vector<std::string> drop_variables_after_link_baseline(Database& database, AppType app, Json& settings,
                                                            const Json* written_from) {
  std::vector<std::string> dropped;
  Json* found = settings.is_object() ? settings.as_object().if_contains("env") : nullptr;
  JsonObject* env = found ? found->if_object() : nullptr;
  if (!env || env->empty()) return dropped;
  auto read = link_env_baseline(database, app);
  if (!read)
    log::warn("✗ Failed to read what {}'s file held before any deep link: {}", app_id(app), read.error());
  // A failed read becomes an empty baseline, which filters the most; no baseline at all means no
  // link, and the settings stay as they are.
  const std::optional<JsonObject> baseline = read ? *read : std::optional<JsonObject>(JsonObject{});
  if (!baseline) return dropped;
  // What the snippet already shares is the user's own choice, also when it came after the link.
  const JsonObject shared = snippet_variables(database, app);
  const JsonObject* stored = written_from ? JsonView(*written_from)["env"].object() : nullptr;
  for (const auto& member : *env) {
    const Json* in_snippet = shared.if_contains(member.key());
    if (in_snippet && *in_snippet == member.value()) continue;
    // Changed or added in the file by hand since it was written from the provider.
    if (const Json* own = stored ? stored->if_contains(member.key()) : nullptr;
        stored && (!own || *own != member.value()))
      continue;
    if (!in_baseline(*baseline, member.key(), member.value())) dropped.emplace_back(member.key());
  }
  // Names are gathered first and removed here, because removing members inside the loop above
  // would disturb its iteration. env points into settings, so the caller's value changes.
  for (const std::string& name : dropped) {
    log::warn("○ {} came after a deep link and stays out of {}'s common snippet", name, app_id(app));
    remove_member(*env, name);
  }
  return dropped;
}

Result<std::string> extract_common_snippet_for_app(AppType app, Json settings) {
  const CommonSnippetExtractor extract = common_snippet_extractor(app);
  // An app without an extractor gives the empty text, not an error.
  if (!extract) return std::string();
  return extract(std::move(settings), &is_credential_env_key);
}

Result<std::string> extract_common_snippet_from_current_provider(Files& files, ProviderService& providers,
                                                                 AppType app) {
  const std::string id = TRY(providers.current_provider_id(files, app));
  if (id.empty()) return fail_told(Told::NoProvidersConfigured, {}, "No current provider");
  const OrderedMap<Provider> all = TRY(providers.get_providers(files, app));
  const Provider* provider = all.find(id);
  if (!provider) return fail_told(Told::ProviderNotFound, {id}, "Provider {} not found", id);
  // The filter and the extractor work on this copy, so the provider itself keeps its variables.
  Json shared = provider->settings_config;
  drop_variables_after_link_baseline(providers.projection().db, app, shared);
  return extract_common_snippet_for_app(app, std::move(shared));
}

Result<std::string> extract_common_config_snippet_text(Files& files, ProviderService& providers, AppType app,
                                                       const std::optional<std::string>& settings) {
  if (!settings || trim(*settings).empty())
    return extract_common_snippet_from_current_provider(files, providers, app);
  auto parsed = parse_json(*settings);
  if (!parsed) {
    // The language changes only the wording; the error kind is the same, and any language but `en`
    // and `ja` gets the Chinese text.
    const auto language = settings_store().get_app_settings().language;
    if (language == "en") return fail_told(Told::NotJson, {}, "Invalid JSON format: {}", parsed.error());
    if (language == "ja") return fail_told(Told::NotJson, {}, "JSON形式が無効です: {}", parsed.error());
    return fail_told(Told::NotJson, {}, "无效的 JSON 格式: {}", parsed.error());
  }
  return extract_common_snippet_for_app(app, std::move(*parsed));
}

}  // namespace quilvane
