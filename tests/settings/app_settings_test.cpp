/*
 * Pins down the JSON form of the application settings: what the reader accepts, what it refuses
 * and the exact text the writer produces. Most checks read a text into AppSettings and compare
 * either the record or the text written from it, so key order and omitted keys matter as much as
 * values. Reading fills in defaults but does not tidy what is given. Trimming and required-field
 * checks for the sync records are separate functions, tested at the end on records built directly.
 */
#include "settings/app_settings.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

// Reads and writes back in one step, so whatever the reader drops or fills in shows up as a
// difference in the text.
std::string rewritten(std::string_view text) {
  return write_app_settings_compact(must(read_app_settings(text)));
}

TEST(AppSettings, TheEmptyObjectIsTheDefaultRecordAndWritesOnlyTheFixedKeys) {
  const AppSettings settings = must(read_app_settings("{}"));
  EXPECT_EQ(settings, AppSettings());
  // Optional settings such as `language` or `visibleApps` are left out while unset; the keys below
  // are written even at their default value.
  EXPECT_EQ(
      write_app_settings_compact(settings),
      R"({"showInTray":true,"minimizeToTrayOnClose":true,"useAppWindowControls":false,)"
      R"("enableClaudePluginIntegration":false,"skipClaudeOnboarding":false,"launchOnStartup":false,)"
      R"("silentStartup":false,"enableLocalProxy":false,"sessionAutoSyncEnabled":true,)"
      R"("enableFailoverToggle":false,"showProfileSwitcher":true,"preserveCodexOfficialAuthOnSwitch":false,)"
      R"("unifyCodexSessionHistory":false,"skillSyncMethod":"auto","skillStorageLocation":"quilvane"})");
  EXPECT_THAT(write_app_settings_pretty(settings),
              testing::StartsWith("{\n  \"showInTray\": true,\n  \"minimize"));
}

TEST(AppSettings, ReadsAndWritesEveryNestedRecord) {
  // The text is compared as a string, so its keys must stand in the writer's order. It also holds
  // values that are easy to lose: 4294967295 is the largest u32, a count of 0 and empty strings
  // must not be taken for unset, and `webdavBackup` keeps `z` before `a` because its content is
  // passed through unsorted.
  const std::string full =
      R"({"showInTray":false,"minimizeToTrayOnClose":true,"useAppWindowControls":false,)"
      R"("enableClaudePluginIntegration":false,"skipClaudeOnboarding":false,"launchOnStartup":false,)"
      R"("silentStartup":false,"enableLocalProxy":false,"proxyConfirmed":false,)"
      R"("usageDashboardRefreshIntervalMs":4294967295,"sessionAutoSyncEnabled":true,)"
      R"("enableFailoverToggle":false,"showProfileSwitcher":true,"preserveCodexOfficialAuthOnSwitch":false,)"
      R"("unifyCodexSessionHistory":true,"language":"en",)"
      R"("visibleApps":{"claude":true,"claude-desktop":false,"codex":true,"gemini":true,"grokbuild":true,)"
      R"("opencode":true,"openclaw":true,"hermes":true,"pi":true},"claudeConfigDir":"",)"
      R"("currentProviderCodex":"p1","skillSyncMethod":"copy","skillStorageLocation":"unified",)"
      R"("webdavSync":{"enabled":true,"autoSync":false,"baseUrl":"https://dav","username":"u","password":"",)"
      R"("remoteRoot":"","profile":"default","status":{"lastSyncAt":5}},)"
      R"("s3Sync":{"enabled":false,"autoSync":false,"region":"r","bucket":"b","accessKeyId":"a",)"
      R"("secretAccessKey":"","endpoint":"","remoteRoot":"quilvane-sync","profile":"default","status":{}},)"
      R"("webdavBackup":{"z":1,"a":[true]},"backupRetainCount":0,)"
      R"("localMigrations":{"codexProviderTemplateV1":{"completedAt":"t"},)"
      R"("codexOfficialHistoryUnifyV1":{"completedAt":"t","targetProviderId":"custom","migratedJsonlFiles":0,)"
      R"("migratedStateRows":0}}})";
  EXPECT_EQ(rewritten(full), full);
}

