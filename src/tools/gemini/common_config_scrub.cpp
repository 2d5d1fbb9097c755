// Gemini CLI's one-time rewrite at start: credentials that an older version copied into the shared Gemini
// snippet from the live files of the provider current then come out of it and of what carries the same
// values.
#include "tools/gemini/common_config_scrub.h"

#include "base/log.h"
#include "live/gemini/gemini_config.h"
#include "platform/thread_files.h"
#include "projection/common_config.h"
#include "settings/settings_store.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "tools/takeover_live.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr std::string_view kGeminiScrubbed = "gemini_common_config_credentials_scrubbed_v1";
constexpr std::string_view kGeminiScrubAudit = "gemini_common_config_scrub_audit_v1";

/// The snippet's credentials whose values are not the current provider's own: the snippet took its
/// credentials from the live files of the provider current then, so the values it holds as its own are the
/// real key and stay in it, in the takeover backup and in `.env`, which are its live files.
JsonObject leaked_beside(const JsonObject& removed, const std::optional<Provider>& current) {
  const JsonObject* own = current ? JsonView(current->settings_config)["env"].object() : nullptr;
  JsonObject leaked;
  for (const auto& entry : removed) {
    const Json* mine = own ? own->if_contains(entry.key()) : nullptr;
    if (!mine || *mine != entry.value()) leaked[entry.key()] = entry.value();
  }
  return leaked;
}

/// A provider that carried leaked credentials, as it is without them, and the names of the keys it lost.
struct Scrubbed {
  Provider provider;
  JsonArray removed_keys;
};

/// Every provider with the leaked credentials taken out: from the current one only those not its own
/// (`own_removal`), from the others all (`removal`). One that cannot be scrubbed is logged and left.
Result<std::vector<Scrubbed>> scrubbed_providers(Database& db, const std::optional<Provider>& current,
                                                 const std::string& removal, const std::string& own_removal) {
  std::vector<Scrubbed> changed;
  for (const auto& [id, provider] : TRY(get_all_providers(db, AppType::Gemini))) {
    const bool is_current = current && current->id == id;
    auto next = remove_common_config_snippet(AppType::Gemini, provider.settings_config,
                                             is_current ? own_removal : removal, true);
    if (!next) {
      log::warn("清理供应商 '{}' 的泄漏凭据失败: {}", id, next.error());
      continue;
    }
    if (*next == provider.settings_config) continue;
    JsonArray gone;
    const JsonObject* before = JsonView(provider.settings_config)["env"].object();
    const JsonObject* after = JsonView(*next)["env"].object();
    if (before) {
      for (const auto& entry : *before) {
        if (!after || !after->contains(entry.key())) gone.emplace_back(entry.key());
      }
    }
    Provider updated = provider;
    updated.settings_config = std::move(*next);
    changed.push_back({std::move(updated), std::move(gone)});
  }
  return changed;
}

/// What the scrub takes out, kept once: the first scrub's record is never written over.
Result<> keep_scrub_audit(Database& db, const JsonObject& removed, const std::vector<Scrubbed>& changed) {
  if (TRY(get_setting(db, kGeminiScrubAudit))) return {};
  JsonArray removed_names;
  for (const auto& entry : removed) removed_names.emplace_back(entry.key());
  JsonArray audited;
  for (const Scrubbed& item : changed) {
    audited.push_back(JsonObject{{"id", item.provider.id}, {"removedKeys", item.removed_keys}});
  }
  return set_setting(
      db, kGeminiScrubAudit,
      write_json(Json(JsonObject{{"removedFromSnippet", removed_names}, {"providers", audited}})));
}

/// The takeover's kept copy is the current provider's live files: only what is not its own goes.
Result<> scrub_kept_copy(Database& db, const std::string& own_removal) {
  const auto backup = TRY(get_live_backup(db, AppType::Gemini));
  if (!backup) return {};
  auto value = parse_json(backup->original_config);
  if (!value)
    return fail_told(Told::KeptCopyDamaged, {app_id(AppType::Gemini)}, "解析 Gemini 代理接管备份失败: {}",
                     value.error());
  const Json next = TRY(remove_common_config_snippet(AppType::Gemini, *value, own_removal, true));
  if (next == *value) return {};
  TRY(save_live_backup(db, AppType::Gemini, write_json(next)));
  log::info("已从 Gemini 代理接管备份中清除泄漏的共享凭据");
  return {};
}

Result<> scrub_env_file(const JsonObject& leaked_elsewhere) {
  GeminiEnv leaked;
  for (const auto& entry : leaked_elsewhere) {
    if (entry.value().is_string()) leaked[entry.key()] = std::string(entry.value().as_string());
  }
  if (TRY(with_thread_files(scrub_gemini_env_credentials, leaked)))
    log::info("已从 ~/.gemini/.env 中清除泄漏的共享凭据");
  return {};
}

}  // namespace

Result<> scrub_gemini_common_config_credentials(Database& db, CredentialTest is_credential) {
  if (get_bool_setting(db, kGeminiScrubbed).value_or(false)) return {};
  const auto done = [&] { return set_setting(db, kGeminiScrubbed, "true"); };
  const auto snippet = TRY(load_common_config_snippet(db, AppType::Gemini));
  if (!snippet) return done();
  auto parsed = parse_json(*snippet);
  if (!parsed || !parsed->is_object()) return done();
  JsonObject removed;
  JsonObject kept;
  for (const auto& entry : parsed->as_object()) {
    (is_credential(entry.key()) ? removed : kept)[entry.key()] = entry.value();
  }
  if (removed.empty()) return done();
  log::warn("检测到 {} 个凭据键残留在 Gemini 通用配置片段中，开始一次性清理", removed.size());
  const auto current = find_current_provider(db, settings_store(), AppType::Gemini);
  if (!current) return fail_message("{}", current.error());
  const JsonObject leaked_elsewhere = leaked_beside(removed, *current);
  const std::string own_removal = write_json(leaked_elsewhere);

  const std::vector<Scrubbed> changed =
      TRY(scrubbed_providers(db, *current, write_json(removed), own_removal));
  TRY(keep_scrub_audit(db, removed, changed));
  for (const Scrubbed& item : changed) {
    TRY(save_provider(db, AppType::Gemini, item.provider));
    log::info("已从 Gemini 供应商 '{}' 中清除泄漏的共享凭据", item.provider.id);
  }
  TRY(scrub_kept_copy(db, own_removal));
  TRY(scrub_env_file(leaked_elsewhere));
  if (kept.empty()) {
    TRY(save_common_config_snippet(db, AppType::Gemini, std::nullopt));
  } else {
    TRY(save_common_config_snippet(db, AppType::Gemini, write_json_pretty(Json(std::move(kept)))));
  }
  TRY(done());
  log::info("Gemini 通用配置凭据清理完成");
  return {};
}

const StartupRewrite& gemini_startup_rewrite() {
  static const StartupRewrite rewrite{scrub_gemini_common_config_credentials,
                                      "清理 Gemini 通用配置泄漏凭据失败: {}"};
  return rewrite;
}

}  // namespace quilvane
