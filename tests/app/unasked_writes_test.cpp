// Every writer of a tool's file that no command runs (a refresh, a step of the start) x each of its reads of
// that file, right after which the tool writes a key of its own there. The tool's key is in the file
// afterwards; and where the tool wrote after the writer's last read, the writer's own change is there too.
// Alone, a writer writes no tool's file as given, outside a laid-over plan.
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "accounts/codex_oauth.h"
#include "accounts/fake_vendor.h"
#include "app/app_state_root.h"
#include "app/startup_imports.h"
#include "base/left_undone.h"
#include "base/time.h"
#include "commands/command_call.h"
#include "formats/file_changes.h"
#include "live/codex/codex_managed_auth.h"
#include "live/opencode/opencode_config.h"
#include "platform/environment.h"
#include "platform/own_files.h"
#include "platform/read_hook.h"
#include "settings/app_directory.h"
#include "settings/tool_paths.h"
#include "store/proxy_store.h"
#include "support/expect.h"
#include "support/quiet_shell.h"
#include "support/temp_home.h"
#include "takeover/takeover_fixture.h"

namespace quilvane::test {
namespace {

LeftUndone undone;
Files no_plan;

/// A writer: it readies the home, names the tool's file it writes, runs, and says whether its own change is
/// in the file's text.
struct Writer {
  virtual ~Writer() = default;
  virtual Path file() const = 0;
  virtual void run() = 0;
  virtual bool own_change_in(const std::string& text) const = 0;
};

/// The refresh of a signed-in Codex account's tokens, which renews the tool's login in its auth.json.
class CodexTokenRefresh final : public Writer {
 public:
  CodexTokenRefresh() {
    for (const char* variable : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
      unsetenv(variable);
    manager_ = accounts::CodexOAuthManager::load(get_app_config_dir());
    vendor_.pending_polls = 0;
    const auto code = block_on(manager_->start_device_login(std::nullopt));
    EXPECT_TRUE(code) << code.error().text();
    const auto account = block_on(manager_->poll_device_login(code->device_code, locks_));
    EXPECT_TRUE(account) << account.error().text();
    account_ = account->id;
    // The login as the Codex CLI writes it (nothing null), with the key a takeover keeps beside it.
    const std::string id_token = make_jwt(JsonObject{{"sub", "user-1"}});
    const Json auth = json(fmt::format(
        R"({{"auth_mode":"chatgpt","OPENAI_API_KEY":"PROXY_MANAGED","tokens":{{"id_token":"{}",)"
        R"("access_token":"live-access","refresh_token":"cx-first-refresh","account_id":"ws-1"}},)"
        R"("last_refresh":"2026-01-01T00:00:00.000000000Z"}})",
        id_token));
    must(own_files::write_file_atomically(get_codex_auth_path(), write_json_pretty(auth)));
    must(write_codex_managed_oauth_marker(no_plan, auth, account_));
  }
  ~CodexTokenRefresh() override { set_clock_offset(std::chrono::milliseconds(0)); }

  Path file() const override { return get_codex_auth_path(); }
  void run() override {
    set_clock_offset(std::chrono::hours(2));  // past the sign-in's access token
    const auto token = block_on(manager_->get_valid_access_token(account_, undone));
    EXPECT_TRUE(token) << token.error().text();
  }
  bool own_change_in(const std::string& text) const override {
    // The renewed tokens, beside the key the refresh does not renew.
    return text.find("cx-refresh-1") != std::string::npos && text.find("PROXY_MANAGED") != std::string::npos;
  }

 private:
  FakeVendor vendor_;
  AppSwitchLocks locks_;
  std::unique_ptr<accounts::CodexOAuthManager> manager_;
  std::string account_;
};

/// The start's import of the providers from the tools' files: a plugin's config found there is taken in,
/// and the plugin listed in OpenCode's config.
class StartImports final : public Writer {
 public:
  StartImports() : db_(must(Database::open(get_app_config_dir()))), state_(make_app_state(*db_)) {
    const Path folder = get_home_dir() / ".config" / "opencode";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "oh-my-openagent.jsonc") << R"({"agents":{"a":1}})";
    std::ofstream(folder / "opencode.json") << R"({"$schema":"https://opencode.ai/config.json"})";
  }

  Path file() const override { return get_opencode_config_path(); }
  void run() override { import_live_providers(*state_, *db_, true); }
  bool own_change_in(const std::string& text) const override {
    return text.find("oh-my-openagent@latest") != std::string::npos;
  }

 private:
  std::unique_ptr<Database> db_;
  std::unique_ptr<AppState> state_;
};

/// Tells of the program's exit, which the restart asks for once the files are given back.
class ExitShell final : public QuietShell {
 public:
  std::promise<void> exited;

  void exit(int) override { exited.set_value(); }
};

/// The restart, which gives a taken-over tool's files back once it has answered, as the Quit does.
class RestartGiveBack final : public Writer {
 public:
  RestartGiveBack()
      : db_(must(Database::open(get_app_config_dir()))), state_(make_app_state(*db_)), app_{shell_, states_} {
    states_.manage(*db_);
    states_.manage(*state_);
    state_->proxy.set_server_factory(
        [](const ProxyConfig& config) { return std::make_unique<LoopbackListener>(config); });
    ProxyConfig config = must(load_proxy_config(*db_));
    config.listen_port = 0;
    must(save_proxy_listener(*db_, config));
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << "{}";
    must(WritePlan::laid_over().run([&](Files& files) -> Result<> {
      Provider provider;
      provider.id = provider.name = "p2";
      provider.settings_config =
          json(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"key-p2","ANTHROPIC_BASE_URL":"https://p2.example"}})");
      TRY(state_->providers.add_provider(files, AppType::Claude, provider, true, undone));
      return state_->takeover.set_takeover_for_app(files, AppType::Claude, true, undone);
    }));
  }

