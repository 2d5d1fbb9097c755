/*
 * Checks how a provider's TOML text and its login object become the live `config.toml` and
 * `auth.json` of Codex. The first tests stay in memory: a config and an auth object go into
 * validation, table relocation or the token writer, and the resulting text, plan flags or error
 * key is compared. The last two tests also depend on switches that are set for the process. The
 * one that writes files is a single sequence in a temporary home, where a step starts from what
 * the step before left on disk, so its blocks cannot be reordered freely.
 */
#include "live/codex/codex_provider_tables.h"

#include "codex_fixture.h"

namespace quilvane::test {
namespace {

Files no_plan;

const Json kKeyAuth = json(R"({"OPENAI_API_KEY":"sk-1"})");
const Json kNoAuth = json("{}");

std::string plan_text(const Json& auth, std::string_view config, bool preserve = false) {
  return must(validate_codex_third_party_config(std::nullopt, auth, config, preserve))
      .config.value_or("<none>");
}

// Success becomes `<succeeded>`, so one equality check covers both outcomes and a failing test
// prints the error key it got.
std::string error_key(const Result<CodexLiveWritePlan>& plan) {
  return plan ? "<succeeded>" : std::string(plan.error().key());
}

TEST(CodexProviderTables, MovesABuiltInTableOutAndGivesItTheKey) {
  const std::string config =
      "model_provider = \"openai\"\n# mine\n[model_providers.openai]\nbase_url = \"https://relay/v1\"\n";
  // The table header and the `model_provider` value are renamed together, otherwise the selection
  // would point at a table that is gone. The comment between them keeps its place, and the lines
  // the table lacked are appended at its end with the key last.
  EXPECT_EQ(
      plan_text(kKeyAuth, config),
      "model_provider = \"quilvane\"\n# mine\n[model_providers.quilvane]\nbase_url = \"https://relay/v1\"\n"
      "wire_api = \"responses\"\nname = \"Custom\"\nexperimental_bearer_token = \"sk-1\"\n");
  // With the base id taken, the moved table gets the counter.
  EXPECT_EQ(
      must(relocate_codex_builtin_provider_tables(
          "[model_providers.quilvane]\nname = \"q\"\n[model_providers.ollama]\nname = \"o\"\n", false, true)),
      "[model_providers.quilvane]\nname = \"q\"\n[model_providers.quilvane-2]\nname = \"o\"\n"
      "wire_api = \"responses\"\n");
  // `nullopt` means there was nothing to move, which a caller can tell from a rewritten text. The
  // numeric `model` is no obstacle, as the text only has to parse.
  EXPECT_EQ(must(relocate_codex_builtin_provider_tables("model = 1\n", false, true)), std::nullopt);
}

TEST(CodexProviderTables, ATableThatLeansOnTheLoginStaysBehindItsIdWithoutAKey) {
  const std::string config =
      "[model_providers.openai]\nbase_url = \"https://relay\"\nrequires_openai_auth = true\n";
  // `.value()` requires a rewritten text, so the table does get a new id here. The check after it
  // shows that no `model_provider` line is added to select that table.
  const std::string moved = must(relocate_codex_builtin_provider_tables(config, false, false)).value();
  EXPECT_EQ(must(toml::Document::parse(moved)).get_string({"model_provider"}), std::nullopt);
  EXPECT_EQ(error_key(validate_codex_third_party_config(std::nullopt, kNoAuth, config, false)),
            "<succeeded>");
  // The same table passes while nothing uses it and is refused once a base address is set at the
  // top level with no key to send there. The line has to come before the table: in TOML a key
  // after a header belongs to that header's table.
  EXPECT_EQ(error_key(validate_codex_third_party_config(
                std::nullopt, kNoAuth, "openai_base_url = \"https://relay\"\n" + config, false)),
            "provider.codex.config.official_auth_fallback");
  // Here the selected table itself asks for the login, and with no key that gives the same
  // refusal.
  EXPECT_EQ(error_key(validate_codex_third_party_config(
                std::nullopt, kNoAuth,
                "model_provider = \"p\"\n[model_providers.p]\nrequires_openai_auth = true\n", false)),
            "provider.codex.config.official_auth_fallback");
}

// Codex's own provider reads its address from `openai_base_url` and its key from `auth.json`: a provider on
// it is written as it stands, `auth.json` with it, whether the login is kept or not.
TEST(CodexProviderTables, WritesCodexsOwnProviderAsItStandsWithItsLogin) {
  for (const bool preserve : {false, true}) {
    // The third text selects `openai` but has no `[model_providers.openai]` table. Unlike in the
    // relocation test there is nothing to rename, so even the id stays.
    for (const std::string_view config :
         {"model = \"gpt-5\" # mine\nopenai_base_url = \"https://relay/v1\"\n", "model = \"gpt-5\"\n",
          "model_provider = \"openai\"\nmodel = \"gpt-5\"\n"}) {
      SCOPED_TRACE(config);
      const CodexLiveWritePlan plan =
          must(validate_codex_third_party_config(std::nullopt, kKeyAuth, config, preserve));
      EXPECT_EQ(plan.config, config);
      EXPECT_TRUE(plan.write_auth);
      EXPECT_FALSE(plan.remove_auth);
    }
  }
  // The proxy's own texts still get a table of their own for the key.
  const Json plan = *must(toml::Document::parse(must(write_codex_bearer_token(
                              kKeyAuth, "openai_base_url = \"https://relay/v1\"\n"))))
                         .get({});
  // Comparing parsed values leaves layout and key order out of it. The top-level `openai_base_url`
  // is gone and its address is now the `base_url` of the new table.
  EXPECT_EQ(plan, json(R"({"model_provider":"quilvane","model_providers":{"quilvane":{"name":"Custom",
      "base_url":"https://relay/v1","wire_api":"responses","experimental_bearer_token":"sk-1"}}})"));
}

