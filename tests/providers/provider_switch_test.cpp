/*
 * Runs the provider service against real files and a real database in a temporary home, and checks
 * that a provider's stored row, the marks of which provider is current and the tool's live files
 * keep telling the same story. Most tests seed a live file, add or import providers, make a hand
 * edit or inject a fault, then switch or edit and read everything back. A switch carries data both
 * ways: the live file is first taken into the row of the provider being left, then the new
 * provider is written out, so many checks look at the row that was left. Faults come from
 * process-wide hooks on file writes, which have to be cleared before the next step that should
 * succeed. The later tests repeat the central checks over a table of tools, where a new tool needs
 * its own entry.
 */
#include <filesystem>
#include <thread>

#include <fmt/ranges.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/left_undone.h"
#include "base/text.h"
#include "base/time.h"
#include "model/api_format.h"
#include "model/tool_traits.h"
#include "platform/own_files.h"
#include "provider_fixture.h"
#include "providers/common_config_extraction.h"
#include "providers/common_config_service.h"
#include "store/settings_store.h"
#include "support/memory.h"
#include "support/odd_files.h"
#include "tools/switch_losses.h"

namespace quilvane::test {
namespace {

/// The tests write under no plan.
Files no_plan;

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

// Reads the file anew at each call, so it shows what is on disk now. The token is returned as a
// string of its own, because the parsed document ends with the call.
std::string claude_key(const TempHome& home) {
  const Json live = json(home.read(".claude/settings.json"));
  return std::string(JsonView(live)["env"]["ANTHROPIC_AUTH_TOKEN"].text());
}

// Key and host both come from the id, so a mix-up shows by itself: `claude_provider("a")` holds
// the token `key-a`, and `key-a` found in b's row means the two were crossed. The doubled braces
// are literal ones to the formatter.
Provider claude_provider(std::string_view id) {
  return ProviderServiceTest::provider(
      id, fmt::format(
              R"({{"env":{{"ANTHROPIC_AUTH_TOKEN":"key-{}","ANTHROPIC_BASE_URL":"https://{}.example"}}}})",
              id, id));
}

// TOML inside a JSON string inside a raw literal: the `\n` and `\"` reach the JSON parser as
// written, and it turns them into the line breaks and quotes of the TOML text. `{0}` fills both
// the host and the key, so `grok_provider("g")` carries `key-g`.
Provider grok_provider(std::string_view id) {
  return ProviderServiceTest::provider(
      id,
      fmt::format(
          R"({{"config":"[models]\ndefault = \"fast\"\n\n[model.fast]\nmodel = \"grok-code\"\nbase_url = )"
          R"(\"https://{0}.example/v1\"\nname = \"Fast\"\napi_key = \"key-{0}\"\napi_backend = )"
          R"(\"responses\"\ncontext_window = 256000\n"}})",
          id));
}

/// The device's mark, the database's mark, and the key in the live file all name one provider.
void expect_agreement(ProviderServiceTest& test, ProviderService& service, Database& db, const TempHome& home,
                      std::string_view expected) {
  (void)test;
  // Hides the handle of the same name at namespace scope, so these checks share nothing with the
  // calling test.
  Files no_plan;
  EXPECT_EQ(must(service.current_provider_id(no_plan, AppType::Claude)), expected);
  EXPECT_EQ(must(get_current_provider_id(db, AppType::Claude)), std::optional<std::string>(expected));
  // A device with no mark of its own passes, since the missing value is replaced by the expected
  // one; only a mark that names another provider fails here.
  EXPECT_EQ(settings_store().get_local_current_provider_id(AppType::Claude).value_or(std::string(expected)),
            expected);
  // Holds only for providers whose token still follows `claude_provider`: for `b` the file must
  // hold `key-b`. A test that edits the token has to compare the key itself.
  EXPECT_EQ(claude_key(home), fmt::format("key-{}", expected));
}

// Both adds pass the same arguments apart from the provider, so the difference in outcome comes
// from the state alone: with no current provider the add also makes the new one current and writes
// it; with `a` current, `b` is only stored.
TEST_F(ProviderServiceTest, TheFirstProviderBecomesCurrentAndASecondLeavesTheLiveFileAlone) {
  home_.write(".claude/settings.json", "{}");
  EXPECT_TRUE(must(service_.add_provider(files_, AppType::Claude, claude_provider("a"), true, undone)));
  EXPECT_EQ(claude_key(home_), "key-a");
  EXPECT_TRUE(must(service_.add_provider(files_, AppType::Claude, claude_provider("b"), true, undone)));
  EXPECT_EQ(claude_key(home_), "key-a");
  EXPECT_EQ(must(service_.current_provider_id(files_, AppType::Claude)), "a");
}

// Trimming takes blanks at both ends and then the slashes at the end, and what is left decides.
// Thus " // " comes down to nothing and is refused like the empty string, with the same message.
TEST_F(ProviderServiceTest, ACustomEndpointIsStoredWithoutItsTrailingSlashesAndABlankOneIsRefused) {
  home_.write(".claude/settings.json", "{}");
  EXPECT_TRUE(must(service_.add_provider(files_, AppType::Claude, claude_provider("a"), true, undone)));
  for (const std::string_view blank : {"", "  ", " // "}) {
    const auto refused = service_.add_custom_endpoint(AppType::Claude, "a", blank);
    ASSERT_FALSE(refused) << blank;
    EXPECT_EQ(refused.error().text(), "URL 不能为空 (URL cannot be empty)");
  }
  // Of the slashes only those at the end go: the ones after the scheme and before `v1` stay, as
  // the comparison below shows.
  must(service_.add_custom_endpoint(AppType::Claude, "a", " https://b.example/v1// "));
  const auto endpoints = must(service_.get_custom_endpoints(files_, AppType::Claude, "a"));
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints.front().url, "https://b.example/v1");

  // Listed newest first, also after the older one was used.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The pause before this add puts the two endpoints at different milliseconds; were their times
  // equal, "newest first" would not settle which comes first.
  must(service_.add_custom_endpoint(AppType::Claude, "a", "https://c.example"));
  // Taken before the use is recorded, and compared with a second reading at the end: the stored
  // time must lie between the two, which needs no fixed clock.
  const std::int64_t before = now_unix_millis();
  // The address is given with a slash at its end while the stored one has none, so the lookup must
  // trim its argument in the same way as the add did.
  must(service_.update_endpoint_last_used(AppType::Claude, "a", "https://b.example/v1/"));
  // An address or a provider without such an endpoint changes nothing, and says so by succeeding.
  must(service_.update_endpoint_last_used(AppType::Claude, "a", "https://elsewhere.example"));
  must(service_.update_endpoint_last_used(AppType::Claude, "nobody", "https://b.example/v1"));
  std::vector<std::string> urls;
  // Filled in step with `urls`, so index 0 is the endpoint added last and index 1 the one that was
  // used.
  std::vector<std::optional<std::int64_t>> used;
  for (const CustomEndpoint& endpoint : must(service_.get_custom_endpoints(files_, AppType::Claude, "a"))) {
    urls.push_back(endpoint.url);
    used.push_back(endpoint.last_used);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"https://c.example", "https://b.example/v1"}));
  // The time it was used is kept with the endpoint.
  ASSERT_EQ(used.size(), 2u);
  // The newer endpoint was never used, and the update for an unknown address has not marked it in
  // place of the one it failed to find.
  EXPECT_EQ(used[0], std::nullopt);
  ASSERT_TRUE(used[1]);
  EXPECT_GE(*used[1], before);
  EXPECT_LE(*used[1], now_unix_millis());
}

// Both kinds of add reach a file: Claude's because there is no current provider yet, OpenCode's
// because an additive tool's file takes each provider added to it. The row must therefore go again
// when that file cannot be written.
TEST_F(ProviderServiceTest, AnAddThatFailsLeavesNoRowBehind) {
  // The first provider of a tool with a current one, and an additive tool's provider put into its file.
  home_.write(".claude/settings.json", "{}");
  home_.write(".config/opencode/opencode.json", "{}");
  const std::array<std::pair<AppType, Provider>, 2> adds = {
      std::pair{AppType::Claude, claude_provider("a")},
      std::pair{
          AppType::OpenCode,
          provider("o", R"({"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"https://o.example"}})")}};
  for (const auto& [app, added] : adds) {
    SCOPED_TRACE(app_id(app));
    // Fails every write that passes through the hook, whatever its path, so it makes no difference
    // which file the add comes to first.
    set_file_fault_hook([](const Path&) { return std::make_error_code(std::errc::no_space_on_device); });
    EXPECT_NE(error_of(service_.add_provider(files_, app, added, true, undone)), "<succeeded>");
    // Cleared before the row is looked up and before the next round. The fixture's destructor
    // clears it as well, for a test that leaves early through a failed assertion.
    set_file_fault_hook({});
    EXPECT_EQ(must(get_provider_by_id(*db_, added.id, app)), std::nullopt);
  }
  // Claude's add was on its way to making `a` current; the mark has to be taken back along with
  // the row, or it would name a provider that does not exist.
  EXPECT_EQ(must(get_current_provider_id(*db_, AppType::Claude)), std::nullopt);
}

// An add never replaces: the current provider, one of several, and an additive tool's provider keep their row
// and the tool's file, and the add says why it was refused.
TEST_F(ProviderServiceTest, AnAddOfAnIdInUseIsRefusedAndLeavesTheStoredProviderAlone) {
  home_.write(".claude/settings.json", "{}");
  home_.write(".config/opencode/opencode.json", "{}");
  // Two calls with the same id and different addresses give the pair that is needed here: the
  // provider first stored, and a second one that must not replace it.
  const auto opencode = [](std::string_view id, std::string_view url) {
    return provider(
        id, fmt::format(R"({{"npm":"@ai-sdk/openai-compatible","options":{{"baseURL":"{}"}}}})", url));
  };
  must(service_.add_provider(files_, AppType::Claude, claude_provider("a"), true, undone));
  must(service_.add_provider(files_, AppType::Claude, claude_provider("b"), true, undone));
  must(service_.add_provider(files_, AppType::OpenCode, opencode("o", "https://o.example"), true, undone));
  // Three different states of an id in use: `a` is current and in the file, `b` is only a row, and
  // `o` is a row and a member of an additive tool's file. Each `again` differs from what is
  // stored, so an overwrite could not go unseen.
  const struct {
    AppType app;
    Provider again;
    std::string file;
  } cases[] = {
      {AppType::Claude, provider("a", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"other"}})"),
       ".claude/settings.json"},
      {AppType::Claude, provider("b", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"other"}})"),
       ".claude/settings.json"},
      {AppType::OpenCode, opencode("o", "https://other.example"), ".config/opencode/opencode.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", app_id(c.app), c.again.id));
    // Row and file are both taken before the refused add. For `b` the file holds `a`, and
    // comparing it shows that the refused add did not write `b` into it either.
    const Json before = stored(c.app, c.again.id).settings_config;
    const std::string file = home_.read(c.file);
    EXPECT_EQ(error_of(service_.add_provider(files_, c.app, c.again, true, undone)),
              fmt::format("Provider '{}' already exists in app '{}'", c.again.id, app_id(c.app)));
    EXPECT_EQ(stored(c.app, c.again.id).settings_config, before);
    EXPECT_EQ(home_.read(c.file), file);
  }
  EXPECT_EQ(must(service_.current_provider_id(files_, AppType::Claude)), "a");
}

