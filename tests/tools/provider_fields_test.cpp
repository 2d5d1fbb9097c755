/*
 * Checks the form's view of a provider, its address, key and model, against the settings text of
 * every tool. Settings are read into fields, written back with other values and read again, and
 * the credentials reader must then find the same address and key. A second table checks those
 * credentials, and the stream check's target derived from the same provider, for settings as the
 * tools really send them. The last tests follow Codex and Grok Build, whose settings carry a TOML
 * text inside JSON, through edits, new providers and refusals.
 */
#include "tools/provider_fields.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "live/codex/codex_config_queries.h"
#include "live/grok/grok_config.h"
#include "support/expect.h"
#include "tools/check_target.h"

namespace quilvane::test {
namespace {

Json parsed(std::string_view text) { return json(text); }

// Wraps a TOML text as the settings' config member and leaves auth out, so the code under test
// also meets settings without it.
std::string codex(std::string_view toml) { return write_json(Json(JsonObject{{"config", toml}})); }

/// What the form shows.
struct Shown {
  std::string url;
  std::string key;
  std::string model;
};

// One form of a tool's settings, what the form must show for it, and what has to survive an edit.
// An empty text in the expected fields means the field is shown blank, not that reading fails.
struct Shape {
  AppType app;
  std::string_view label;
  std::string settings;  ///< JSON
  Shown read;
  /// Texts that the write must keep, byte for byte, in the settings' JSON or their `config` text.
  std::vector<std::string_view> kept;
};

// The inactive table comes first and has an address too, so an edit that took the first base_url
// it met would change the wrong one. Single and double quotes are mixed because both are TOML
// strings, and the comments behind values show whether the edit keeps the rest of a line.
const std::string kTwoTables = R"(# chosen by hand
model_provider = "active"
model = 'gpt-5'

[model_providers.inactive]
name = "old"
base_url = "https://inactive.example/v1" # keep me

[model_providers.active]
name = 'active'
base_url = 'https://active.example/v1' # the relay
wire_api = "responses"
)";

// The key lies in the provider's table instead of auth.json, which makes the place of the key part
// of what a write must respect.
const std::string kBearer = R"(model_provider = "relay"
[model_providers.relay]
base_url = "https://relay.example/v1"
experimental_bearer_token = "sk-in-table"
)";

const std::string kGrok = R"([models]
default = "relay"

[model.relay]
model = "grok-4"
base_url = 'https://grok.example/v1'
name = "Relay"
api_backend = "openai"
api_key = "xai-1"
context_window = 131072 # tokens
)";

// Built from the text above it, which is initialized first because it is defined earlier in the
// same file. Only the key line differs: the entry names a variable in place of the key.
const std::string kGrokFromVariable = [] {
  std::string text = kGrok;
  const std::string inline_key = "api_key = \"xai-1\"";
  // The line must be spelled here just as in the text above: if it is not found, replace throws on
  // the position npos, before any test has run.
  text.replace(text.find(inline_key), inline_key.size(), "env_key = \"XAI_KEY\"");
  return text;
}();

