// Every rewrite whose writes are held until a note says what they change x the outcomes that note serves (the
// command finished; cut short at its write and put right by the next start; refused at its write and undone)
// x each of the command's reads of the tool's file, right after which the tool writes the file itself. What
// the tool wrote is in the file afterwards (under takeover, once the files are given back too), and no note
// of the command holds it as the command's own: where one does, the start that puts the command right or
// takes it back, or the give-back that compares the files with it, takes the tool's write back out.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app_state_root.h"
#include "base/encoding.h"
#include "base/left_undone.h"
#include "commands/app_state.h"
#include "formats/file_changes.h"
#include "live/codex/codex_managed_auth.h"
#include "platform/read_hook.h"
#include "store/settings_store.h"
#include "support/one_codex_account.h"
#include "takeover/takeover_fixture.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

/// One process over the home: the state the commands run on, with a proxy whose listener is a loopback
/// socket. A second one over the same home is the next start.
struct Process {
  explicit Process(const Path& config_dir, CodexAccountTokens* accounts)
      : db(must(Database::open(config_dir))), state(make_app_state(*db, accounts)) {
    state->proxy.set_server_factory(
        [](const ProxyConfig& config) { return std::make_unique<LoopbackListener>(config); });
  }
  std::unique_ptr<Database> db;
  std::unique_ptr<AppState> state;
};

struct Tool {
  AppType app;
  Path file;
  /// The settings of the provider `id`.
  Json (*settings)(std::string_view id);
};

Json claude_settings(std::string_view id) {
  return json(fmt::format(
      R"({{"env":{{"ANTHROPIC_AUTH_TOKEN":"key-{0}","ANTHROPIC_BASE_URL":"https://{0}.example"}},"model":"model-{0}"}})",
      id));
}

Json grok_settings(std::string_view id) {
  return Json(JsonObject{
      {"config",
       fmt::format("[models]\ndefault = \"fast\"\n\n[model.fast]\nmodel = \"grok-code\"\nbase_url = "
                   "\"https://{0}.example/v1\"\nname = \"Fast\"\napi_key = \"key-{0}\"\napi_backend = "
                   "\"responses\"\ncontext_window = 256000\n",
                   id)}});
}

Json gemini_settings(std::string_view id) {
  return json(
      fmt::format(R"({{"env":{{"GEMINI_API_KEY":"key-{0}","GOOGLE_GEMINI_BASE_URL":"https://{0}.example"}},)"
                  R"("config":{{"theme":"theme-{0}"}}}})",
                  id));
}

Json codex_settings(std::string_view id) {
  return Json(JsonObject{
      {"auth", JsonObject{{"OPENAI_API_KEY", fmt::format("key-{}", id)}}},
      {"config", fmt::format("model_provider = \"{0}\"\n\n[model_providers.{0}]\nname = \"{0}\"\nbase_url = "
                             "\"https://{0}.example/v1\"\nwire_api = \"responses\"\n",
                             id)}});
}

/// The text of the file a TOML tool's provider `id` writes.
std::string config_of(const Tool& tool, std::string_view id) {
  const Json settings = tool.settings(id);
  return std::string(JsonView(settings)["config"].text());
}

const Tool kClaude{AppType::Claude, ".claude/settings.json", &claude_settings};
const Tool kGemini{AppType::Gemini, ".gemini/settings.json", &gemini_settings};
const Tool kGrok{AppType::GrokBuild, ".grok/config.toml", &grok_settings};
const Tool kCodex{AppType::Codex, ".codex/config.toml", &codex_settings};

/// A held rewrite: how the home is made ready for it, and the command that makes it, run under the command's
/// laid-over plan.
struct HeldPath {
  std::string name;
  std::vector<Tool> tools;
  bool taken_over = false;
  std::function<Result<>(AppState&, Files&, const Tool&)> run;
};

Provider provider_of(const Tool& tool, std::string_view id) {
  Provider provider;
  provider.id = id;
  provider.name = id;
  provider.settings_config = tool.settings(id);
  return provider;
}

