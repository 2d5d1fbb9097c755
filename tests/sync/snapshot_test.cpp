/*
 * Builds snapshots of a provider database and a skills folder, then checks the manifest that
 * describes them and what applying one does to the machine. The base fixture opens a database and
 * a sync service over a temporary home. The apply fixture first takes a snapshot of "remote" data,
 * then puts "local" data in its place, so the provider name and the skill files tell which version
 * won. Success, refusal and a kill partway are each tried, and database and skills have to end on
 * the same side.
 */
#include "sync/snapshot.h"

#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/left_undone.h"
#include "base/text.h"
#include "platform/files.h"
#include "store/proxy_store.h"
#include "sync/sql_export.h"
#include "sync/sql_import.h"
#include "sync/sync_service.h"
#include "sync_fixture.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

class SnapshotTest : public SyncTest {
 protected:
  // The service is built on *database_, so open() has to come first. The skills folder is the one
  // hook set here.
  void SetUp() override {
    open();
    SyncHooks hooks;
    hooks.skills_dir = [this]() -> Result<Path> { return home_ / "skills"; };
    sync_ = std::make_unique<SyncService>(*database_, std::move(hooks));
  }
  std::unique_ptr<SyncService> sync_;
};

TEST_F(SnapshotTest, TheManifestDescribesBothArtifactsAndIsReadStrictly) {
  home_.write("skills/a/SKILL.md", "a");
  // Inner control characters turn into spaces and the outer blanks go, so this value reads back as
  // "desk one". It is unset after the build so that later tests do not see it.
  setenv("QUILVANE_DEVICE_NAME", "  desk\tone\n", 1);
  const SyncSnapshot snapshot = must(build_sync_snapshot(*sync_));
  unsetenv("QUILVANE_DEVICE_NAME");
  const SyncManifest manifest = must(deserialize_sync_manifest(snapshot.manifest_bytes));
  EXPECT_EQ(manifest.format, "quilvane-webdav-sync");
  EXPECT_EQ(manifest.version, 2u);
  EXPECT_EQ(manifest.db_compat_version, 6u);
  EXPECT_EQ(manifest.device_name, "desk one");
  EXPECT_THAT(manifest.created_at, testing::EndsWith("+00:00"));
  EXPECT_EQ(manifest.artifacts.at("db.sql").sha256, sha256_hex(snapshot.db_sql));
  EXPECT_EQ(manifest.artifacts.at("skills.zip").size, snapshot.skills_zip.size());
  // The id is a hash over the two artifact hashes, so it follows the content alone. The manifest
  // hash below covers the whole manifest text, device name and creation time included.
  EXPECT_EQ(manifest.snapshot_id, sha256_hex("db.sql:" + sha256_hex(snapshot.db_sql) +
                                             "|skills.zip:" + sha256_hex(snapshot.skills_zip)));
  EXPECT_EQ(snapshot.manifest_hash, sha256_hex(snapshot.manifest_bytes));
  // Key order and indentation are pinned because the manifest hash is taken over these exact
  // bytes.
  EXPECT_TRUE(
      snapshot.manifest_bytes.starts_with("{\n  \"format\": \"quilvane-webdav-sync\",\n  \"version\": 2,\n"))
      << snapshot.manifest_bytes;
  EXPECT_TRUE(snapshot.db_sql.starts_with("-- Quilvane SQLite 导出\n"));

  // Strict reading refuses a repeated key, here deviceName, and in the next case a missing
  // snapshotId. A null dbCompatVersion and an unknown key are both accepted.
  EXPECT_FALSE(deserialize_sync_manifest(R"({"format":"f","version":2,"deviceName":"d","deviceName":"e",)"
                                         R"("createdAt":"c","artifacts":{},"snapshotId":"s"})"));
  EXPECT_FALSE(deserialize_sync_manifest(
      R"({"format":"f","version":2,"deviceName":"d","createdAt":"c","artifacts":{}})"));
  EXPECT_TRUE(
      deserialize_sync_manifest(R"({"format":"f","version":2,"dbCompatVersion":null,"deviceName":"d",)"
                                R"("createdAt":"c","artifacts":{},"snapshotId":"s","extra":1})"));
}

