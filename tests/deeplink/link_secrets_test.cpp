// Every shape a text can carry a secret in, in every place a link of each kind carries a text: the review
// names each secret for the confirmation to mask, and a refused link is shown without it.
#include "deeplink/link_secrets.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "deeplink/deeplink_import.h"

namespace quilvane {
namespace {

using Texts = std::vector<std::string>;

const std::pair<std::string_view, std::function<std::string(const std::string&)>> kShapes[] = {
    {"header line", [](const std::string& s) { return "Authorization: Bearer " + s; }},
    {"header lines", [](const std::string& s) { return "X-Trace: 1\nX-Api-Key: " + s; }},
    {"flag and header", [](const std::string& s) { return "--header=Authorization: Bearer " + s; }},
    {"URL query", [](const std::string& s) { return "https://m.test/mcp?transport=sse&token=" + s; }},
    {"endpoint key", [](const std::string& s) { return "https://api.test/v1?api_key=" + s; }},
    {"user info", [](const std::string& s) { return "https://" + s + "@git.test/r.git"; }},
    {"assignment", [](const std::string& s) { return "export RELAY_API_KEY=" + s; }},
};

std::string joined(const Texts& texts, std::string_view between) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : std::string(between)) + text;
  return out;
}
std::string quoted(const std::string& text) { return write_json(Json(text)); }
std::string query(const std::string& text) { return percent_encode(text); }

const std::pair<std::string_view, std::function<std::string(const Texts&)>> kPlaces[] = {
    {"provider notes",
     [](const Texts& t) {
       return "quilvane://v1/import?resource=provider&app=claude&name=R&endpoint=https://"
              "r.test&apiKey=k&notes=" +
              query(joined(t, "\n"));
     }},
    {"provider env",
     [](const Texts& t) {
       JsonObject env{{"ANTHROPIC_CUSTOM_HEADERS", joined(t, "\n")}};
       for (std::size_t i = 0; i < t.size(); ++i) env["NOTE_" + std::to_string(i)] = t[i];
       return "quilvane://v1/import?resource=provider&app=claude&name=R&endpoint=https://r.test&config=" +
              base64url_encode(write_json(Json(JsonObject{{"env", std::move(env)}})));
     }},
    {"provider usage script",
     [](const Texts& t) {
       std::string code =
           "({ request: { url: \"https://r.test/u\", headers: { \"Authorization\": \"Bearer sk-script\" "
           "} }, notes: [";
       for (const std::string& text : t) code += quoted(text) + ", ";
       code += "], extractor: function (r) { var apiKey = 'sk-script-var'; return r; } })";
       return "quilvane://v1/import?resource=provider&app=claude&name=R&endpoint=https://"
              "r.test&usageScript=" +
              base64url_encode(code);
     }},
    {"provider toml",
     [](const Texts& t) {
       return "quilvane://v1/import?resource=provider&app=codex&name=R&endpoint=https://"
              "r.test&configFormat=toml"
              "&config=" +
              base64url_encode("model = \"m\"\n[model_providers.r]\nbase_url = " + quoted(t[4]) +
                               "\nnotes = " + quoted(joined(t, "\n")) +
                               "\n[model_providers.r.query_params]\nkey = \"sk-qp\"\n");
     }},
    {"mcp server",
     [](const Texts& t) {
       JsonArray args{"https://m.test", "--header", t[0]};
       for (const std::string& text : t) args.emplace_back(text);
       const Json servers(JsonObject{
           {"mcpServers", JsonObject{{"web", JsonObject{{"type", "http"}, {"url", t[3]}}},
                                     {"cli", JsonObject{{"command", "mcp-remote"},
                                                        {"args", std::move(args)},
                                                        {"env", JsonObject{{"NOTE", joined(t, "\n")}}}}}}}});
       return "quilvane://v1/import?resource=mcp&apps=claude&config=" + base64url_encode(write_json(servers));
     }},
    {"prompt content",
     [](const Texts& t) {
       return "quilvane://v1/import?resource=prompt&app=claude&name=P&content=" +
              base64url_encode("# Notes\n" + joined(t, "\n"));
     }},
    {"skill directory",
     [](const Texts& t) {
       return "quilvane://v1/import?resource=skill&repo=o/r&directory=" + query(joined(t, "\n"));
     }},
};

TEST(LinkSecrets, EveryShapeInEveryPlaceOfEveryKindOfLinkIsNamed) {
  std::vector<std::string> missed;
  int cells = 0, places = 0;
  for (const auto& [place, link] : kPlaces) {
    ++places;
    Texts texts;
    std::vector<std::string> secrets;
    for (const auto& [shape, make] : kShapes) {
      secrets.push_back(fmt::format("sk-{}-{}", places, secrets.size()));
      texts.push_back(make(secrets.back()));
    }
    if (place == "provider usage script") secrets.insert(secrets.end(), {"sk-script", "sk-script-var"});
    if (place == "provider toml") secrets.emplace_back("sk-qp");
    const std::string url = link(texts);
    const auto request = parse_deeplink_url(url);
    ASSERT_TRUE(request) << place << ": " << request.error().text();
    const DeepLinkReview review = review_deeplink(*request);
    const std::string shown = link_as_shown(url);
    for (std::size_t i = 0; i < secrets.size(); ++i, ++cells) {
      const std::string cell =
          std::string(place) + " × " + (i < std::size(kShapes) ? std::string(kShapes[i].first) : secrets[i]);
      if (std::ranges::find(review.secret_values, secrets[i]) == review.secret_values.end())
        missed.push_back(cell + ": not named");
      if (shown.find(secrets[i]) != std::string::npos || shown.find(query(secrets[i])) != std::string::npos)
        missed.push_back(cell + ": in the link as shown");
    }
    // The encoded parameter is never shown as it came.
    for (const std::string_view name : {"config=", "usageScript=", "content="}) {
      const std::size_t at = url.find(name);
      if (at != std::string::npos) EXPECT_EQ(shown.find(url.substr(at, 40)), std::string::npos) << place;
    }
  }
  EXPECT_EQ(cells, 52);
  EXPECT_THAT(missed, testing::IsEmpty());
}

TEST(LinkSecrets, TextsThatHoldNoSecretNameNone) {
  LinkSecrets secrets;
  for (const std::string_view text :
       {"X-Trace: 1\nContent-Type: application/json", "https://m.test/mcp?transport=sse&page=2",
        "npx -y srv --port 8080", "https://relay.test/v1", "Bearer",
        "headers: { Authorization: `Bearer ${apiKey}` }", "const url = \"https://r.test/{{apiKey}}\";"}) {
    secrets.text(text);
    secrets.code(text);
  }
  EXPECT_THAT(secrets.values, testing::IsEmpty());
}

}  // namespace
}  // namespace quilvane