/// The current provider p2 with its key, its address and its own settings changed, as the form sends it.
Result<Provider> edited_current(AppState& state, const Tool& tool) {
  Provider edited = TRY(get_provider_by_id(state.db, "p2", tool.app)).value();
  std::string settings = write_json(edited.settings_config);
  for (auto at = settings.find("p2"); at != std::string::npos; at = settings.find("p2", at + 1))
    settings.insert(at + 2, "-edited");
  edited.settings_config = json(settings);
  return edited;
}

Result<> edit_current(AppState& state, Files& files, const Tool& tool) {
  TRY(state.providers.update_provider(files, tool.app, std::nullopt, TRY(edited_current(state, tool)),
                                      undone));
  return {};
}

/// The current provider's row changed by other means than its form, and its files rewritten from it.
Result<> sync_current(AppState& state, Files& files, const Tool& tool) {
  TRY(save_provider(state.db, tool.app, TRY(edited_current(state, tool))));
  return state.providers.sync_current_provider_live(files, tool.app, undone, false);
}

Result<> switch_to(AppState& state, Files& files, AppType app, std::string_view id) {
  TRY(state.providers.switch_provider(files, app, id, undone));
  return {};
}

const std::vector<HeldPath>& held_paths() {
  static const std::vector<HeldPath> paths = {
      {"a switch",
       {kClaude, kGemini, kGrok},
       false,
       [](AppState& state, Files& files, const Tool& tool) {
         return switch_to(state, files, tool.app, "p3");
       }},
      {"the live sync of the current provider", {kClaude, kGemini, kGrok}, false, &sync_current},
      {"an edit of the current provider", {kClaude, kGemini, kGrok}, false, &edit_current},
      {"a switch to a signed-in account",
       {kCodex},
       false,
       [](AppState& state, Files& files, const Tool&) {
         return switch_to(state, files, AppType::Codex, "chatgpt");
       }},
      {"the takeover's start",
       {kClaude, kGrok},
       false,
       [](AppState& state, Files& files, const Tool& tool) -> Result<> {
         return state.takeover.set_takeover_for_app(files, tool.app, true, undone);
       }},
      {"a hot switch",
       {kClaude, kGrok},
       true,
       [](AppState& state, Files& files, const Tool& tool) {
         return switch_to(state, files, tool.app, "p3");
       }},
      {"an edit under takeover", {kClaude, kGrok}, true, &edit_current},
  };
  return paths;
}

enum class Ending { Finished, Cut, Refused };
constexpr std::string_view outcome_name(Ending outcome) {
  return outcome == Ending::Finished ? "finished" : outcome == Ending::Cut ? "cut short" : "refused";
}

bool same_file(const Path& a, const Path& b) {
  std::error_code ignored;
  return std::filesystem::weakly_canonical(a, ignored) == std::filesystem::weakly_canonical(b, ignored);
}

bool holds_key(std::string_view text, const std::string& key) {
  return std::regex_search(std::string(text), std::regex(key + "\\b"));
}

/// A write of the tool's own: the key set at the top, the file read, changed and renamed into place.
void tool_write(const Path& file, const std::string& key) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.extension() == ".toml") {
    text = fmt::format("{} = 1\n{}", key, text);
  } else if (const auto brace = text.find('{'); brace != std::string::npos) {
    text.insert(brace + 1, fmt::format(R"("{}": 1,)", key));
  }
  const Path temporary = Path(file.string() + ".tool-tmp");
  std::ofstream(temporary) << text;
  std::filesystem::rename(temporary, file);
}

