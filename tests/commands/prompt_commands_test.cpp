#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app_state_root.h"
#include "base/crypto.h"
#include "command_fixture.h"
#include "commands/app_state.h"
#include "settings/app_directory.h"
#include "settings/tool_paths.h"
#include "shell/headless/headless_shell.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Refusals arrive as JSON strings, so expected words must be quoted and escaped the same way: abc
// becomes "abc" with its quotes.
std::string json_text(std::string_view text) { return write_json(Json(text)); }

class PromptCommands : public CommandTest {
 protected:
  PromptCommands() { manage_app_state(); }
};

TEST_F(PromptCommands, PromptsForOneAppById) {
  // App ids are trimmed and matched without regard to case here, so " Codex " reads as codex.
  EXPECT_EQ(call("get_prompts", R"({"app":" Codex "})"), (Answer{true, "{}"}));
  EXPECT_EQ(
      call("get_prompts", R"({"app":"cursor"})").text,
      json_text(
          "不支持的应用标识: 'cursor'。可选值: claude, claude-desktop, codex, gemini, grokbuild, opencode, "
          "openclaw, hermes, pi。 (Unsupported app id: 'cursor'. Allowed: claude, claude-desktop, codex, "
          "gemini, grokbuild, opencode, openclaw, hermes, pi.)"));

  // A file that was there before any prompt was stored. Enabling a prompt replaces its text, so
  // the old text must be kept somewhere.
  home_.write(".codex/AGENTS.md", "old");
  EXPECT_EQ(
      call("upsert_prompt", R"({"app":"codex","id":"b","prompt":{"id":"b","name":"B","content":"new"}})"),
      (Answer{true, R"({"warnings":[]})"}));
  EXPECT_EQ(call("enable_prompt", R"({"app":"codex","id":"b"})"), (Answer{true, R"({"warnings":[]})"}));
  EXPECT_EQ(home_.read(".codex/AGENTS.md"), "new");
  const Json prompts = json(call("get_prompts", R"({"app":"codex"})").text);
  // Two entries: the prompt added above and the backup made of "old" when "b" took over the file.
  ASSERT_EQ(prompts.as_object().size(), 2u);
  EXPECT_EQ(prompts.at("b").at("enabled"), Json(true));
  // The backup's id ends in digits that the test cannot know beforehand, so it is found as the
  // entry that is not "b" and matched by pattern. It must be disabled, since "b" is now the
  // enabled one.
  for (const auto& member : prompts.as_object()) {
    if (member.key() == "b") continue;
    EXPECT_THAT(std::string(member.key()), testing::MatchesRegex("backup-[0-9]+"));
    EXPECT_EQ(member.value().at("content"), Json("old"));
    EXPECT_EQ(member.value().at("enabled"), Json(false));
  }
  EXPECT_EQ(call("delete_prompt", R"({"app":"codex","id":"b"})"),
            (Answer{false, json_text("无效输入: 无法删除已启用的提示词")}));
  EXPECT_EQ(call("enable_prompt", R"({"app":"codex","id":"x"})"),
            (Answer{false, json_text("无效输入: 提示词 x 不存在")}));
  EXPECT_EQ(call("get_current_prompt_file_content", R"({"app":"codex"})"), (Answer{true, R"("new")"}));
  EXPECT_EQ(call("get_current_prompt_file_content", R"({"app":"claude-desktop"})"),
            (Answer{false, json_text("当前应用暂不支持 Prompts (This app does not support Prompts)")}));
  // Nothing has written a Gemini prompt file in this home, so there is nothing to import.
  EXPECT_EQ(call("import_prompt_from_file", R"({"app":"gemini"})"),
            (Answer{false, json_text("提示词文件不存在")}));
  // The prompt has no content member, and that alone makes the call fail.
  EXPECT_FALSE(call("upsert_prompt", R"({"app":"codex","id":"c","prompt":{"id":"c","name":"C"}})").ok);
}

