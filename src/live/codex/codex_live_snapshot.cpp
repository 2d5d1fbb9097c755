#include "live/codex/codex_live_snapshot.h"

#include "base/text.h"
#include "base/told_kinds.h"
#include "live/codex/codex_live_files.h"
#include "live/codex/codex_managed_auth.h"
#include "live/codex/codex_model_catalog.h"

namespace quilvane {
namespace {

struct OwnershipKey {
  std::string key;
  std::optional<std::int64_t> refreshed_at;
};

/// Who an `auth.json` belongs to: the managed account when the marker vouches for it, else Codex's own login.
std::optional<OwnershipKey> ownership_key(const FileSnapshot& auth, const FileSnapshot& marker) {
  if (!auth.content) return std::nullopt;
  const auto value = parse_json(*auth.content);
  if (!value) return std::nullopt;
  const auto account = codex_managed_auth_account(*value);
  if (!account) return std::nullopt;
  const auto identity = codex_auth_identity_key(*value);
  const auto refreshed_at = codex_auth_last_refresh(*value);
  if (marker.content && identity) {
    if (auto read = from_json_text<CodexManagedOAuthLiveAuthMarker>(*marker.content)) {
      const bool matches =
          (read->version == 1 || read->version == 2)
              ? read->account_id == *account
              : read->version == 3 && read->chatgpt_account_id == *account && read->user_identity == identity;
      if (matches)
        return OwnershipKey{fmt::format("managed:{}:{}", read->account_id, *identity), refreshed_at};
    }
  }
  return OwnershipKey{"native:" + identity.value_or(*account), refreshed_at};
}

}  // namespace

Result<CodexLiveSnapshot> snapshot_codex_live_files(Files& files) {
  return CodexLiveSnapshot{TRY(files.capture_file_snapshot(get_codex_auth_path())),
                           TRY(files.capture_file_snapshot(get_codex_config_path())),
                           TRY(files.capture_file_snapshot(get_codex_model_catalog_path())),
                           TRY(files.capture_file_snapshot(get_codex_managed_oauth_marker_path()))};
}

Result<> restore_codex_live_snapshot(Files& files, const CodexLiveSnapshot& snapshot) {
  std::vector<std::string> failures;
  auto current_auth = files.capture_file_snapshot(snapshot.auth.path);
  if (!current_auth) failures.push_back(fmt::format("inspect current auth: {}", current_auth.error()));
  auto current_marker = files.capture_file_snapshot(snapshot.managed_marker.path);
  if (!current_marker)
    failures.push_back(fmt::format("inspect current managed marker: {}", current_marker.error()));

  bool keep_current_login = false;
  if (current_auth && current_marker) {
    const auto before = ownership_key(snapshot.auth, snapshot.managed_marker);
    const auto now = ownership_key(*current_auth, *current_marker);
    keep_current_login = before && now && before->key == now->key && now->refreshed_at &&
                         (!before->refreshed_at || *before->refreshed_at < *now->refreshed_at);
  }

  std::vector<std::string> unrestored;
  auto restore = [&](const FileSnapshot& file, std::string_view name) {
    if (auto restored = files.restore_file_snapshot(file); !restored) {
      failures.push_back(fmt::format("{}: {}", name, restored.error()));
      unrestored.push_back(path_text(file.path));
    }
  };
  restore(snapshot.catalog, "catalog");
  restore(snapshot.config, "config");
  if (!keep_current_login) {
    restore(snapshot.auth, "auth");
    restore(snapshot.managed_marker, "managed marker");
  }
  if (!failures.empty()) {
    return fail(AppError::message(fmt::format("恢复 Codex Live 状态失败: {}", join(failures, "; ")))
                    .told_as(Told::FilesNotRestored, {join(unrestored, ", ")}));
  }
  return {};
}

}  // namespace quilvane
