// Every command that puts files back when a later step fails x what the tool does to the file the command
// writes first, right after that write lands and before the command's next step fails. The rollback takes
// back the command's change and nothing else: what the tool wrote stays, in a file the command made too; a
// file where the tool set the command's own key is left as the tool left it, and the answer says so.
#include <filesystem>
#include <fstream>
#include <ranges>

#include <fmt/format.h>

#include "app/app_state_root.h"
#include "base/left_undone.h"
#include "commands/app_state.h"
#include "formats/file_changes.h"
#include "takeover/takeover_fixture.h"

namespace quilvane::test {
namespace {

LeftUndone undone;

/// A tool, the files it starts with, and the settings of its provider `id` as the label names them.
struct Tool {
  AppType app;
  std::vector<std::pair<Path, std::string_view>> files;
  std::string_view settings;
};

/// Gemini CLI's key goes to its `.env`, its settings to its `settings.json`.
const Tool kGemini{AppType::Gemini,
                   {{".gemini/.env", "GEMINI_API_KEY=key-hand\n"}, {".gemini/settings.json", "{}"}},
                   R"({{"env":{{"GEMINI_API_KEY":"key-{0}","GOOGLE_GEMINI_BASE_URL":"https://{0}.example"}},)"
                   R"("config":{{"theme":"theme-{0}"}}}})"};
/// Codex's key goes to its `auth.json`, its settings to its `config.toml`.
const Tool kCodex{AppType::Codex,
                  {{".codex/auth.json", R"({"OPENAI_API_KEY":"key-hand"})"}, {".codex/config.toml", ""}},
                  R"({{"auth":{{"OPENAI_API_KEY":"key-{0}"}},"config":"model = \"m-{0}\"\n"}})"};
/// OpenCode keeps every provider in its one file.
const Tool kOpenCode{
    AppType::OpenCode,
    {{".config/opencode/opencode.json", "{}"}},
    R"({{"npm":"@ai-sdk/openai-compatible","options":{{"baseURL":"https://{0}.example"}}}})"};
const Tool kClaude{
    AppType::Claude,
    {{".claude/settings.json", "{}"}},
    R"({{"env":{{"ANTHROPIC_AUTH_TOKEN":"key-{0}","ANTHROPIC_BASE_URL":"https://{0}.example"}}}})"};

Provider provider_of(const Tool& tool, std::string_view id, std::string_view label) {
  Provider provider;
  provider.id = id;
  provider.name = id;
  provider.settings_config = json(fmt::format(fmt::runtime(tool.settings), label));
  return provider;
}

/// A command that rolls back: the file it writes first and a key its write there changes, the file whose
/// write fails, and how it is run.
struct Row {
  std::string name;
  const Tool* tool;
  bool taken_over = false;
  Path first;
  /// Its names joined by dots.
  std::string_view ours;
  /// None: the database's next statement fails.
  Path failing;
  Result<> (*run)(AppState&, Files&, AppType);
};

Result<> switch_to_p3(AppState& state, Files& files, AppType app) {
  TRY(state.providers.switch_provider(files, app, "p3", undone));
  return {};
}

Result<> edit_current(AppState& state, Files& files, AppType) {
  TRY(state.providers.update_provider(files, AppType::Gemini, std::nullopt,
                                      provider_of(kGemini, "p2", "p2-edited"), undone));
  return {};
}

Result<> give_back(AppState& state, Files& files, AppType app) {
  return state.takeover.set_takeover_for_app(files, app, false, undone);
}

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"a switch", &kGemini, false, ".gemini/.env", "GEMINI_API_KEY", ".gemini/settings.json", &switch_to_p3},
      {"an edit of the current provider", &kGemini, false, ".gemini/.env", "GEMINI_API_KEY",
       ".gemini/settings.json", &edit_current},
      {"a switch", &kCodex, false, ".codex/auth.json", "OPENAI_API_KEY", ".codex/config.toml", &switch_to_p3},
      {"a switch of a tool that keeps every provider", &kOpenCode, false, ".config/opencode/opencode.json",
       "provider.p3.options.baseURL", "", &switch_to_p3},
      {"the takeover's give-back", &kClaude, true, ".claude/settings.json", "env.ANTHROPIC_BASE_URL", "",
       &give_back},
  };
  return all;
}

bool same_file(const Path& a, const Path& b) {
  std::error_code ignored;
  return std::filesystem::weakly_canonical(a, ignored) == std::filesystem::weakly_canonical(b, ignored);
}

/// A write of the tool's own: a key set at the top, the file read, changed and renamed into place.
void tool_write(const Path& file, const std::string& key) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.filename() == ".env") {
    text = fmt::format("{}=1\n{}", key, text);
  } else if (file.extension() == ".toml") {
    text = fmt::format("{} = 1\n{}", key, text);
  } else if (const auto brace = text.find('{'); brace != std::string::npos) {
    text.insert(brace + 1, fmt::format(R"("{}": 1,)", key));
  } else {
    text = fmt::format(R"({{"{}": 1}})", key);
  }
  const Path temporary = Path(file.string() + ".tool-tmp");
  std::ofstream(temporary) << text;
  std::filesystem::rename(temporary, file);
}

/// A write of the tool's own that sets a key the command's write changed: the rollback has no change of the
/// command's left to take back there.
void tool_changes(const Path& file, std::string_view key) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.filename() == ".env") {
    const std::size_t at = text.find(fmt::format("{}=", key));
    text.replace(at, text.find('\n', at) - at, fmt::format("{}=tool-value", key));
  } else {
    Json value = json(text);
    Json* at = &value;
    for (const auto name : std::views::split(key, '.'))
      at = &at->as_object()[std::string(name.begin(), name.end())];
    *at = "tool-value";
    text = write_json(value);
  }
  const Path temporary = Path(file.string() + ".tool-tmp");
  std::ofstream(temporary) << text;
  std::filesystem::rename(temporary, file);
}