TEST_F(PromptCommands, PiFilesAreChangedAgainstTheirRevision) {
  const Answer made = call("replace_pi_prompt_file",
                           R"({"kind":"system_override","expectedRevision":"missing","content":"first"})");
  ASSERT_TRUE(made.ok) << made.text;
  // The revision of an existing file is the SHA-256 of its content in hex, so a caller can work it
  // out from the text.
  EXPECT_EQ(json(made.text),
            json(fmt::format(R"({{"exists":true,"revision":"{}","content":"first"}})", sha256_hex("first"))));
  // The same expectation that worked a moment ago is now stale: the first write moved the revision
  // from "missing" to the hash of "first". The write is refused with the file's path, and the text
  // stays "first".
  const Answer stale = call("replace_pi_prompt_file",
                            R"({"kind":"system_override","expectedRevision":"missing","content":"second"})");
  EXPECT_EQ(stale.text, json_text(fmt::format("并发冲突: Pi prompt file changed outside Quilvane: {}",
                                              (must(get_pi_agent_dir()) / "SYSTEM.md").string())));
  EXPECT_EQ(home_.read(".pi/agent/SYSTEM.md"), "first");
  // 1024 * 1024 + 1 is 1048577 bytes, one more than the limit, so this tests the edge and not just
  // a large text. The JSON is built rather than written out because of its size.
  const std::string big = write_json(Json(JsonObject{{"kind", "system_append"},
                                                     {"expectedRevision", "missing"},
                                                     {"content", std::string(1024 * 1024 + 1, 'x')}}));
  EXPECT_EQ(call("replace_pi_prompt_file", big),
            (Answer{false, json_text("无效输入: Pi instruction exceeds the 1 MiB limit")}));
  // The kind is matched exactly; the file name's capitals do not stand in for system_override.
  EXPECT_FALSE(call("get_pi_prompt_file", R"({"kind":"SYSTEM"})").ok);
  // The oversized write was refused, so this file still does not exist. That agrees with the
  // expected revision, and the delete succeeds with false, meaning nothing was removed.
  EXPECT_EQ(call("delete_pi_prompt_file", R"({"kind":"system_append","expectedRevision":"missing"})"),
            (Answer{true, "false"}));

  const Answer saved =
      call("upsert_pi_prompt_template", R"({"slug":"review","expectedRevision":"missing","content":"look"})");
  EXPECT_EQ(json(saved.text).at("revision"), Json(sha256_hex("look")));
  EXPECT_EQ(json(call("list_pi_prompt_templates").text).as_array().size(), 1u);
  // The name becomes a slash command, so a slash inside it is refused, even though the expected
  // revision would fit.
  EXPECT_EQ(call("delete_pi_prompt_template", R"({"slug":"a/b","expectedRevision":"missing"})").text,
            json_text("无效输入: Pi prompt-template name must be one portable slash-command token"));
}