// Choosing the provider that is already current still goes through the whole switch: the file is
// taken into a's row first and the row is written back after. In the other order the permissions
// added by hand would be overwritten by the older row.
TEST_F(ProviderServiceTest, ASwitchToTheCurrentProviderKeepsTheHandEditsOfItsFile) {
  home_.write(".claude/settings.json", "{}");
  must(service_.add_provider(files_, AppType::Claude, claude_provider("a"), true, undone));
  home_.write(".claude/settings.json",
              R"({"env":{"ANTHROPIC_AUTH_TOKEN":"key-a","ANTHROPIC_BASE_URL":"https://a.example"},)"
              R"x("permissions":{"allow":["Bash(ls)"]}})x");
  must(service_.switch_provider(files_, AppType::Claude, "a", undone));
  const Json live = json(home_.read(".claude/settings.json"));
  EXPECT_EQ(JsonView(live)["permissions"]["allow"][0], "Bash(ls)");
  // `stored_at` gives a string as its bare text and any other value as JSON, which is why the
  // expected array is spelled with its brackets and quotes. The raw literal needs the `x` because
  // `)"` occurs inside the text.
  EXPECT_EQ(stored_at(AppType::Claude, "a", {"permissions", "allow"}), R"x(["Bash(ls)"])x");
}

// Three variables take three ways on the switch from a to b. `LINKED` is the same in a's row and
// in the file, so it stays a's; `HAND` is in the file only, and `SHARED` is "old" in the row but
// "new" in the file, so both count as the user's and reach b.
TEST_F(ProviderServiceTest, AfterALinkAVariableWrittenByHandIsSharedAndOneOfTheProvidersOwnIsNot) {
  // A link has added a provider to Claude Code, whose file held no variable before: a's `LINKED` is its own,
  // as a link's variables are their provider's; the user then adds `HAND` and changes `SHARED` in the file.
  home_.write(".claude/settings.json", "{}");
  // Has to be in the database before the first add and the hand edit, since the switch further
  // down is what sorts a's variables from the shared ones.
  must(set_setting(*db_, "deeplink_env_baseline", R"({"claude":{}})"));
  // Takes its provider by value, so the caller's own is left as it was. `emplace` starts a fresh
  // `meta`, which would drop whatever one held before; the providers passed in here have none.
  const auto with_snippet = [](Provider provider) {
    provider.meta.emplace().common_config_enabled = true;
    return provider;
  };
  Provider a = with_snippet(provider(
      "a", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"key-a","ANTHROPIC_BASE_URL":"https://a.example","LINKED":"1",)"
           R"("SHARED":"old"}})"));
  must(service_.add_provider(files_, AppType::Claude, a, true, undone));
  must(service_.add_provider(files_, AppType::Claude, with_snippet(claude_provider("b")), false, undone));
  // The edit starts from the file as the service wrote it and changes two members, so everything
  // else still agrees with a's row and cannot be taken for a hand edit.
  Json live = json(home_.read(".claude/settings.json"));
  live.as_object()["env"].as_object()["HAND"] = "mine";
  live.as_object()["env"].as_object()["SHARED"] = "new";
  home_.write(".claude/settings.json", write_json(live));

  must(service_.switch_provider(files_, AppType::Claude, "b", undone));
  const Json written = json(home_.read(".claude/settings.json"));
  EXPECT_EQ(JsonView(written)["env"]["HAND"], "mine") << write_json(written);
  EXPECT_EQ(JsonView(written)["env"]["SHARED"], "new") << write_json(written);
  // Checked by existence and not by value: a variable left behind with an empty text would still
  // be one that b never had.
  EXPECT_FALSE(JsonView(written)["env"]["LINKED"].exists()) << write_json(written);
  EXPECT_EQ(claude_key(home_), "key-b");
}

TEST_F(ProviderServiceTest, APlainSwitchToAFormatTheToolCannotSpeakSaysThatOnlyATakeoverReachesIt) {
  home_.write(".claude/settings.json", "{}");
  // With no format given, `meta` is still created but its `api_format` stays empty. That separates
  // "has a meta" from "declares a format" for the provider `own`.
  const auto with_format = [](Provider provider, std::optional<std::string> format) {
    provider.meta.emplace().api_format = std::move(format);
    return provider;
  };
  must(service_.add_provider(files_, AppType::Claude, with_format(claude_provider("own"), std::nullopt), true,
                             undone));
  must(service_.add_provider(files_, AppType::Claude, with_format(claude_provider("chat"), "openai_chat"),
                             true, undone));
  must(service_.add_provider(files_, AppType::Claude, with_format(claude_provider("anthropic"), "anthropic"),
                             true, undone));
  // The format declared in the settings themselves, where the proxy reads it too.
  Provider in_settings = claude_provider("settings-chat");
  // Here the format is a member of the settings, next to `env`, and `meta` is not set at all, so a
  // check that looked at `meta` alone would miss this provider.
  in_settings.settings_config.as_object()["api_format"] = "openai_chat";
  must(service_.add_provider(files_, AppType::Claude, in_settings, true, undone));
  // Each call makes a real switch and moves the current provider, so the order of the expectations
  // counts: the key read after `chat` would be another one if a further call came between.
  const auto warned = [&](std::string_view id) {
    return must(service_.switch_provider(files_, AppType::Claude, id, undone)).warnings;
  };
  // The switch is made all the same: the files name the provider.
  EXPECT_EQ(warned("settings-chat"),
            std::vector<Warning>{warning(Told::FormatNeedsTakeover, {"openai_chat"})});
  EXPECT_EQ(warned("chat"), std::vector<Warning>{warning(Told::FormatNeedsTakeover, {"openai_chat"})});
  EXPECT_EQ(claude_key(home_), "key-chat");
  // A format the tool speaks itself gives no warning, whether it is declared as here or left
  // undeclared as in the next check.
  EXPECT_EQ(warned("anthropic"), std::vector<Warning>{});
  EXPECT_EQ(warned("own"), std::vector<Warning>{});
}

// The same two variables as in `claude_provider`, in the other order; the id again decides both
// values, so `j` carries `key-j`.
Provider desktop_provider(std::string_view id) {
  return ProviderServiceTest::provider(
      id, fmt::format(
              R"({{"env":{{"ANTHROPIC_BASE_URL":"https://{}.example","ANTHROPIC_AUTH_TOKEN":"key-{}"}}}})",
              id, id));
}

// Each round clears the tool's rows, plants a damaged file, adds a provider so that the file gets
// replaced, and then looks for a copy holding the old bytes. The rounds share one home and one
// database, which is why so much of the loop is clearing up.
TEST_F(ProviderServiceTest, ALiveFileThatCannotBeReadIsKeptAsideOwnerOnlyBeforeItIsReplaced) {
  // `damaged` is both what gets written and what the copy must hold, byte for byte. `beside` has a
  // default, so a case without a second file can leave it out.
  struct Case {
    AppType app;
    std::string file;
    std::string damaged;
    Provider added;
    /// A readable file beside it that the write replaces too, with what it held.
    std::optional<std::pair<std::string, std::string>> beside = std::nullopt;
  };
  // The damage differs from case to case: a comma before a closing brace, a table header or string
  // cut off, a key without a value, an array where an object belongs. A file can also parse and
  // still be unusable, or be empty, as for Grok. Byte 0xff never occurs in UTF-8, and 0xc3 needs a
  // second byte that the quote after it is not.
  const std::vector<Case> cases = {
      {AppType::Claude, ".claude/settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"mine"},})",
       claude_provider("a")},
      // Every file of the tool is kept, not only the one that fails: the write replaces them all.
      {AppType::Codex, ".codex/config.toml", "model = \"gpt\"\n[model_providers.mine\nbase_url = 1",
       provider("c", R"({"auth":{"OPENAI_API_KEY":"key-c"},"config":"model = \"m\"\n"})"),
       std::pair<std::string, std::string>{".codex/auth.json", R"({"OPENAI_API_KEY":"sk-mine"})"}},
      {AppType::Codex, ".codex/auth.json", R"({"OPENAI_API_KEY":"sk-mi)",
       provider("d", R"({"auth":{"OPENAI_API_KEY":"key-d"},"config":"model = \"m\"\n"})"),
       std::pair<std::string, std::string>{".codex/config.toml", "model = \"mine\"\n"}},
      {AppType::GrokBuild, ".grok/config.toml", "[models]\ndefault = \"fast\n", grok_provider("g")},
      // Claude Desktop's profile entry, which a write replaces whole, and its settings that are no object.
      {AppType::ClaudeDesktop, ".config/Claude-3p/configLibrary/fbd03087-bfa7-4b05-9592-bd87e3bb3627.json",
       R"({"inferenceGatewayApiKey":"mine",)", desktop_provider("j")},
      {AppType::ClaudeDesktop, ".config/Claude-3p/claude_desktop_config.json", R"(["mine"])",
       desktop_provider("k")},
      {AppType::GrokBuild, ".grok/config.toml", "[models]\ndefault\n", grok_provider("h")},
      {AppType::GrokBuild, ".grok/config.toml", "", grok_provider("i")},
      // Not UTF-8: the reader stops before it has read anything back.
      {AppType::Claude, ".claude/settings.json", "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"mine\xff\"}}",
       claude_provider("e")},
      {AppType::Codex, ".codex/config.toml", "model = \"gpt\xc3\"\n",
       provider("f", R"({"auth":{"OPENAI_API_KEY":"key-f"},"config":"model = \"m\"\n"})"),
       std::pair<std::string, std::string>{".codex/auth.json", R"({"OPENAI_API_KEY":"sk-mine"})"}},
  };
  // Copies lie in the folder of the file they were made from, so listing that one folder is
  // enough.
  const auto copies_of = [&](const std::string& file) {
    std::vector<Path> copies;
    for (const Path& entry : must(list_folder((home_ / file).parent_path()))) {
      // The match is on the full file name followed by `.damaged-`; a copy of `auth.json` is
      // therefore not counted for `config.toml`, which lies in the same folder.
      if (entry.filename().native().starts_with(Path(file).filename().native() + ".damaged-"))
        copies.push_back(entry);
    }
    return copies;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.damaged);
    // Removed through the store, since the service refuses to delete a current provider. Without
    // this the second Codex case would find a current provider, and its add would be stored
    // without touching the files.
    for (const auto& [id, p] : must(get_all_providers(*db_, c.app)))
      must(delete_provider_row(*db_, c.app, id));
    // The row alone is not enough: a mark left behind, such as `current_provider_codex`, would
    // still name the deleted provider when the next one is added.
    must(delete_setting(*db_, fmt::format("current_provider_{}", app_id(c.app))));
    home_.write(c.file, c.damaged);
    if (c.beside) home_.write(c.beside->first, c.beside->second);
    // Whether the add itself succeeds is left open; the cases ask only that the old content was
    // put aside before anything replaced it.
    std::ignore = service_.add_provider(files_, c.app, c.added, true, undone);
    std::vector<std::pair<std::string, std::string>> kept = {{c.file, c.damaged}};
    if (c.beside) kept.push_back(*c.beside);
    for (const auto& [file, content] : kept) {
      const std::vector<Path> copies = copies_of(file);
      // Stops the test here because the next lines read `copies[0]`. More than one copy would also
      // be wrong: one replacement keeps a file once.
      ASSERT_EQ(copies.size(), 1u) << file;
      EXPECT_EQ(must(read_file(copies[0])), content);
      // The mask leaves only the read, write and execute bits, which must come to 0600. The copy
      // may hold a key, so neither the group nor others may read it.
      EXPECT_EQ(std::filesystem::status(copies[0]).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      // Several cases damage the same path; a copy left over would make the next of them count
      // two.
      must(own_files::delete_file(copies[0]));
    }
    if (c.beside) must(own_files::delete_file(home_ / c.beside->first));
    // The loop above deletes the copies it checked. This sweep takes those of any other file in
    // the folder too, since the tool's remaining files may have been kept as well.
    for (const Path& entry : must(list_folder((home_ / c.file).parent_path()))) {
      if (entry.filename().native().find(".damaged-") != std::string::npos)
        must(own_files::delete_file(entry));
    }
  }
}

