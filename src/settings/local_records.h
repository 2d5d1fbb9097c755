// Small records of the settings file: which apps the window shows, and which one-time migrations of the Codex
// history this device has done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "model/app_flags.h"

namespace quilvane {

/// Every tool, each under its id; before anything is read, those the window shows at first are on.
const AppKeys& visible_app_keys();
/// The tools the window shows.
using VisibleApps = KeyedAppFlags<visible_app_keys>;

/// `completed_at` of each migration is RFC 3339 text in UTC; nothing here parses it.
struct CodexThirdPartyHistoryProviderBucketMigration {
  std::string completed_at;
  std::string target_provider_id;
  std::vector<std::string> source_provider_ids;
  std::uint64_t migrated_jsonl_files = 0;
  std::uint64_t migrated_state_rows = 0;
  bool scanned_history_files = false;

  bool operator==(const CodexThirdPartyHistoryProviderBucketMigration&) const = default;

  using Self = CodexThirdPartyHistoryProviderBucketMigration;
  static constexpr auto fields =
      record("CodexThirdPartyHistoryProviderBucketMigration", required("completedAt", &Self::completed_at),
             required("targetProviderId", &Self::target_provider_id),
             defaulted("sourceProviderIds", &Self::source_provider_ids).omit_empty(),
             defaulted("migratedJsonlFiles", &Self::migrated_jsonl_files),
             defaulted("migratedStateRows", &Self::migrated_state_rows),
             defaulted("scannedHistoryFiles", &Self::scanned_history_files));
};

struct CodexProviderTemplateMigration {
  std::string completed_at;
  std::vector<std::string> migrated_provider_ids;

  bool operator==(const CodexProviderTemplateMigration&) const = default;

  static constexpr auto fields = record(
      "CodexProviderTemplateMigration",
      required("completedAt", &CodexProviderTemplateMigration::completed_at),
      defaulted("migratedProviderIds", &CodexProviderTemplateMigration::migrated_provider_ids).omit_empty());
};

struct CodexOfficialHistoryUnifyMigration {
  std::string completed_at;
  std::string target_provider_id;
  std::uint64_t migrated_jsonl_files = 0;
  std::uint64_t migrated_state_rows = 0;
  std::optional<std::string>
      codex_config_dir;  ///< The directory it worked on; done only while that is current.

  bool operator==(const CodexOfficialHistoryUnifyMigration&) const = default;

  using Self = CodexOfficialHistoryUnifyMigration;
  static constexpr auto fields =
      record("CodexOfficialHistoryUnifyMigration", required("completedAt", &Self::completed_at),
             required("targetProviderId", &Self::target_provider_id),
             defaulted("migratedJsonlFiles", &Self::migrated_jsonl_files),
             defaulted("migratedStateRows", &Self::migrated_state_rows),
             defaulted("codexConfigDir", &Self::codex_config_dir).omit_none());
};

struct LocalMigrations {
  std::optional<CodexThirdPartyHistoryProviderBucketMigration> codex_third_party_history_provider_bucket_v1;
  std::optional<CodexProviderTemplateMigration> codex_provider_template_v1;
  std::optional<CodexOfficialHistoryUnifyMigration> codex_official_history_unify_v1;

  bool operator==(const LocalMigrations&) const = default;

  static constexpr auto fields =
      record("LocalMigrations",
             defaulted("codexThirdPartyHistoryProviderBucketV1",
                       &LocalMigrations::codex_third_party_history_provider_bucket_v1)
                 .omit_none(),
             defaulted("codexProviderTemplateV1", &LocalMigrations::codex_provider_template_v1).omit_none(),
             defaulted("codexOfficialHistoryUnifyV1", &LocalMigrations::codex_official_history_unify_v1)
                 .omit_none());
};

}  // namespace quilvane