TEST_F(PromptCommands, WorkspaceAndDailyMemory) {
  EXPECT_EQ(
      call("write_workspace_file", R"({"filename":"SOUL.md","expectedRevision":"missing","content":"soul"})"),
      (Answer{true, "null"}));
  EXPECT_EQ(json(call("read_workspace_file", R"({"filename":"SOUL.md"})").text).at("content"), Json("soul"));
  EXPECT_EQ(call("write_daily_memory_file",
                 R"({"filename":"2025-03-14.md","expectedRevision":"missing","content":"bought apples"})"),
            (Answer{true, "null"}));
  EXPECT_EQ(call("write_daily_memory_file",
                 R"({"filename":"2025-03-15.md","expectedRevision":"missing","content":"pears"})"),
            (Answer{true, "null"}));
  // The search ignores case: APPLES finds "bought apples" in one of the two files, with one match.
  const Json found = json(call("search_daily_memory_files", R"({"query":"APPLES"})").text);
  ASSERT_EQ(found.as_array().size(), 1u);
  EXPECT_EQ(found.at(0).at("filename"), Json("2025-03-14.md"));
  EXPECT_EQ(found.at(0).at("matchCount"), Json(1));
  EXPECT_EQ(json(call("list_daily_memory_files").text).as_array().size(), 2u);
  EXPECT_EQ(call("delete_daily_memory_file", R"({"filename":"2025-03-15.md"})"), (Answer{true, "null"}));
  // Reading a valid name whose file is gone is not an error. It answers with the revision
  // "missing", the same word a caller passes to create the file.
  EXPECT_EQ(json(call("read_daily_memory_file", R"({"filename":"2025-03-15.md"})").text).at("revision"),
            Json("missing"));
  EXPECT_EQ(call("open_workspace_directory", R"({"subdir":"memory"})"), (Answer{true, "true"}));
  EXPECT_THAT(shell_lines(), HasSubstr(".openclaw/workspace/memory"));

  // Each refusal is told in the command's own English words, the window's Chinese beside them: a name that
  // is not one of the files, a file that cannot be read, written or removed, and a folder that cannot be
  // made.
  std::filesystem::create_directories(home_ / ".openclaw/workspace/memory/2025-04-01.md");
  // The english member is only the start of the expected message, because the system's own reason
  // or the rest of a list may follow it.
  const struct {
    const char* command;
    const char* args;
    const char* english;
  } refusals[] = {
      {"read_workspace_file", R"({"filename":"../secrets.md"})",
       "Invalid workspace filename: ../secrets.md. Allowed: AGENTS.md, SOUL.md, USER.md, IDENTITY.md, "
       "TOOLS.md, MEMORY.md, HEARTBEAT.md, BOOTSTRAP.md, BOOT.md"},
      {"write_workspace_file", R"({"filename":"x.md","expectedRevision":"missing","content":""})",
       "Invalid workspace filename: x.md. Allowed: "},
      {"read_daily_memory_file", R"({"filename":"notes.md"})",
       "Invalid daily memory filename: notes.md. Expected: YYYY-MM-DD.md"},
      {"write_daily_memory_file", R"({"filename":"notes.md","expectedRevision":"missing","content":""})",
       "Invalid daily memory filename: notes.md. Expected: YYYY-MM-DD.md"},
      {"delete_daily_memory_file", R"({"filename":"notes.md"})",
       "Invalid daily memory filename: notes.md. Expected: YYYY-MM-DD.md"},
      {"read_daily_memory_file", R"({"filename":"2025-04-01.md"})",
       "Failed to read daily memory file 2025-04-01.md: "},
      {"write_daily_memory_file", R"({"filename":"2025-04-01.md","expectedRevision":"missing","content":""})",
       "Failed to write daily memory file 2025-04-01.md: "},
      {"delete_daily_memory_file", R"({"filename":"2025-04-01.md"})",
       "Failed to delete daily memory file 2025-04-01.md: "},
  };
  // The trace names the command and its arguments, as one loop body serves all the rows. The kind
  // is asserted before params is parsed, since a refusal of another kind need not carry both
  // languages.
  for (const auto& refusal : refusals) {
    const Answer answer = call(refusal.command, refusal.args);
    SCOPED_TRACE(fmt::format("{} {}: {}", refusal.command, refusal.args, answer.text));
    EXPECT_FALSE(answer.ok);
    ASSERT_EQ(answer.kind, "localized");
    const Json params = json(answer.params);
    EXPECT_THAT(std::string(JsonView(params)["en"].text()), StartsWith(refusal.english));
    EXPECT_FALSE(JsonView(params)["zh"].text().empty());
  }
  // A workspace folder where a file stands cannot be made.
  std::filesystem::remove_all(home_ / ".openclaw/workspace");
  // A plain file now stands where the parent folder belongs. The memory folder lies beneath it, so
  // all three commands below fail while making a folder, although their arguments are valid.
  home_.write(".openclaw/workspace", "a file");
  for (const auto& [command, args, english] :
       {std::tuple{"write_workspace_file",
                   R"({"filename":"SOUL.md","expectedRevision":"missing","content":""})",
                   "Failed to create workspace directory: "},
        std::tuple{"write_daily_memory_file",
                   R"({"filename":"2025-03-14.md","expectedRevision":"missing","content":""})",
                   "Failed to create memory directory: "},
        std::tuple{"open_workspace_directory", R"({"subdir":"memory"})", "Failed to create directory: "}}) {
    const Answer answer = call(command, args);
    SCOPED_TRACE(fmt::format("{}: {}", command, answer.text));
    ASSERT_EQ(answer.kind, "localized");
    const Json params = json(answer.params);
    EXPECT_THAT(std::string(JsonView(params)["en"].text()), StartsWith(english));
  }
}

TEST_F(PromptCommands, ClaudePluginSaysWhyItKeepsABrokenFile) {
  // JSON cut off after the key. The command must not replace what it cannot parse, so it refuses,
  // names the file and leaves the bytes as they were.
  home_.write(".claude/config.json", "{ \"primaryApiKey\": ");
  const Answer refused = call("apply_claude_plugin_config", R"({"official":false})");
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.text, HasSubstr("config.json"));
  EXPECT_EQ(home_.read(".claude/config.json"), "{ \"primaryApiKey\": ");
  // The query answers false for the unreadable file instead of failing.
  EXPECT_EQ(call("is_claude_plugin_applied"), (Answer{true, "false"}));
  EXPECT_EQ(call("apply_claude_onboarding_skip"), (Answer{true, "true"}));
  EXPECT_EQ(call("clear_claude_onboarding_skip"), (Answer{true, "true"}));
  // The status tells only that the file exists and where, so its broken content does not matter.
  EXPECT_EQ(json(call("get_claude_plugin_status").text),
            json(fmt::format(R"({{"exists":true,"path":{}}})",
                             json_text((home_ / ".claude/config.json").string()))));
}