// Walks the point of failure through the switch one write at a time, without knowing beforehand
// how many writes there are or which files they go to.
TEST_F(ProviderServiceTest, EachFailedWriteOfASwitchLeavesEverythingAsItWas) {
  home_.write(".claude/settings.json", "{}");
  must(service_.add_provider(files_, AppType::Claude, claude_provider("a"), true, undone));
  must(service_.add_provider(files_, AppType::Claude, claude_provider("b"), true, undone));
  must(service_.switch_provider(files_, AppType::Claude, "a", undone));
  // A hand edit that the backfill keeps, whether or not the switch goes through.
  home_.write(
      ".claude/settings.json",
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"key-a","ANTHROPIC_BASE_URL":"https://a.example"},"model":"opus"})");
  const std::string before = home_.read(".claude/settings.json");

  // Round 0 fails the first write, round 1 lets one through and fails the second, and so on until
  // the switch succeeds. Since a failed round leaves everything as before, the next one starts
  // from the same state.
  for (int failing = 0;; ++failing) {
    std::atomic<int> writes = 0;
    // `writes++` gives the number before counting, so exactly one write fails in a round. Writes
    // that come after it succeed, which lets the service put files back.
    set_file_fault_hook([&](const Path&) {
      return writes++ == failing ? std::make_error_code(std::errc::io_error) : std::error_code();
    });
    const auto switched = service_.switch_provider(files_, AppType::Claude, "b", undone);
    set_file_fault_hook({});
    if (switched) {
      // Success in round 0 would mean that no write went through the hook, or that its failure was
      // swallowed, and the test would have shown nothing.
      ASSERT_GT(failing, 0) << "the switch writes at least one file";
      expect_agreement(*this, service_, *db_, home_, "b");
      break;
    }
    SCOPED_TRACE(fmt::format("write {} failed: {}", failing, switched.error()));
    expect_agreement(*this, service_, *db_, home_, "a");
    // Compared as text and not as JSON: putting the file back must restore the user's own
    // spelling, with the hand-written `model` in it.
    EXPECT_EQ(home_.read(".claude/settings.json"), before);
    // While the switch is being undone, b's row must not pick up a's file through a backfill.
    EXPECT_EQ(stored_at(AppType::Claude, "b", {"env", "ANTHROPIC_AUTH_TOKEN"}), "key-b");
    // Ends a loop that would otherwise run for good if the switch failed for a reason that has
    // nothing to do with the hook.
    ASSERT_LT(failing, 10);
  }
  // The hand edit reached the provider that was left.
  EXPECT_EQ(stored_at(AppType::Claude, "a", {"model"}), "opus");
}

// The interrupted state is built by hand: the note names `b`, the file holds b's token, and both
// marks still say `a`. The danger is that a's row takes in the file, which by then is b's.
TEST_F(ProviderServiceTest, ASwitchCutShortAfterItsLiveWriteIsFinishedAtTheNextStart) {
  home_.write(".claude/settings.json", "{}");
  must(service_.add_provider(files_, AppType::Claude, claude_provider("a"), true, undone));
  must(service_.add_provider(files_, AppType::Claude, claude_provider("b"), true, undone));
  // What a kill between the live write and the current marks leaves: b's key, a still current.
  must(set_setting(*db_, "switch_in_progress_claude", R"({"provider":"b","local":true})"));
  home_.write(".claude/settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"key-b"}})");

  // Stands for the next start: it reads the note, brings files and marks to the provider the note
  // names, and removes the note, so that a further start has nothing left to finish.
  service_.finish_interrupted_switches(files_, undone);
  expect_agreement(*this, service_, *db_, home_, "b");
  EXPECT_EQ(must(get_setting(*db_, "switch_in_progress_claude")), std::nullopt);
  // A later switch takes a's own key back, not b's.
  must(service_.switch_provider(files_, AppType::Claude, "a", undone));
  // This agreement includes the file's token, and `key-a` can only come from a's row. Had the
  // recovery treated the file as a's hand edits, the row would now hold `key-b`.
  expect_agreement(*this, service_, *db_, home_, "a");
  EXPECT_EQ(stored_at(AppType::Claude, "b", {"env", "ANTHROPIC_AUTH_TOKEN"}), "key-b");

  // A note of a provider that is gone is dropped, and nothing changes.
  must(set_setting(*db_, "switch_in_progress_claude", R"({"provider":"gone"})"));
  service_.finish_interrupted_switches(files_, undone);
  expect_agreement(*this, service_, *db_, home_, "a");
  EXPECT_EQ(must(get_setting(*db_, "switch_in_progress_claude")), std::nullopt);
}

// In Codex the provider and the MCP servers share `config.toml`, so a recovery that writes only
// the provider's text would lose the servers. The first half builds one such state by hand; the
// second half reaches the states by killing a real process.
TEST_F(ProviderServiceTest, ACodexSwitchCutShortIsFinishedWithItsMcpServersInConfigToml) {
  // The id serves as the provider's name, its table, its host and its key, so `codex("b")` gives
  // `[model_providers.b]` and `key-b`. The file can thus be told apart by any one of them.
  const auto codex = [](std::string_view id) {
    return provider(
        id,
        fmt::format(
            R"({{"auth":{{"OPENAI_API_KEY":"key-{0}"}},"config":"model_provider = \"{0}\"\n\n[model_providers.{0}]\nname = \"{0}\"\nbase_url = \"https://{0}.example/v1\"\nwire_api = \"responses\"\n"}})",
            id));
  };
  home_.write(".codex/config.toml", "");
  must(service_.add_provider(files_, AppType::Codex, codex("a"), true, undone));
  must(service_.add_provider(files_, AppType::Codex, codex("b"), true, undone));
  // Goes through the MCP service and not the provider service, so the table it writes belongs to
  // neither provider's stored config.
  must(mcp_.upsert_server(no_plan,
                          McpServer{.id = "files",
                                    .name = "files",
                                    .server = json(R"({"type":"stdio","command":"files-mcp"})"),
                                    .apps = {AppType::Codex}},
                          undone));
  // A precondition: if the server were not in the file now, finding it there after the recovery
  // would prove something else.
  ASSERT_NE(home_.read(".codex/config.toml").find("[mcp_servers.files]"), std::string::npos);
  // A kill right after the provider's own files were written: b's config, without the servers, and the note.
  must(set_setting(*db_, "switch_in_progress_codex", R"({"provider":"b","local":true})"));
  home_.write(".codex/config.toml",
              "model_provider = \"b\"\n\n[model_providers.b]\nname = \"b\"\nbase_url = "
              "\"https://b.example/v1\"\nwire_api = \"responses\"\n");

  service_.finish_interrupted_switches(files_, undone);
  const std::string config = home_.read(".codex/config.toml");
  EXPECT_NE(config.find("[mcp_servers.files]"), std::string::npos) << config;
  EXPECT_NE(config.find("https://b.example/v1"), std::string::npos) << config;
  EXPECT_EQ(must(service_.current_provider_id(files_, AppType::Codex)), "b");

  // Killed at each file write of a switch and of an edit of the current provider, in a child process.
  const std::vector<std::pair<const char*, std::function<bool()>>> steps = {
      {"switch", [&] { return service_.switch_provider(files_, AppType::Codex, "a", undone).has_value(); }},
      {"edit", [&] {
         // Read inside the step, so it is b's row as it stands after the switch that opens each
         // round. The result is turned into a bool because the child can hand back no more than an
         // exit code.
         Provider edited = stored(AppType::Codex, "b");
         edited.settings_config.as_object()["auth"].as_object()["OPENAI_API_KEY"] = "key-b2";
         return service_.update_provider(files_, AppType::Codex, std::nullopt, edited, undone).has_value();
       }}};
  for (const auto& [what, step] : steps) {
    // Round n kills the child at its write number n, counted from 0. The loop ends when a child
    // gets through the whole step, as by then a kill at each of its writes has been tried.
    for (int kill_at = 0;; ++kill_at) {
      // Makes `b` current again, whatever the last round left: a finished switch to `a`, one
      // completed by the recovery, or an edit.
      must(service_.switch_provider(files_, AppType::Codex, "b", undone));
      // The child gets a copy of the parent's memory but works on the same files and database. The
      // hook set below therefore exists only in the child, while what it wrote stays behind for
      // the parent.
      const pid_t child = fork();
      if (child == 0) {
        int writes = 0;
        set_file_fault_hook([&](const Path&) {
          // `_exit` runs no destructors and no exit handlers, so nothing is rolled back and the
          // temporary home is not removed; what remains is what a kill would leave.
          if (writes++ == kill_at) _exit(9);
          return std::error_code();
        });
        // The child must leave here too, or it would carry on with the parent's loop and the rest
        // of the test run. Code 0 means the step went through, 4 that it reported an error.
        _exit(step() ? 0 : 4);
      }
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      // 9 is the intended kill and 0 a finished step. 4 would mean that the step failed with no
      // kill at all, and the checks below would then be looking at the wrong situation.
      ASSERT_NE(WEXITSTATUS(status), 4) << what;
      // The child may have changed the settings file, while the parent still holds what it read
      // before; the recovery has to start from what is on disk, as a new process would.
      settings_store().reload_settings();
      service_.finish_interrupted_switches(files_, undone);
      // A kill can fall into the provider's part of the work or into that of the servers, so both
      // services are asked to finish before the file is judged.
      mcp_.finish_interrupted_change(no_plan);
      EXPECT_NE(home_.read(".codex/config.toml").find("[mcp_servers.files]"), std::string::npos)
          << what << ", killed at write " << kill_at;
      if (WEXITSTATUS(status) == 0) break;
      // More writes than this in one step are not expected; the bound keeps a child that never
      // gets through from looping without end.
      ASSERT_LT(kill_at, 20) << what;
    }
  }
}

