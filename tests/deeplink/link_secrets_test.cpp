// Every shape a text can carry a secret in, in every place a link of each kind carries a text: the review
// names each secret for the confirmation to mask, and a refused link is shown without it.
#include "deeplink/link_secrets.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/text.h"
#include "deeplink/deeplink_import.h"

namespace quilvane {
namespace {

using Texts = std::vector<std::string>;

/// A secret written as keys are, a long run of letters and digits, for the places no name marks.
std::string key_like(const std::string& secret) {
  // Hyphens are replaced because they would break the run: "sk-1-10" becomes
  // "skx1x10Q7f3k9Lm2Pz8Rw4T".
  std::string out;
  for (const char c : secret) out += is_ascii_alphanumeric(c) ? c : 'x';
  return out + "Q7f3k9Lm2Pz8Rw4T";
}

// One way of writing a secret into a text: the name shown in failures, and the function that puts
// the secret in. The test unpacks the fields by position, so a new field also changes that loop,
// and the flag stays last so that rows of two values leave it false.
struct Shape {
  std::string_view first;
  std::function<std::string(const std::string&)> second;
  /// Whether only the value's own look tells it a secret: its secret is written as keys are.
  bool by_its_look = false;
};

// The order counts: the places below pick t[0], the plain header line, t[3], the URL query, and
// t[4], the endpoint key, by index. A row put in before these changes what those places carry, and
// a row added anywhere changes the cell total the test expects.
const Shape kShapes[] = {
    {"header line", [](const std::string& s) { return "Authorization: Bearer " + s; }},
    {"header lines", [](const std::string& s) { return "X-Trace: 1\nX-Api-Key: " + s; }},
    {"flag and header", [](const std::string& s) { return "--header=Authorization: Bearer " + s; }},
    {"URL query", [](const std::string& s) { return "https://m.test/mcp?transport=sse&token=" + s; }},
    {"endpoint key", [](const std::string& s) { return "https://api.test/v1?api_key=" + s; }},
    {"user info", [](const std::string& s) { return "https://" + s + "@git.test/r.git"; }},
    {"assignment", [](const std::string& s) { return "export RELAY_API_KEY=" + s; }},
    {"--key flag", [](const std::string& s) { return "npx -y search-mcp --key " + s; }},
    {"--pat flag", [](const std::string& s) { return "repo-mcp --pat " + s + " --read-only"; }},
    {"--auth= flag", [](const std::string& s) { return "relay --auth=" + s; }},
    {"a flag's key-like argument", [](const std::string& s) { return "srv -k " + s; }, true},
    {"address path", [](const std::string& s) { return "https://mcp.test/fc-" + s + "/v2/mcp"; }, true},
    {"?auth=", [](const std::string& s) { return "https://m.test/sse?auth=" + s; }},
    {"appkey=", [](const std::string& s) { return "https://m.test/sse?region=eu&appkey=" + s; }},
    {"#access_token=", [](const std::string& s) { return "https://m.test/cb#access_token=" + s + "&x=1"; }},
    {"#key= of an endpoint", [](const std::string& s) { return "https://api.test/v1#key=" + s; }},
    {"X-Auth header", [](const std::string& s) { return "X-Auth: " + s; }},
    {"Auth header", [](const std::string& s) { return "Auth: " + s; }},
    {"a header's key-like value", [](const std::string& s) { return "X-Relay: " + s; }, true},
};

// The separator goes in only once something has been written, so "a" and "b" give "a\nb", with
// none at either end.
std::string joined(const Texts& texts, std::string_view between) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : std::string(between)) + text;
  return out;
}
// The JSON string also serves as a string literal in the script and the TOML below, so the line
// break inside "header lines" arrives there as an escape and doesn't end the literal.
std::string quoted(const std::string& text) { return write_json(Json(text)); }
// Without the encoding, a text's own '&' or '#' would cut the link's parameter short, as
// "#access_token=…&x=1" would. The test also uses it to look for a secret in its encoded form.
std::string query(const std::string& text) { return percent_encode(text); }