/// One cell's home: the tool's providers p2 (current) and p3, taken over where the path runs under takeover.
class Cell {
 public:
  Cell(const HeldPath& path, const Tool& tool) : path_(path), tool_(tool), file_(home_ / tool.file) {
    ProxyConfig config = must(load_proxy_config(*process_->db));
    config.listen_port = 0;
    must(save_proxy_listener(*process_->db, config));
    under_plan([&](AppState& state, Files& files) -> Result<> {
      if (tool.app == AppType::Codex) {
        home_.write(".codex/auth.json", R"({"OPENAI_API_KEY":"hand-key"})");
        home_.write(tool.file, config_of(tool, "hand"));
        TRY(state.providers.import_default_config(files, AppType::Codex));
        const Provider bound = must(from_json_text<Provider>(
            R"({"id":"chatgpt","name":"chatgpt","category":"official","settingsConfig":{"auth":{},"config":""},
                "meta":{"authBinding":{"source":"managed_account","authProvider":"codex_oauth","accountId":"acct-1"}}})"));
        TRY(state.providers.add_provider(files, AppType::Codex, bound, true, undone));
        return {};
      }
      if (tool.app == AppType::Gemini) home_.write(".gemini/.env", "GEMINI_API_KEY=key-hand\n");
      home_.write(tool.file, tool.app == AppType::GrokBuild ? config_of(tool, "p2") : "{}");
      for (const char* id : {"p2", "p3"})
        TRY(state.providers.add_provider(files, tool.app, provider_of(tool, id), true, undone));
      if (path.taken_over) TRY(state.takeover.set_takeover_for_app(files, tool.app, true, undone));
      return {};
    });
    // The tool wrote its file before the step too, as it does: the step has a change of the tool's to take
    // in.
    tool_write(file_, "tool_write_before");
  }
  ~Cell() {
    set_read_hook({});
    set_file_fault_hook({});
  }