  Path file() const override { return get_claude_settings_path(); }
  void run() override {
    EXPECT_TRUE(call_command(app_, "restart_app").ok);
    shell_.exited.get_future().wait();
  }
  bool own_change_in(const std::string& text) const override {
    return text.find("https://p2.example") != std::string::npos &&
           text.find("127.0.0.1") == std::string::npos;
  }

 private:
  ExitShell shell_;
  ManagedStates states_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<AppState> state_;
  AppHandle app_;
};

struct Row {
  std::string name;
  std::function<std::unique_ptr<Writer>()> make;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"the Codex token refresh", [] { return std::make_unique<CodexTokenRefresh>(); }},
      {"the start's provider imports", [] { return std::make_unique<StartImports>(); }},
      {"the give-back before a restart", [] { return std::make_unique<RestartGiveBack>(); }},
  };
  return table;
}

bool same_file(const Path& a, const Path& b) {
  std::error_code ignored;
  return std::filesystem::weakly_canonical(a, ignored) == std::filesystem::weakly_canonical(b, ignored);
}

std::string text_of(const Path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A write of the tool's own: its key set at the top, the file read, changed and renamed into place.
void tool_write(const Path& file, const std::string& key) {
  std::string text = text_of(file);
  if (const auto brace = text.find('{'); brace != std::string::npos)
    text.insert(brace + 1, fmt::format(R"("{}": 1,)", key));
  const Path temporary = Path(file.string() + ".tool-tmp");
  std::ofstream(temporary) << text;
  std::filesystem::rename(temporary, file);
}

struct Outcome {
  int reads = 0;
  std::string text;
  bool own_change = false;
  /// The tools' files it wrote as given, under no laid-over plan.
  std::string unplanned;
};

bool below(const Path& file, const Path& folder) {
  const Path relative = file.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

/// The row's writer in a home of its own, with the tool writing `key` right after its read `at` (none: 0),
/// or making its own write `write` there.
Outcome run_cell(const Row& row, int at, const std::string& key,
                 const std::function<void(const Path&)>& write = {}) {
  const TempHome home;
  const std::unique_ptr<Writer> writer = row.make();
  const Path file = writer->file();
  std::atomic<int> reads = 0;
  set_read_hook([&](const Path& read) {
    if (!same_file(read, file) || ++reads != at) return;
    write ? write(file) : tool_write(file, key);
  });
  // Every file in the home but the program's own folder is a tool's.
  std::mutex noting;
  std::string unplanned;
  set_unplanned_write_hook([&](const Path& written) {
    if (!below(written, home.path()) || below(written, get_app_config_dir())) return;
    const std::lock_guard lock(noting);
    unplanned += written.string() + "\n";
  });
  writer->run();
  set_read_hook({});
  set_unplanned_write_hook({});
  Outcome outcome{reads.load(), text_of(file), false, unplanned};
  outcome.own_change = writer->own_change_in(outcome.text);
  return outcome;
}

TEST(UnaskedWrites, KeepWhatTheToolWroteAfterEachReadAndMakeTheirOwnChange) {
  set_change_layer([](const Path& file) { return file_language(file) != FileLanguage::Unknown; },
                   &lay_written_over);
  for (const Row& row : rows()) {
    const Outcome alone = run_cell(row, 0, "");
    ASSERT_GT(alone.reads, 0) << row.name << " never read the tool's file";
    EXPECT_TRUE(alone.own_change) << row.name << " did not write:\n" << alone.text;
    EXPECT_EQ(alone.unplanned, "") << row.name << " wrote a tool's file as given";
    for (int at = 1; at <= alone.reads; ++at) {
      SCOPED_TRACE(fmt::format("{}, the tool writing after read {} of {}", row.name, at, alone.reads));
      const std::string key = fmt::format("tool_key_{}", at);
      const Outcome cell = run_cell(row, at, key);
      EXPECT_THAT(cell.text, testing::HasSubstr(key)) << "the tool's write is gone";
      if (at == alone.reads) EXPECT_TRUE(cell.own_change) << "the writer's change is missing:\n" << cell.text;
    }
  }
  set_change_layer({}, {});
}

TEST(UnaskedWrites, ARefreshOfCodexsOwnAfterTheLastReadKeepsItsToken) {
  set_change_layer([](const Path& file) { return file_language(file) != FileLanguage::Unknown; },
                   &lay_written_over);
  const Row& refresh = rows().front();
  const int reads = run_cell(refresh, 0, "").reads;
  const Outcome cell = run_cell(refresh, reads, "", [](const Path& file) {
    std::string text = text_of(file);
    text.replace(text.find("cx-first-refresh"), 16, "codex-own-refresh");
    std::ofstream(file.string() + ".tool-tmp") << text;
    std::filesystem::rename(file.string() + ".tool-tmp", file);
  });
  EXPECT_THAT(cell.text, testing::HasSubstr("codex-own-refresh")) << "Codex's renewed login was written over";
  set_change_layer({}, {});
}

}  // namespace
}  // namespace quilvane::test
