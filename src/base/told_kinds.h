// Every kind of failure and of warning a command can answer the window, each with the names of its
// parameters: the one table that the core tells from and the window has its words for (see base/told.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quilvane {

// Each value is also the index of its row in `kToldKinds`, so a new kind needs its enumerator and
// its row at the same position. Failures and warnings share one numbering, and the numbers
// themselves do not go out: the JSON that `failure_json` builds carries the row's name.
enum class Told : std::uint8_t {
  // Failures.
  Failed,
  Config,
  InvalidInput,
  Conflict,
  Io,
  IoContext,
  Json,
  JsonSerialize,
  Toml,
  Lock,
  McpValidation,
  // Like `Failed`, this says no more than the error's text, so `specific_told` gives nothing for
  // it.
  Message,
  HttpStatus,
  // Chosen by `told_of` in place of `HttpStatus` when the status is 401 or 403.
  UpstreamRefusedKey,
  // Its parameters are the texts themselves, taken from the error's "zh" and "en" fields.
  Localized,
  Database,
  OmoConfigNotFound,
  AllProvidersCircuitOpen,
  NoProvidersConfigured,
  // From here to the end, `told_of` derives none of the kinds from an error's variant; they have
  // to be named explicitly, as through `told_as`, `coded_failure` or `warning`.
  CommandNotFound,
  NoUpdateChannel,
  FolderMissing,
  PortInUse,
  NoNetwork,
  UpstreamTimeout,
  FileTooLarge,
  // Warnings: what a command went on without.
  FormatNeedsTakeover,
  McpSyncFailed,
  HandEditsNotKept,
  SwitchNoteLeft,
  EditNoteLeft,
  ProxySwitchLeftOn,
  ProxyLeftOn,
  UserChoiceNotRestored,
  TakeoverNoteNotStored,
  TakeoverNoteLeft,
  TakeoverFlagLeft,
  ReplaceNoteLeft,
  SyncStatusNotStored,
  SkillBackupsNotPruned,
  // Values are given by position, so the tool comes before the skill, as in the table row.
  SkillEntryLeft,
  HermesModelDefaultsFailed,
  BackfillFailed,
  CommonConfigSyncFailed,
  CodexAuthCleanupFailed,
  CodexLiveAuthNotRenewed,
  ProfileNotSaved,
  ProfileScopeEmpty,
  ProfileTakeoverNotReleased,
  ProfileProviderGone,
  ProfileSwitchFailed,
  // This kind and the next use all three parameter slots; a fourth parameter would need a wider
  // array in `ToldKind`.
  ProfileItemGone,
  ProfileItemNotToggled,
  PromptNoteLeft,
  McpNoteLeft,
  SkillNoteLeft,
  KeptCopyNotTheTools,
  TakeoverNotTakenUp,
};

/// A kind and the names of its parameters, which are texts: the tool is its id, the provider its id.
struct ToldKind {
  // Repeats the row's position, which lets the assertion below compare the two.
  Told told;
  // The text form of the kind, used by `enum_names` for records and by `failure_json` for the
  // window. Changing it changes what both write.
  std::string_view name;
  // Unused slots stay empty and must come last, because readers stop at the first empty name: a
  // gap would hide the parameters after it. Reordering the names changes which value each one
  // receives, as callers pass values by position.
  std::array<std::string_view, 3> params = {};
};

