#include "live/codex/codex_managed_auth.h"

#include "base/encoding.h"
#include "codex_fixture.h"
#include "live/codex/codex_live_snapshot.h"
#include "platform/json_files.h"
#include "settings/app_directory.h"

namespace quilvane::test {
namespace {

Files no_plan;

std::string jwt(std::string_view subject, std::string_view header = R"({"alg":"RS256"})") {
  return fmt::format("{}.{}.sig", base64url_encode(header),
                     base64url_encode(fmt::format(R"({{"sub":"{}"}})", subject)));
}

Json login(std::string_view subject, std::string_view refresh, std::string_view at = "2025-01-01T00:00:00Z") {
  return build_codex_oauth_auth_json("ws-1", "access", jwt(subject), refresh, at);
}

void write_live(const TempHome& home, const Json& auth) { home.write(".codex/auth.json", write_json(auth)); }

TEST(CodexManagedAuth, RecognisesOnlyTheShapeItWrites) {
  const Json auth = login("user-1", "r1");
  EXPECT_EQ(codex_managed_auth_account(auth), "ws-1");
  Json with_proxy_key = auth;
  with_proxy_key.as_object()["OPENAI_API_KEY"] = "PROXY_MANAGED";
  EXPECT_EQ(codex_managed_auth_account(with_proxy_key), "ws-1");
  with_proxy_key.as_object()["OPENAI_API_KEY"] = "sk-real";
  EXPECT_EQ(codex_managed_auth_account(with_proxy_key), std::nullopt);
  Json extra = auth;
  extra.as_object()["personal_access_token"] = "x";
  EXPECT_EQ(codex_managed_auth_account(extra), std::nullopt);

  EXPECT_EQ(decode_jwt_subject(jwt(" user-1 ")), "user-1");
  EXPECT_EQ(decode_jwt_subject(jwt("u", R"({"typ":"JWT"})")), std::nullopt);
  EXPECT_EQ(decode_jwt_subject(jwt("u") + ".more"), std::nullopt);
  EXPECT_EQ(decode_jwt_subject(base64url_encode(R"({"alg":"x"})") + "=." +
                               base64url_encode(R"({"sub":"u"})") + "."),
            std::nullopt);
}

TEST(CodexManagedAuth, MarksChecksRefreshesAndClearsTheLogin) {
  const TempHome home;
  const Json auth = login("user-1", "r1");
  write_live(home, auth);
  must(write_codex_managed_oauth_marker(no_plan, auth, " acct "));
  EXPECT_TRUE(is_codex_managed_oauth_auth(no_plan, auth, "acct"));
  EXPECT_FALSE(is_codex_managed_oauth_auth(no_plan, auth, "other"));
  EXPECT_FALSE(is_codex_managed_oauth_auth(no_plan, login("user-2", "r1"), "acct"));
  EXPECT_TRUE(verify_codex_managed_live_auth(no_plan, "acct", "r1"));
  EXPECT_THAT(error_of(verify_codex_managed_live_auth(no_plan, "acct", "r0")),
              testing::HasSubstr("为避免覆盖新 refresh token"));

  // The token store's refresh rewrites the file only while the live refresh token is the old one.
  EXPECT_FALSE(must(write_codex_managed_oauth_live_auth(no_plan, "acct", "stale", login("user-1", "r2"))));
  EXPECT_TRUE(must(write_codex_managed_oauth_live_auth(no_plan, "acct", "r1", login("user-1", "r2"))));
  EXPECT_EQ(read_codex_live_refresh_state(no_plan, "acct")->refresh_token, "r2");
  // A file that holds more than the login (a member Codex added since, an API key beside the tokens) is
  // renewed all the same, with all of it kept.
  Json more = login("user-1", "r2");
  more.as_object()["OPENAI_API_KEY"] = "sk-real";
  more.as_object()["codex_added"] = "kept";
  write_live(home, more);
  EXPECT_TRUE(must(write_codex_managed_oauth_live_auth(no_plan, "acct", "r2", login("user-1", "r2b"))));
  const Json renewed = must(parse_json(home.read(".codex/auth.json")));
  EXPECT_EQ(JsonView(renewed)["tokens"]["refresh_token"], "r2b");
  EXPECT_EQ(JsonView(renewed)["OPENAI_API_KEY"], "sk-real");
  EXPECT_EQ(JsonView(renewed)["codex_added"], "kept");
  EXPECT_FALSE(must(write_codex_managed_oauth_live_auth(no_plan, "other", "r2b", login("user-1", "r2c"))));
  write_live(home, login("user-1", "r2"));

  // Codex refreshed on its own: clearing with the old token deletes nothing.
  write_live(home, login("user-1", "r3"));
  EXPECT_THAT(error_of(clear_codex_managed_oauth_live_auth(no_plan, "acct", "r2")),
              testing::HasSubstr("为避免删除新 refresh token"));
  EXPECT_TRUE(home.has(".codex/auth.json"));
  must(clear_codex_managed_oauth_live_auth(no_plan, "acct", std::nullopt));
  EXPECT_FALSE(home.has(".codex/auth.json"));
  EXPECT_FALSE(path_exists(get_codex_managed_oauth_marker_path()));

  const auto no_identity = build_codex_oauth_auth_json("ws-1", "access", std::nullopt, "r", "t");
  EXPECT_THAT(error_of(write_codex_managed_oauth_marker(no_plan, no_identity, "acct")),
              testing::HasSubstr("缺少稳定用户身份"));
}

TEST(CodexManagedAuth, ClearingAnotherLoginRemovesOnlyThatAccountsMarker) {
  const TempHome home;
  write_live(home, json(R"({"OPENAI_API_KEY":"sk-own"})"));
  home.write(".quilvane/codex_managed_oauth_live_auth.json", R"({"version":3,"account_id":"other"})");
  must(clear_codex_managed_oauth_live_auth(no_plan, "acct", std::nullopt));
  EXPECT_TRUE(path_exists(get_codex_managed_oauth_marker_path()));
  must(clear_codex_managed_oauth_live_auth(no_plan, "other", std::nullopt));
  EXPECT_FALSE(path_exists(get_codex_managed_oauth_marker_path()));
  EXPECT_TRUE(home.has(".codex/auth.json"));
}

TEST(CodexManagedAuth, UpgradesAnOlderMarkerOnlyForTheSameUser) {
  const TempHome home;
  Json auth = build_codex_oauth_auth_json("acct", "access", jwt("user-1"), "r1", "t");
  write_live(home, auth);
  home.write(".quilvane/codex_managed_oauth_live_auth.json", R"({"version":1,"account_id":"acct"})");
  EXPECT_THAT(error_of(reconcile_codex_managed_oauth_marker(no_plan, "acct", jwt("user-2"))),
              testing::HasSubstr("旧版"));
  must(reconcile_codex_managed_oauth_marker(no_plan, "acct", jwt("user-1")));
  EXPECT_EQ(must(read_json_file_typed<CodexManagedOAuthLiveAuthMarker>(get_codex_managed_oauth_marker_path()))
                .user_identity,
            "sub:user-1");
  EXPECT_TRUE(is_codex_managed_oauth_auth(no_plan, auth, "acct"));
  EXPECT_EQ(must(read_codex_managed_live_credentials(no_plan, "acct", std::nullopt))->chatgpt_account_id,
            "acct");
  EXPECT_TRUE(must(codex_live_access_token_matches(no_plan, "acct", " access ")));
}

TEST(CodexManagedAuth, LastRefreshKeepsItsOffsetAndMilliseconds) {
  EXPECT_EQ(codex_auth_last_refresh(login("u", "r", "2025-01-02T03:04:05.678+02:00")), 1735779845678);
}

TEST(CodexLiveSnapshot, RestoresAllButALoginRenewedMeanwhile) {
  const TempHome home;
  const Json before = login("user-1", "r1", "2025-01-01T00:00:00Z");
  write_live(home, before);
  must(write_codex_managed_oauth_marker(no_plan, before, "acct"));
  home.write(".codex/config.toml", "model = \"old\"\n");
  const CodexLiveSnapshot snapshot = must(snapshot_codex_live_files(no_plan));

  const Json renewed = login("user-1", "r2", "2025-01-02T00:00:00Z");
  write_live(home, renewed);
  home.write(".codex/config.toml", "model = \"new\"\n");
  home.write(".codex/quilvane-model-catalog.json", "{}");
  must(restore_codex_live_snapshot(no_plan, snapshot));
  EXPECT_EQ(home.read(".codex/config.toml"), "model = \"old\"\n");
  EXPECT_FALSE(home.has(".codex/quilvane-model-catalog.json"));
  EXPECT_EQ(home.read(".codex/auth.json"), write_json(renewed));

  // Another user's login is rolled back whatever its time.
  write_live(home, login("user-2", "r9", "2026-01-01T00:00:00Z"));
  must(restore_codex_live_snapshot(no_plan, snapshot));
  EXPECT_EQ(home.read(".codex/auth.json"), write_json(before));
}

TEST(CodexLiveSnapshot, ALoginWithoutTimeIsKeptOnlyWhenTheCurrentOneHasOne) {
  const TempHome home;
  const Json untimed = build_codex_oauth_auth_json("ws-1", "access", jwt("u"), "r1", "not a time");
  write_live(home, untimed);
  const CodexLiveSnapshot snapshot = must(snapshot_codex_live_files(no_plan));
  const Json timed = login("u", "r2");
  write_live(home, timed);
  must(restore_codex_live_snapshot(no_plan, snapshot));
  EXPECT_EQ(home.read(".codex/auth.json"), write_json(timed));

  const CodexLiveSnapshot timed_snapshot = must(snapshot_codex_live_files(no_plan));
  write_live(home, untimed);
  must(restore_codex_live_snapshot(no_plan, timed_snapshot));
  EXPECT_EQ(home.read(".codex/auth.json"), write_json(timed));
}

}  // namespace
}  // namespace quilvane::test