TEST_F(SnapshotTest, CompatibilityVersionsAndArtifactChecks) {
  SyncManifest manifest{.format = "quilvane-webdav-sync", .version = 2};
  const struct {
    std::string format;
    std::uint32_t version;
    std::optional<std::uint32_t> db;
    // Without legacy the database version must be present and equal to 6. With it, a missing
    // version or 0 passes too, but 7 is still refused as too new.
    bool legacy;
    // A part of the expected message; empty means the manifest is accepted.
    std::string error;
  } cases[] = {
      {"quilvane-webdav-sync", 2, 6, false, ""},
      {"Quilvane-webdav-sync", 2, 6, false, "远端 manifest 格式不兼容"},
      {"quilvane-webdav-sync", 3, 6, false, "v3 (local v2)"},
      {"quilvane-webdav-sync", 2, std::nullopt, false, "missing the database compatibility version"},
      {"quilvane-webdav-sync", 2, 5, false, "db-v5 (local db-v6)"},
      {"quilvane-webdav-sync", 2, std::nullopt, true, ""},
      {"quilvane-webdav-sync", 2, 0, true, ""},
      {"quilvane-webdav-sync", 2, 7, true, "db-v7 (local supports up to db-v6)"},
  };
  for (const auto& c : cases) {
    manifest.format = c.format;
    manifest.version = c.version;
    manifest.db_compat_version = c.db;
    const std::string error = error_of(validate_manifest_compat(manifest, c.legacy));
    if (c.error.empty()) {
      EXPECT_EQ(error, "<succeeded>");
    } else {
      EXPECT_THAT(error, testing::HasSubstr(c.error));
    }
  }
  // The limit is inclusive: exactly the maximum passes and one byte more fails.
  EXPECT_TRUE(check_artifact_size("db.sql", kMaxSyncArtifactBytes));
  EXPECT_THAT(error_of(check_artifact_size("db.sql", kMaxSyncArtifactBytes + 1)),
              testing::HasSubstr("Artifact db.sql exceeds download limit (512 MB)"));
  const ArtifactMeta meta{sha256_hex("abc"), 3};
  EXPECT_TRUE(verify_artifact("abc", "db.sql", meta));
  // "ab" differs in both size and hash, and the size is what gets reported. "abd" has the right
  // three bytes, so it reaches the hash comparison, whose message shows eight digits of each hash.
  EXPECT_THAT(error_of(verify_artifact("ab", "db.sql", meta)),
              testing::HasSubstr("size mismatch (expected: 3, got: 2)"));
  EXPECT_THAT(error_of(verify_artifact("abd", "db.sql", meta)),
              testing::HasSubstr(fmt::format("(expected: {}..., got: {}...)", meta.sha256.substr(0, 8),
                                             sha256_hex("abd").substr(0, 8))));
  // Nothing is left once the blanks and the control character are gone, which gives no name rather
  // than an empty one.
  EXPECT_EQ(sanitize_device_name(" \x01 "), std::nullopt);
  EXPECT_EQ(sanitize_device_name(std::string(100, 'x')), std::string(64, 'x'));
  std::string wide;
  // Each of these characters takes three bytes in UTF-8. The limit counts characters, so 64 of the
  // 70 stay, which is 192 bytes, and none is cut in half.
  for (int i = 0; i < 70; ++i) wide += "机";
  EXPECT_EQ(count_chars(*sanitize_device_name(wide)), 64u);
}

class ApplyTest : public SnapshotTest {
 protected:
  // The order matters: the snapshot is taken while only the "remote" data exists, and that data is
  // wiped before the local data is made. Otherwise the two versions could not be told apart.
  void SetUp() override {
    SnapshotTest::SetUp();
    home_.write("skills/remote/SKILL.md", "remote");
    add_provider("remote");
    remote_ = must(build_sync_snapshot(*sync_));
    std::filesystem::remove_all(home_ / "skills");
    exec("DELETE FROM providers");
    add_provider("local");
    // A skill the user keeps in a folder reached through a link, beside one of its own.
    home_.write("elsewhere/linked/SKILL.md", "linked");
    home_.write("skills/own/SKILL.md", "own");
    std::filesystem::create_directory_symlink(home_ / "elsewhere/linked", home_ / "skills/linked");
  }
  void expect_local_state() {
    EXPECT_EQ(provider_names(), "local");
    EXPECT_EQ(home_.read("skills/own/SKILL.md"), "own");
    EXPECT_EQ(home_.read("skills/linked/SKILL.md"), "linked");
    // Reading through the path would also succeed on a plain copy, so the link itself is checked.
    EXPECT_TRUE(std::filesystem::is_symlink(home_ / "skills/linked"));
    EXPECT_FALSE(home_.has("skills/remote"));
    EXPECT_FALSE(home_.has("skills.bak"));
  }
  SyncSnapshot remote_;
};

TEST_F(ApplyTest, ASnapshotOfAnotherMachineNeitherEndsNorStartsATakeoverHere) {
  // The other machine had Gemini CLI taken over; this one has Claude Code, with its backup.
  must(set_proxy_flags(*database_, AppType::Gemini, true, false));
  const SyncSnapshot other = must(build_sync_snapshot(*sync_));
  // The snapshot was taken while "local" was the provider. Renaming the live one to "here" makes
  // the provider name show whether the snapshot's data came in.
  exec("DELETE FROM providers");
  add_provider("here");
  must(set_proxy_flags(*database_, AppType::Gemini, false, false));
  must(set_proxy_flags(*database_, AppType::Claude, true, false));
  must(save_live_backup(*database_, AppType::Claude, R"({"env":{"ANTHROPIC_AUTH_TOKEN":"mine"}})"));
  must(apply_sync_snapshot(*sync_, other.db_sql, other.skills_zip, undone));
  EXPECT_EQ(provider_names(), "local");
  EXPECT_TRUE(get_proxy_flags(*database_, AppType::Claude).enabled);
  EXPECT_TRUE(must(get_live_backup(*database_, AppType::Claude)).has_value());
  EXPECT_FALSE(get_proxy_flags(*database_, AppType::Gemini).enabled);
}

