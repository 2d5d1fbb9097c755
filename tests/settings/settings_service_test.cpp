/*
 * Drives save_settings against a SettingsStore in a temporary home. The usual path takes a copy
 * from get_settings_for_frontend, edits it and passes it to save_settings, which merges it with
 * the stored record before writing. Results are read from the same store, or from a second one
 * opened on the same path, which has to load what was saved. The toggle test feeds in its own
 * callbacks to steer the outcome and count migrations.
 */
#include "settings/settings_service.h"

#include "platform/write_plan.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;

// Members are built in the order they are declared, so the home exists before get_settings_path()
// is called for the store, and it outlives the store.
struct Fixture {
  TempHome home;
  SettingsStore store{get_settings_path(), secret_store()};
};

WebDavSyncSettings webdav(std::string base_url, std::string password) {
  return {.base_url = std::move(base_url), .username = "u", .password = std::move(password)};
}

TEST(SaveSettings, PutsBackWhatTheFrontEndCannotKnow) {
  Fixture f;
  AppSettings first;
  first.webdav_sync = webdav("https://dav", "pw");
  first.s3_sync =
      S3SyncSettings{.region = "r", .bucket = "b", .access_key_id = "a", .secret_access_key = "key"};
  first.local_migrations = LocalMigrations{.codex_provider_template_v1 = {{.completed_at = "t"}}};
  must(f.store.update_settings(no_plan, first));

  // The front end's copy has the secrets emptied; sending it back keeps them.
  AppSettings shown = f.store.get_settings_for_frontend();
  shown.language = "ja";
  // Stands for a caller that sends no migration marks; the save must take them from the stored
  // record.
  shown.local_migrations.reset();
  EXPECT_TRUE(must(save_settings(no_plan, f.store, shown, nullptr)));
  AppSettings stored = SettingsStore(get_settings_path(), secret_store()).get_app_settings();
  EXPECT_EQ(stored.webdav_sync->password, "pw");
  EXPECT_EQ(stored.s3_sync->secret_access_key, "key");
  EXPECT_EQ(stored.local_migrations, first.local_migrations);
  EXPECT_EQ(stored.language, "ja");

  // Left out: kept. Sent with a new secret: replaced.
  AppSettings without = shown;
  without.webdav_sync.reset();
  without.s3_sync->secret_access_key = "new-key";
  must(save_settings(no_plan, f.store, without, nullptr));
  EXPECT_EQ(f.store.get_webdav_sync_settings(), first.webdav_sync);
  EXPECT_EQ(f.store.get_s3_sync_settings()->secret_access_key, "new-key");

  // Emptied settings stay while a stored password fills them; they go once it is gone too.
  AppSettings emptied = shown;
  emptied.webdav_sync = webdav("", "");
  emptied.webdav_sync->username.clear();
  must(save_settings(no_plan, f.store, emptied, nullptr));
  EXPECT_EQ(f.store.get_webdav_sync_settings()->password, "pw");
  // Unlike save_settings, this setter takes the empty password literally, so the next save finds
  // nothing to fill in and drops the block.
  must(f.store.set_webdav_sync_settings(no_plan, webdav("https://dav", "")));
  must(save_settings(no_plan, f.store, emptied, nullptr));
  EXPECT_EQ(f.store.get_webdav_sync_settings(), std::nullopt);
}

TEST(SaveSettings, AProviderSwitchedToAfterTheFormWasReadStaysCurrent) {
  Fixture f;
  must(f.store.set_local_current_provider_id(no_plan, AppType::Gemini, "default"));
  // This copy still says "default", so the save below must not write its provider id over "down".
  AppSettings shown = f.store.get_settings_for_frontend();
  // A switch while the form is open; then the form is saved as it was read.
  must(f.store.set_local_current_provider_id(no_plan, AppType::Gemini, "down"));
  shown.language = "ja";
  must(save_settings(no_plan, f.store, shown, nullptr));
  SettingsStore again(get_settings_path(), secret_store());
  EXPECT_EQ(again.get_local_current_provider_id(AppType::Gemini), "down");
  EXPECT_EQ(again.get_app_settings().language, "ja");
}

TEST(SaveSettings, AUnifyToggleTheLiveFilesRefuseIsRolledBack) {
  Fixture f;
  int migrations = 0;
  Result<> live_answer = fail(AppError::message("config.toml is read-only"));
  // The first callback captures live_answer by reference, so the same toggle refuses now and
  // accepts once live_answer is reset.
  const CodexUnifyToggle toggle{[&] { return live_answer; }, [&] { ++migrations; }};

  AppSettings on;
  on.unify_codex_session_history = true;
  on.unify_codex_migrate_existing = true;
  EXPECT_EQ(error_of(save_settings(no_plan, f.store, on, &toggle)),
            "统一 Codex 会话历史开关未生效（live 配置重写失败）: config.toml is read-only");
  // The flag is back to false and the migration callback was not reached, since the live rewrite
  // comes first.
  EXPECT_FALSE(f.store.get_settings_for_frontend().unify_codex_session_history);
  EXPECT_EQ(migrations, 0);

  live_answer = {};
  EXPECT_TRUE(must(save_settings(no_plan, f.store, on, &toggle)));
  EXPECT_EQ(migrations, 1);
  EXPECT_TRUE(must(f.store.record_codex_official_history_unify_migration(
      no_plan, {.completed_at = "t", .target_provider_id = "custom"})));

  AppSettings off = f.store.get_settings_for_frontend();
  off.unify_codex_session_history = false;
  // Switching off also clears the migrate wish and the migration mark, and runs no migration: the
  // count stays at 1.
  must(save_settings(no_plan, f.store, off, &toggle));
  const AppSettings stored = f.store.get_app_settings();
  EXPECT_EQ(stored.unify_codex_migrate_existing, std::nullopt);
  EXPECT_EQ(stored.local_migrations->codex_official_history_unify_v1, std::nullopt);
  EXPECT_EQ(migrations, 1);
}

TEST(SaveSettings, AFailedSaveReportsAndKeepsTheStoredRecord) {
  Fixture f;
  // A plain file of that name keeps the settings folder from being created, so the write fails.
  f.home.write(".quilvane", "a file where the folder should be");
  AppSettings changed;
  changed.language = "en";
  EXPECT_FALSE(save_settings(no_plan, f.store, changed, nullptr));
  EXPECT_EQ(f.store.get_app_settings(), AppSettings());
}

}  // namespace
}  // namespace quilvane::test