TEST_F(ProviderServiceTest, AFailedGeminiWritePutsBackTheEnvFileAndTheCurrentProvider) {
  home_.write(".gemini/.env", "GEMINI_API_KEY=key-a\n");
  home_.write(".gemini/settings.json", R"({"theme":"Dracula"})");
  must(service_.import_default_config(files_, AppType::Gemini));
  must(service_.add_provider(files_, AppType::Gemini,
                             provider("b", R"({"env":{"GEMINI_API_KEY":"key-b"},"config":{}})"), true,
                             undone));
  const std::string env = home_.read(".gemini/.env");
  // `.env` is written first; the settings file after it fails.
  set_file_fault_hook([](const Path& target) {
    // The folder is compared as well, so that a `settings.json` outside `.gemini` is still written
    // and the failure falls on the tool's second file alone.
    return target.filename() == "settings.json" && target.parent_path().filename() == ".gemini"
               ? std::make_error_code(std::errc::no_space_on_device)
               : std::error_code();
  });
  EXPECT_NE(error_of(service_.switch_provider(files_, AppType::Gemini, "b", undone)), "<succeeded>");
  set_file_fault_hook({});
  // With `.env` written before the failure, equality means that it was put back. It would hold
  // `key-b` if the switch had merely stopped at the error.
  EXPECT_EQ(home_.read(".gemini/.env"), env);
  EXPECT_EQ(must(service_.current_provider_id(files_, AppType::Gemini)), "default");
  EXPECT_EQ(must(get_current_provider_id(*db_, AppType::Gemini)), std::optional<std::string>("default"));
}

// 8 threads make 15 switches each, 120 in all, over four providers. Each switch reads the file
// into one row and writes another, so two of them interleaved could store one provider's key under
// another's id.
TEST_F(ProviderServiceTest, SwitchesFromManyThreadsLeaveOneCurrentProviderWithItsOwnKey) {
  home_.write(".claude/settings.json", "{}");
  for (const char* id : {"a", "b", "c", "d"})
    must(service_.add_provider(files_, AppType::Claude, claude_provider(id), true, undone));
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Neighbouring threads ask for different providers at the same step: thread 1 at step 3
        // gives (1 + 3) % 4 = 0 and so `a`, while thread 2 gives `b`.
        const std::string id(1, static_cast<char>('a' + (t + i) % 4));
        if (!service_.switch_provider(files_, AppType::Claude, id, undone)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Which switch ran last is open, so the service is asked for the winner, and the marks and the
  // file are then held against that answer.
  const std::string current = must(service_.current_provider_id(files_, AppType::Claude));
  expect_agreement(*this, service_, *db_, home_, current);
  // No provider took another's key through a backfill that raced a write.
  for (const char* id : {"a", "b", "c", "d"}) {
    EXPECT_EQ(stored_at(AppType::Claude, id, {"env", "ANTHROPIC_AUTH_TOKEN"}), fmt::format("key-{}", id));
  }
}

// A rewrite of the current provider's files sent while a switch is under way writes the provider the switch
// made current, not the one that was current when it was sent.
TEST_F(ProviderServiceTest, ARewriteOfTheCurrentProviderSentDuringASwitchWritesTheProviderItMadeCurrent) {
  home_.write(".claude/settings.json", "{}");
  for (const char* id : {"p2", "p3"})
    must(service_.add_provider(files_, AppType::Claude, claude_provider(id), true, undone));
  const std::vector<std::pair<std::string, std::function<Result<>()>>> rewrites = {
      {"one tool",
       [&] { return service_.sync_current_provider_live(files_, AppType::Claude, undone, true); }},
      {"every tool", [&] { return service_.sync_all_current_providers_live(files_, undone); }}};
  for (const auto& [what, rewrite] : rewrites) {
    // The loop runs twice over the same two ids, so the rows are saved afresh first; a key crossed
    // in the first round would otherwise be blamed on the second rewrite.
    for (const char* id : {"p2", "p3"}) must(save_provider(*db_, AppType::Claude, claude_provider(id)));
    must(service_.switch_provider(files_, AppType::Claude, "p2", undone));
    // The switch stops at its write of the tool's file, with its lock held, until the rewrite has been sent.
    const Path live = home_ / ".claude" / "settings.json";
    std::thread rewriter;
    // Kept outside the hook, since inside it the same call would name whichever thread happens to
    // be writing.
    const std::thread::id switching = std::this_thread::get_id();
    set_write_step_hook([&](WriteStep, const Path& target) {
      // The thread is compared first, so the rewriter's own writes return before they look at
      // `rewriter`, which this thread may just be assigning. `joinable` limits the launch to one;
      // assigning to a running thread would end the process.
      if (std::this_thread::get_id() != switching || rewriter.joinable() || target != live) return;
      rewriter = std::thread([&] { must(rewrite()); });
      // Time for the rewrite to start and come up against the lock. Joining it here instead would
      // never return, as the rewrite waits for the switch and the switch would be waiting for the
      // rewrite.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    must(service_.switch_provider(files_, AppType::Claude, "p3", undone));
    set_write_step_hook(nullptr);
    // Shows that the hook really fired at the live file. Without a started thread the `join` below
    // would throw, and no race would have been tested.
    ASSERT_TRUE(rewriter.joinable()) << what;
    rewriter.join();
    SCOPED_TRACE(what);
    expect_agreement(*this, service_, *db_, home_, "p3");
    for (const char* id : {"p2", "p3"})
      EXPECT_EQ(stored_at(AppType::Claude, id, {"env", "ANTHROPIC_AUTH_TOKEN"}), fmt::format("key-{}", id));
  }
}

// Both orders are right and end alike for p3: with the edit first, the switch finds the new key in
// the file and takes it back into the row; with the switch first, the edit changes only the row of
// a provider that is no longer current.
TEST_F(ProviderServiceTest, EditsOfTheCurrentProviderAndSwitchesSentTogetherKeepEachKeyOnItsProvider) {
  home_.write(".claude/settings.json", "{}");
  for (const char* id : {"p2", "p3"})
    must(service_.add_provider(files_, AppType::Claude, claude_provider(id), true, undone));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Each round starts with p3 current, so that the edit has a live file to write when it comes
    // first.
    must(service_.switch_provider(files_, AppType::Claude, "p3", undone));
    Provider edited = claude_provider("p3");
    const std::string key = fmt::format("key-p3-{}", round);
    // A key of its own for each round: in round 4 it is `key-p3-4`, so a row still holding
    // `key-p3-3` shows a lost edit, not a repeated one.
    edited.settings_config.as_object()["env"].as_object()["ANTHROPIC_AUTH_TOKEN"] = key;
    std::thread edit(
        [&] { must(service_.update_provider(files_, AppType::Claude, std::nullopt, edited, undone)); });
    std::thread other([&] { must(service_.switch_provider(files_, AppType::Claude, "p2", undone)); });
    edit.join();
    other.join();
    // Whatever order they ran in, the file holds the current provider's own key and p3 kept its edit.
    const std::string current = must(service_.current_provider_id(files_, AppType::Claude));
    EXPECT_EQ(claude_key(home_), current == "p3" ? key : "key-p2");
    EXPECT_EQ(stored_at(AppType::Claude, "p3", {"env", "ANTHROPIC_AUTH_TOKEN"}), key);
    EXPECT_EQ(stored_at(AppType::Claude, "p2", {"env", "ANTHROPIC_AUTH_TOKEN"}), "key-p2");
  }
}

// An edit sends a whole provider and a reorder changes one field of many rows. If either wrote
// back a row it had read before the other's change, that change would be lost.
TEST_F(ProviderServiceTest, AReorderSentDuringAnEditKeepsTheEditAndItsOwnOrder) {
  home_.write(".claude/settings.json", "{}");
  std::vector<ProviderSortUpdate> order;
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("p{}", i);
    must(service_.add_provider(files_, AppType::Claude, claude_provider(id), false, undone));
    // The new order runs against the ids: p0 gets 40, p1 gets 39 and p39 gets 1.
    order.push_back({id, static_cast<std::uint64_t>(40 - i)});
  }
  // Read once, before any reorder, and sent again in each round. The position it carries is
  // therefore old, as it would be in a form that was open while the list was being dragged.
  Provider edited = stored(AppType::Claude, "p20");
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::thread reorder([&] {
      // Three passes over 40 rows for one edit, so that the edit is likely to fall within a
      // reorder and not beside it.
      for (int i = 0; i < 3; ++i) must(service_.update_sort_order(files_, AppType::Claude, order));
    });
    edited.name = fmt::format("edited {}", round);
    must(service_.update_provider(files_, AppType::Claude, std::nullopt, edited, undone));
    reorder.join();
    // However the reorder fell around the edit, the edit is what is stored, and the order is the reorder's.
    ASSERT_EQ(stored(AppType::Claude, "p20").name, edited.name);
  }
  EXPECT_EQ(stored(AppType::Claude, "p0").sort_index, 40u);
}

TEST_F(ProviderServiceTest, AnEditOfTheCurrentProviderIsNotedAndAFailedWriteLeavesTheRowAsItWas) {
  home_.write(".claude/settings.json", "{}");
  must(service_.add_provider(files_, AppType::Claude, claude_provider("a"), true, undone));
  Provider edited = claude_provider("a");
  edited.settings_config.as_object()["env"].as_object()["ANTHROPIC_AUTH_TOKEN"] = "key-new";

  // A full disk: the edit fails, and neither the row nor the file changed.
  const std::string before = home_.read(".claude/settings.json");
  // From here each write through the hook fails, so the edit cannot reach the live file although
  // its row may already have been saved.
  set_file_fault_hook([](const Path&) { return std::make_error_code(std::errc::no_space_on_device); });
  EXPECT_NE(error_of(service_.update_provider(files_, AppType::Claude, std::nullopt, edited, undone)),
            "<succeeded>");
  set_file_fault_hook({});
  EXPECT_EQ(stored_at(AppType::Claude, "a", {"env", "ANTHROPIC_AUTH_TOKEN"}), "key-a");
  EXPECT_EQ(home_.read(".claude/settings.json"), before);
  // The note has to go when the edit is undone. If it stayed, the next start would act on an edit
  // that the user was told had failed.
  EXPECT_EQ(must(get_setting(*db_, "switch_in_progress_claude")), std::nullopt);

  // A kill after the row was saved and before the file was written leaves the note; the next start writes
  // the edited row into the file.
  must(set_setting(*db_, "switch_in_progress_claude", R"({"provider":"a","local":false})"));
  // Saves the row through the store, which leaves the live file alone; that is the gap between the
  // two steps, with the file still holding `key-a`.
  must(save_provider(*db_, AppType::Claude, edited));
  service_.finish_interrupted_switches(files_, undone);
  // For a provider that is already current, finishing means writing the row out. Had the file been
  // taken into the row instead, `key-a` would have replaced the edit.
  EXPECT_EQ(claude_key(home_), "key-new");
  EXPECT_EQ(must(service_.current_provider_id(files_, AppType::Claude)), "a");
  EXPECT_EQ(must(get_setting(*db_, "switch_in_progress_claude")), std::nullopt);
}