// Rows follow the order of `Told`, since lookup is by index rather than by search.
inline constexpr ToldKind kToldKinds[] = {
    {Told::Failed, "failed"},
    {Told::Config, "config"},
    {Told::InvalidInput, "invalid_input"},
    {Told::Conflict, "conflict"},
    {Told::Io, "io", {"path"}},
    {Told::IoContext, "io_context"},
    {Told::Json, "json", {"path"}},
    {Told::JsonSerialize, "json_serialize"},
    {Told::Toml, "toml", {"path"}},
    {Told::Lock, "lock"},
    {Told::McpValidation, "mcp_validation"},
    {Told::Message, "message"},
    {Told::HttpStatus, "http_status", {"status"}},
    {Told::UpstreamRefusedKey, "upstream_refused_key", {"status"}},
    {Told::Localized, "localized", {"zh", "en"}},
    {Told::Database, "database"},
    {Told::OmoConfigNotFound, "omo_config_not_found"},
    {Told::AllProvidersCircuitOpen, "all_providers_circuit_open"},
    {Told::NoProvidersConfigured, "no_providers_configured"},
    {Told::CommandNotFound, "command_not_found", {"command"}},
    {Told::NoUpdateChannel, "no_update_channel"},
    {Told::FolderMissing, "folder_missing", {"path"}},
    {Told::PortInUse, "port_in_use", {"port"}},
    {Told::NoNetwork, "no_network"},
    {Told::UpstreamTimeout, "upstream_timeout"},
    {Told::FileTooLarge, "file_too_large", {"path", "size"}},
    {Told::FormatNeedsTakeover, "format_needs_takeover", {"format"}},
    {Told::McpSyncFailed, "mcp_sync_failed", {"tool"}},
    {Told::HandEditsNotKept, "hand_edits_not_kept", {"tool"}},
    {Told::SwitchNoteLeft, "switch_note_left", {"tool"}},
    {Told::EditNoteLeft, "edit_note_left", {"tool"}},
    {Told::ProxySwitchLeftOn, "proxy_switch_left_on"},
    {Told::ProxyLeftOn, "proxy_left_on"},
    {Told::UserChoiceNotRestored, "user_choice_not_restored", {"tool"}},
    {Told::TakeoverNoteNotStored, "takeover_note_not_stored", {"tool"}},
    {Told::TakeoverNoteLeft, "takeover_note_left", {"tool"}},
    {Told::TakeoverFlagLeft, "takeover_flag_left", {"tool"}},
    {Told::ReplaceNoteLeft, "replace_note_left"},
    {Told::SyncStatusNotStored, "sync_status_not_stored"},
    {Told::SkillBackupsNotPruned, "skill_backups_not_pruned"},
    {Told::SkillEntryLeft, "skill_entry_left", {"tool", "skill"}},
    {Told::HermesModelDefaultsFailed, "hermes_model_defaults_failed", {"provider"}},
    {Told::BackfillFailed, "backfill_failed", {"provider"}},
    {Told::CommonConfigSyncFailed, "common_config_sync_failed", {"provider"}},
    {Told::CodexAuthCleanupFailed, "codex_auth_cleanup_failed"},
    {Told::CodexLiveAuthNotRenewed, "codex_live_auth_not_renewed"},
    {Told::ProfileNotSaved, "profile_not_saved", {"profile"}},
    {Told::ProfileScopeEmpty, "profile_scope_empty", {"tool"}},
    {Told::ProfileTakeoverNotReleased, "profile_takeover_not_released", {"tool"}},
    {Told::ProfileProviderGone, "profile_provider_gone", {"tool", "provider"}},
    {Told::ProfileSwitchFailed, "profile_switch_failed", {"tool", "provider"}},
    {Told::ProfileItemGone, "profile_item_gone", {"tool", "item", "name"}},
    {Told::ProfileItemNotToggled, "profile_item_not_toggled", {"tool", "item", "name"}},
    {Told::PromptNoteLeft, "prompt_note_left"},
    {Told::McpNoteLeft, "mcp_note_left"},
    {Told::SkillNoteLeft, "skill_note_left"},
    {Told::KeptCopyNotTheTools, "kept_copy_not_the_tools", {"tool"}},
    {Told::TakeoverNotTakenUp, "takeover_not_taken_up", {"tool"}},
};

// Does no bounds check, so `told` must be a real enumerator and not a number cast from outside.
constexpr const ToldKind& told_kind(Told told) { return kToldKinds[static_cast<std::size_t>(told)]; }

// Stops the build when a row is out of place, which would otherwise give kinds the names and
// parameters of their neighbours.
static_assert(
    [] {
      for (std::size_t i = 0; i < std::size(kToldKinds); ++i) {
        // Without the `Io` row, for example, position 4 would hold `IoContext`, whose value is 5,
        // and the check would fail there.
        if (static_cast<std::size_t>(kToldKinds[i].told) != i) return false;
      }
      return true;
    }(),
    "kToldKinds lists the kinds in the order of Told");

}  // namespace quilvane
