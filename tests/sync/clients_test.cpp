#include "base/left_undone.h"
#include "platform/write_plan.h"
#include "sync/auto_sync.h"
#include "sync/s3.h"
#include "sync/snapshot.h"
#include "sync/sync_service.h"
#include "sync/webdav.h"
#include "sync_fixture.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;
// The work of these tests is under no plan.
Files no_plan;

// The example of Amazon's own documentation of the signature: a GET of one object with a Range header.
TEST(S3Signing, MatchesThePublishedExampleAndEncodesEveryKeySegment) {
  const S3ClientConfig config{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1",
                              "examplebucket", ""};
  const std::string url_text = s3_object_url(config, "/test.txt");
  EXPECT_EQ(url_text, "https://examplebucket.s3.us-east-1.amazonaws.com/test.txt");
  Url url = must(Url::parse("https://examplebucket.s3.amazonaws.com/test.txt"));
  net::HttpHeaders headers{{"Range", "bytes=0-9"}};
  std::tm tm{};
  tm.tm_year = 113;
  tm.tm_mon = 4;
  tm.tm_mday = 24;
  const auto time = std::chrono::system_clock::from_time_t(timegm(&tm));
  must(sign_s3_request("GET", url, headers,
                       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", config, time));
  EXPECT_EQ(*net::find_header(headers, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  const S3ClientConfig custom{"k", "s", "r", "b", "http://minio.local:9000/"};
  EXPECT_EQ(s3_object_url(custom, "/x/y"), "http://minio.local:9000/b/x/y");
  EXPECT_EQ(s3_object_url(custom, "r/a#b?c+d=e@f é/db.sql"),
            "http://minio.local:9000/b/r/a%23b%3Fc%2Bd%3De%40f%20%C3%A9/db.sql");
  EXPECT_EQ(s3_bucket_url({"k", "s", "cn-north-1", "b", "https://s3.cn-north-1.amazonaws.com.cn"}),
            "https://b.s3.cn-north-1.amazonaws.com.cn/");
  EXPECT_EQ(s3_bucket_url({"k", "s", "r", "b", "HTTP://host"}), "https://HTTP://host/b/");
}

TEST(WebDavClient, BuildsFolderUrlsAndExplainsEachStatus) {
  WebDavSyncSettings settings;
  settings.base_url = " https://dav.example/dav ";
  settings.remote_root = "/backups//sync/";
  settings.profile = "home";
  EXPECT_EQ(webdav_remote_dir_path(settings, false), "/backups/sync/v2/db-v6/home");
  EXPECT_EQ(webdav_remote_dir_path(settings, true), "/backups/sync/v2/home");
  EXPECT_EQ(must(webdav_url_with_segments("https://dav.example/dav/", {"a b", "c#d", "db.sql"})),
            "https://dav.example/dav/a%20b/c%23d/db.sql");
  EXPECT_THAT(error_of(parse_webdav_base_url("ftp://x")), testing::HasSubstr("http or https"));
  EXPECT_THAT(error_of(parse_webdav_base_url("  ")), testing::HasSubstr("WebDAV URL is required."));
  EXPECT_TRUE(parse_webdav_base_url("HTTPS://dav.example/"));
  // The address the credentials go to is the one that was read: no other reader may find another host.
  EXPECT_THAT(error_of(parse_webdav_base_url("https://dav.example\\@evil.example/")),
              testing::HasSubstr("backslash in the host"));
  EXPECT_THAT(error_of(parse_webdav_base_url("https://me:pw@dav.example/")),
              testing::HasSubstr("user name or password"));

  const struct {
    std::string method;
    unsigned status;
    std::string url;
    std::string ends;
  } cases[] = {
      {"MKCOL", 409, "https://dav.example/a/",
       "409 Conflict (https://dav.example/a/). Please ensure the parent directory exists.)"},
      {"MKCOL", 409, "https://dav.jianguoyun.com/dav/a/", "create it manually first.)"},
      {"GET", 401, "https://u:p@dav.jianguoyun.com/dav/?q=1",
       "(https://dav.jianguoyun.com/dav/). For Jianguoyun, use an app-specific password and ensure the URL "
       "points under /dav/.)"},
      {"PUT", 404, "https://dav.example/a", "404 Not Found (https://dav.example/a))"},
      {"PUT", 404, "https://dav.jianguoyun.com/a", "outside a writable /dav/ directory.)"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(webdav_status_error(c.method, c.status, c.url).text(), testing::EndsWith(c.ends)) << c.url;
  }
}

class ChangeNotices : public SyncTest {};

TEST_F(ChangeNotices, OnlySyncedTablesNotifyAndADownloadSilencesItsOwnTarget) {
  SyncService* service = nullptr;
  hooks_.synced_table_changed = [&](std::string_view table) {
    if (service) service->notify_change(table);
  };
  open();
  SyncService sync(*database_, {});
  service = &sync;
  exec(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
      "created_at) VALUES ('r', 'p', 'claude', 'm', 1, 200, 1)");
  EXPECT_TRUE(sync.webdav_changes().try_send("probe")) << "a request log leaves the channel empty";
  EXPECT_TRUE(sync.s3_changes().try_send("probe"));
  block_on(sync.webdav_changes().receive(std::chrono::milliseconds(0)));
  block_on(sync.s3_changes().receive(std::chrono::milliseconds(0)));
  {
    const ChangeSuppression downloading(sync.s3_suppression());
    add_provider("p");
  }
  EXPECT_EQ(block_on(sync.webdav_changes().receive(std::chrono::milliseconds(0))), "providers");
  EXPECT_EQ(block_on(sync.s3_changes().receive(std::chrono::milliseconds(0))), std::nullopt);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(auto_sync_wait_budget(start, start), std::chrono::milliseconds(1000));
  EXPECT_EQ(auto_sync_wait_budget(start, start + std::chrono::milliseconds(9500)),
            std::chrono::milliseconds(500));
  EXPECT_EQ(auto_sync_wait_budget(start, start + std::chrono::seconds(10)), std::nullopt);
}

// A download keeps its own target's worker quiet until it is done with what it applied, the notes it clears
// in the settings table after the snapshot included; the other target hears of the change.
TEST_F(ChangeNotices, ADownloadIsNotEchoedBackAsAnUploadOfItsOwnTarget) {
  SyncService* service = nullptr;
  hooks_.synced_table_changed = [&](std::string_view table) {
    if (service) service->notify_change(table);
  };
  open();
  add_provider("remote");
  SyncHooks hooks;
  hooks.skills_dir = [this]() -> Result<Path> { return home_ / "skills"; };
  SyncService sync(*database_, hooks);
  const SyncSnapshot snapshot = must(build_sync_snapshot(sync));
  service = &sync;
  const auto heard = [](ChangeChannel& channel) {
    return block_on(channel.receive(std::chrono::milliseconds(0))).has_value();
  };
  const std::pair<std::string_view, bool> targets[] = {{"WebDAV", true}, {"S3", false}};
  for (const auto& [label, webdav] : targets) {
    heard(sync.webdav_changes());
    heard(sync.s3_changes());
    ASSERT_TRUE(sync.apply_download(
        no_plan, webdav ? sync.webdav_suppression() : sync.s3_suppression(), snapshot.db_sql,
        snapshot.skills_zip, [] {}, label, undone));
    EXPECT_EQ(heard(sync.webdav_changes()), !webdav) << label;
    EXPECT_EQ(heard(sync.s3_changes()), webdav) << label;
  }
}

}  // namespace
}  // namespace quilvane::test
