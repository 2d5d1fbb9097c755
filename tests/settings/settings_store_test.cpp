#include "settings/settings_store.h"

#include <future>
#include <latch>
#include <map>
#include <thread>

#include "platform/files.h"
#include "platform/write_plan.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;

constexpr const char* kSettings = ".quilvane/settings.json";
constexpr const char* kSecrets = ".quilvane/secrets.json";

/// The settings of a fresh start in the same home.
std::unique_ptr<SettingsStore> restart() {
  return std::make_unique<SettingsStore>(get_settings_path(), secret_store());
}

WebDavSyncSettings webdav(std::string password) {
  return {
      .enabled = true, .base_url = "https://dav.example", .username = "u", .password = std::move(password)};
}

S3SyncSettings s3(std::string secret) {
  return {.region = "r", .bucket = "b", .access_key_id = "a", .secret_access_key = std::move(secret)};
}

// Finds the copies by name prefix, so a test can count them without knowing how the rest of the
// name is made.
std::vector<Path> damaged_copies(const TempHome& home) {
  std::vector<Path> copies;
  for (const Path& entry : must(list_folder(home / ".quilvane"))) {
    if (entry.filename().native().starts_with("settings.json.damaged-")) copies.push_back(entry);
  }
  return copies;
}

TEST(SettingsStore, StartsFromDefaultsAndCreatesTheFileAtTheFirstChange) {
  const TempHome home;
  auto store = restart();
  EXPECT_EQ(store->get_app_settings(), AppSettings());
  EXPECT_EQ(store->get_backup_interval_hours(), 24u);
  EXPECT_EQ(store->get_backup_retain_count(), 10u);
  // Loading alone writes nothing; the file appears with the first change.
  EXPECT_FALSE(home.has(kSettings));

  // Without S3 settings the status has nothing to attach to, so the error text is dropped, yet the
  // call still writes the file, with plain defaults.
  must(store->set_s3_sync_status(no_plan, WebDavSyncStatus{.last_error = "x"}));
  EXPECT_EQ(home.read(kSettings), write_app_settings_pretty(AppSettings()));

  // Pi has no local current provider: the call succeeds, but the id is not kept.
  must(store->set_local_current_provider_id(no_plan, AppType::Pi, "p"));
  EXPECT_EQ(store->get_local_current_provider_id(AppType::Pi), std::nullopt);
  must(store->set_local_current_provider_id(no_plan, AppType::Codex, "c1"));
  EXPECT_EQ(restart()->get_local_current_provider_id(AppType::Codex), "c1");
}

TEST(SettingsStore, NormalisesWhatItLoadsAndResolvesDirectories) {
  const TempHome home;
  // In the raw strings a double backslash is one JSON-escaped backslash, so the Gemini value is
  // ~\.gemini and the Grok value is ~/a//b\c.
  home.write(kSettings,
             R"({"language":" en ","claudeConfigDir":"  ","codexConfigDir":"~",)"
             R"("geminiConfigDir":"~\\.gemini","grokConfigDir":"~/a//b\\c","hermesConfigDir":"/abs/h ",)"
             R"("webdavSync":{"baseUrl":" ","remoteRoot":" "},"s3Sync":{"bucket":"b","profile":""},)"
             R"("backupIntervalHours":0,"backupRetainCount":0})");
  auto store = restart();
  const AppSettings settings = store->get_app_settings();
  EXPECT_EQ(settings.language, "en");
  // A block whose texts are all blank is dropped. The S3 block stays because it names a bucket,
  // and its empty profile becomes "default".
  EXPECT_EQ(settings.webdav_sync, std::nullopt);
  EXPECT_EQ(settings.s3_sync->profile, "default");
  EXPECT_EQ(store->get_claude_override_dir(), std::nullopt);
  EXPECT_EQ(store->get_codex_override_dir(), home.path());
  EXPECT_EQ(store->get_gemini_override_dir(), home / ".gemini");
  // Both kinds of slash separate folders and a doubled one counts once: ~/a//b\c becomes a/b/c
  // under the home.
  EXPECT_EQ(store->get_grok_override_dir(), home / "a/b/c");
  EXPECT_EQ(store->get_hermes_override_dir(), Path("/abs/h"));
  // Zero is a valid interval and stays, while the number of backups to retain is raised from 0 to
  // 1.
  EXPECT_EQ(store->get_backup_interval_hours(), 0u);
  EXPECT_EQ(store->get_backup_retain_count(), 1u);

  // Language codes must match exactly, letter case included: "zh-TW" is kept, "zh-tw" is cleared.
  for (const auto& [language, kept] : std::initializer_list<std::pair<const char*, bool>>{
           {"EN", false}, {"zh-tw", false}, {"zh-TW", true}, {"ja", true}, {"fr", false}}) {
    AppSettings record;
    record.language = language;
    normalize_settings(record);
    EXPECT_EQ(record.language.has_value(), kept) << language;
  }
}