// Each entry builds one whole link that carries the texts of all shapes at once, so one parse and
// one review cover a row of cells. The test compares the names to add the secrets a place brings
// of its own.
const std::pair<std::string_view, std::function<std::string(const Texts&)>> kPlaces[] = {
    {"provider notes",
     [](const Texts& t) {
       return "quilvane://v1/import?resource=provider&app=claude&name=R&endpoint=https://"
              "r.test&apiKey=k&notes=" +
              query(joined(t, "\n"));
     }},
    {"provider env",
     [](const Texts& t) {
       // Each text stands here twice: as one line of a many-line value, and alone in a variable of
       // its own, NOTE_0 onwards, whose name doesn't mark it.
       JsonObject env{{"ANTHROPIC_CUSTOM_HEADERS", joined(t, "\n")}};
       for (std::size_t i = 0; i < t.size(); ++i) env["NOTE_" + std::to_string(i)] = t[i];
       // A member the provider leaves out, whose command prints a key.
       return "quilvane://v1/import?resource=provider&app=claude&name=R&endpoint=https://r.test&config=" +
              base64url_encode(
                  write_json(Json(JsonObject{{"env", std::move(env)}, {"apiKeyHelper", "echo sk-helper"}})));
     }},
    {"provider usage script",
     [](const Texts& t) {
       // The script brings a secret of its own in a header literal, next to the texts as string
       // literals in an array.
       std::string code =
           "({ request: { url: \"https://r.test/u\", headers: { \"Authorization\": \"Bearer sk-script\" "
           "} }, notes: [";
       for (const std::string& text : t) code += quoted(text) + ", ";
       // Two more secrets sit in the code itself: one assigned to a variable whose name marks it,
       // and one that only its long run of letters and digits gives away.
       code +=
           "], extractor: function (r) { var apiKey = 'sk-script-var'; var k = "
           "'sk4script9literal7KEYx2'; return r; } })";
       return "quilvane://v1/import?resource=provider&app=claude&name=R&endpoint=https://"
              "r.test&usageScript=" +
              base64url_encode(code);
     }},
    {"provider toml",
     [](const Texts& t) {
       // Besides the joined notes, the endpoint key URL stands as the base_url. The triple-quoted
       // token and the key in a nested table are secrets of this place alone, which the test adds
       // to its list.
       return "quilvane://v1/import?resource=provider&app=codex&name=R&endpoint=https://"
              "r.test&configFormat=toml"
              "&config=" +
              base64url_encode("model = \"m\"\n[model_providers.r]\nbase_url = " + quoted(t[4]) +
                               "\nnotes = " + quoted(joined(t, "\n")) +
                               "\nexperimental_bearer_token = \"\"\"sk-multi-line\"\"\"" +
                               "\n[model_providers.r.query_params]\nkey = \"sk-qp\"\n");
     }},
    {"mcp server",
     [](const Texts& t) {
       // The header follows its flag as a separate argument here, while the "flag and header"
       // shape has both in one. Every text then comes again as an argument of its own.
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
       // The directory is percent-encoded and not base64url, so its text can be read in the link
       // itself.
       return "quilvane://v1/import?resource=skill&repo=o/r&directory=" + query(joined(t, "\n"));
     }},
};

