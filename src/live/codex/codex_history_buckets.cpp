#include "live/codex/codex_history_buckets.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "live/codex/codex_unified_routing.h"
#include "model/provider_kind.h"
#include "platform/files.h"
#include "platform/thread_files.h"
#include "settings/settings_store.h"
#include "settings/tool_paths.h"
#include "store/provider_store.h"

namespace quilvane {
namespace {

/// The tool whose providers these migrations rewrite.
constexpr AppType kApp = AppType::Codex;

constexpr std::array<std::string_view, 48> kKnownBucketIds = {
    "quilvane",    "aicodemirror",
    "aicoding",    "aigocode",
    "aihubmix",    "ark_agentplan",
    "bailian",     "bailing",
    "byteplus",    "claudecn",
    "compshare",   "compshare_coding",
    "crazyrouter", "ctok",
    "cubence",     "deepseek",
    "dmxapi",      "doubaoseed",
    "eflowcode",   "etok",
    "kimi",        "lemondata",
    "longcat",     "micu",
    "minimax",     "minimax_en",
    "modelscope",  "novita",
    "nvidia",      "openrouter",
    "packycode",   "patewayai",
    "pipellm",     "qianfan_coding",
    "relaxycode",  "rightcode",
    "runapi",      "shengsuanyun",
    "siliconflow", "siliconflow_en",
    "sssaicode",   "stepfun",
    "stepfun_en",  "therouter",
    "xiaomi_mimo", "xiaomi_mimo_token_plan",
    "zhipu_glm",   "zhipu_glm_en",
};

/// The known id in the table's own spelling.
std::optional<std::string_view> canonical_bucket_id(std::string_view id) {
  for (std::string_view known : kKnownBucketIds)
    if (equals_ignore_case(known, id)) return known;
  return std::nullopt;
}

/// Official providers, the seeded ones and managed ChatGPT logins have no third-party bucket.
bool takes_part(const Provider& provider) {
  if (has_category(provider, ProviderCategory::Official) || is_official_seed_id(provider.id)) return false;
  return !has_kind(provider, ProviderKind::CodexOauth);
}

std::optional<std::string> provider_config(const Provider& provider) {
  return owned(JsonView(provider.settings_config)["config"].string());
}

void insert_config_provider_bucket(CodexIdSet& set, const toml::Document& document,
                                   const toml::KeyPath& path) {
  const auto value = document.get_string(path);
  if (!value) return;
  const std::string_view id = trim(*value);
  if (!id.empty() && is_known_provider_bucket_id(id) && codex_config_has_provider(document, id))
    set.emplace(id);
}

/// The entries of `profiles`, each a table or an inline table.
std::vector<std::string> profile_keys(const toml::Document& document) {
  std::vector<std::string> out;
  if (!document.is_table_like({"profiles"})) return out;
  for (std::string& key : document.keys({"profiles"}))
    if (document.is_table_like({"profiles", key})) out.push_back(std::move(key));
  return out;
}

void collect_buckets(const Provider& provider, CodexIdSet& sources) {
  insert_known_provider_bucket(sources, provider.id);
  const auto config = provider_config(provider);
  if (!config) return;
  auto parsed = toml::Document::parse(*config);
  if (!parsed) return;
  for (const std::string& id : collect_codex_config_provider_ids(*parsed))
    insert_known_provider_bucket(sources, id);
  // A provider already filed under "custom" or our own id may still name its preset in the table's `name`.
  const auto root = parsed->get_string({"model_provider"});
  if (!root || (trim(*root) != "custom" && trim(*root) != "quilvane")) return;
  const std::string key(trim(*root));
  if (!codex_config_has_provider(*parsed, key)) return;
  const auto name = parsed->get_string({"model_providers", key, "name"});
  if (!name) return;
  if (auto known = canonical_bucket_id(trim(*name))) {
    sources.emplace(*known);
  } else if (trim(*name) == "E-FlowCode") {
    sources.emplace("eflowcode");
  }
}

struct TemplateRewrite {
  std::string config;
};

/// The provider's config with the table of its preset renamed to `custom` and the references to that table
/// repointed; nothing when it is left alone. A `custom` table of the user's own, or a profile that names
/// `custom` already, makes the provider pass over: renaming would replace that table or change what the
/// profile reaches.
Result<std::optional<TemplateRewrite>> rewrite_template(std::string_view config) {
  auto parsed = toml::Document::parse(config);
  if (!parsed) return fail_message("Invalid Codex config.toml: {}", parsed.error());
  toml::Document document = std::move(*parsed);
  const CodexIdSet ids = collect_codex_config_provider_ids(document);
  if (ids.empty()) return std::nullopt;
  const std::vector<std::string> profiles = profile_keys(document);
  const bool profile_names_custom =
      std::any_of(profiles.begin(), profiles.end(), [&](const std::string& key) {
        return document.get_string({"profiles", key, "model_provider"}) == kUnifiedProviderId;
      });
  if (document.kind({"model_providers", std::string(kUnifiedProviderId)}) != toml::ItemKind::None ||
      profile_names_custom)
    return std::nullopt;

  const auto root = document.get_string({"model_provider"});
  const std::optional<std::string> root_id = root && !is_blank(*root) ? owned(trim(*root)) : std::nullopt;
  const std::string chosen = root_id && ids.contains(*root_id) ? *root_id : *ids.begin();
  if (!document.is_table_like({"model_providers"}) ||
      !document.rename_table({"model_providers", chosen}, kUnifiedProviderId))
    return std::nullopt;
  auto edit = [&]() -> Result<void, std::string> {
    if (root_id == chosen) TRY(document.set_string({"model_provider"}, kUnifiedProviderId));
    for (const std::string& key : profiles) {
      if (document.get_string({"profiles", key, "model_provider"}) == chosen)
        TRY(document.set_string({"profiles", key, "model_provider"}, kUnifiedProviderId));
    }
    return {};
  };
  if (auto edited = edit(); !edited) return fail_message("Invalid Codex config.toml: {}", edited.error());
  auto text = document.print_checked();
  if (!text) return fail_message("Invalid Codex config.toml: {}", text.error());
  return TemplateRewrite{std::move(*text)};
}

Result<> write_provider_backup(Files& files, const Path& run_dir, const Provider& provider) {
  const Path folder = run_dir / "providers";
  TRY(create_folders(folder));
  const Json backup = JsonObject{{"providerId", provider.id}, {"settingsConfig", provider.settings_config}};
  return files.write_file_atomically(folder / codex_provider_backup_file_name(provider.id),
                                     write_json_pretty(backup));
}

}  // namespace

bool is_known_provider_bucket_id(std::string_view id) { return canonical_bucket_id(id).has_value(); }

void insert_known_provider_bucket(CodexIdSet& set, std::string_view id) {
  const std::string_view trimmed = trim(id);
  if (is_known_provider_bucket_id(trimmed)) set.emplace(trimmed);
}

bool codex_config_has_provider(const toml::Document& document, std::string_view id) {
  if (!document.is_table_like({"model_providers"}) ||
      document.table_style({"model_providers"}) == toml::TableStyle::Inline)
    return false;
  const auto style = document.table_style({"model_providers", std::string(id)});
  return style && *style != toml::TableStyle::Inline;
}

CodexIdSet collect_codex_config_provider_ids(const toml::Document& document) {
  CodexIdSet ids;
  insert_config_provider_bucket(ids, document, {"model_provider"});
  for (const std::string& key : profile_keys(document))
    insert_config_provider_bucket(ids, document, {"profiles", key, "model_provider"});
  return ids;
}

std::string codex_provider_backup_file_name(std::string_view provider_id) {
  std::string safe;
  for (const char c : provider_id)
    safe += is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' ? c : '_';
  if (safe.empty()) safe = "provider";
  return fmt::format("{}-{}.settings_config.json", safe, hex_encode_lower(sha256(provider_id).substr(0, 8)));
}

Result<CodexHistoryMigrationReport> migrate_codex_third_party_history_buckets(Files& files,
                                                                              Database& database) {
  SettingsStore& store = settings_store();
  if (const auto migrations = store.get_app_settings().local_migrations;
      migrations && migrations->codex_third_party_history_provider_bucket_v1 &&
      migrations->codex_third_party_history_provider_bucket_v1->scanned_history_files)
    return CodexHistoryMigrationReport{{}, "already_migrated", 0, 0};

  const auto providers = TRY(get_all_providers(database, kApp));
  CodexIdSet sources;
  for (const auto& [id, provider] : providers)
    if (takes_part(provider)) collect_buckets(provider, sources);

  CodexThirdPartyHistoryProviderBucketMigration record{
      format_rfc3339(now()), std::string(kCodexUnifiedBucket), {}, 0, 0, true};
  if (sources.empty()) {
    TRY(with_thread_files([&](Files& files) {
      return store.record_codex_third_party_history_bucket_migration(files, record);
    }));
    return CodexHistoryMigrationReport{{}, "no_third_party_provider_ids", 0, 0};
  }
  const Path run_dir = create_codex_migration_backup_dir(kCodexBucketMigrationFolder);
  const Path codex_dir = get_codex_config_dir();
  record.migrated_jsonl_files = TRY(migrate_codex_session_files(files, codex_dir, sources, run_dir));
  record.migrated_state_rows = TRY(migrate_codex_state_db_providers(files, codex_dir, sources, run_dir));
  record.source_provider_ids.assign(sources.begin(), sources.end());
  record.completed_at = format_rfc3339(now());
  TRY(with_thread_files(
      [&](Files& files) { return store.record_codex_third_party_history_bucket_migration(files, record); }));
  return CodexHistoryMigrationReport{record.source_provider_ids, std::nullopt, record.migrated_jsonl_files,
                                     record.migrated_state_rows};
}

Result<CodexHistoryMigrationReport> migrate_codex_provider_templates(Files& files, Database& database) {
  SettingsStore& store = settings_store();
  if (const auto migrations = store.get_app_settings().local_migrations;
      migrations && migrations->codex_provider_template_v1)
    return CodexHistoryMigrationReport{{}, "already_migrated", 0, 0};

  const Path run_dir = create_codex_migration_backup_dir(kCodexBucketMigrationFolder);
  const auto providers = TRY(get_all_providers(database, kApp));
  std::vector<std::string> migrated;
  for (const auto& [id, provider] : providers) {
    const auto config = provider_config(provider);
    if (!takes_part(provider) || !provider.settings_config.is_object() || !config || is_blank(*config))
      continue;
    const auto rewrite = TRY(rewrite_template(*config));
    if (!rewrite) continue;
    TRY(write_provider_backup(files, run_dir, provider));
    Json settings = provider.settings_config;
    settings.as_object()["config"] = rewrite->config;
    TRY(update_provider_settings_config(database, kApp, provider.id, settings));
    migrated.push_back(provider.id);
  }
  TRY(with_thread_files([&](Files& files) {
    return store.record_codex_provider_template_migration(
        files, CodexProviderTemplateMigration{format_rfc3339(now()), migrated});
  }));
  return CodexHistoryMigrationReport{std::move(migrated), std::nullopt, 0, 0};
}

}  // namespace quilvane