std::vector<Shape> shapes() {
  // Parses the auth text so that it is nested as an object; put in as it is, it would become a
  // JSON string and no key could be read from it.
  const auto with_auth = [](std::string_view toml, std::string_view auth) {
    return write_json(Json(JsonObject{{"config", toml}, {"auth", must(parse_json(auth))}}));
  };
  // The expected fields stand in the order address, key, model. Where several keys are present,
  // the row tells which one counts: the Claude row of the Gemini format shows gm-1 and keeps the
  // Google key as mere text, and a Gemini provider with a Google key alone shows a blank key.
  return {
      {AppType::Claude,
       "auth token",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example","ANTHROPIC_AUTH_TOKEN":"sk-a","ANTHROPIC_MODEL":"m","KEEP":"1"},"permissions":{"allow":["Bash"]}})",
       {"https://a.example", "sk-a", "m"},
       {R"("KEEP":"1")", R"("permissions":{"allow":["Bash"]})"}},
      {AppType::Claude,
       "key kept as ANTHROPIC_API_KEY",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example","ANTHROPIC_API_KEY":"sk-b"}})",
       {"https://a.example", "sk-b", ""},
       {}},
      {AppType::Claude,
       "key kept as OPENROUTER_API_KEY",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://openrouter.example/api","OPENROUTER_API_KEY":"or-1"}})",
       {"https://openrouter.example/api", "or-1", ""},
       {}},
      {AppType::Claude,
       "a provider of the Gemini format, its key as the proxy sends it",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://gemini.example","GEMINI_API_KEY":"gm-1","GOOGLE_API_KEY":"unsent"},"api_format":"gemini_native"})",
       {"https://gemini.example", "gm-1", ""},
       {R"("GOOGLE_API_KEY":"unsent")", R"("api_format":"gemini_native")"}},
      {AppType::ClaudeDesktop,
       "env",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://d.example","ANTHROPIC_AUTH_TOKEN":"k"}})",
       {"https://d.example", "k", ""},
       {}},
      {AppType::Gemini,
       "a Vertex AI key beside no Gemini key, which neither Gemini CLI nor the proxy sends",
       R"({"env":{"GOOGLE_GEMINI_BASE_URL":"https://g.example","GOOGLE_API_KEY":"g-1","GEMINI_MODEL":"gemini-2.5-pro"},"config":{"x":1}})",
       {"https://g.example", "", "gemini-2.5-pro"},
       {R"("config":{"x":1})", R"("GOOGLE_API_KEY":"g-1")"}},
      {AppType::Gemini,
       "the Gemini key beside a Vertex AI key",
       R"({"env":{"GOOGLE_GEMINI_BASE_URL":"https://g.example","GOOGLE_API_KEY":"g-1","GEMINI_API_KEY":"gm-1"}})",
       {"https://g.example", "gm-1", ""},
       {R"("GOOGLE_API_KEY":"g-1")"}},
      {AppType::Codex,
       "two tables, literal strings, comments",
       with_auth(kTwoTables, R"({"OPENAI_API_KEY":"sk-c"})"),
       {"https://active.example/v1", "sk-c", "gpt-5"},
       {"# chosen by hand", R"(base_url = "https://inactive.example/v1" # keep me)", "name = 'active'",
        "# the relay"}},
      {AppType::Codex,
       "key kept in the table",
       with_auth(kBearer, "{}"),
       {"https://relay.example/v1", "sk-in-table", ""},
       {}},
      {AppType::Codex,
       "its own provider, at an address of its own",
       with_auth("model = \"gpt-5\" # chosen\nopenai_base_url = \"https://top.example/v1\" # relay\n",
                 R"({"OPENAI_API_KEY":"sk-own"})"),
       {"https://top.example/v1", "sk-own", "gpt-5"},
       {"# chosen", "# relay"}},
      {AppType::Codex,
       "its own provider, at OpenAI's address",
       with_auth("model = \"gpt-5\"\n", R"({"OPENAI_API_KEY":"sk-own"})"),
       {"", "sk-own", "gpt-5"},
       {}},
      {AppType::GrokBuild,
       "default entry",
       write_json(Json(JsonObject{{"config", kGrok}})),
       {"https://grok.example/v1", "xai-1", "grok-4"},
       {"context_window = 131072 # tokens", R"(api_backend = "openai")"}},
      {AppType::GrokBuild,
       "key from a variable",
       write_json(Json(JsonObject{{"config", kGrokFromVariable}})),
       {"https://grok.example/v1", "", "grok-4"},
       {R"(env_key = "XAI_KEY")"}},
      // The model lists: the field edits the first model, the other members of its entry and the other
      // models kept.
      {AppType::OpenCode,
       "options",
       R"({"npm":"@ai-sdk/anthropic","options":{"baseURL":"https://o.example","apiKey":"o-1","headers":{"h":"v"}},"models":{"big":{"name":"Big","limit":{"context":9}},"small":{"name":"Small"}}})",
       {"https://o.example", "o-1", "big"},
       {R"("headers":{"h":"v"})", R"("npm":"@ai-sdk/anthropic")", R"("limit":{"context":9})",
        R"("small":{"name":"Small"})"}},
      {AppType::OpenClaw,
       "entry",
       R"({"baseUrl":"https://c.example","apiKey":"c-1","api":"openai-completions","models":[{"id":"m1","name":"M1","contextWindow":9},{"id":"m2"}]})",
       {"https://c.example", "c-1", "m1"},
       {R"("api":"openai-completions")", R"("name":"M1","contextWindow":9})", R"({"id":"m2"})"}},
      {AppType::Pi,
       "entry",
       R"({"baseUrl":"https://p.example","apiKey":"p-1","models":[{"id":"pm"}]})",
       {"https://p.example", "p-1", "pm"},
       {}},
      {AppType::Pi,
       "the first model at an address of its own",
       R"({"baseUrl":"https://p.example","apiKey":"p-1","models":[{"id":"pm","baseUrl":"https://pm.example/v1"},{"id":"other"}]})",
       {"https://pm.example/v1", "p-1", "pm"},
       {R"("baseUrl":"https://p.example")", R"({"id":"other"})"}},
      {AppType::Hermes,
       "entry",
       R"({"base_url":"https://h.example","api_key":"h-1","models":{"hm":{"context_length":9}}})",
       {"https://h.example", "h-1", "hm"},
       {R"({"context_length":9})"}},
      {AppType::Hermes,
       "aliases its writer moves over the entry's own members",
       R"({"base_url":"https://old.example","baseUrl":"https://h.example","api_key":"old-1","apiKey":"h-1","models":{"hm":{}}})",
       {"https://h.example", "h-1", "hm"},
       {R"("base_url":"https://old.example")", R"("api_key":"old-1")"}},
  };
}

// Every tool of the registry answers, and each shape its tools' providers come in reads as the form shows
// it, writes back where it was read from (another address, key and model), keeps everything else, and is
// found where the checks and the usage queries read a provider's address and key.
TEST(ProviderFields, ReadAndWriteEveryShapeOfEveryTool) {
  // A tool added to the list of apps without a facet fails here, even if no shape below covers it.
  for (const AppType app : kAllApps) EXPECT_NE(provider_fields_facet(app), nullptr) << app_id(app);
  for (const Shape& shape : shapes()) {
    // Puts the tool and the label on every failure in this round; the checks are the same for all
    // shapes and would not tell them apart.
    SCOPED_TRACE(fmt::format("{}: {}", app_id(shape.app), shape.label));
    const Json settings = parsed(shape.settings);
    const auto read = must(read_provider_fields(shape.app, settings));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->url, shape.read.url);
    EXPECT_EQ(read->key, shape.read.key);
    EXPECT_EQ(read->model, shape.read.model);

    // A write that names no field changes nothing: a form that never read its fields erases none.
    EXPECT_EQ(must(write_provider_fields(shape.app, settings, ProviderFields{}, {"id", "Name"})), settings);

    // None of these values occurs in a shape, so a field that was not written cannot pass by
    // chance. The address ends without a slash because the credentials reader strips trailing
    // ones, and it is compared with that reader's result below.
    const ProviderFields next{"https://new.example/v2", "sk-new", "model-new"};
    const Json written = must(write_provider_fields(shape.app, settings, next, {"id", "Name"}));
    const auto again = must(read_provider_fields(shape.app, written));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->url, *next.url);
    EXPECT_EQ(again->key, *next.key);
    EXPECT_EQ(again->model, *next.model);
    EXPECT_EQ(again->url_at, read->url_at);
    // A key typed over a variable's goes into the entry, where the tool reads it first.
    if (!read->key_at.starts_with('$')) EXPECT_EQ(again->key_at, read->key_at);
    // Inside the JSON the TOML text has its quotes and line ends escaped, so a kept line with
    // double quotes would not be found there. The plain config text is appended for that search;
    // where config is missing or is an object, as for Gemini, nothing is added.
    const std::string text =
        write_json(written) + std::string(JsonView(written)["config"].string().value_or(""));
    for (const std::string_view kept : shape.kept) EXPECT_NE(text.find(kept), std::string::npos) << kept;

    Provider provider;
    provider.settings_config = written;
    // Reads the written settings by the path the checks and usage queries take, so the form and
    // those callers cannot come to disagree about where an address or key lies.
    const ProviderCredentials seen = read_provider_credentials(shape.app, provider);
    EXPECT_EQ(seen.base_url, *next.url);
    EXPECT_EQ(seen.api_key, *next.key);

    // Writing what was read changes nothing.
    EXPECT_EQ(write_json(must(write_provider_fields(shape.app, settings, {read->url, read->key, read->model},
                                                    {"id", "Name"}))),
              write_json(settings));
  }
}

/// A variable set for one test, taken out after it.
struct ScopedVariable {
  // The last argument lets the value replace one that is already set, so the test does not depend
  // on the environment it starts in.
  ScopedVariable(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  // The variable is removed, not put back to a former value, so the name has to be one that only
  // the tests use.
  ~ScopedVariable() { ::unsetenv(name); }
  // Holds the pointer, not a copy of the text: the name must outlive the object, as the string
  // literals below do.
  const char* name;
};

// The address and key the checks, the usage queries and the import's comparisons take are the ones each
// tool sends, in every form its providers' settings come in; and the stream check's target follows.
TEST(ProviderFields, EveryToolsAddressAndKeyAreTheOnesItSends) {
  // The spaces are on purpose: the expected key is sk-from-variable, so a key from a variable is
  // trimmed. A key written in the settings is not, as the OpenClaw row shows, whose " k " comes
  // back unchanged.
  const ScopedVariable relay("QUILVANE_TEST_RELAY_KEY", " sk-from-variable ");
  // Set but blank, which must count as no key: the Grok Build row that names it expects an empty
  // one.
  const ScopedVariable blank("QUILVANE_TEST_BLANK_KEY", "  ");
  const auto codex_with = [](std::string_view toml, std::string_view auth) {
    return write_json(Json(JsonObject{{"config", toml}, {"auth", json(auth)}}));
  };
  // Ends inside the relay table, so a line appended by a row below, such as a bearer token or
  // env_key, belongs to that table. The slash at the end of the address is expected to be gone
  // from the result.
  const std::string relay_table =
      "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"https://relay.example/v1/\"\n";
  // The key line comes last, within the default model's entry, so each row can choose between a
  // key of its own and a variable.
  const auto grok_with = [](std::string_view key_line) {
    return write_json(
        Json(JsonObject{{"config", fmt::format("[models]\ndefault = \"r\"\n[model.r]\nmodel = \"grok-4\"\n"
                                               "base_url = \"https://grok.example/v1/\"\nname = \"R\"\n"
                                               "api_backend = \"responses\"\n{}\n",
                                               key_line)}}));
  };
  const struct {
    AppType app;
    std::string_view label;
    std::string settings;  ///< JSON
    std::string_view url;
    std::string_view key;
    std::string_view target;  ///< The stream check's address, or the key of its error.
  } cases[] = {
      {AppType::Claude, "auth token, trailing slashes",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://h.example/v1//","ANTHROPIC_AUTH_TOKEN":"","ANTHROPIC_API_KEY":"k"}})",
       "https://h.example/v1", "k", "https://h.example/v1"},
      {AppType::Claude, "a Gemini key, never a Google one",
       R"({"env":{"ANTHROPIC_BASE_URL":5,"GOOGLE_API_KEY":"g","GEMINI_API_KEY":"gm"}})", "", "gm", "missing"},
      {AppType::Claude, "a Google key alone", R"({"env":{"GOOGLE_API_KEY":"g"}})", "", "", "missing"},
      {AppType::ClaudeDesktop, "env",
       R"({"env":{"ANTHROPIC_BASE_URL":"https://d.example","OPENROUTER_API_KEY":"or"}})", "https://d.example",
       "or", "https://d.example"},
      {AppType::Codex, "its table, the key in auth.json",
       codex_with(relay_table, R"({"OPENAI_API_KEY":"sk-a"})"), "https://relay.example/v1", "sk-a",
       "https://relay.example/v1"},
      {AppType::Codex, "the table's bearer token",
       codex_with(relay_table + "experimental_bearer_token = \"sk-t\"\n", "{}"), "https://relay.example/v1",
       "sk-t", "https://relay.example/v1"},
      {AppType::Codex, "the key from the table's variable",
       codex_with(relay_table + "env_key = \"QUILVANE_TEST_RELAY_KEY\"\n", "{}"), "https://relay.example/v1",
       "sk-from-variable", "https://relay.example/v1"},
      {AppType::Codex, "its own provider", codex_with("model = \"gpt-5\"\n", R"({"OPENAI_API_KEY":"sk-o"})"),
       "", "sk-o", "missing"},
      {AppType::Codex, "settings it cannot read", R"({"config":{}})", "", "", "missing"},
      {AppType::Gemini, "a Vertex AI key alone",
       R"({"env":{"GOOGLE_GEMINI_BASE_URL":"///","GOOGLE_API_KEY":"g"}})", "", "", "missing"},
      {AppType::Gemini, "the Gemini key",
       R"({"env":{"GOOGLE_GEMINI_BASE_URL":"https://g.example/","GEMINI_API_KEY":"gm"}})",
       "https://g.example", "gm", "https://g.example"},
      {AppType::GrokBuild, "the entry's key", grok_with("api_key = \"xai-1\""), "https://grok.example/v1",
       "xai-1", "https://grok.example/v1"},
      {AppType::GrokBuild, "the key from the entry's variable",
       grok_with("env_key = \"QUILVANE_TEST_RELAY_KEY\""), "https://grok.example/v1", "sk-from-variable",
       "https://grok.example/v1"},
      {AppType::GrokBuild, "a blank variable", grok_with("env_key = \"QUILVANE_TEST_BLANK_KEY\""),
       "https://grok.example/v1", "", "https://grok.example/v1"},
      {AppType::OpenCode, "options", R"({"options":{"baseURL":"https://o.example/","apiKey":"o-1"}})",
       "https://o.example", "o-1", "https://o.example"},
      {AppType::OpenCode, "an SDK's own endpoint", R"({"npm":"@ai-sdk/openai","options":[]})", "", "",
       "https://api.openai.com/v1"},
      {AppType::OpenClaw, "entry", R"({"baseUrl":"u","apiKey":" k "})", "u", " k ", "u"},
      {AppType::OpenClaw, "no address", R"({"apiKey":"k"})", "", "k", "openclaw_base_url_missing"},
      {AppType::Hermes, "entry", R"({"base_url":"https://h.example/","api_key":"k"})", "https://h.example",
       "k", "https://h.example"},
      {AppType::Hermes, "the aliases its writer moves over the entry's own members",
       R"({"base_url":"https://h.example","baseUrl":"https://alias.example/","api_key":"k","apiKey":"ak"})",
       "https://alias.example", "ak", "https://alias.example"},
      {AppType::Pi, "the provider's address",
       R"({"baseUrl":"https://p.example/","apiKey":"k","models":[{"id":"m"}]})", "https://p.example", "k",
       "https://p.example"},
      {AppType::Pi, "the first model's own address",
       R"({"baseUrl":"https://p.example","apiKey":"k","models":[{"id":"m","baseUrl":"https://m.example"},{"id":"n","baseUrl":"https://n.example"}]})",
       "https://m.example", "k", "https://m.example"},
      {AppType::Pi, "no address", R"({"apiKey":"k"})", "", "k", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", app_id(c.app), c.label));
    Provider provider;
    provider.settings_config = json(c.settings);
    const ProviderCredentials found = read_provider_credentials(c.app, provider);
    EXPECT_EQ(found.base_url, c.url);
    EXPECT_EQ(found.api_key, c.key);
    const auto target = tools::check_base_url(c.app, provider);
    // Tells the two meanings of the target apart: an address has a scheme, except for the bare u
    // of one OpenClaw row, and anything else is part of an error.
    if (c.target.contains("://") || c.target == "u") {
      // A failed target is compared as an empty text and its error is printed, so the row fails
      // with a reason.
      EXPECT_EQ(target.value_or(""), c.target) << (target ? "" : target.error().text());
    } else {
      ASSERT_FALSE(target);
      // Key and text are joined because the rows name a piece of either: openclaw_base_url_missing
      // is more exact, while missing fits several errors.
      EXPECT_THAT(fmt::format("{} {}", target.error().key(), target.error().text()),
                  testing::HasSubstr(c.target));
    }
  }
}

TEST(ProviderFields, CodexEditsTheActiveTableAndKeepsTheKeyWhereItWas) {
  const Json two = parsed(codex(kTwoTables));
  const Json written =
      must(write_provider_fields(AppType::Codex, two, {"https://moved.example", "", "gpt-5"}, {}));
  const std::string config(JsonView(written)["config"].text());
  EXPECT_NE(config.find(R"(base_url = "https://inactive.example/v1" # keep me)"), std::string::npos)
      << config;
  // The extractor follows model_provider to the active table, so this proves that the right one of
  // the two addresses was edited.
  EXPECT_EQ(extract_codex_base_url(config), "https://moved.example");

  const Json bearer = parsed(write_json(Json(JsonObject{{"config", kBearer}, {"auth", JsonObject{}}})));
  const Json rekeyed =
      must(write_provider_fields(AppType::Codex, bearer, {"https://relay.example/v1", "sk-2", ""}, {}));
  EXPECT_EQ(extract_codex_bearer_token(JsonView(rekeyed)["config"].text()), "sk-2");
  // The new key replaced the token in the table. A second copy in auth would leave two keys that
  // could drift apart with the next edit.
  EXPECT_FALSE(JsonView(rekeyed)["auth"]["OPENAI_API_KEY"].string());

  // A table whose key comes from a variable shows its address; Codex sends that variable's key alone, so a
  // key typed over it is refused by name, and the address is still edited.
  const Json from_variable = parsed(
      codex("model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"https://relay.example/v1\"\n"
            "env_key = \"RELAY_KEY\"\n"));
  const auto shown = must(read_provider_fields(AppType::Codex, from_variable));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->url, "https://relay.example/v1");
  // A dollar sign before the variable's name marks a key that is not in the settings; the round
  // trip over all shapes relies on that mark to let such a key move.
  EXPECT_EQ(shown->key_at, "$RELAY_KEY");
  // A field without a value is left alone, while an empty text is a value. Here only the key is
  // named, so the refusal can come from nothing else.
  const auto typed = write_provider_fields(AppType::Codex, from_variable, {std::nullopt, "sk-typed", {}}, {});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().key(), "provider.codex.key_in_variable");
  // The same settings with only the address named: the write passes, and the env_key line has to
  // survive it.
  const Json moved =
      must(write_provider_fields(AppType::Codex, from_variable, {"https://moved.example/v1", {}, {}}, {}));
  EXPECT_EQ(extract_codex_base_url(JsonView(moved)["config"].text()), "https://moved.example/v1");
  EXPECT_NE(JsonView(moved)["config"].text().find("env_key = \"RELAY_KEY\""), std::string::npos);

  // A provider without a text yet gets a table of its own, chosen as the model provider.
  const Json fresh = must(write_provider_fields(
      AppType::Codex, Json(JsonObject{}), {"https://f.example", "sk-f", "m"}, {"my relay", "My relay"}));
  const std::string made(JsonView(fresh)["config"].text());
  EXPECT_EQ(extract_codex_base_url(made), "https://f.example") << made;
  // The table is named after the provider's id, not its display name. The id's space becomes an
  // underscore, since a bare TOML key cannot hold a space: my relay gives my_relay.
  EXPECT_NE(made.find("[model_providers.my_relay]"), std::string::npos) << made;
  // The key of a new provider goes to auth, not into the table as a bearer token.
  EXPECT_EQ(JsonView(fresh)["auth"]["OPENAI_API_KEY"].text(), "sk-f");

  // Codex's own provider keeps no text: an edit of its key gives it no table.
  const Json official = json(R"({"config":"","auth":{}})");
  // The address is empty both before and after, so there is nothing to put into a table. Only auth
  // changes, and the config text stays empty.
  const Json rekeyed_official =
      must(write_provider_fields(AppType::Codex, official, {"", "sk-o", ""}, {"codex-official", "OpenAI"}));
  EXPECT_EQ(JsonView(rekeyed_official)["config"].text(), "");
  EXPECT_EQ(JsonView(rekeyed_official)["auth"]["OPENAI_API_KEY"].text(), "sk-o");

  // A text that is not TOML is refused, not matched around.
  const auto broken =
      write_provider_fields(AppType::Codex, parsed(codex("model = \"unclosed\n")), {"u", "k", "m"}, {});
  ASSERT_FALSE(broken);
  // Reading fails as well, so a form cannot show blank fields for a text that merely could not be
  // parsed.
  EXPECT_FALSE(read_provider_fields(AppType::Codex, parsed(codex("model = \"unclosed\n"))));
}

// A new Grok Build provider is made from the fields alone, into a text the tool's check takes; a text of
// another shape is edited raw.
TEST(ProviderFields, GrokBuildMakesANewProviderFromTheFields) {
  // An empty text is not an error and not a foreign shape: it yields fields that are all there to
  // be filled, which is how a new provider starts.
  const auto empty = must(read_provider_fields(AppType::GrokBuild, parsed(codex(""))));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->url, "");
  const Json made =
      must(write_provider_fields(AppType::GrokBuild, Json(JsonObject{}),
                                 {"https://g.example/v1/", "xai-k", "grok-4"}, {"my grok", "My Grok"}));
  const std::string text(JsonView(made)["config"].text());
  // Checked with the tool's own validation before any field is compared, so a text that reads back
  // well but would be refused does not pass.
  EXPECT_TRUE(validate_grok_config(text)) << text;
  const auto entry = parse_grok_model_config(text);
  ASSERT_TRUE(entry.has_value()) << text;
  // The address was given with a slash at its end and is stored without it.
  EXPECT_EQ(entry->base_url, "https://g.example/v1");
  EXPECT_EQ(entry->api_key, "xai-k");
  EXPECT_EQ(entry->model, "grok-4");
  // The name comes from the second text of the pair; the first, my grok, is the id.
  EXPECT_EQ(entry->name, "My Grok");
  // The backend the entry names is the format it declares.
  EXPECT_EQ(must(read_provider_fields(AppType::GrokBuild, made))->format, "openai_responses");
  // Changes the backend in the default model's entry of the text just made, so the two format
  // checks differ in that one value: chat_completions must read as openai_chat.
  const Json chat(
      JsonObject{{"config", must(set_grok_default_model_field(text, "api_backend", "chat_completions"))}});
  EXPECT_EQ(must(read_provider_fields(AppType::GrokBuild, chat))->format, "openai_chat");

  const Json other = parsed(codex("[other]\nx = 1\n"));
  // Valid TOML without a model entry is a third outcome beside fields and an error: the read
  // succeeds but holds no fields. The write below has to fail then, since it has no entry to edit
  // and the text already holds something else.
  EXPECT_FALSE(must(read_provider_fields(AppType::GrokBuild, other)).has_value());
  EXPECT_FALSE(write_provider_fields(AppType::GrokBuild, other, {"u", "k", "m"}, {}));
}

}  // namespace
}  // namespace quilvane::test