// Runs every shape through every place and asks two things of each secret: that the review names
// it, and that the link as shown doesn't hold it. Misses are gathered as "place × shape", so one
// run lists them all.
TEST(LinkSecrets, EveryShapeInEveryPlaceOfEveryKindOfLinkIsNamed) {
  std::vector<std::string> missed;
  int cells = 0, places = 0;
  for (const auto& [place, link] : kPlaces) {
    ++places;
    Texts texts;
    std::vector<std::string> secrets;
    for (const auto& [shape, make, by_its_look] : kShapes) {
      // The place and shape numbers make each secret its own: the first place starts with
      // "sk-1-0", the second with "sk-2-0".
      secrets.push_back(fmt::format("sk-{}-{}", places, secrets.size()));
      // This has to come before the text is made, so that the text and the list hold the same
      // secret.
      if (by_its_look) secrets.back() = key_like(secrets.back());
      texts.push_back(make(secrets.back()));
    }
    // A place's own secrets go after those of the shapes, which keeps index i below the shape
    // count pointing at the right row of kShapes when a cell is labelled.
    if (place == "provider usage script")
      secrets.insert(secrets.end(), {"sk-script", "sk-script-var", "sk4script9literal7KEYx2"});
    if (place == "provider toml") secrets.insert(secrets.end(), {"sk-qp", "sk-multi-line"});
    if (place == "provider env") secrets.emplace_back("echo sk-helper");
    const std::string url = link(texts);
    const auto request = parse_deeplink_url(url);
    // A link that doesn't parse ends the whole test here, since there would be no request to
    // review.
    ASSERT_TRUE(request) << place << ": " << request.error().text();
    const DeepLinkReview review = review_deeplink(*request);
    const std::string shown = link_as_shown(url);
    // A scheme alone is no secret: masked, every "Bearer " of the text would go.
    EXPECT_THAT(review.secret_values, testing::Not(testing::Contains(testing::AnyOf("Bearer", "Bearer "))))
        << place;
    for (std::size_t i = 0; i < secrets.size(); ++i, ++cells) {
      const std::string cell =
          std::string(place) + " × " + (i < std::size(kShapes) ? std::string(kShapes[i].first) : secrets[i]);
      // Named as it stands, or within the whole it stands in (the segment of a path that holds it).
      if (std::ranges::none_of(review.secret_values,
                               [&](const std::string& value) { return value.contains(secrets[i]); }))
        missed.push_back(cell + ": not named");
      // Both forms are looked for, because a parameter may keep its escapes: the space in "echo
      // sk-helper" can't stand plainly in a link.
      if (shown.find(secrets[i]) != std::string::npos || shown.find(query(secrets[i])) != std::string::npos)
        missed.push_back(cell + ": in the link as shown");
    }
    // The masks read as masks, not as the link's escapes of them.
    EXPECT_EQ(shown.find("%E2%80%A2"), std::string::npos) << place << ": " << shown;
    // The encoded parameter is never shown as it came.
    for (const std::string_view name : {"config=", "usageScript=", "content="}) {
      const std::size_t at = url.find(name);
      // Forty characters from the name on are enough to recognise the value: after "config=" that
      // leaves 33 of the encoded text. Links without the parameter are passed over.
      if (at != std::string::npos) EXPECT_EQ(shown.find(url.substr(at, 40)), std::string::npos) << place;
    }
  }
  // 19 shapes in 7 places make 133, plus 3 secrets of the script, 2 of the TOML and 1 of the env.
  // The count fails when a row or place is added or lost, so the table can't shrink unnoticed.
  EXPECT_EQ(cells, 139);
  EXPECT_THAT(missed, testing::IsEmpty());
}

TEST(LinkSecrets, TextsThatHoldNoSecretNameNone) {
  // One collector takes all the texts, so a single check at the end covers them, and the values
  // printed on failure point to the text they came from.
  LinkSecrets secrets;
  for (const std::string_view text :
       {"X-Trace: 1\nContent-Type: application/json", "https://m.test/mcp?transport=sse&page=2",
        "npx -y srv --port 8080", "https://relay.test/v1", "Bearer",
        "headers: { Authorization: `Bearer ${apiKey}` }", "const url = \"https://r.test/{{apiKey}}\";",
        // Flags, headers, paths and fragments whose values look like no key.
        "srv --model claude-sonnet-4-5-20250929 --port 8080",
        "X-Region: eu-west-1\nAccept: text/event-stream", "https://m.test/v2/mcp/2024-01-01?page=2#section-3",
        "headers: { 'Authorization': 'Bearer ' + token }"}) {
    // Each text goes through both readers, whatever it looks like, so that neither takes prose,
    // flags or code templates for a secret.
    secrets.text(text);
    secrets.code(text);
  }
  EXPECT_THAT(secrets.values, testing::IsEmpty());
}

}  // namespace
}  // namespace quilvane