/// The file's value, an empty document where there is none.
Json value_of(const TempHome& home, const Path& file) {
  return must(file_value(file, home.has(file) ? std::optional(home.read(file)) : std::nullopt));
}

/// What the tool does with the first file right after the command's write of it lands.
enum class Meanwhile {
  AddsAKey,       ///< to the file as it was before the command
  AddsAKeyToNew,  ///< to the file the command made
  ChangesOurs,    ///< sets the key the command changed, leaving nothing of the command's to take back
};

std::string_view name_of(Meanwhile meanwhile) {
  return meanwhile == Meanwhile::AddsAKey        ? "the tool adds a key"
         : meanwhile == Meanwhile::AddsAKeyToNew ? "the tool adds a key to the file the command made"
                                                 : "the tool sets the command's own key";
}

class Cell {
 public:
  Cell(const Row& row, Meanwhile meanwhile) : row_(row), meanwhile_(meanwhile) {
    ProxyConfig config = must(load_proxy_config(*db_));
    config.listen_port = 0;
    must(save_proxy_listener(*db_, config));
    const Tool& tool = *row.tool;
    for (const auto& [file, text] : tool.files) home_.write(file, text);
    under_plan([&](Files& files) -> Result<> {
      TRY(state_->providers.add_provider(files, tool.app, provider_of(tool, "p2", "p2"), true, undone));
      TRY(state_->providers.add_provider(files, tool.app, provider_of(tool, "p3", "p3"), false, undone));
      TRY(state_->providers.switch_provider(files, tool.app, "p2", undone));
      if (row.taken_over) TRY(state_->takeover.set_takeover_for_app(files, tool.app, true, undone));
      return {};
    });
    if (meanwhile == Meanwhile::AddsAKeyToNew) std::filesystem::remove(home_ / row.first);
  }
  ~Cell() {
    set_file_fault_hook({});
    set_statement_fault_hook({});
  }

  void run_and_check() {
    const Json before = value_of(home_, row_.first);
    const Path first = home_ / row_.first;
    const Path failing = home_ / row_.failing;
    bool first_landed = false;
    bool tool_wrote = false;
    std::string tools;
    // The command's write of the first file is in place and its next step is asked: the tool writes the
    // file now, and the step fails.
    const auto fails_next = [&] {
      if (!first_landed) return false;
      if (!tool_wrote) {
        meanwhile_ == Meanwhile::ChangesOurs ? tool_changes(first, row_.ours) : tool_write(first, "tool_key");
        tools = home_.read(row_.first);
      }
      tool_wrote = true;
      return true;
    };
    set_file_fault_hook([&](const Path& target) {
      if (same_file(target, first)) first_landed = true;
      return !row_.failing.empty() && same_file(target, failing) && fails_next()
                 ? std::make_error_code(std::errc::io_error)
                 : std::error_code();
    });
    if (row_.failing.empty()) set_statement_fault_hook([&](std::string_view) { return fails_next(); });
    const Result<> done =
        WritePlan::laid_over().run([&](Files& files) { return row_.run(*state_, files, row_.tool->app); });
    set_file_fault_hook({});
    set_statement_fault_hook({});
    const std::string next = row_.failing.empty() ? "the database" : path_text(row_.failing);
    EXPECT_FALSE(done) << "the command succeeded though its next step, on " << next << ", failed";
    ASSERT_TRUE(tool_wrote) << "the command never came to " << next << " after writing " << row_.first;
    ASSERT_TRUE(home_.has(row_.first)) << "the tool's file is gone";
    if (meanwhile_ == Meanwhile::ChangesOurs) {
      // Neither the command's value nor the one before it is the tool's: the file is left as the tool
      // left it, and the answer says so.
      EXPECT_EQ(home_.read(row_.first), tools) << "the rollback wrote over the tool's value";
      if (!done) EXPECT_EQ(done.error().told(), Told::FilesNotRestored) << done.error().text();
      return;
    }
    Json after = value_of(home_, row_.first);
    EXPECT_TRUE(remove_member(after, "tool_key")) << "the tool's write is lost:\n" << home_.read(row_.first);
    EXPECT_EQ(write_json(after), write_json(before)) << "the command's change is not taken back";
  }

 private:
  template <class Work>
  void under_plan(Work&& work) {
    must(WritePlan::laid_over().run([&](Files& files) { return work(files); }));
  }

  const Row& row_;
  Meanwhile meanwhile_;
  TempHome home_;
  std::unique_ptr<Database> db_ = must(Database::open(home_ / ".quilvane"));
  std::unique_ptr<AppState> state_ = [&] {
    auto state = make_app_state(*db_, nullptr);
    state->proxy.set_server_factory(
        [](const ProxyConfig& config) { return std::make_unique<LoopbackListener>(config); });
    return state;
  }();
};

TEST(RollbackAfterWrite, AToolsWriteAfterTheCommandsLandedWriteOutlivesTheRollback) {
  set_change_layer([](const Path& file) { return file_language(file) != FileLanguage::Unknown; },
                   &lay_written_over);
  for (const Row& row : rows()) {
    for (const Meanwhile meanwhile :
         {Meanwhile::AddsAKey, Meanwhile::AddsAKeyToNew, Meanwhile::ChangesOurs}) {
      SCOPED_TRACE(fmt::format("{} of {}, {} after the write of {}", row.name, app_id(row.tool->app),
                               name_of(meanwhile), row.first.string()));
      Cell(row, meanwhile).run_and_check();
    }
  }
  set_change_layer({}, {});
}

}  // namespace
}  // namespace quilvane::test
