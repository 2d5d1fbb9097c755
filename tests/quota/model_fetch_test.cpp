// Model lists from the candidate URLs of a base URL, against a fake provider on loopback.
#include "quota/model_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/told.h"
#include "quota/quota_record.h"
#include "quota/quota_server.h"
#include "support/temp_home.h"

namespace quilvane::quota {
namespace {

using test::QuotaServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks how a model list is fetched, first the separate steps and then the whole against a fake
// server. A base address is turned into an ordered list of candidate addresses, headers are built
// from the key, the format and the user's own entries, and the candidates are asked one after
// another. A 404 or 405 leads to the next candidate, while a refusal such as 401 ends the search
// and is reported with its address. Error bodies are redacted and cut on their way into the error
// text, and the models found are sorted by id.
TEST(ModelFetch, CandidatesFollowTheShapeOfTheBaseUrl) {
  struct Case {
    std::string base;
    bool full;
    std::optional<std::string> models_url;
    std::vector<std::string> expected;
  };
  const std::string o = "https://h.example";
  // A base ending in /v1 needs only /models, but /v4 is tried both without and with a further /v1.
  // The anthropic ending is also cut off, /api/anthropic as a whole, so the host's own lists
  // follow. A full URL is cut back to its /v1 or, without a version, loses just its last segment:
  // /chat/completions gives /chat/v1/models. An explicit list address is trimmed and used alone,
  // even with an empty base.
  const std::vector<Case> cases = {
      {o + "/v1/", false, {}, {o + "/v1/models"}},
      {o + "/api/paas/v4", false, {}, {o + "/api/paas/v4/models", o + "/api/paas/v4/v1/models"}},
      {o, false, {}, {o + "/v1/models"}},
      {o + "/anthropic/", false, {}, {o + "/anthropic/v1/models", o + "/v1/models", o + "/models"}},
      {o + "/api/anthropic", false, {}, {o + "/api/anthropic/v1/models", o + "/v1/models", o + "/models"}},
      {o + "/v1/chat/completions", true, {}, {o + "/v1/models"}},
      {o + "/chat/completions", true, {}, {o + "/chat/v1/models"}},
      {"", true, "  https://m.example/list  ", {"https://m.example/list"}},
  };
  for (const Case& c : cases) {
    const auto candidates = build_models_url_candidates(c.base, c.full, c.models_url);
    ASSERT_TRUE(candidates) << c.base << ": " << candidates.error();
    EXPECT_EQ(*candidates, c.expected) << c.base;
  }
  EXPECT_EQ(build_models_url_candidates(o, true, std::nullopt).error(),
            "Cannot derive models endpoint from full URL");
  EXPECT_EQ(build_models_url_candidates(" / ", false, std::nullopt).error(), "Base URL is empty");
}

TEST(ModelFetch, HeadersCarryTheKeyByFormatAndTheUsersReplaceThem) {
  using Headers = std::map<std::string, std::string>;
  auto built = build_model_fetch_headers("k", "anthropic-messages", "agent/1", std::nullopt);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)[0].name, "x-api-key");
  EXPECT_EQ((*built)[1].value, "agent/1");
  EXPECT_EQ(build_model_fetch_headers("k", "google-generative-ai", {}, {})->front().name, "x-goog-api-key");
  // The user's lower-case name replaces the generated Authorization header instead of standing
  // beside it, so one header is left.
  built = build_model_fetch_headers("k", std::nullopt, {}, Headers{{"authorization", "Token t"}});
  ASSERT_EQ(built->size(), 1u);
  EXPECT_EQ(built->front().value, "Token t");
  EXPECT_TRUE(build_model_fetch_headers("", {}, {}, Headers{{"Authorization", "x"}}));
  EXPECT_EQ(build_model_fetch_headers("", {}, {}, Headers{}).error(),
            "API Key or request headers are required to fetch models");

  Headers many;
  // Exactly 64 are accepted although the key adds a header of its own, so the limit counts the
  // user's entries only.
  for (int i = 0; i < 64; ++i) many["h" + std::to_string(i)] = "v";
  EXPECT_TRUE(build_model_fetch_headers("k", {}, {}, many));
  many["bad name"] = "v";  // the 65th: refused before any header is looked at
  EXPECT_EQ(build_model_fetch_headers("k", {}, {}, many).error(),
            "Too many model-fetch request headers (maximum 64)");
  EXPECT_THAT(build_model_fetch_headers("k", {}, {}, Headers{{"a b", "v"}}).error(),
              HasSubstr("Invalid model-fetch header name a b: "));
  EXPECT_THAT(build_model_fetch_headers("k", {}, {}, Headers{{"x", "a\nb"}}).error(),
              HasSubstr("Invalid model-fetch header value for x: "));
  EXPECT_EQ(build_model_fetch_headers("k", {}, {}, Headers{{"x", std::string(16385, 'a')}}).error(),
            "Model-fetch header value is too large: x");
}

TEST(ModelFetch, ErrorBodiesAreRedactedAndCut) {
  const std::vector<std::string> secrets{"sk-secret"};
  EXPECT_EQ(sanitize_model_fetch_error_body("bad key sk-secret", secrets), "bad key [REDACTED]");
  // The limit is 512 characters before the mark: 600 are cut to 512 plus a mark, while exactly 512
  // stay whole. The two functions differ in the mark, one ellipsis character against three dots.
  const std::string long_body(600, 'x');
  EXPECT_EQ(sanitize_model_fetch_error_body(long_body, secrets), std::string(512, 'x') + "\u2026");
  EXPECT_EQ(truncate_error_body(long_body), std::string(512, 'x') + "...");
  EXPECT_EQ(truncate_error_body(std::string(512, 'y')), std::string(512, 'y'));
}