TEST_F(PromptCommands, HermesMemoryAndWebUi) {
  EXPECT_EQ(json(call("get_hermes_memory", R"({"kind":"memory"})").text).at("exists"), Json(false));
  EXPECT_FALSE(call("get_hermes_memory", R"({"kind":"MEMORY"})").ok);
  EXPECT_EQ(
      call("set_hermes_memory", R"({"kind":"user","expectedRevision":"missing","content":"likes tea"})"),
      (Answer{true, "null"}));
  EXPECT_EQ(home_.read(".hermes/memories/USER.md"), "likes tea");
  // Nothing has set limits in this home, so these are the values used by default. Switching the
  // user memory off below changes its flag in the same answer.
  EXPECT_EQ(json(call("get_hermes_memory_limits").text),
            json(R"({"memory":2200,"user":1375,"memoryEnabled":true,"userEnabled":true})"));
  EXPECT_TRUE(call("set_hermes_memory_enabled", R"({"kind":"user","enabled":false})").ok);
  EXPECT_EQ(json(call("get_hermes_memory_limits").text).at("userEnabled"), Json(false));
  EXPECT_EQ(call("get_hermes_live_provider_ids"), (Answer{true, "[]"}));
  EXPECT_EQ(call("get_hermes_model_config"), (Answer{true, "null"}));

  // A web UI that answers at all, even 404, is opened; nothing listening is told as not running there.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, which lets the system pick a free one. getsockname then reads back
  // the number, so the test does not clash with a port in use.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  // Serves exactly one connection and ends. An empty body with Connection: close tells the client
  // that the reply is complete.
  std::thread server([listener] {
    const int client = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    (void)::read(client, buffer, sizeof buffer);
    const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::write(client, reply.data(), reply.size());
    ::close(client);
  });
  // The spaces around the number check that the variable is trimmed before it becomes part of the
  // address.
  setenv("HERMES_WEB_PORT", fmt::format(" {} ", port).c_str(), 1);
  EXPECT_EQ(call("open_hermes_web_ui", R"({"path":"settings"})"), (Answer{true, "null"}));
  // The thread ends once it has served its connection, and it must be joined before its
  // std::thread is destroyed.
  server.join();
  EXPECT_THAT(shell_lines(), HasSubstr(fmt::format("http://127.0.0.1:{}/settings", port)));
  ::close(listener);
  // The listener is closed but the variable still names its port, so the same address now has
  // nobody answering.
  const Answer offline = call("open_hermes_web_ui");
  EXPECT_FALSE(offline.ok);
  EXPECT_EQ(offline.kind, "hermes_web_offline");
  EXPECT_THAT(offline.text,
              HasSubstr(fmt::format("Hermes Web UI is not running at http://127.0.0.1:{}: ", port)));
  unsetenv("HERMES_WEB_PORT");
}

TEST_F(PromptCommands, HermesDashboardStartsInATerminal) {
  // A stand-in terminal on PATH that notes the command it was asked to run.
  const Path bin = home_ / "bin";
  create_directories(bin);
  const Path noted = home_ / "noted";
  {
    // The script writes its arguments one per line to a temporary name and then renames it. The
    // final name therefore appears only when the text is complete, and the wait below can rely on
    // its existence. The inner braces close the stream, so the script is fully written before it
    // is run.
    std::ofstream script(bin / "xterm");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << noted.string() << ".tmp' && mv '" << noted.string()
           << ".tmp' '" << noted.string() << "'\n";
  }
  ::chmod((bin / "xterm").c_str(), 0755);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", fmt::format("{}:/usr/bin:/bin", bin.string()).c_str(), 1);
  unsetenv("TERMINAL");
  const Answer launched = call("launch_hermes_dashboard");
  // Restored before the assertion, which would leave the test early on failure and carry the
  // changed PATH into later tests.
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_EQ(launched, (Answer{true, "null"}));
  // The command may answer before the terminal has run, so the test polls: 500 tries of 10 ms give
  // it about five seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(noted); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(noted);
  const std::string args((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(args, HasSubstr("hermes dashboard"));
}

}  // namespace
}  // namespace quilvane::test