TEST(AppSettings, AcceptsNullsAliasesAndUnknownKeysWhereTheRecordAllows) {
  const std::string defaults = write_app_settings_compact(AppSettings());
  // Null in an optional field means the same as leaving it out. The keys of the second input match
  // no field, not even the snake_case spelling of a real one, so they are ignored and do not come
  // back on writing.
  for (const char* input :
       {R"({"language":null,"backupRetainCount":null,"webdavBackup":null})",
        R"({"currentProviderPi":"x","current_provider_codex":"x","claudeDesktopConfigDir":"d"})"}) {
    EXPECT_EQ(rewritten(input), defaults) << input;
  }

  // The camel-case spelling is accepted on reading, but writing uses the hyphenated key.
  const AppSettings aliased = must(read_app_settings(R"({"visibleApps":{"claudeDesktop":false}})"));
  VisibleApps shown;
  // The other apps keep their defaults, which is why one changed entry is enough for the
  // comparison.
  shown.set(AppType::ClaudeDesktop, false);
  EXPECT_EQ(aliased.visible_apps, shown);
  EXPECT_THAT(write_app_settings_compact(aliased), testing::HasSubstr(R"("claude-desktop":false)"));
  // Once the section is present it is written in full, and the defaults differ by app: `hermes` is
  // off while `pi` is on.
  EXPECT_THAT(write_app_settings_compact(aliased), testing::HasSubstr(R"("hermes":false,"pi":true})"));

  // Inside `status` null is allowed and the snake_case key is unknown, so the result equals a
  // fresh record and the status is written as an empty object.
  const AppSettings status = must(read_app_settings(
      R"({"webdavSync":{"status":{"lastSyncAt":null,"lastError":null,"last_sync_at":1}}})"));
  EXPECT_EQ(status.webdav_sync, WebDavSyncSettings());
  EXPECT_THAT(write_app_settings_compact(status),
              testing::HasSubstr(R"("remoteRoot":"quilvane-sync","profile":"default","status":{}})"));

  // A null migration entry counts as absent and is not written back, while the two counters
  // missing from the other entry are filled in with 0.
  const AppSettings unify = must(read_app_settings(
      R"({"localMigrations":{"codexThirdPartyHistoryProviderBucketV1":null,)"
      R"("codexOfficialHistoryUnifyV1":{"completedAt":"t","targetProviderId":"custom"}}})"));
  EXPECT_THAT(
      write_app_settings_compact(unify),
      testing::HasSubstr(R"("localMigrations":{"codexOfficialHistoryUnifyV1":{"completedAt":"t",)"
                         R"("targetProviderId":"custom","migratedJsonlFiles":0,"migratedStateRows":0}}})"));
}

TEST(AppSettings, RefusesWrongValuesWhole) {
  // The second item need only occur somewhere in the error text, and an empty one matches any
  // text. 4294967296 is one past the largest u32. `claude-desktop` and `claude_desktop` name the
  // same field, so giving both is a duplicate. Null is refused for `status` itself, though the
  // fields inside it accept it. The last two rows are a UTF-8 byte order mark and text after the
  // end of the document.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"showInTray":null})", "invalid type: null"},
      {R"({"skillSyncMethod":null})", ""},
      {R"({"skillSyncMethod":"Copy"})", "unknown variant `Copy`"},
      {R"({"skillStorageLocation":"Unified"})", "unknown variant `Unified`"},
      {R"({"backupRetainCount":4294967296})", "expected u32"},
      {R"({"backupRetainCount":-1})", "expected u32"},
      {R"({"backupRetainCount":1.5})", "expected u32"},
      {R"({"backupRetainCount":"5"})", "expected u32"},
      {R"({"showInTray":true,"showInTray":true})", "duplicate field `showInTray`"},
      {R"({"visibleApps":{"claude-desktop":true,"claude_desktop":true}})",
       "duplicate field `claude-desktop`"},
      {R"({"localMigrations":{"codexProviderTemplateV1":{}}})", "missing field `completedAt`"},
      {R"({"localMigrations":{"codexOfficialHistoryUnifyV1":{"completedAt":"t"}}})",
       "missing field `targetProviderId`"},
      {R"({"localMigrations":{"codexThirdPartyHistoryProviderBucketV1":{"completedAt":"t",)"
       R"("targetProviderId":"c","migratedJsonlFiles":1.5}}})",
       "expected u64"},
      {R"({"webdavSync":{"status":null}})", "invalid type: null"},
      {R"({"webdavSync":{"remoteRoot":null}})", "invalid type: null"},
      {R"({"s3Sync":{"status":{"lastSyncAt":1.5}}})", "expected i64"},
      {R"({"webdavSync":{"enabled":"true"}})", "expected a boolean"},
      {"null", "invalid type: null"},
      {"5", "invalid type"},
      {"\xEF\xBB\xBF{}", ""},
      {"{} x", ""},
  };
  for (const auto& [input, message] : cases) {
    const JsonResult<AppSettings> read = read_app_settings(input);
    EXPECT_THAT(error_of(read), testing::HasSubstr(message)) << input;
    // For the rows without a message, this is the check that shows the input was refused.
    EXPECT_FALSE(read) << input;
  }
}