class ModelFetchServer : public ::testing::Test {
 protected:
  test::TempHome home;
  QuotaServer server;

  Result<std::vector<FetchedModel>> fetch(ModelFetchRequest request) {
    return block_on(fetch_models_for_config(std::move(request)));
  }
  /// A failed fetch as the window is told it: its kind and parameters, then its text.
  static std::pair<FailureTold, std::string> told(const Result<std::vector<FetchedModel>>& result) {
    // A success gives an empty pair, so a test that expects a failure then fails on the comparison
    // instead of reading a missing error.
    if (result) return {};
    return {failure_told(result.error()), result.error().text()};
  }
};

TEST_F(ModelFetchServer, GoesPastA404ToTheListAndSortsIt) {
  server.on("GET /anthropic/v1/models", 404, "not here sk-live-key");
  server.on("GET /v1/models", 200, R"({"object":"list","data":[{"id":"b"},{"id":"a","owned_by":"x"}]})");
  // The agent holds a line break, which no header value can carry; the fetch drops it and goes on,
  // as the missing User-Agent below shows.
  const auto models = fetch(
      {.base_url = server.url("/anthropic"), .api_key = "sk-live-key", .custom_user_agent = "bad\nagent"});
  ASSERT_TRUE(models) << models.error().text();
  EXPECT_THAT(*models, ElementsAre(FetchedModel{"a", "x"}, FetchedModel{"b", std::nullopt}));
  EXPECT_EQ(write_json(to_json(models->back())), R"({"id":"b","ownedBy":null})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/anthropic/v1/models");
  EXPECT_EQ(*test::header_of(requests[1], "Authorization"), "Bearer sk-live-key");
  EXPECT_EQ(test::header_of(requests[1], "User-Agent"), nullptr);
}

TEST_F(ModelFetchServer, StopsAtOtherFailuresAndReportsTheLast404) {
  using Params = std::map<std::string, std::string>;
  server.on("GET /v1/models", 401, R"({"error":"bad"})");
  EXPECT_EQ(told(fetch({.base_url = server.url("/anthropic"), .api_key = "k"})),
            std::pair(FailureTold{Told::ModelsRefused, Params{{"address", server.url("/v1/models")},
                                                              {"status", "401 Unauthorized"}}},
                      std::string(R"(HTTP 401 Unauthorized: {"error":"bad"})")));
  // The two are /anthropic/v1/models, which has no route, and /v1/models; the 401 keeps /models
  // from being asked.
  EXPECT_EQ(server.requests().size(), 2u);

  server.on("GET /x/v1/models", 404, "nope sk-live-key");
  // A 405 is passed over like a 404, so this last candidate gives the reported address, status and
  // body.
  server.on("GET /x/models", 405, "nope again sk-live-key");
  EXPECT_EQ(
      told(fetch({.base_url = server.url("/x/claude"), .api_key = "sk-live-key"})),
      std::pair(FailureTold{Told::ModelsRefused, Params{{"address", server.url("/x/models")},
                                                        {"status", "405 Method Not Allowed"}}},
                std::string("All candidates failed: HTTP 405 Method Not Allowed: nope again [REDACTED]")));

  server.on("GET /y/v1/models", 200, R"({"data":[{"owned_by":"x"}]})");
  const auto unreadable = told(fetch({.base_url = server.url("/y"), .api_key = "k"}));
  EXPECT_EQ(unreadable.first,
            (FailureTold{Told::ModelsUnreadable, Params{{"address", server.url("/y/v1/models")}}}));
  EXPECT_THAT(unreadable.second, HasSubstr("Failed to parse response: "));
  // Nothing asked of a request that cannot be made, and an address where nothing listens.
  EXPECT_EQ(told(fetch({.base_url = " / ", .api_key = "k"})),
            std::pair(FailureTold{Told::ModelsNotAsked, {}}, std::string("Base URL is empty")));
  EXPECT_EQ(told(fetch({.base_url = "http://127.0.0.1:9", .api_key = "k"})).first,
            (FailureTold{Told::ModelsUnreachable, Params{{"address", "http://127.0.0.1:9/v1/models"}}}));
  // A null list is an empty success, unlike the entry without an id above, which makes the answer
  // unreadable.
  server.on("GET /z/v1/models", 200, R"({"data":null})");
  EXPECT_TRUE(fetch({.base_url = server.url("/z"), .api_key = "k"})->empty());
}

TEST(ModelFetch, CodexBackendModelsComeFromEveryShape) {
  const auto ids = [](const std::vector<FetchedModel>& models) {
    std::vector<std::string> out;
    for (const auto& model : models) out.push_back(model.id + "@" + model.owned_by.value_or("?"));
    return out;
  };
  EXPECT_THAT(ids(parse_codex_backend_models(*parse_json(R"({"models":["gpt-5-codex"," gpt-5 ",""]})"))),
              ElementsAre("gpt-5@Codex", "gpt-5-codex@Codex"));
  // A blank slug falls through to model, which repeats b, and the first b with its owner is kept.
  // Entries with no usable name are skipped, and Codex stands in for a missing owner.
  EXPECT_THAT(
      ids(parse_codex_backend_models(*parse_json(
          R"({"data":[{"slug":"b","owned_by":"openai"},{"id":"a"},{"slug":"  ","model":"b"},5,true,{}]})"))),
      ElementsAre("a@Codex", "b@openai"));
  // Here the keys are the ids, so m2 counts although its value is just a number.
  EXPECT_THAT(ids(parse_codex_backend_models(*parse_json(R"({"models":{"m1":{"provider":"p"},"m2":3}})"))),
              ElementsAre("m1@p", "m2@Codex"));
}

}  // namespace
}  // namespace quilvane::quota