TEST_F(ProviderServiceTest, AnEditOfTheCurrentProviderKeepsTheHandEditsOfItsFilesWhereTheFormChangedNothing) {
  // Each tool: its files as the first provider wrote them, a hand edit made since, and a form filled from the
  // stored copy that changes the key.
  struct Case {
    // `stored` is the JSON the provider starts with. `hand_edit` changes files on disk and `form`
    // changes the settings sent with the edit, so the two never see each other's work.
    AppType app;
    std::string stored;
    std::function<void(const TempHome&)> hand_edit;
    std::function<void(Json&)> form;
    std::vector<std::string> kept;  ///< what the live files must still hold
  };
  // The merge has three sides: the stored copy, the form and the file. For Claude the form changes
  // the token, so `key-new` wins; it leaves the address alone, so the file's stays; `MINE` is only
  // in the file and stays; `OLD` was removed by the form and goes, though the file still had it.
  const std::vector<Case> cases = {
      {AppType::Claude,
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"key-a","ANTHROPIC_BASE_URL":"https://a.example","OLD":"1"}})",
       [](const TempHome& home) {
         home.write(".claude/settings.json",
                    R"({"env":{"ANTHROPIC_AUTH_TOKEN":"key-a","ANTHROPIC_BASE_URL":"https://hand.example",)"
                    R"x("OLD":"1","MINE":"2"},"permissions":{"allow":["Bash(ls)"]}})x");
       },
       [](Json& settings) {
         JsonObject& env = settings.as_object()["env"].as_object();
         env["ANTHROPIC_AUTH_TOKEN"] = "key-new";
         env.erase("OLD");
       },
       {"key-new", "https://hand.example", "MINE", "Bash(ls)"}},
      {AppType::Codex,
       R"({"auth":{"OPENAI_API_KEY":"key-a"},"config":"model_provider = \"r\"\nmodel = \"gpt-5\"\n\n[model_providers.r]\nname = \"r\"\nbase_url = \"https://a.example/v1\"\nwire_api = \"responses\"\n"})",
       [](const TempHome& home) {
         // Only `config.toml` is edited; the key lies in another file. The new key has to arrive
         // there without costing this one its comment or its extra line.
         home.write(".codex/config.toml",
                    "# my notes\nmodel_provider = \"r\"\nmodel = \"gpt-5\"\nmodel_verbosity = \"low\"\n\n"
                    "[model_providers.r]\nname = \"r\"\nbase_url = \"https://a.example/v1\"\nwire_api = "
                    "\"responses\"\n");
       },
       [](Json& settings) { settings.as_object()["auth"].as_object()["OPENAI_API_KEY"] = "key-new"; },
       {"key-new", "# my notes", "model_verbosity"}},
      {AppType::Gemini,
       R"({"env":{"GEMINI_API_KEY":"key-a"},"config":{}})",
       [](const TempHome& home) {
         home.write(".gemini/.env", "GEMINI_API_KEY=key-a\nGEMINI_MODEL=pro-hand\n");
         home.write(".gemini/settings.json", R"({"theme":"Dracula"})");
       },
       [](Json& settings) { settings.as_object()["env"].as_object()["GEMINI_API_KEY"] = "key-new"; },
       {"key-new", "GEMINI_MODEL=pro-hand", "Dracula"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(app_id(c.app));
    must(service_.add_provider(files_, c.app, provider("a", c.stored), true, undone));
    c.hand_edit(home_);
    // Filled from the row and not from the file, so the form knows nothing of the hand edit. Taken
    // at its word it would undo that edit, which is the mistake looked for here.
    Provider edited = stored(c.app, "a");
    c.form(edited.settings_config);
    must(service_.update_provider(files_, c.app, std::nullopt, edited, undone));
    std::string live;
    // A tool may name files that it has not written, so those missing are skipped. The texts are
    // joined because the test does not care which file holds a value.
    for (const Path& file : projectors_.get(c.app).value()->live_files()) {
      if (is_file(file)) live += home_.read(file);
    }
    for (const std::string& text : c.kept) EXPECT_THAT(live, testing::HasSubstr(text));
    // The old key may not be left in any of the tool's files, not even in one the edit had no
    // other reason to touch.
    EXPECT_THAT(live, testing::Not(testing::HasSubstr("key-a")));
    if (c.app == AppType::Claude) {
      EXPECT_THAT(live, testing::Not(testing::HasSubstr("OLD"))) << "a member the form removed is gone";
      // The hand edit also went into the row; otherwise it would last only until the next switch
      // wrote the row out.
      EXPECT_EQ(stored_at(c.app, "a", {"permissions", "allow"}), R"x(["Bash(ls)"])x");
    }
  }
}

TEST_F(ProviderServiceTest, ValuesChangedByHandOutliveTheSnippetOnAnEditAndOnASwitchAwayAndBack) {
  // Each tool: the snippet its first start took, and the live files with the shared values changed by hand
  // to `v`.
  struct Case {
    // `settings`, `hand_edit` and `kept` are functions because the same case runs for two
    // providers and for two rounds of values.
    AppType app;
    std::function<std::string(std::string_view id)> settings;
    std::string snippet;
    std::function<void(const TempHome&, std::string_view v)> hand_edit;
    std::function<std::vector<std::string>(std::string_view v)> kept;
    std::vector<std::string> gone;  ///< the snippet's own values, which the hand edits replaced
  };
  // The address alone depends on the id; everything else is the same for a and b, so a shared
  // value cannot be mistaken for one of theirs.
  const auto codex_config = [](std::string_view id) {
    return fmt::format(
        "model_provider = \"r\"\nmodel = \"gpt-5\"\n\n[model_providers.r]\nname = \"r\"\nbase_url = "
        "\"https://{}.example/v1\"\nwire_api = \"responses\"\n",
        id);
  };
  // With `v` = "2" the Claude file gets `flag-2`, `Bash(cat-2)` and `line-2` where the snippet
  // says `flag-1`, `Bash(ls)` and `line-1`. They cover a plain value, a list and a nested object,
  // which a merge may treat differently.
  const std::vector<Case> cases = {
      {AppType::Claude,
       [](std::string_view id) {
         return fmt::format(
             R"({{"env":{{"ANTHROPIC_AUTH_TOKEN":"key-{0}","ANTHROPIC_BASE_URL":"https://{0}.example"}}}})",
             id);
       },
       R"x({"env":{"MY_FLAG":"flag-1"},"permissions":{"allow":["Bash(ls)"]},"statusLine":{"type":"command","command":"line-1"}})x",
       [](const TempHome& home, std::string_view v) {
         home.write(
             ".claude/settings.json",
             fmt::format(
                 R"({{"env":{{"ANTHROPIC_AUTH_TOKEN":"key-a","ANTHROPIC_BASE_URL":"https://a.example",)"
                 R"x("MY_FLAG":"flag-{0}"}},"permissions":{{"allow":["Bash(cat-{0})"]}},)x"
                 R"("statusLine":{{"type":"command","command":"line-{0}"}}}})",
                 v));
       },
       [](std::string_view v) {
         return std::vector<std::string>{fmt::format("flag-{}", v), fmt::format("Bash(cat-{})", v),
                                         fmt::format("line-{}", v)};
       },
       {"flag-1", "Bash(ls)", "line-1"}},
      {AppType::Codex,
       [&](std::string_view id) {
         // Built as values and then written, so that the quotes and line breaks of the TOML text
         // are escaped by the writer and not by hand.
         return write_json(
             Json(JsonObject{{"auth", JsonObject{{"OPENAI_API_KEY", fmt::format("key-{}", id)}}},
                             {"config", codex_config(id)}}));
       },
       "model_verbosity = \"low\"\n\n[profiles.fast]\nmodel = \"mini-1\"\n",
       [&](const TempHome& home, std::string_view v) {
         home.write(
             ".codex/config.toml",
             fmt::format("model_provider = \"r\"\nmodel = \"gpt-5\"\nmodel_verbosity = \"v{0}\"\n\n"
                         "[model_providers.r]\nname = \"r\"\nbase_url = \"https://a.example/v1\"\nwire_api "
                         "= \"responses\"\n\n[profiles.fast]\nmodel = \"mini-{0}\"\n",
                         v));
       },
       [](std::string_view v) {
         return std::vector<std::string>{fmt::format("model_verbosity = \"v{}\"", v),
                                         fmt::format("model = \"mini-{}\"", v)};
       },
       {"\"low\"", "mini-1"}},
      {AppType::Gemini,
       [](std::string_view id) {
         return fmt::format(R"({{"env":{{"GEMINI_API_KEY":"key-{}"}},"config":{{}}}})", id);
       },
       R"({"GEMINI_MODEL":"pro-1"})",
       [](const TempHome& home, std::string_view v) {
         home.write(".gemini/.env", fmt::format("GEMINI_API_KEY=key-a\nGEMINI_MODEL=pro-{}\n", v));
       },
       [](std::string_view v) { return std::vector<std::string>{fmt::format("GEMINI_MODEL=pro-{}", v)}; },
       {"pro-1"}},
  };
  home_.write(".claude/settings.json", "{}");
  home_.write(".codex/config.toml", "");
  home_.write(".gemini/settings.json", "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(app_id(c.app));
    // Saved before the providers are added, so it is already there when the first add writes the
    // live files.
    must(save_common_config_snippet(*db_, c.app, c.snippet));
    must(service_.add_provider(files_, c.app, provider("a", c.settings("a")), true, undone));
    must(service_.add_provider(files_, c.app, provider("b", c.settings("b")), true, undone));
    // Reads the files at the time of the call, so each check sees the state after the step before
    // it.
    const auto live = [&] {
      std::string text;
      for (const Path& file : projectors_.get(c.app).value()->live_files()) {
        if (is_file(file)) text += home_.read(file);
      }
      return text;
    };
    const auto expect_hand_values = [&](std::string_view v, std::string_view when) {
      const std::string text = live();
      for (const std::string& kept : c.kept(v)) EXPECT_THAT(text, testing::HasSubstr(kept)) << when;
      // Looking for the new values is not enough: a merge that joined lists would keep `Bash(ls)`
      // next to `Bash(cat-2)` and still pass the loop above.
      for (const std::string& gone : c.gone)
        EXPECT_THAT(text, testing::Not(testing::HasSubstr(gone))) << when;
    };

    c.hand_edit(home_, "2");
    must(service_.switch_provider(files_, c.app, "b", undone));
    // Two switches, since the values must survive both directions: taken out of the file on
    // leaving a, and written into it again on coming back.
    must(service_.switch_provider(files_, c.app, "a", undone));
    expect_hand_values("2", "after a switch away and back");

    // A new value for the second half. Row and snippet know nothing of "3" yet, so it can be in
    // the file afterwards only if the edit took it from there.
    c.hand_edit(home_, "3");
    Provider edited = stored(c.app, "a");
    edited.name = "renamed";
    // Only the name changed, so none of the live values has a reason to be different after this
    // edit.
    must(service_.update_provider(files_, c.app, std::nullopt, edited, undone));
    expect_hand_values("3", "after an edit");
  }
}