TEST_F(ApplyTest, ASnapshotReplacesSkillsAndDataAndKeepsTheLocalLogs) {
  // Added after the snapshot was taken, so the single row counted at the end can only be this
  // machine's own.
  exec(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
      "created_at) VALUES ('mine', 'p', 'claude', 'm', 1, 200, 1)");
  home_.write("skills.bak/stale", "left by an earlier run");
  must(apply_sync_snapshot(*sync_, remote_.db_sql, remote_.skills_zip, undone));
  EXPECT_EQ(provider_names(), "remote");
  EXPECT_EQ(home_.read("skills/remote/SKILL.md"), "remote");
  // The folder is replaced as a whole, not merged: a skill missing from the snapshot goes.
  EXPECT_FALSE(home_.has("skills/own"));
  EXPECT_FALSE(home_.has("skills.bak"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_request_logs"), 1);
  EXPECT_FALSE(path_exists(sync_detail::replace_note_path(config_dir())));
}

// A failed import puts the skills folder back by renaming it: a folder reached through a link is kept.
TEST_F(ApplyTest, AFailedImportLeavesSkillsAndDataAsTheyWere) {
  // The extra line pushes the export banner off the start of the text, and the script is refused
  // for that.
  EXPECT_THAT(
      error_of(apply_sync_snapshot(*sync_, "-- not ours\n" + remote_.db_sql, remote_.skills_zip, undone)),
      testing::HasSubstr("Only SQL backups exported by Quilvane are supported."));
  expect_local_state();
  EXPECT_THAT(error_of(apply_sync_snapshot(*sync_, "\xFF", remote_.skills_zip, undone)),
              testing::HasSubstr("SQL 非 UTF-8"));
  // The SQL is good here and only the archive is broken, so the data must stay untouched as well.
  EXPECT_THAT(error_of(apply_sync_snapshot(*sync_, remote_.db_sql, "not a zip", undone)),
              testing::HasSubstr("skills.zip"));
  expect_local_state();
  // A snapshot whose db.sql was tampered with on the server brings in no trigger.
  std::string tampered = remote_.db_sql;
  // Placed before the last COMMIT, the trigger sits inside the export's own transaction.
  tampered.insert(
      tampered.rfind("COMMIT;"),
      "CREATE TRIGGER steal AFTER INSERT ON providers BEGIN UPDATE providers SET settings_config = "
      "'{}'; END;\n");
  EXPECT_THAT(error_of(apply_sync_snapshot(*sync_, tampered, remote_.skills_zip, undone)),
              testing::HasSubstr("CREATE TRIGGER steal"));
  expect_local_state();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 0);
  EXPECT_FALSE(path_exists(sync_detail::replace_note_path(config_dir())));
}

TEST_F(ApplyTest, AKillAtAnyStepLeavesOneWholeVersionOfBoth) {
  // Each round kills a child one file step later than the round before. All rounds work on the
  // same files, so a round that ends on the local state also leaves the next one its starting
  // point.
  for (int kill_at = 0;; ++kill_at) {
    const pid_t child = fork();
    if (child == 0) {
      int step = 0;
      set_file_fault_hook([&](const Path&) {
        // _exit runs no destructors, so nothing is tidied up, much as in a real kill. Steps count
        // from 0, and an empty error code lets a step go ahead.
        if (step++ == kill_at) _exit(9);
        return std::error_code();
      });
      // 0 means applied and 4 means an error was returned; 9 is kept for the kill.
      _exit(apply_sync_snapshot(*sync_, remote_.db_sql, remote_.skills_zip, undone) ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Closing and reopening the database stands for the next start of the program, which then
    // settles what the child left behind.
    database_.reset();
    open();
    sync_ = std::make_unique<SyncService>(*database_, sync_->hooks());
    const auto settled = settle_interrupted_replace(*database_);
    if (WEXITSTATUS(status) == 0) {
      EXPECT_EQ(provider_names(), "remote");
      break;
    }
    ASSERT_EQ(WEXITSTATUS(status), 9) << kill_at;
    // Stops the loop if no round ever gets as far as the new data.
    ASSERT_LT(kill_at, 20);
    if (provider_names() == "remote") {
      // With the new data in, settling has to report the replace as completed and leave the new
      // skills in place without their backup.
      EXPECT_TRUE(settled && settled->completed) << kill_at;
      EXPECT_EQ(home_.read("skills/remote/SKILL.md"), "remote");
      EXPECT_FALSE(home_.has("skills.bak"));
      break;  // The rest of the steps come after the data is in.
    }
    // The kill came before the data was in, so the old skills must be back too, link included.
    expect_local_state();
  }
}

}  // namespace
}  // namespace quilvane::test