TEST(CodexProviderTables, LeavesTablesThatAuthenticateThemselves) {
  // `table` is the body of `[model_providers.p]`, and `gets_token` says whether that table should
  // hold `experimental_bearer_token` after the write.
  struct Case {
    const char* table;
    bool gets_token;
  };
  // Header names match in any letter case: `AUTHORIZATION` and `authorization` both count as the
  // table's own credentials. `requires_openai_auth = true` outweighs such a header, so the fourth
  // row gets the token all the same.
  const Case cases[] = {
      {"env_key = \"MY_KEY\"\n", false},
      {"http_headers = { AUTHORIZATION = \"Bearer x\" }\n", false},
      {"env_http_headers = { authorization = \"VAR\" }\n", false},
      {"requires_openai_auth = true\nhttp_headers = { Authorization = \"Bearer x\" }\n", true},
      {"name = \"plain\"\n", true},
  };
  for (const Case& c : cases) {
    const std::string config = std::string("model_provider = \"p\"\n[model_providers.p]\n") + c.table;
    const toml::Document written =
        must(toml::Document::parse(must(write_codex_bearer_token(kKeyAuth, config))));
    EXPECT_EQ(written.get_string({"model_providers", "p", "experimental_bearer_token"}).has_value(),
              c.gets_token)
        << c.table;
  }
  // Without a custom provider to carry it, the key goes to the top level.
  EXPECT_EQ(must(write_codex_bearer_token(kKeyAuth, "model = \"m\"\n")),
            "model = \"m\"\nexperimental_bearer_token = \"sk-1\"\n");
}

TEST(CodexProviderTables, RefusesTablesThatCodexRefuses) {
  // Puts the selection of `p` ahead of the given tables, since a top-level key cannot follow a
  // table header. A key is supplied, so a refusal here is about the table and not about a missing
  // login.
  auto check = [](std::string_view table) {
    return validate_codex_third_party_config(
        std::nullopt, kKeyAuth, std::string("model_provider = \"p\"\n") + std::string(table), false);
  };
  // An explicit `requires_openai_auth = false` may stand beside `auth`, while `env_key` may not.
  EXPECT_TRUE(check("[model_providers.p]\nauth = { command = \"x\" }\nrequires_openai_auth = false\n"));
  const auto with_env = check("[model_providers.p]\nauth = { command = \"x\" }\nenv_key = \"K\"\n");
  EXPECT_EQ(error_key(with_env), "provider.codex.config.invalid_provider_table");
  EXPECT_THAT(with_env.error().text(), testing::HasSubstr("cannot be combined with `env_key`"));
  // `aws` is accepted in the `amazon-bedrock` table even though `p` is the selected one. The same
  // member inside `p` is refused, and the message names the table.
  EXPECT_TRUE(
      check("[model_providers.amazon-bedrock]\naws = { region = \"x\" }\n[model_providers.p]\nname = 'p'\n"));
  const auto with_aws = check("[model_providers.p]\naws = { region = \"x\" }\n");
  EXPECT_EQ(error_key(with_aws), "provider.codex.config.invalid_provider_table");
  EXPECT_THAT(with_aws.error().text(), testing::HasSubstr("[model_providers.p] must not carry it"));
  // A selected id without a table of its own is refused, even with a key and a top-level address
  // at hand.
  EXPECT_EQ(error_key(validate_codex_third_party_config(
                std::nullopt, kKeyAuth, "model_provider = \"p\"\nopenai_base_url = \"u\"\n", false)),
            "provider.codex.config.no_custom_provider");
}