// A switch of Codex replaces `config.toml` with the provider's text and the snippet: the comments that go
// with the leaving provider are named in the switch's question, each one, and none that stays is.
TEST_F(ProviderServiceTest, TheCodexSwitchQuestionNamesEachCommentTheSwitchTakesOutOfConfigToml) {
  home_.write(".codex/auth.json", R"({"OPENAI_API_KEY":"sk-a"})");
  home_.write(
      ".codex/config.toml",
      "# Codex settings, kept by hand\n# see the docs before changing the sandbox\n\n"
      "model_provider = \"relay\"  # the office relay\n# the model for long tasks\nmodel = \"gpt-5\"\n"
      "model_reasoning_effort = \"high\"  # think hard\napproval_policy = \"on-request\"\n\n"
      "# the relay's address\n[model_providers.relay]\nname = \"relay\"\n"
      "base_url = \"https://a.example/v1\"  # a's gateway\nwire_api = \"responses\"\n\n"
      "# fast profile\n[profiles.fast]\nmodel = \"gpt-5-mini\"  # cheap\n\n"
      "[projects.\"/home/me/src\"]\ntrust_level = \"trusted\"  # my checkout\n");
  ASSERT_TRUE(must(service_.import_default_config(files_, AppType::Codex)));
  // The snippet is taken from the imported provider, so it is what b shares with it. That decides
  // which parts of the old file stay and which go with the provider left behind.
  must(save_common_config_snippet(
      *db_, AppType::Codex,
      must(extract_common_snippet_from_current_provider(files_, service_, AppType::Codex))));
  Provider b =
      provider("b", write_json(Json(JsonObject{
                        {"auth", JsonObject{{"OPENAI_API_KEY", "sk-b"}}},
                        {"config",
                         "model_provider = \"r\"\nmodel = \"gpt-5\"\n\n[model_providers.r]\nname = \"r\"\n"
                         "base_url = \"https://b.example/v1\"\nwire_api = \"responses\"\n"}})));
  b.meta.emplace().common_config_enabled = true;
  must(service_.add_provider(files_, AppType::Codex, b, true, undone));

  const std::string before = home_.read(".codex/config.toml");
  // Asked before the switch, while the file still has its comments. It gets the same inputs as the
  // switch will have: the live settings, b's row and the stored snippet.
  const std::vector<std::string> named = settings_a_switch_drops(
      AppType::Codex, must(service_.read_live_settings(files_, AppType::Codex)), stored(AppType::Codex, "b"),
      must(load_common_config_snippet(*db_, AppType::Codex)).value_or(""));
  must(service_.switch_provider(files_, AppType::Codex, "b", undone));
  const std::string after = home_.read(".codex/config.toml");
  std::vector<std::string> comments;
  for (const auto& line : split(before, "\n")) {
    // Everything from the first `#` to the end of the line. That is enough for this file because
    // no value in it contains the sign.
    if (const std::size_t at = line.find('#'); at != std::string_view::npos)
      comments.emplace_back(line.substr(at));
  }
  // Five comments stand on lines of their own and five follow a value. The count guards the test
  // itself: a reader that found none would let the loop below pass with nothing to check.
  ASSERT_EQ(comments.size(), 10u);
  for (const std::string& comment : comments) {
    const bool kept = after.find(comment) != std::string::npos;
    const bool told = std::ranges::find(named, comment) != named.end();
    // The two must differ: a comment either stays in the file or is named, never both and never
    // neither. Naming one that stays would be a false alarm; a lost one not named would be a
    // silent loss.
    EXPECT_NE(kept, told) << comment << (kept ? " stays and is named" : " goes unnamed");
  }
  // At least this one has to be named, so the test cannot pass by the switch keeping every comment
  // and the question staying empty.
  EXPECT_THAT(named, testing::Contains("# Codex settings, kept by hand"));
}