  /// The command with the tool writing right after its read `at` (none: 0), to the outcome; gives the reads
  /// it made of the file, and whether it came to write the file. One that does not (the tool's write left
  /// it nothing to change there) is neither cut short nor refused: it finishes.
  std::pair<int, bool> run(Ending outcome, int at) {
    key_ = fmt::format("tool_write_{}", at);
    if (outcome != Ending::Cut) return run_here(outcome, at);
    const pid_t child = fork();
    if (child == 0) {
      // Cut short at the write: 8, and 9 where the tool wrote; the write not reached: 4 and 5.
      run_here(outcome, at);
      _exit(!ok_ ? 1 : wrote_ ? 5 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_TRUE(code == 4 || code == 5 || code == 8 || code == 9) << "the command failed: " << code;
    wrote_ = code == 5 || code == 9;
    notes_ = notes();
    taken_in_ = taken_in();
    // The next start, which puts right what the kill cut short.
    process_.reset();
    settings_store().reload_settings();
    process_ = std::make_unique<Process>(home_ / ".quilvane", &accounts_);
    under_plan([](AppState& state, Files& files) -> Result<> {
      state.providers.finish_interrupted_switches(files, undone);
      state.takeover.undo_interrupted_hot_switches(files, undone);
      return {};
    });
    under_plan([](AppState& state, Files& files) -> Result<> {
      state.takeover.recover_from_abnormal_exit(files, undone);
      return {};
    });
    under_plan([](AppState& state, Files& files) -> Result<> {
      state.takeover.restore_proxy_takeover_on_startup(files, undone);
      return {};
    });
    return {0, code >= 8};
  }

  /// Every invariant of the cell.
  void check() {
    if (!wrote_) return;
    const std::string text = home_.read(tool_.file);
    EXPECT_TRUE(holds_key(text, key_)) << "the tool's write is gone from the file:\n" << text;
    // A note may hold it only where what the command took in from the file holds it too.
    if (!holds_key(taken_in_, key_)) {
      EXPECT_FALSE(holds_key(notes_, key_)) << "a note holds the tool's write as the command's own:\n"
                                            << notes_;
    }
    // Given back (where the tool is taken over), the files keep it.
    under_plan([&](AppState& state, Files& files) -> Result<> {
      return state.takeover.set_takeover_for_app(files, tool_.app, false, undone);
    });
    const std::string given_back = home_.read(tool_.file);
    EXPECT_TRUE(holds_key(given_back, key_)) << "the give-back lost the tool's write:\n" << given_back;
  }

  bool wrote() const { return wrote_; }

 private:
  template <class Work>
  void under_plan(Work&& work) {
    AppState& state = *process_->state;
    must(WritePlan::laid_over().run([&](Files& files) { return work(state, files); }));
  }

  /// The notes the commands leave of the tool's files.
  std::string notes() {
    std::string all;
    const std::string id(app_id(tool_.app));
    for (const std::string& key :
         {fmt::format("switch_in_progress_{}", id), fmt::format("hot_switch_in_progress_{}", id),
          fmt::format("takeover_written_{}", id)}) {
      if (auto note = must(get_setting(*process_->db, key))) all += *note + "\n";
    }
    return all;
  }
  /// What the program keeps that it may have taken in from the file: the providers, the snippet, the kept
  /// copy.
  std::string taken_in() {
    std::string all;
    for (const auto& [id, provider] : must(get_all_providers(*process_->db, tool_.app)))
      all += write_json(provider.settings_config) + "\n";
    all += must(load_common_config_snippet(*process_->db, tool_.app)).value_or("") + "\n";
    if (auto backup = must(get_live_backup(*process_->db, tool_.app))) all += backup->original_config;
    return all;
  }

  std::pair<int, bool> run_here(Ending outcome, int at) {
    int reads = 0;
    set_read_hook([&](const Path& read) {
      if (!same_file(read, file_) || ++reads != at) return;
      tool_write(file_, key_);
      wrote_ = true;
    });
    bool reached = false;
    set_file_fault_hook([&](const Path& target) {
      if (reached || !same_file(target, file_)) return std::error_code();
      reached = true;
      // The held write is about to be made: its notes are stored.
      notes_ = notes();
      taken_in_ = taken_in();
      if (outcome == Ending::Cut) _exit(wrote_ ? 9 : 8);
      return outcome == Ending::Refused ? std::make_error_code(std::errc::io_error) : std::error_code();
    });
    const Result<> done =
        WritePlan::laid_over().run([&](Files& files) { return path_.run(*process_->state, files, tool_); });
    set_read_hook({});
    set_file_fault_hook({});
    if (!reached) {
      notes_ = notes();
      taken_in_ = taken_in();
    }
    ok_ = done.has_value() == (outcome == Ending::Finished || !reached);
    EXPECT_TRUE(ok_) << (done ? "succeeded" : done.error().text());
    return {reads, reached};
  }

  const HeldPath& path_;
  const Tool& tool_;
  TempHome home_;
  OneAccount accounts_;
  std::unique_ptr<Process> process_ = std::make_unique<Process>(home_ / ".quilvane", &accounts_);
  Path file_;
  std::string key_;
  bool wrote_ = false;
  bool ok_ = true;
  std::string notes_;
  std::string taken_in_;
};

TEST(HeldRewrites, AToolsWriteAfterAnyReadOfTheCommandStaysInItsFileAndOutOfTheCommandsNote) {
  set_change_layer([](const Path& file) { return file_language(file) != FileLanguage::Unknown; },
                   &lay_written_over);
  int cells = 0;
  for (const HeldPath& path : held_paths()) {
    // The cells of each outcome that came to the write: every outcome of every path is tried somewhere.
    std::map<Ending, int> ended_so;
    for (const Tool& tool : path.tools) {
      const auto [reads, writes] = Cell(path, tool).run(Ending::Finished, 0);
      ASSERT_GT(reads, 0) << path.name << " reads " << tool.file;
      // A command that leaves the file as it is (a tool whose file points at the proxy whoever serves it)
      // is neither cut short nor refused at its write.
      for (const Ending outcome : writes ? std::vector{Ending::Finished, Ending::Cut, Ending::Refused}
                                         : std::vector{Ending::Finished}) {
        for (int at = 1; at <= reads; ++at) {
          SCOPED_TRACE(fmt::format("{} of {}, {}, the tool writing after read {} of {}", path.name,
                                   app_id(tool.app), outcome_name(outcome), at, reads));
          Cell cell(path, tool);
          ended_so[outcome] += cell.run(outcome, at).second;
          cell.check();
          cells += cell.wrote();
        }
      }
    }
    for (const Ending outcome : {Ending::Cut, Ending::Refused})
      EXPECT_GT(ended_so[outcome], 0) << path.name << " is never " << outcome_name(outcome);
  }
  set_change_layer({}, {});
  RecordProperty("cells", cells);
}

}  // namespace
}  // namespace quilvane::test