TEST(CodexProviderTables, WritesTheLiveFilesForEachKindOfProvider) {
  const TempHome home;
  home.write(".codex/auth.json", R"({"OPENAI_API_KEY":"old"})");
  // A key without any config text is an error. With neither key nor config the write below
  // succeeds and leaves an empty `config.toml`.
  EXPECT_EQ(write_codex_third_party_live(no_plan, std::nullopt, kKeyAuth, std::nullopt).error().key(),
            "provider.codex.config.missing");

  // The preserve setting off: a third-party switch takes the login away.
  must(write_codex_third_party_live(no_plan, std::nullopt, kNoAuth, std::nullopt));
  EXPECT_EQ(home.read(".codex/config.toml"), "");
  EXPECT_FALSE(home.has(".codex/auth.json"));
  // An empty one holds no login to take away: it stays.
  home.write(".codex/auth.json", "{}\n");
  must(write_codex_third_party_live(no_plan, std::nullopt, kNoAuth, std::nullopt));
  EXPECT_EQ(home.read(".codex/auth.json"), "{}\n");

  // With the second switch on, the stored tokens survive a third-party write, and the selected
  // table gains `requires_openai_auth = true`. The seeded `auth.json` is compared as text, so even
  // a reformatting would fail.
  set_codex_switches(false, true);
  home.write(".codex/auth.json", R"({"tokens":{"access_token":"t"}})");
  must(write_codex_third_party_live(no_plan, std::nullopt, kKeyAuth,
                                    "model_provider = \"p\"\n[model_providers.p]\n"));
  EXPECT_EQ(home.read(".codex/auth.json"), R"({"tokens":{"access_token":"t"}})");
  EXPECT_THAT(home.read(".codex/config.toml"), testing::HasSubstr("requires_openai_auth = true"));

  // The official provider with an empty key writes config.toml alone.
  must(write_codex_third_party_live(no_plan, "official", json(R"({"OPENAI_API_KEY":""})"),
                                    "model = \"gpt\"\n"));
  EXPECT_EQ(home.read(".codex/config.toml"), "model = \"gpt\"\n");
  EXPECT_EQ(home.read(".codex/auth.json"), R"({"tokens":{"access_token":"t"}})");

  // A key-only auth.json goes when the new provider brings nothing; a login stays.
  EXPECT_FALSE(must(remove_stale_codex_key_auth(no_plan, kNoAuth)));
  home.write(".codex/auth.json", R"({"OPENAI_API_KEY":"old"})");
  // The result tells whether the file was removed. A new provider with a key of its own leaves the
  // old file alone; the same file goes when the provider brings none.
  EXPECT_FALSE(must(remove_stale_codex_key_auth(no_plan, kKeyAuth)));
  EXPECT_TRUE(must(remove_stale_codex_key_auth(no_plan, kNoAuth)));
  EXPECT_FALSE(home.has(".codex/auth.json"));
}

TEST(CodexProviderTables, TheOfficialProviderTakesTheUnifiedRouting) {
  const TempHome home;
  set_codex_switches(true, false);
  const CodexLiveWritePlan plan =
      must(validate_codex_third_party_config("official", kNoAuth, std::nullopt, false));
  // Although no config text was passed in, the plan holds one that opens with the selection of
  // `custom`. Both auth flags are off, so this plan neither writes nor deletes the login.
  EXPECT_THAT(plan.config.value_or(""), testing::StartsWith("model_provider = \"custom\"\n"));
  EXPECT_FALSE(plan.write_auth);
  EXPECT_FALSE(plan.remove_auth);
}

}  // namespace
}  // namespace quilvane::test