// This `settings.json` has comments and a comma before a closing brace, which strict JSON forbids.
// It must be read as it is, and not taken for a damaged file and put aside.
TEST_F(ProviderServiceTest, GeminiFilesWithCommentsAreReadAndKeepTheirCommentsAndOrderAcrossSwitches) {
  home_.write(
      ".gemini/.env",
      "# my Gemini key\nGOOGLE_GEMINI_BASE_URL=https://a.example\n\n# the key\nGEMINI_API_KEY=key-a\n");
  home_.write(".gemini/settings.json",
              "{\n  // my theme\n  \"theme\": \"Dracula\", /* kept */\n  \"security\": {\"auth\": "
              "{\"selectedType\": \"gemini-api-key\"}},\n}\n");
  ASSERT_TRUE(must(service_.import_default_config(files_, AppType::Gemini)));
  EXPECT_EQ(stored_at(AppType::Gemini, "default", {"config", "theme"}), "Dracula");
  must(service_.add_provider(
      files_, AppType::Gemini,
      provider(
          "b",
          R"({"env":{"GEMINI_API_KEY":"key-b","GOOGLE_GEMINI_BASE_URL":"https://b.example"},"config":{}})"),
      true, undone));
  must(service_.switch_provider(files_, AppType::Gemini, "b", undone));
  // The whole text is compared: two values changed in place, and both comments, the blank line and
  // the order of the lines are as the user left them.
  EXPECT_EQ(home_.read(".gemini/.env"),
            "# my Gemini key\nGOOGLE_GEMINI_BASE_URL=https://b.example\n\n# the key\nGEMINI_API_KEY=key-b\n");
  const std::string settings = home_.read(".gemini/settings.json");
  EXPECT_THAT(settings, testing::HasSubstr("// my theme"));
  EXPECT_THAT(settings, testing::HasSubstr("/* kept */"));
  must(service_.switch_provider(files_, AppType::Gemini, "default", undone));
  EXPECT_EQ(home_.read(".gemini/.env"),
            "# my Gemini key\nGOOGLE_GEMINI_BASE_URL=https://a.example\n\n# the key\nGEMINI_API_KEY=key-a\n");
  EXPECT_THAT(home_.read(".gemini/settings.json"), testing::HasSubstr("// my theme"));
  EXPECT_THAT(home_.read(".gemini/settings.json"), testing::HasSubstr("Dracula"));
  // Copies of unreadable files carry `damaged` in their names. None may appear here, for reading
  // these files was never meant to fail.
  for (const auto& entry : std::filesystem::directory_iterator(home_.path() / ".gemini"))
    EXPECT_THAT(entry.path().filename().native(), testing::Not(testing::HasSubstr("damaged")));
}

// The snippet the first start took from the user's `.env` holds a model: a provider that names its own model
// reaches the file with it, on its switch and on its edit.
TEST_F(ProviderServiceTest, AGeminiProvidersOwnModelReachesTheEnvFileOverTheSnippets) {
  home_.write(".gemini/.env", "GEMINI_API_KEY=key-a\nGOOGLE_GEMINI_BASE_URL=https://a.example\n");
  home_.write(".gemini/settings.json", "{}");
  ASSERT_TRUE(must(service_.import_default_config(files_, AppType::Gemini)));
  must(store_common_config_snippet(files_, *db_, service_, "gemini", R"({"GEMINI_MODEL":"gemini-shared"})",
                                   undone));
  // The local `own` hides the lambda's name inside its body. It asks for the common config, as
  // otherwise there would be no snippet for its model to win over.
  const auto own = [&](std::string_view model) {
    Provider own = provider(
        "own",
        fmt::format(R"({{"env":{{"GEMINI_API_KEY":"key-own","GOOGLE_GEMINI_BASE_URL":"https://own.example",)"
                    R"("GEMINI_MODEL":"{}"}},"config":{{}}}})",
                    model));
    own.meta.emplace().common_config_enabled = true;
    return own;
  };
  must(service_.add_provider(files_, AppType::Gemini, own("gemini-own"), true, undone));
  must(service_.switch_provider(files_, AppType::Gemini, "own", undone));
  // The line break belongs to the expected text: it shows that the value ends there, where a
  // longer model name would also contain the shorter one.
  EXPECT_THAT(home_.read(".gemini/.env"), testing::HasSubstr("GEMINI_MODEL=gemini-own\n"));
  // An edit of the current provider merges afresh, so the choice between the provider's model and
  // the snippet's is made a second time. `nullopt` says that the id is not being changed.
  must(service_.update_provider(files_, AppType::Gemini, std::nullopt, own("gemini-edited"), undone));
  EXPECT_THAT(home_.read(".gemini/.env"), testing::HasSubstr("GEMINI_MODEL=gemini-edited\n"));
}

TEST_F(ProviderServiceTest, WhatTwoGeminiProvidersShareInSettingsJsonFollowsTheHandEditsOfTheFile) {
  home_.write(".gemini/.env", "GEMINI_API_KEY=key-a\n");
  home_.write(".gemini/settings.json",
              R"({"theme":"Dracula","mine":"yes","level":"one","model":{"name":"a"}})");
  must(service_.import_default_config(files_, AppType::Gemini));
  must(service_.add_provider(
      files_, AppType::Gemini,
      provider("b", R"({"env":{"GEMINI_API_KEY":"key-b"},"config":{"model":{"name":"b"}}})"), true, undone));
  // There and back: each row now holds its copy of the whole file; b's model is its own.
  must(service_.switch_provider(files_, AppType::Gemini, "b", undone));
  must(service_.switch_provider(files_, AppType::Gemini, "default", undone));

  // By hand: a key removed, a value changed and a key added, all while the first provider is current.
  home_.write(".gemini/settings.json",
              R"({"theme":"Dracula","level":"two","model":{"name":"a"},"added":"yes"})");
  // Chosen again first, which takes the files into its row: the other row still learns what they lost.
  must(service_.switch_provider(files_, AppType::Gemini, "default", undone));
  // After the switch just made, the file and the first row agree, so comparing those two shows no
  // loss any more. Yet b's row still has `mine` from its own turn, and must not bring it back.
  must(service_.switch_provider(files_, AppType::Gemini, "b", undone));
  // `model` is the one member that differs between the two providers; the others must be the same
  // whichever of them is current.
  const auto expect_hand_edits = [&](std::string_view when, std::string_view model) {
    const Json live = json(home_.read(".gemini/settings.json"));
    EXPECT_FALSE(JsonView(live)["mine"].exists()) << when;
    EXPECT_EQ(JsonView(live)["level"].text(), "two") << when;
    EXPECT_EQ(JsonView(live)["added"].text(), "yes") << when;
    EXPECT_EQ(JsonView(live)["theme"].text(), "Dracula") << when;
    EXPECT_EQ(JsonView(live)["model"]["name"].text(), model) << when;
  };
  expect_hand_edits("on the other provider", "b");
  // The row written is the one stored, so that a start finishing a switch cut short writes the same.
  EXPECT_EQ(stored_at(AppType::Gemini, "b", {"config", "mine"}), "<missing>");
  EXPECT_EQ(stored_at(AppType::Gemini, "b", {"config", "level"}), "two");
  must(service_.switch_provider(files_, AppType::Gemini, "default", undone));
  expect_hand_edits("back on the first", "a");

  // A key added by hand on one provider and removed by hand on the other stays removed.
  Json live = json(home_.read(".gemini/settings.json"));
  // Added while `default` is current, so leaving it takes `later` into its row. That row is the
  // one that could bring the key back at the end.
  live.as_object()["later"] = "yes";
  home_.write(".gemini/settings.json", write_json(live));
  must(service_.switch_provider(files_, AppType::Gemini, "b", undone));
  live = json(home_.read(".gemini/settings.json"));
  // Removed while b is current. From here only the row of `default` may still remember the key.
  live.as_object().erase("later");
  home_.write(".gemini/settings.json", write_json(live));
  // The user's last word was the removal, so it has to win over the older copy in the row being
  // switched to.
  must(service_.switch_provider(files_, AppType::Gemini, "default", undone));
  live = json(home_.read(".gemini/settings.json"));
  EXPECT_FALSE(JsonView(live)["later"].exists());
  expect_hand_edits("after a key added on one and removed on the other", "a");
}

// `mcpServers` belongs to the list of servers and not to a provider. If it were kept in a row,
// each switch would bring back the servers as they were when that provider was last left.
TEST_F(ProviderServiceTest, GeminiMcpServersStayTheListsAcrossImportAndSwitches) {
  home_.write(".gemini/.env", "GEMINI_API_KEY=key-a\n");
  home_.write(".gemini/settings.json", R"({"mcpServers":{"hand":{"command":"h"}},"theme":"Dracula"})");
  must(service_.import_default_config(files_, AppType::Gemini));
  EXPECT_EQ(stored_at(AppType::Gemini, "default", {"config", "mcpServers"}), "<missing>");
  must(service_.add_provider(files_, AppType::Gemini,
                             provider("b", R"({"env":{"GEMINI_API_KEY":"key-b"},"config":{}})"), true,
                             undone));
  home_.write(".gemini/settings.json",
              R"({"mcpServers":{"hand":{"command":"h"},"later":{"command":"l"}},"theme":"Dracula"})");
  must(service_.switch_provider(files_, AppType::Gemini, "b", undone));
  EXPECT_EQ(stored_at(AppType::Gemini, "default", {"config", "mcpServers"}), "<missing>");
  must(service_.switch_provider(files_, AppType::Gemini, "default", undone));
  const Json live = json(home_.read(".gemini/settings.json"));
  // `later` was added by hand and neither row holds it, yet it is in the file after two switches:
  // the switches left that member alone when they wrote the rest.
  EXPECT_TRUE(JsonView(live)["mcpServers"]["later"].exists());
  EXPECT_EQ(JsonView(live)["theme"], "Dracula");
}

TEST_F(ProviderServiceTest, DeletingTheCurrentProviderIsRefusedAndAnOtherIsDeleted) {
  home_.write(".claude/settings.json", "{}");
  must(service_.add_provider(files_, AppType::Claude, claude_provider("a"), true, undone));
  must(service_.add_provider(files_, AppType::Claude, claude_provider("b"), true, undone));
  EXPECT_EQ(error_of(service_.delete_provider(files_, AppType::Claude, "a")), "无法删除当前正在使用的供应商");
  EXPECT_TRUE(must(service_.delete_provider(files_, AppType::Claude, "b")));
  // Asked of the store, so that the `true` above is held against the row really being gone.
  EXPECT_EQ(must(get_provider_ids(*db_, AppType::Claude)).count("b"), 0u);
}

TEST_F(ProviderServiceTest, AClaudeOrGeminiSnippetMustBeAnObject) {
  home_.write(".claude/settings.json", "{}");
  for (const char* app : {"claude", "gemini"}) {
    // The first three are sound JSON of the wrong shape, the last is no JSON at all. Both kinds
    // are refused with a message that names JSON.
    for (const char* bad : {"[]", "5", "\"text\"", "{"}) {
      EXPECT_THAT(error_of(store_common_config_snippet(files_, *db_, service_, app, bad, undone)),
                  testing::HasSubstr("JSON"))
          << app << " " << bad;
      // The check comes before the save: a refused text must leave no snippet behind, since it
      // would be merged into each provider that asks for one.
      EXPECT_EQ(must(load_common_config_snippet(*db_, app)), std::nullopt);
    }
  }
  Provider a = claude_provider("a");
  // Without this the snippet would be stored, but the provider's file would not take it in.
  a.meta.emplace().common_config_enabled = true;
  must(service_.add_provider(files_, AppType::Claude, a, true, undone));
  // No switch follows: storing the snippet has to rewrite the current provider's live file by
  // itself, adding `SHARED` next to the provider's own token.
  must(store_common_config_snippet(files_, *db_, service_, "claude", R"({"env":{"SHARED":"1"}})", undone));
  const Json live = json(home_.read(".claude/settings.json"));
  EXPECT_EQ(JsonView(live)["env"]["SHARED"], "1");
  EXPECT_EQ(JsonView(live)["env"]["ANTHROPIC_AUTH_TOKEN"], "key-a");
}

// Each scope's snippet is checked in its own language before it is kept: a tool's by its row of the tool
// table, merged key by key and so an object where it is JSON; an OpenCode plugin's as JSON of any shape.
TEST_F(ProviderServiceTest, EachScopesSnippetIsCheckedInItsOwnLanguage) {
  // The place of a text is the place of its letter in the table below. For `codex` "TTTT-" means
  // that only `x = 1` is TOML; for `omo` "-JJ-J" means that even `[]` is kept, which `claude`
  // refuses.
  const std::vector<std::string_view> texts = {"[]", "{", "a = ", "{}", "x = 1"};
  // For each text: refused as JSON (J), as TOML (T), or kept (-).
  const std::map<std::string_view, std::string_view> refused = {
      {"claude", "JJJ-J"}, {"gemini", "JJJ-J"}, {"codex", "TTTT-"}, {"omo", "-JJ-J"}, {"omo-slim", "-JJ-J"}};
  // Scope names have to match exactly: `Claude` with a capital and ` codex` with a blank in front
  // are unknown scopes, and their texts are kept unchecked like those of `nothing`.
  std::vector<std::string_view> scopes = {"omo", "omo-slim", "official", "nothing", "Claude", " codex"};
  // Each tool is tried, not only those in the table, so a tool that begins to check its snippets
  // fails here until it gets its own row of letters.
  for (const AppType app : kAllApps) scopes.push_back(app_id(app));
  for (const std::string_view scope : scopes) {
    const auto found = refused.find(scope);
    const std::string_view expected = found == refused.end() ? "-----" : found->second;
    std::string got;
    for (const std::string_view text : texts) {
      const auto error = validate_common_config_snippet(scope, text);
      // The letter comes from the message: no error gives `-`, one that mentions TOML gives `T`,
      // and any other counts as `J`.
      got += !error ? '-' : error->text().find("TOML") != std::string::npos ? 'T' : 'J';
    }
    EXPECT_EQ(got, expected) << scope;
  }
}
// The third argument is the id the provider had before. Here it is `a` while the provider sent is
// `z`, which makes the edit a rename; the other tests pass nothing there.
TEST_F(ProviderServiceTest, ARenameOfAProviderWithOneCurrentProviderIsRefused) {
  home_.write(".claude/settings.json", "{}");
  must(service_.add_provider(files_, AppType::Claude, claude_provider("a"), true, undone));
  EXPECT_EQ(error_of(service_.update_provider(files_, AppType::Claude, "a", claude_provider("z"), undone)),
            "Only additive-mode providers support changing provider key");
  EXPECT_EQ(error_of(service_.remove_provider_from_live(files_, AppType::Codex, "a")),
            "App codex does not support remove from live config");
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// False means that nothing was rewritten. It is the answer both when Codex has no files and
// provider at all, and when the current provider is a relay of the user's own.
TEST_F(ProviderServiceTest, TheUnifiedHistoryToggleRewritesOnlyAnOfficialCodexProvider) {
  EXPECT_FALSE(must(service_.apply_unified_history_toggle(files_, undone)));
  home_.write(".codex/auth.json", R"({"OPENAI_API_KEY":"k"})");
  home_.write(".codex/config.toml",
              "model_provider = \"relay\"\n[model_providers.relay]\nname = \"relay\"\nbase_url = "
              "\"https://r.example/v1\"\nwire_api = \"responses\"\n");
  must(service_.import_default_config(files_, AppType::Codex));
  const std::string before = home_.read(".codex/config.toml");
  EXPECT_FALSE(must(service_.apply_unified_history_toggle(files_, undone)));
  // The answer alone could be wrong, so the text is compared too: the relay's config must come
  // through without a byte changed.
  EXPECT_EQ(home_.read(".codex/config.toml"), before);
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// The file gains a variable and a model while `a` is current. On leaving, what identifies a
// provider, its token and address, stays out of the snippet, and the two additions go in.
TEST_F(ProviderServiceTest, AHandEditOfTheSharedPartBecomesTheSnippetOnTheNextSwitch) {
  home_.write(".claude/settings.json", "{}");
  Provider a = claude_provider("a");
  a.meta.emplace().common_config_enabled = true;
  must(service_.add_provider(files_, AppType::Claude, a, true, undone));
  must(service_.add_provider(files_, AppType::Claude, claude_provider("b"), true, undone));
  home_.write(
      ".claude/settings.json",
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"key-a","ANTHROPIC_BASE_URL":"https://a.example","DISABLE_TELEMETRY":"1"},"model":"opus"})");
  must(service_.switch_provider(files_, AppType::Claude, "b", undone));
  const Json snippet = json(must(load_common_config_snippet(*db_, AppType::Claude)).value());
  EXPECT_EQ(snippet, json(R"({"env":{"DISABLE_TELEMETRY":"1"},"model":"opus"})"));
  // The shared part went to the snippet, not into the provider's own settings.
  EXPECT_EQ(stored_at(AppType::Claude, "a", {"model"}), "<missing>");
  // Going back shows that nothing was lost by the split: a's row has no model, so `opus` can only
  // return through the snippet, while the token comes from the row.
  must(service_.switch_provider(files_, AppType::Claude, "a", undone));
  const Json live = json(home_.read(".claude/settings.json"));
  EXPECT_EQ(JsonView(live)["model"], "opus");
  EXPECT_EQ(JsonView(live)["env"]["ANTHROPIC_AUTH_TOKEN"], "key-a");
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

/// A tool whose switch writes several files: what the user wrote by hand, and a second provider.
struct ToolFiles {
  AppType app;
  // Paths are relative to the home, each with the text it starts with. Importing them makes the
  // provider called `default`, so they have to form a working setup.
  std::vector<std::pair<std::string, std::string>> files;
  // The settings of the second provider as JSON text, with `key-b` where the files have `key-a`,
  // so that a plain search tells whose files are on disk.
  std::string other;
};

// A pattern with one gap, for the host. It is an ordinary string and so not checked when compiled,
// which is why its uses wrap it in `fmt::runtime`.
const std::string kRelayConfig =
    "model_provider = \"relay\"\n[model_providers.relay]\nname = \"relay\"\nbase_url = "
    "\"https://{}.example/v1\"\n"
    "wire_api = \"responses\"\n";
// Two gaps, filled in order by host and key; both must get the same letter for the text to belong
// to one provider.
const std::string kGrokConfig =
    "[models]\ndefault = \"fast\"\n[model.fast]\nmodel = \"grok-code\"\nbase_url = "
    "\"https://{}.example/v1\"\n"
    "name = \"Fast\"\napi_key = \"key-{}\"\napi_backend = \"responses\"\ncontext_window = 256000\n";

std::vector<ToolFiles> tools_with_several_files() {
  // Writing the TOML text as a JSON value gives it its quotes and escapes, so it can be set into
  // the pattern below without quotes of its own.
  const auto toml_string = [](const std::string& text) { return write_json(Json(text)); };
  return {
      {AppType::Codex,
       {{".codex/auth.json", R"({"OPENAI_API_KEY":"key-a"})"},
        {".codex/config.toml", fmt::format(fmt::runtime(kRelayConfig), "a")}},
       fmt::format(R"({{"auth":{{"OPENAI_API_KEY":"key-b"}},"config":{},
                      "modelCatalog":{{"models":[{{"model":"relay-large"}}]}}}})",
                   toml_string(fmt::format(fmt::runtime(kRelayConfig), "b")))},
      {AppType::Gemini,
       {{".gemini/.env", "GEMINI_API_KEY=key-a\n"}, {".gemini/settings.json", R"({"theme":"Dracula"})"}},
       R"({"env":{"GEMINI_API_KEY":"key-b"},"config":{"ui":{"hideTips":true}}})"},
      {AppType::GrokBuild,
       {{".grok/config.toml", fmt::format(fmt::runtime(kGrokConfig), "a", "a")}},
       fmt::format(R"({{"config":{}}})", toml_string(fmt::format(fmt::runtime(kGrokConfig), "b", "b")))},
  };
}