TEST(SettingsStore, KeepsSecretsOutOfTheFileAndBringsThemBackAfterARestart) {
  const TempHome home;
  auto store = restart();
  must(store->set_webdav_sync_settings(no_plan, webdav("dav-pw")));
  must(store->set_s3_sync_settings(no_plan, s3("s3-key")));

  // Looks for the key names, not the values, so even an empty secret field in the file would fail.
  EXPECT_THAT(home.read(kSettings), testing::Not(testing::HasSubstr("password")));
  EXPECT_THAT(home.read(kSettings), testing::Not(testing::HasSubstr("secretAccessKey")));
  EXPECT_THAT(home.read(kSecrets), testing::HasSubstr("dav-pw"));

  auto restarted = restart();
  EXPECT_EQ(restarted->get_webdav_sync_settings()->password, "dav-pw");
  EXPECT_EQ(restarted->get_s3_sync_settings()->secret_access_key, "s3-key");
  // The front end gets the sync blocks with their secrets emptied, although the store itself has
  // them loaded.
  const AppSettings shown = restarted->get_settings_for_frontend();
  EXPECT_EQ(shown.webdav_sync->password, "");
  EXPECT_EQ(shown.s3_sync->secret_access_key, "");

  // An empty secret takes its entry away.
  must(restarted->set_webdav_sync_settings(no_plan, webdav("")));
  EXPECT_THAT(home.read(kSecrets), testing::Not(testing::HasSubstr("dav-pw")));
  EXPECT_THAT(home.read(kSecrets), testing::HasSubstr("s3-key"));
}

