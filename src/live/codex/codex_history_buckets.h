// Two one-time migrations that bring Codex providers which use a known third-party preset id as Codex's
// provider id (and so as their history bucket) into the shared bucket "custom": one moves their
// conversations, the other renames the provider table in each stored provider's `config.toml` text.
#pragma once

#include <string_view>

#include "formats/toml_document.h"
#include "live/codex/codex_history_rewrite.h"
#include "live/codex/codex_history_unify.h"

namespace quilvane {

class Database;

inline constexpr std::string_view kCodexBucketMigrationFolder = "codex-history-provider-migration-v1";

Result<CodexHistoryMigrationReport> migrate_codex_third_party_history_buckets(Files& files,
                                                                              Database& database);
/// Reports the rewritten provider ids as its source ids.
Result<CodexHistoryMigrationReport> migrate_codex_provider_templates(Files& files, Database& database);

/// One of the preset ids, ignoring ASCII case.
bool is_known_provider_bucket_id(std::string_view id);
/// Adds the trimmed id, as spelt, when it is a known one.
void insert_known_provider_bucket(CodexIdSet& set, std::string_view id);
/// A header table (not an inline one) under exactly that key of `model_providers`.
bool codex_config_has_provider(const toml::Document& document, std::string_view id);
/// The known ids that the root `model_provider` and the profiles name and that have their own table.
CodexIdSet collect_codex_config_provider_ids(const toml::Document& document);
/// `<id with unsafe characters as "_">-<16 hex digits>.settings_config.json`.
std::string codex_provider_backup_file_name(std::string_view provider_id);

}  // namespace quilvane