// The same walk through the failing writes as for Claude alone, with one difference: a switch may
// succeed although a write failed, so success by itself does not end the loop.
TEST_F(ProviderServiceTest, EachFailedWriteOfASwitchLeavesEveryToolsFilesAndCurrentProviderAsTheyWere) {
  for (const ToolFiles& tool : tools_with_several_files()) {
    SCOPED_TRACE(app_id(tool.app));
    for (const auto& [file, text] : tool.files) home_.write(file, text);
    must(service_.import_default_config(files_, tool.app));
    must(service_.add_provider(files_, tool.app, provider("b", tool.other), true, undone));
    ASSERT_EQ(must(service_.current_provider_id(files_, tool.app)), "default");
    // Every file the switch may write, as it is before the switch (some do not exist yet).
    const std::vector<Path> files = must(projectors_.get(tool.app))->live_files();
    // Texts in the order of `files`, so two snapshots can be compared entry by entry, whatever
    // files the tool has.
    const auto snapshot = [&] {
      std::vector<std::string> texts;
      for (const Path& file : files) texts.push_back(home_.read(file));
      return texts;
    };
    const auto live_text = [&] { return fmt::format("{}", fmt::join(snapshot(), "")); };
    std::vector<std::string> before = snapshot();
    Json stored_b = stored(tool.app, "b").settings_config;

    for (int failing = 0;; ++failing) {
      ASSERT_LT(failing, 12);
      std::atomic<int> writes = 0;
      set_file_fault_hook([&](const Path&) {
        return writes++ == failing ? std::make_error_code(std::errc::io_error) : std::error_code();
      });
      const auto switched = service_.switch_provider(files_, tool.app, "b", undone);
      set_file_fault_hook({});
      // Tells whether the failing write was reached at all. A switch of 3 writes in round 3 leaves
      // the counter at 3, which is not above 3, so nothing was made to fail and every write has
      // had its turn.
      const bool injected = writes > failing;
      SCOPED_TRACE(fmt::format("write {} failed: {}", failing, injected ? error_of(switched) : "none"));
      if (switched) {
        EXPECT_EQ(must(get_current_provider_id(*db_, tool.app)), std::optional<std::string>("b"));
        EXPECT_THAT(live_text(), testing::HasSubstr("key-b"));
        if (!injected) {
          // The first round without a fault has the number of writes as its own number, so more
          // than 1 means at least two writes.
          ASSERT_GT(failing, 1) << "the switch writes more than one file";
          // Checked only when no write failed: the clean-up that is allowed to fail may leave the
          // old key behind.
          EXPECT_THAT(live_text(), testing::Not(testing::HasSubstr("key-a")));
          break;
        }
        // Only the clean-up after the write may fail without undoing the switch, and the switch says so.
        EXPECT_EQ(switched->warnings, std::vector<Warning>{warning(Told::CodexAuthCleanupFailed)});
        // The switch went through, so the next round has to be brought back to `default`. That can
        // leave files and rows different from the first time, hence the new snapshots to compare
        // with.
        must(service_.switch_provider(files_, tool.app, "default", undone));
        before = snapshot();
        stored_b = stored(tool.app, "b").settings_config;
        continue;
      }
      EXPECT_EQ(must(service_.current_provider_id(files_, tool.app)), "default");
      EXPECT_EQ(must(get_current_provider_id(*db_, tool.app)), std::optional<std::string>("default"));
      EXPECT_EQ(snapshot(), before);
      EXPECT_EQ(stored(tool.app, "b").settings_config, stored_b);
      // An empty path gives the whole of the settings as text. The backfill may have changed the
      // row of `default`, so it is not compared in full; only its key has to be there still.
      EXPECT_THAT(stored_at(tool.app, "default", {}), testing::HasSubstr("key-a"));
    }
  }
}

TEST_F(ProviderServiceTest, EveryToolRefusesASwitchToAFormatThatNeitherItsClientSpeaksNorTheProxyConverts) {
  std::vector<ToolFiles> tools = tools_with_several_files();
  tools.push_back(
      {AppType::Claude, {{".claude/settings.json", "{}"}}, R"({"env":{"ANTHROPIC_AUTH_TOKEN":"key-b"}})"});
  // Taken from the table of tools and not listed here, so a tool that gains a takeover is tested
  // at once, and the assertion below asks for a provider for it.
  for (const AppType app : tools_where([](const ToolTraits& tool) { return tool.takeover; })) {
    const auto tool = std::ranges::find(tools, app, &ToolFiles::app);
    ASSERT_NE(tool, tools.end()) << "a provider for " << app_id(app);
    // The one format the tool's own client speaks. A target in that format needs no conversion;
    // any other has to be one that the proxy can make from it.
    const ApiFormat client = tool_traits(app).client_format.value();
    for (const auto& [file, text] : tool->files) home_.write(file, text);
    must(service_.import_default_config(files_, app));
    for (const ApiFormat format : kAllApiFormats) {
      const std::string id(api_format_id(format));
      SCOPED_TRACE(fmt::format("{} to {}", app_id(app), id));
      // The format's name serves as the provider's id too, so each round adds a new one and no add
      // meets an id in use.
      Provider target = provider(id, tool->other);
      target.meta.emplace().api_format = id;
      must(service_.add_provider(files_, app, target, true, undone));
      const std::vector<Path> files = must(projectors_.get(app))->live_files();
      std::string before;
      for (const Path& file : files) before += home_.read(file);

      const auto switched = service_.switch_provider(files_, app, id, undone);
      // The two ways a format can be reached. The switch must then succeed, though it may carry a
      // warning, which is not looked at here.
      if (format == client || proxy_converts(client, format)) {
        EXPECT_TRUE(switched) << error_of(switched);
        // The next format starts from `default` again, and so do the checks of a refused switch,
        // which expect that provider to be current still.
        must(service_.switch_provider(files_, app, "default", undone));
        continue;
      }
      EXPECT_THAT(error_of(switched), testing::HasSubstr(api_format_display_name(format)));
      // The message has to name the format and say why, so this refusal cannot be confused with a
      // write that failed.
      EXPECT_THAT(error_of(switched), testing::HasSubstr("does not convert"));
      EXPECT_EQ(must(service_.current_provider_id(files_, app)), "default");
      std::string after;
      for (const Path& file : files) after += home_.read(file);
      EXPECT_EQ(after, before);
    }
  }
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// Each tool's live files, one at a time, replaced by a link to a file whose size says 0 and that never ends
// (the kernel's page map of the reading process): reading the tool's settings stops at the bound of a
// settings file, in memory and in time, and says so.
TEST_F(ProviderServiceTest, ALiveFileWithoutEndIsReadOnlyToItsBound) {
  for (const AppType app : kAllApps) {
    LiveProjector* projector = projectors_.find(app);
    // A tool without a projector has no live files to read, so there is nothing to bound.
    if (!projector) continue;
    SCOPED_TRACE(app_id(app));
    int refused = 0;
    for (const Path& file : projector->live_files()) {
      SCOPED_TRACE(file.string());
      std::filesystem::create_directories(file.parent_path());
      // Takes away whatever lies at the path, a folder included, since a link cannot be made where
      // something already exists.
      std::filesystem::remove_all(file);
      std::filesystem::create_symlink("/proc/self/pagemap", file);
      // Starts before the reads, so the growth checked below covers both of them.
      const PeakMemory memory;
      const auto started = std::chrono::steady_clock::now();
      {
        const Deadline deadline(60);
        Files no_plan;
        // Two ways into the same files: the plain read and the one for an import. Each has to keep
        // to the bound by itself.
        const auto read = projector->read_live(no_plan);
        const auto imported = projector->read_for_import(no_plan);
        // A failed read counts 1, so one file adds up to 2. No count is asked of a single file,
        // because a tool may do without reading one of them.
        refused += !read + !imported;
      }
      // A reader that trusted the size of 0 would take the file for empty, and one that read to
      // the end would not come back; the limits on time and memory catch the second.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
      EXPECT_LT(memory.growth_mib(), 64);
      // The next file is tried with this one gone, so a refusal there comes from the file under
      // test and not from a link left behind.
      std::filesystem::remove(file);
    }
    // Guards against an empty success: a tool whose files were all skipped would also be quick and
    // use no memory.
    EXPECT_GT(refused, 0) << "no live file of the tool was read";
  }
}

}  // namespace
}  // namespace quilvane::test
