// The rules that read what the vendors answer: limits, sums held at their bounds, codes, claims, hosts.
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts/codex_oauth.h"
#include "accounts/fake_vendor.h"
#include "accounts/xai_oauth.h"
#include "base/time.h"
#include "model/vendor_hosts.h"
#include "support/temp_home.h"

namespace quilvane::accounts {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(OAuthRules, LifetimesFromTheServerAreHeldAtTheLimit) {
  EXPECT_EQ(codex_token_expires_at_ms(std::numeric_limits<std::uint64_t>::max()), kMax);
  EXPECT_EQ(codex_token_expires_at_ms(kMax / 10), kMax);
  EXPECT_EQ(xai_token_expiry_ms(kMax), kMax);
  const std::int64_t now = now_unix_millis();
  EXPECT_NEAR(static_cast<double>(xai_token_expiry_ms(0) - now), 1000, 500) << "at least one second";
  EXPECT_NEAR(static_cast<double>(xai_token_expiry_ms(std::nullopt) - now), 3'600'000, 500);
  EXPECT_NEAR(static_cast<double>(codex_token_expires_at_ms(std::nullopt) - now), 3'600'000, 500);
  EXPECT_TRUE(codex_token_expiring(CodexAccessToken{"t", now + 59'000, now}));
  EXPECT_FALSE(codex_token_expiring(CodexAccessToken{"t", now + 61'000, now}));
  EXPECT_FALSE(codex_token_expiring(CodexAccessToken{"t", kMax, now}));
  EXPECT_TRUE(codex_token_expiring(CodexAccessToken{"t", std::numeric_limits<std::int64_t>::min(), now}));
}

TEST(OAuthRules, PollIntervalShownToTheUser) {
  const struct {
    std::optional<Json> interval;
    std::uint64_t shown;
  } cases[] = {{std::nullopt, 8}, {Json("+7"), 10},
               {Json("7s"), 8},   {Json(0), 4},
               {Json(-3), 8},     {Json("12"), 15},
               {Json(1.5), 8},    {Json(""), 8},
               {Json("-1"), 8},   {Json("99999999999999999999"), 8}};
  for (const auto& [interval, shown] : cases) {
    EXPECT_EQ(parse_device_poll_interval(interval ? &*interval : nullptr), shown)
        << (interval ? write_json(*interval) : "absent");
  }
}

/// A body handed out in chunks that fails the test if it is read past `allowed` chunks.
class CountedBody : public net::BodyReader {
 public:
  CountedBody(std::vector<std::string> chunks, std::size_t allowed)
      : chunks_(std::move(chunks)), allowed_(allowed) {}
  Task<Result<std::optional<std::string>, net::HttpError>> next() override {
    if (next_ >= allowed_) co_return fail(net::HttpError{net::HttpError::Kind::Protocol, "read too far"});
    if (next_ >= chunks_.size()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(chunks_[next_++]);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t allowed_;
  std::size_t next_ = 0;
};

XaiResult<Json> read(std::vector<std::string> chunks, std::size_t allowed, net::HttpHeaders headers = {}) {
  net::HttpResponse response;
  response.status = 200;
  response.headers = std::move(headers);
  response.body = std::make_unique<CountedBody>(std::move(chunks), allowed);
  return block_on(read_oauth_json_body(response));
}

TEST(OAuthRules, AnswerBodiesStopAtTheLimit) {
  const std::string full = "[" + std::string(65534, ' ') + "]";
  ASSERT_EQ(full.size(), 65536u);
  EXPECT_TRUE(read({full.substr(0, 40000), full.substr(40000)}, 3));

  // Without a length the reading stops at byte 65,537: the next chunk is never asked for.
  const auto over = read({full, " ", "never read"}, 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "解析错误: OAuth 响应超过大小限制");
  const auto announced = read({}, 0, {{"Content-Length", "65537"}});
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().text(), "解析错误: OAuth 响应超过大小限制");
  EXPECT_EQ(read({"<html>"}, 2).error().text(), "解析错误: OAuth 响应不是有效 JSON");
}

TEST(OAuthRules, ErrorCodesOfOAuthAnswers) {
  const struct {
    Json body;
    std::optional<std::string> code;
  } cases[] = {
      {JsonObject{{"error", "invalid_client"}}, "invalid_client"},
      {JsonObject{{"error", "bad thing!"}}, "badthing"},
      {JsonObject{{"error", std::string(100, 'a')}}, std::string(64, 'a')},
      {JsonObject{{"error", 5}}, std::nullopt},
      {JsonObject{{"error", "!!! ,"}}, std::nullopt},
      {Json("error"), std::nullopt},
  };
  for (const auto& [body, code] : cases) EXPECT_EQ(extract_oauth_error_code(body), code) << write_json(body);
  EXPECT_EQ(format_oauth_http_error(400, JsonObject{{"error", "invalid_client"}}),
            "HTTP 400 Bad Request (invalid_client)");
  EXPECT_EQ(format_oauth_http_error(599, JsonObject{}), "HTTP 599 <unknown status code>");
}

TEST(OAuthRules, XaiEndpointsMustLiveOnTheAuthHostOverHttps) {
  vendor_hosts::set_oauth_vendors({});
  const struct {
    std::string_view url;
    std::optional<std::string_view> refused;
  } cases[] = {
      {"https://auth.x.ai/oauth2/token", std::nullopt},
      {"https://auth.x.ai:443/device?x=1", std::nullopt},
      {"https://auth.x.ai:8443/token", "xAI discovery 返回了不受信任的认证端点"},
      {"http://auth.x.ai/token", "xAI discovery 返回了不受信任的认证端点"},
      {"https://evil.auth.x.ai/token", "xAI discovery 返回了不受信任的认证端点"},
      {"https://user@auth.x.ai/token", "xAI discovery 返回了不受信任的认证端点"},
      {"https://@auth.x.ai/token", "xAI discovery 返回了不受信任的认证端点"},
      {"https://auth.x.ai/device?login_hint=a@example.com#b@c", std::nullopt},
      {"https://auth.x.ai/users/@me/token", std::nullopt},
      {"not a url", "xAI 认证端点 URL 无效"},
  };
  for (const auto& [url, refused] : cases) {
    const auto checked = validate_xai_endpoint(url);
    if (!refused) {
      EXPECT_TRUE(checked) << url;
    } else {
      ASSERT_FALSE(checked) << url;
      EXPECT_EQ(checked.error().detail, *refused) << url;
    }
  }
}

TEST(OAuthRules, IdentityClaimsOfTheTokens) {
  vendor_hosts::set_oauth_vendors({});
  using test::make_jwt;
  const std::string auth_claim = vendor_hosts::oauth_vendors().openai_api_origin + "/auth";
  OAuthTokenResponse tokens;
  tokens.id_token =
      make_jwt(JsonObject{{"sub", "s"}, {auth_claim, JsonObject{{"chatgpt_account_id", "ws-9"}}}});
  tokens.access_token = make_jwt(JsonObject{{"chatgpt_account_id", "ws-access"}, {"email", "a@example.com"}});
  auto identity = codex_token_identity(tokens);
  EXPECT_EQ(identity.chatgpt_account_id, "ws-9");
  EXPECT_EQ(identity.email, std::nullopt)
      << "the access token's e-mail is read only when it is asked for the id";

  tokens.id_token = make_jwt(JsonObject{{"email", "id@example.com"}});
  identity = codex_token_identity(tokens);
  EXPECT_EQ(identity.chatgpt_account_id, "ws-access");
  EXPECT_EQ(identity.email, "id@example.com");

  const std::string jwt = make_jwt(JsonObject{{"chatgpt_account_id", "x"}});
  const auto dot = jwt.rfind('.');
  EXPECT_NE(decode_token_claims(jwt), std::nullopt);
  EXPECT_EQ(decode_token_claims(jwt.substr(0, dot) + "=" + jwt.substr(dot)), std::nullopt)
      << "padding is refused";
  EXPECT_EQ(decode_token_claims(jwt.substr(0, dot)), std::nullopt) << "three parts";

  // xAI: an id token without `sub` gives no identity, whatever the access token holds.
  tokens.id_token = make_jwt(JsonObject{{"email", "e"}});
  tokens.access_token = make_jwt(JsonObject{{"sub", "from-access"}});
  EXPECT_EQ(derive_xai_account_identity(tokens), std::nullopt);
  tokens.id_token = "not-a-jwt";
  EXPECT_EQ(derive_xai_account_identity(tokens)->account_id, "from-access");
  tokens.access_token = make_jwt(JsonObject{{"sub", " id "}, {"email", "  "}, {"preferred_username", "p"}});
  const auto xai = derive_xai_account_identity(tokens);
  EXPECT_EQ(xai->account_id, "id");
  EXPECT_EQ(xai->login, std::nullopt) << "a blank first claim leaves no login";
}

TEST(OAuthRules, ChatGptTokenUpdatesDecideByTime) {
  test::TempHome home;
  home.write(".quilvane/codex_oauth_auth.json", R"({"accounts": {
    "fresh": {"account_id": "fresh", "refresh_token": "r", "authenticated_at": 1},
    "timed": {"account_id": "timed", "refresh_token": "r", "authenticated_at": 2, "token_updated_at_ms": 1000}}})");
  auto manager = CodexOAuthManager::load(home.path() / ".quilvane");
  using Update = CodexTokenUpdate;
  const struct {
    std::string account;
    std::string refresh;
    std::optional<std::int64_t> time;
    bool force;
    Update outcome;
  } cases[] = {
      {"fresh", "other", std::nullopt, false, Update::OrderUnknown},
      {"timed", "other", 1000, false, Update::OrderUnknown},
      {"timed", "other", 999, false, Update::OlderThanStored},
      {"timed", "r", 5, false, Update::Unchanged},
      {"timed", "r", 2000, false, Update::TimeRecorded},
      {"timed", "newer", 3000, false, Update::Updated},
      {"fresh", "other", std::nullopt, true, Update::Updated},
      {"gone", "r", std::nullopt, false, Update::AccountMissing},
  };
  for (const auto& [account, refresh, time, force, outcome] : cases) {
    const auto got = block_on(manager->update_account_tokens(account, refresh, std::nullopt, time, force));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, outcome) << account << " " << refresh;
  }
  EXPECT_EQ(manager->accounts().at("timed").refresh_token, "newer");
  EXPECT_EQ(manager->accounts().at("timed").token_updated_at_ms, 3000);
  EXPECT_GT(manager->accounts().at("fresh").token_updated_at_ms, 0) << "a forced update records a time";
}

}  // namespace
}  // namespace quilvane::accounts
