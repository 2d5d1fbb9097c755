// A record read from a JSON array: every field that has a default, an empty optional one included, may be
// left off the end; the others must be there. The messages name the first missing position.
#include <gmock/gmock.h>

#include "accounts/codex_oauth.h"
#include "accounts/copilot_auth.h"
#include "accounts/xai_oauth.h"
#include "live/codex/codex_managed_auth.h"
#include "providers/profile_service.h"
#include "settings/app_settings.h"
#include "settings/legacy_config.h"
#include "settings/local_records.h"
#include "settings/sync_settings.h"
#include "sync/snapshot.h"
#include "usage/model_pricing_service.h"

namespace quilvane::test {
namespace {

template <class T>
std::string read_as(std::string_view array) {
  const auto value = parse_json(array);
  if (!value) return "not JSON";
  const auto read = from_json<T>(*value);
  return read ? "read" : read.error();
}

TEST(RecordArrayForm, DefaultedPositionsMayBeLeftOff) {
  using namespace accounts;
  const struct {
    std::string_view record;
    std::string answer;
    std::string_view expected;
  } cases[] = {
      // Every position has a default.
      {"AppSettings", read_as<AppSettings>("[]"), "read"},
      {"LocalMigrations", read_as<LocalMigrations>("[]"), "read"},
      {"WebDavSyncStatus", read_as<WebDavSyncStatus>("[]"), "read"},
      {"WebDavSyncSettings", read_as<WebDavSyncSettings>("[]"), "read"},
      {"S3SyncSettings", read_as<S3SyncSettings>("[]"), "read"},
      {"CommonConfigSnippets", read_as<CommonConfigSnippets>("[]"), "read"},
      {"ModelsDevSyncConfig", read_as<ModelsDevSyncConfig>("[]"), "read"},
      // Required positions after defaulted ones.
      {"CodexAccountData", read_as<CodexAccountData>(R"(["a"])"),
       "invalid length 3, expected struct CodexAccountData with 8 elements"},
      {"CodexAccountData", read_as<CodexAccountData>(R"(["a", null, null, "r", 1])"), "read"},
      {"XaiAccountData", read_as<XaiAccountData>(R"(["a"])"),
       "invalid length 2, expected struct XaiAccountData with 5 elements"},
      {"XaiAccountData", read_as<XaiAccountData>(R"(["a", null, "r", 1])"), "read"},
      {"GitHubAccountData", read_as<GitHubAccountData>(R"(["t", {"login": "l", "id": 1}, 1])"), "read"},
      {"CopilotEndpoints", read_as<CopilotEndpoints>(R"(["https://api.example"])"), "read"},
      {"CopilotUsageResponse",
       read_as<CopilotUsageResponse>(
           R"(["plan", "date", [[1, 1, 1, false], [1, 1, 1, false], [1, 1, 1, false]]])"),
       "read"},
      {"CodexManagedOAuthLiveAuthMarker", read_as<CodexManagedOAuthLiveAuthMarker>(R"([3, "a"])"), "read"},
      {"CodexOfficialHistoryUnifyMigration", read_as<CodexOfficialHistoryUnifyMigration>(R"(["t", "p"])"),
       "read"},
      {"SyncManifest", read_as<SyncManifest>(R"(["f", 1])"),
       "invalid length 3, expected struct SyncManifest with 7 elements"},
  };
  for (const auto& [record, answer, expected] : cases) EXPECT_EQ(answer, expected) << record;
}

}  // namespace
}  // namespace quilvane::test