TEST(SettingsStore, MovesAPlainSecretOfAnOlderFileIntoTheSecretStore) {
  const TempHome home;
  // The password sits in the settings file itself, and webdavBackup has "b" before "a" to show
  // that its key order survives the rewrite.
  home.write(
      kSettings,
      R"({"webdavSync":{"baseUrl":"https://d","username":"u","password":"old-pw"},"webdavBackup":{"b":1,"a":2}})");
  // Building the store is enough to move the password; no save is called.
  EXPECT_EQ(restart()->get_webdav_sync_settings()->password, "old-pw");
  EXPECT_THAT(home.read(kSettings), testing::Not(testing::HasSubstr("old-pw")));
  EXPECT_THAT(home.read(kSettings),
              testing::HasSubstr("\"webdavBackup\": {\n    \"b\": 1,\n    \"a\": 2\n  }"));
  // The file no longer holds the password, so this second start can get it only from the secret
  // store.
  EXPECT_EQ(restart()->get_webdav_sync_settings()->password, "old-pw");
}

TEST(SettingsStore, ADamagedFileLoadsAsDefaultsButIsKeptAndTheSecretsAreLeftAlone) {
  // A cut-off object, well-formed JSON with null where a value is needed, and bytes that are not
  // UTF-8 all count as damage.
  for (const char* damaged : {"{", "{\"showInTray\":null}", "\xff\xfe"}) {
    const TempHome home;
    home.write(kSecrets, R"({"webdav-sync-password":"pw","s3-sync-secret-access-key":"key"})");
    home.write(kSettings, damaged);
    auto store = restart();
    EXPECT_EQ(store->get_app_settings(), AppSettings()) << damaged;

    // The first write after a damaged load has to put the old bytes aside before it replaces the
    // file.
    must(store->set_local_current_provider_id(no_plan, AppType::Claude, "c"));
    const std::vector<Path> copies = damaged_copies(home);
    ASSERT_EQ(copies.size(), 1u) << damaged;
    EXPECT_EQ(must(read_file(copies[0])), damaged);
    // The defaults in memory have no sync blocks, but that must not be taken as a wish to delete
    // the stored secrets.
    EXPECT_EQ(home.read(kSecrets), R"({"webdav-sync-password":"pw","s3-sync-secret-access-key":"key"})");

    // Once replaced, the file is ours again: no further copies.
    must(store->set_local_current_provider_id(no_plan, AppType::Claude, "d"));
    EXPECT_EQ(damaged_copies(home).size(), 1u);
  }
}

TEST(SettingsStore, ASecretThatCannotBeReadIsUnknownNotEmpty) {
  const TempHome home;
  home.write(kSettings, R"({"webdavSync":{"baseUrl":"https://d","username":"u"}})");
  home.write(kSecrets, "{ damaged");
  auto store = restart();
  // The getter can only show an empty password here; the store must still remember that the real
  // one is unknown.
  EXPECT_EQ(store->get_webdav_sync_settings()->password, "");

  must(store->set_local_current_provider_id(no_plan, AppType::Claude, "c"));
  // This sends the empty password back as it was shown. Treating it as a removal would lose the
  // user's secret, so the damaged file must stay byte for byte.
  must(store->update_settings(no_plan, store->get_app_settings()));
  EXPECT_EQ(home.read(kSecrets), "{ damaged");

  // Once the secrets file is readable, a reload picks up the password without a new store.
  home.write(kSecrets, R"({"webdav-sync-password":"pw"})");
  store->reload_settings();
  EXPECT_EQ(store->get_webdav_sync_settings()->password, "pw");
}

/// Refuses to store one entry, as a keyring that is locked half way would.
class RefusingSecrets final : public SecretStore {
 public:
  explicit RefusingSecrets(std::string refused) : refused_(std::move(refused)) {}

  Result<std::optional<std::string>> read(std::string_view entry) override {
    const auto found = entries.find(std::string(entry));
    return found == entries.end() ? std::nullopt : std::optional(found->second);
  }
  Result<> store(std::string_view entry, std::string_view secret) override {
    // Only the one named entry fails. Others are stored as usual, so a save can fail with part of
    // its secrets already written.
    if (entry == refused_) return fail(AppError::message("keyring is locked"));
    entries[std::string(entry)] = secret;
    return {};
  }
  Result<> remove(std::string_view entry) override {
    entries.erase(std::string(entry));
    return {};
  }

  // Public so that a test can compare the whole content after a failed save.
  std::map<std::string, std::string> entries;

 private:
  std::string refused_;
};

TEST(SettingsStore, AFailedSaveLeavesFileRecordAndSecretsAsTheyWere) {
  const TempHome home;
  RefusingSecrets secrets("s3-sync-secret-access-key");
  SettingsStore store(get_settings_path(), secrets);
  must(store.set_webdav_sync_settings(no_plan, webdav("old")));
  const std::string file = home.read(kSettings);
  const AppSettings record = store.get_app_settings();

  AppSettings changed = record;
  // Two secrets change in one save: the WebDAV one is accepted by this store, the S3 one refused.
  changed.webdav_sync->password = "new";
  changed.s3_sync = s3("refused");
  changed.language = "ja";
  EXPECT_THAT(error_of(store.update_settings(no_plan, changed)), testing::HasSubstr("keyring is locked"));
  EXPECT_EQ(home.read(kSettings), file);
  EXPECT_EQ(store.get_app_settings(), record);
  // The whole map is compared: "new" must not remain in place of "old", nor may an S3 entry have
  // appeared.
  EXPECT_EQ(secrets.entries, (std::map<std::string, std::string>{{"webdav-sync-password", "old"}}));

  // Makes writes to settings.json fail as if the disk were full, while the secrets, held in the
  // map, can still be stored.
  set_file_fault_hook([](const Path& target) {
    return target.filename() == "settings.json" ? std::make_error_code(std::errc::no_space_on_device)
                                                : std::error_code();
  });
  // Without the S3 block the refusing entry is not stored, so the save gets as far as the file
  // write.
  changed.s3_sync.reset();
  EXPECT_THAT(error_of(store.update_settings(no_plan, changed)), testing::HasSubstr("No space left"));
  EXPECT_EQ(home.read(kSettings), file);
  EXPECT_EQ(store.get_app_settings(), record);
  // The changed password had to be undone as well, or the old settings would be paired with the
  // new secret.
  EXPECT_EQ(secrets.entries.at("webdav-sync-password"), "old");
}

TEST(SettingsStore, RecordsTheUnifyMigrationOnlyWhileItIsWanted) {
  const TempHome home;
  auto store = restart();
  const CodexOfficialHistoryUnifyMigration done{.completed_at = "t", .target_provider_id = "custom"};
  // Neither flag is set yet, so the call succeeds but answers false: nothing was recorded.
  EXPECT_FALSE(must(store->record_codex_official_history_unify_migration(no_plan, done)));

  AppSettings settings;
  settings.unify_codex_session_history = true;
  settings.unify_codex_migrate_existing = true;
  must(store->update_settings(no_plan, settings));
  EXPECT_TRUE(must(store->record_codex_official_history_unify_migration(no_plan, done)));
  must(store->record_codex_provider_template_migration(no_plan, {.completed_at = "t2"}));
  // The two marks are stored side by side; recording the second must not wipe the first.
  EXPECT_EQ(
      restart()->get_app_settings().local_migrations,
      (LocalMigrations{.codex_provider_template_v1 = CodexProviderTemplateMigration{.completed_at = "t2"},
                       .codex_official_history_unify_v1 = done}));

  // The mark and the wish are separate fields with separate calls, and clearing one does not clear
  // the other.
  must(store->clear_codex_official_history_unify_marker(no_plan));
  must(store->clear_unify_codex_migrate_existing(no_plan));
  const AppSettings cleared = store->get_app_settings();
  EXPECT_EQ(cleared.local_migrations->codex_official_history_unify_v1, std::nullopt);
  EXPECT_EQ(cleared.unify_codex_migrate_existing, std::nullopt);
}

class Providers final : public ProviderDirectory {
 public:
  Result<bool> has_provider(AppType, std::string_view id) override { return id == "kept"; }
  Result<std::optional<std::string>> current_provider_id(AppType) override { return current; }

  // Public so that a test can take the database's answer away.
  std::optional<std::string> current = "db-current";
};

TEST(SettingsStore, TheLocalCurrentProviderWinsWhileTheDatabaseHasIt) {
  const TempHome home;
  auto store = restart();
  Providers providers;
  // With no local id set, the database's answer is used.
  EXPECT_EQ(must(store->get_effective_current_provider(no_plan, providers, AppType::Codex)), "db-current");

  must(store->set_local_current_provider_id(no_plan, AppType::Codex, "kept"));
  EXPECT_EQ(must(store->get_effective_current_provider(no_plan, providers, AppType::Codex)), "kept");

  // "gone" is unknown to the directory, so the lookup falls through to the database, which now has
  // no current provider either.
  must(store->set_local_current_provider_id(no_plan, AppType::Codex, "gone"));
  providers.current.reset();
  EXPECT_EQ(must(store->get_effective_current_provider(no_plan, providers, AppType::Codex)), std::nullopt);
  // The lookup also clears the stale local id and saves that, which is why it takes a write plan.
  EXPECT_EQ(restart()->get_local_current_provider_id(AppType::Codex), std::nullopt);
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

/// A keyring that keeps every caller waiting until it is let go, as a locked one behind a prompt does.
class HeldSecrets final : public SecretStore {
 public:
  // Answers at once, so building a store on these secrets does not block.
  Result<std::optional<std::string>> read(std::string_view) override { return std::nullopt; }
  Result<> store(std::string_view, std::string_view) override {
    // A latch must not be counted below zero, so each HeldSecrets object can take only one store
    // call.
    entered.count_down();
    released.wait();
    return {};
  }
  Result<> remove(std::string_view) override { return {}; }

  std::latch entered{1};
  std::latch released{1};
};

TEST(SettingsStore, ReadersNeverWaitForAWriterThatIsSaving) {
  const TempHome home;
  HeldSecrets secrets;
  SettingsStore store(get_settings_path(), secrets);
  // This save changes no secret, so it does not reach the held keyring and gives the readers a
  // known value.
  must(store.set_local_current_provider_id(no_plan, AppType::Claude, "before"));
  std::jthread writer([&] { must(store.set_webdav_sync_settings(no_plan, webdav("pw"))); });
  // From here on the writer is known to be inside the keyring call, with no sleep needed.
  secrets.entered.wait();

  // The writer holds the store inside the keyring: what it publishes is not visible yet, and readers go on.
  auto read = std::async(std::launch::async, [&] {
    // Reads one value saved earlier and one that is being saved, to show that readers see the old
    // record whole.
    return std::pair(store.get_local_current_provider_id(AppType::Claude), store.get_webdav_sync_settings());
  });
  // The async launch policy gives the readers their own thread at once; a deferred task would
  // never become ready here. The ten seconds are only an upper bound.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [current, sync] = read.get();
  EXPECT_EQ(current, "before");
  EXPECT_FALSE(sync.has_value());

  secrets.released.count_down();
  writer.join();
  EXPECT_EQ(store.get_webdav_sync_settings()->password, "pw");
}

}  // namespace
}  // namespace quilvane::test