TEST(SyncSettings, NormalisingTrimsAndFillsTheRootAndProfileButNeverTheSecret) {
  // The record is changed in place. Blank text in the root and profile gives way to their
  // defaults, whereas the password keeps its spaces, since they may be part of it.
  WebDavSyncSettings webdav{
      .base_url = " https://dav ", .username = " u ", .password = " p ", .remote_root = "  ", .profile = ""};
  normalize_webdav_sync_settings(webdav);
  EXPECT_EQ(webdav.base_url, "https://dav");
  EXPECT_EQ(webdav.username, "u");
  EXPECT_EQ(webdav.password, " p ");
  EXPECT_EQ(webdav.remote_root, "quilvane-sync");
  EXPECT_EQ(webdav.profile, "default");

  EXPECT_EQ(validate_webdav_sync_settings(WebDavSyncSettings{.base_url = "x"}).error().key(),
            "webdav.username.required");
  // No password is given, and the settings still pass: only the address and the user name are
  // required.
  EXPECT_TRUE(validate_webdav_sync_settings(WebDavSyncSettings{.base_url = "x", .username = "u"}));
  // Validation treats blanks as missing by itself, without relying on normalisation having run
  // first.
  EXPECT_EQ(
      validate_webdav_sync_settings(WebDavSyncSettings{.base_url = "x", .username = "  "}).error().key(),
      "webdav.username.required");
  EXPECT_EQ(validate_webdav_sync_settings(WebDavSyncSettings{.base_url = " ", .username = "u"}).error().key(),
            "webdav.base_url.required");
  // Each of the first four rows fills in one more field, which fixes the order of the checks:
  // bucket, region, access key id, secret. The bucket is reported before the region although the
  // region comes first in the struct, as the order of the designated initialisers shows. Unlike
  // the WebDAV password, the secret is required.
  const std::pair<S3SyncSettings, std::string_view> s3_cases[] = {
      {S3SyncSettings{}, "s3.bucket.required"},
      {S3SyncSettings{.bucket = "b"}, "s3.region.required"},
      {S3SyncSettings{.region = "r", .bucket = "b"}, "s3.access_key_id.required"},
      {S3SyncSettings{.region = "r", .bucket = "b", .access_key_id = "a"}, "s3.secret_access_key.required"},
      // Blanks alone are no value, in every field, the secret's too.
      {S3SyncSettings{.region = "r", .bucket = " \t "}, "s3.bucket.required"},
      {S3SyncSettings{.region = "  ", .bucket = "b"}, "s3.region.required"},
      {S3SyncSettings{.region = "r", .bucket = "b", .access_key_id = " "}, "s3.access_key_id.required"},
      {S3SyncSettings{.region = "r", .bucket = "b", .access_key_id = "a", .secret_access_key = "   "},
       "s3.secret_access_key.required"},
  };
  for (const auto& [s3, key] : s3_cases) EXPECT_EQ(validate_s3_sync_settings(s3).error().key(), key);
  // The key identifies the error for code, while the text carries the message in both languages.
  EXPECT_EQ(validate_s3_sync_settings(S3SyncSettings{}).error().text(),
            "S3 存储桶不能为空 (S3 bucket is required.)");
}

}  // namespace
}  // namespace quilvane::test
