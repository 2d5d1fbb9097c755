/*
 * Checks that a tool's stored prompt entries and the prompt file it reads stay in step, and that
 * text written by hand is not lost on the way. For mirrored tools the enabled entry is written to
 * the file; for the guarded tool the file decides, and an entry counts as enabled only while its
 * text equals the file's. Text that no entry holds is stored in one before a change overwrites it.
 * File and database cannot change in one transaction, so later tests also race changes in threads,
 * kill them in child processes and leave the note of a change in progress behind.
 */
#include "prompts/prompt_service.h"

#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/left_undone.h"
#include "base/time.h"
#include "live/openclaw/openclaw_workspace.h"
#include "model/tool_traits.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "settings/app_directory.h"
#include "settings/tool_paths.h"
#include "store/library_store.h"
#include "support/expect.h"
#include "support/no_plan.h"
#include "support/temp_home.h"
#include "tools/prompt_facet.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;
/// The handle of work under no plan, which these steps run as.
Files no_plan;

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;
using testing::StartsWith;

// The id doubles as the name, so it is copied and only the content is moved. The creation time
// decides the stored order: "late" with 20 is listed after "early" with 10 even when it was saved
// first.
Prompt entry(std::string id, std::string content, bool enabled = false, std::int64_t created = 0) {
  return Prompt{
      .id = id, .name = id, .content = std::move(content), .enabled = enabled, .created_at = created};
}

class PromptService : public ::testing::Test {
 protected:
  PromptService() : database_(must(Database::open(get_app_config_dir()))) {
    set_prompt_file_locator(&locate_prompt_file);
  }

  // The path is looked up on each call, so it follows a workspace changed during a test. The outer
  // must fails where the tool has prompts but its path cannot be worked out.
  static Path file_of(AppType app) { return must(must(require_prompt_facet(app))->prompt_file()); }
  static std::string read(AppType app) { return home_read(file_of(app)); }
  // "<missing>" keeps an absent file apart from an empty one: turning the live entry off empties a
  // mirrored file but removes the guarded one.
  static std::string home_read(const Path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes around the service, and so stands for an edit made by hand or by the tool itself.
  static void write(AppType app, std::string_view text) {
    create_directories(file_of(app).parent_path());
    std::ofstream(file_of(app), std::ios::binary) << text;
  }
  // For the guarded tool the enabled flags in this list come from comparing with the file, not
  // from the stored flags that get_prompts_for_app returns.
  OrderedMap<Prompt> list(AppType app) { return must(list_prompts_for_app(*database_, app)); }

  /// Every tool whose prompt file mirrors the enabled entry.
  static std::vector<AppType> mirrored_apps() {
    // prompt_facet returns null for a tool without prompts, so both lookups test the pointer
    // before asking whether the file is guarded.
    std::vector<AppType> apps;
    for (const AppType app : kAllApps) {
      if (const PromptFacet* facet = prompt_facet(app); facet && !facet->guarded()) apps.push_back(app);
    }
    return apps;
  }

  static AppType guarded_app() {
    for (const AppType app : kAllApps) {
      if (const PromptFacet* facet = prompt_facet(app); facet && facet->guarded()) return app;
    }
    // Throws rather than fall back to another tool, whose file would follow the mirrored rules.
    throw std::runtime_error("no guarded prompt file");
  }

  TempHome home_;
  // Declared after home_, so it is opened once the temporary home exists and closed before that
  // goes. It is a pointer so that a test can close and reopen it around a child process.
  std::unique_ptr<Database> database_;
};

TEST_F(PromptService, EnablingKeepsTheHandWrittenFileAsABackupForEveryTool) {
  const auto apps = mirrored_apps();
  // Guards the loop below: a tool dropping out of the list would otherwise go untested without any
  // failure.
  ASSERT_EQ(apps.size(), 7u);
  for (const AppType app : apps) {
    SCOPED_TRACE(app_id(app));
    write(app, "old");
    // Saving a disabled entry while none is enabled empties the file: its text moves into a backup first.
    must(upsert_prompt_for_app(no_plan, *database_, app, "b", entry("b", "new"), undone));
    EXPECT_EQ(read(app), "");
    // The file is empty by now, so enabling makes no second backup, and the list ends up with "b"
    // and one backup.
    must(enable_prompt_for_app(no_plan, *database_, app, "b", undone));
    EXPECT_EQ(read(app), "new");

    const auto prompts = list(app);
    ASSERT_EQ(prompts.size(), 2u);
    const Prompt* backup = nullptr;
    for (const auto& [id, prompt] : prompts) {
      if (id != "b") backup = &prompt;
    }
    ASSERT_NE(backup, nullptr);
    EXPECT_THAT(backup->id, testing::MatchesRegex("backup-[0-9]+"));
    EXPECT_EQ(backup->content, "old");
    EXPECT_FALSE(backup->enabled);
    EXPECT_EQ(backup->description, "自动备份的原始提示词");
    EXPECT_THAT(backup->name, StartsWith("原始提示词 "));
    EXPECT_TRUE(prompts.find("b")->enabled);

    EXPECT_EQ(error_of(delete_prompt_for_app(*database_, app, "b")), "无效输入: 无法删除已启用的提示词");
    EXPECT_EQ(list(app).size(), 2u);
    // Deleting an unknown id is no error; only the enabled entry is protected.
    must(delete_prompt_for_app(*database_, app, "no-such-entry"));
  }
}

TEST_F(PromptService, OpenClawsPromptGoesToTheWorkspaceItLoadsAndTheOldFileStays) {
  const AppType app = AppType::OpenClaw;
  home_.write(".openclaw/AGENTS.md", "written where OpenClaw never looked");
  home_.write(".openclaw/workspace/AGENTS.md", "hand-written");
  must(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "from quilvane"), undone));
  must(enable_prompt_for_app(no_plan, *database_, app, "a", undone));
  EXPECT_EQ(home_.read(".openclaw/workspace/AGENTS.md"), "from quilvane");
  // The file outside the workspace is neither overwritten nor taken as a backup: the list below
  // holds "a" and the workspace's text, nothing else.
  EXPECT_EQ(home_.read(".openclaw/AGENTS.md"), "written where OpenClaw never looked");
  const auto prompts = list(app);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(std::next(prompts.begin())->second.content, "hand-written");

  // A workspace of the user's own choosing, named from the home folder.
  home_.write(".openclaw/openclaw.json", R"({agents: {defaults: {workspace: " ~/claw-space "}}})");
  // The configured path has spaces around it, which are dropped before ~ is resolved. Enabling an
  // entry that is already enabled writes its text again, which is how it reaches the new folder.
  must(enable_prompt_for_app(no_plan, *database_, app, "a", undone));
  EXPECT_EQ(home_.read("claw-space/AGENTS.md"), "from quilvane");
  // The workspace editor, the daily memory and the prompt file's path all name that same folder.
  EXPECT_EQ(must(get_prompt_file_path(app)), home_ / "claw-space/AGENTS.md");
  EXPECT_EQ(must(under_no_plan(read_workspace_file, "AGENTS.md")).content, "from quilvane");
  must(under_no_plan(write_workspace_file, "TOOLS.md", "missing", "tools"));
  EXPECT_EQ(home_.read("claw-space/TOOLS.md"), "tools");
  must(under_no_plan(write_daily_memory_file, "2025-01-02.md", "missing", "notes"));
  EXPECT_EQ(home_.read("claw-space/memory/2025-01-02.md"), "notes");
  EXPECT_EQ(must(under_no_plan(prepare_workspace_directory, "memory")), home_ / "claw-space/memory");
  // Nothing fell back to the default workspace while another one was configured.
  EXPECT_FALSE(home_.has(".openclaw/workspace/TOOLS.md"));

  home_.write(".openclaw/openclaw.json", "{agents: ");
  // With the configuration unreadable the workspace is unknown, so reads of the path and writes
  // alike fail naming the file, instead of landing in the default folder.
  EXPECT_THAT(error_of(enable_prompt_for_app(no_plan, *database_, app, "a", undone)),
              HasSubstr("openclaw.json"));
  EXPECT_THAT(error_of(get_prompt_file_path(app)), HasSubstr("openclaw.json"));
  EXPECT_THAT(error_of(under_no_plan(write_workspace_file, "TOOLS.md", "missing", "elsewhere")),
              HasSubstr("openclaw.json"));
  EXPECT_EQ(home_.read("claw-space/TOOLS.md"), "tools");
}

TEST_F(PromptService, AHandWrittenClaudeFileIsNeverLost) {
  const AppType app = AppType::Claude;
  // Gives the ids of the entries holding exactly this text, so a size of 1 below means that it was
  // kept and kept once.
  const auto holders = [&](std::string_view text) {
    std::vector<std::string> ids;
    for (const auto& [id, prompt] : list(app)) {
      if (prompt.content == text) ids.push_back(id);
    }
    return ids;
  };

  // Saving an enabled entry over a hand-written file.
  write(app, "# my rules\n");
  must(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "A", true, 1), undone));
  EXPECT_EQ(read(app), "A");
  EXPECT_EQ(holders("# my rules\n").size(), 1u);

  // Editing the live entry again is no loss of the user's text: no further backup.
  must(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "A2", true, 1), undone));
  EXPECT_EQ(read(app), "A2");
  // The entry "a" and the one backup of "# my rules\n"; the text "A" was already held by "a" when
  // it was replaced.
  EXPECT_EQ(list(app).size(), 2u);

  // The file edited by hand while "a" is live: enabling another entry first gives "a" the edit.
  write(app, "edited by hand");
  must(upsert_prompt_for_app(no_plan, *database_, app, "c", entry("c", "C", false, 2), undone));
  // "a" is still the enabled entry, so saving a disabled one leaves the file alone.
  EXPECT_EQ(read(app), "edited by hand");
  must(enable_prompt_for_app(no_plan, *database_, app, "c", undone));
  EXPECT_EQ(read(app), "C");
  // The edit goes into the entry that was live, replacing "A2", and not into a new backup.
  EXPECT_EQ(list(app).find("a")->content, "edited by hand");
  EXPECT_FALSE(list(app).find("a")->enabled);

  // Then edited by hand again and overwritten by saving the live entry.
  write(app, "second edit");
  // Here the live entry brings its own new text, so the edit in the file cannot be stored in it
  // and becomes a backup instead.
  must(upsert_prompt_for_app(no_plan, *database_, app, "c", entry("c", "C2", true, 2), undone));
  EXPECT_EQ(holders("second edit").size(), 1u);
  // And once more, emptied by disabling the live entry.
  write(app, "third edit");
  must(upsert_prompt_for_app(no_plan, *database_, app, "c", entry("c", "C2", false, 2), undone));
  EXPECT_EQ(read(app), "");
  EXPECT_EQ(holders("third edit").size(), 1u);
  // Two backups within one second get distinct ids.
  std::set<std::string> ids;
  for (const auto& [id, prompt] : list(app)) ids.insert(id);
  EXPECT_EQ(ids.size(), list(app).size());
}

TEST_F(PromptService, AnUnreadableFileFailsAndChangesNothing) {
  const AppType app = AppType::Codex;
  must(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "A"), undone));
  // A lone \xe9 followed by a space is not valid UTF-8, so the text cannot be kept in an entry
  // before it is overwritten.
  const std::string not_utf8 = "caf\xe9 rules";
  write(app, not_utf8);
  const auto before = list(app);

  EXPECT_THAT(error_of(enable_prompt_for_app(no_plan, *database_, app, "a", undone)), HasSubstr("AGENTS.md"));
  EXPECT_THAT(error_of(upsert_prompt_for_app(no_plan, *database_, app, "b", entry("b", "B", true), undone)),
              HasSubstr("AGENTS.md"));
  // Even saving a disabled entry needs the old text, because with nothing enabled it would empty
  // the file.
  EXPECT_THAT(error_of(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "A2"), undone)),
              HasSubstr("AGENTS.md"));
  EXPECT_EQ(read(app), not_utf8);
  // The failures come before any entry is stored: "b" was not added and "a" keeps its old text.
  EXPECT_EQ(list(app), before);
  EXPECT_THAT(error_of(get_prompt_file_content_for_app(no_plan, app)), HasSubstr("AGENTS.md"));

  // A file with no read permission likewise.
  if (geteuid() != 0) {
    write(app, "private");
    chmod(file_of(app).c_str(), 0);
    EXPECT_THAT(error_of(enable_prompt_for_app(no_plan, *database_, app, "a", undone)),
                HasSubstr("AGENTS.md"));
    // The owner's access is given back so that the test itself can read the file and show it is
    // unchanged.
    chmod(file_of(app).c_str(), 0600);
    EXPECT_EQ(read(app), "private");
    EXPECT_EQ(list(app), before);
  }
}

TEST_F(PromptService, EnablingFollowsTheStoredOrderAndReportsUnknownIds) {
  const AppType app = AppType::Gemini;
  write(app, "loose text");
  // Nothing enabled and the text held by no entry: the backup is made even though the id is unknown.
  EXPECT_EQ(error_of(enable_prompt_for_app(no_plan, *database_, app, "ghost", undone)),
            "无效输入: 提示词 ghost 不存在");
  EXPECT_EQ(list(app).size(), 1u);
  EXPECT_EQ(read(app), "loose text");

  // A blank file needs no backup.
  write(app, "  \n");
  must(upsert_prompt_for_app(no_plan, *database_, app, "x", entry("x", "X", false, 5), undone));
  must(enable_prompt_for_app(no_plan, *database_, app, "x", undone));
  // The backup of "loose text" and "x"; the blank text added no entry.
  EXPECT_EQ(list(app).size(), 2u);

  // Two enabled entries: the re-projection writes the first in stored order and says so.
  must(save_prompt(*database_, AppType::Codex, entry("late", "LATE", true, 20)));
  // save_prompt stores directly and leaves other entries' flags as they are, which is how two
  // entries come to be enabled at once; the service itself would switch the first one off.
  must(save_prompt(*database_, AppType::Codex, entry("early", "EARLY", true, 10)));
  write(AppType::OpenCode, "untouched");
  // A file whose text the replaced database no longer holds is kept as a backup before it is written.
  must(save_prompt(*database_, AppType::Hermes, entry("soul", "SOUL", true, 1)));
  write(AppType::Hermes, "hand-written soul");
  const std::string error = error_of(sync_prompts_to_apps(no_plan, *database_));
  // An error for one tool does not stop the others: Hermes is written, with its old text kept,
  // although Codex reports a problem, and Codex gets its first entry too.
  EXPECT_EQ(read(AppType::Hermes), "SOUL");
  EXPECT_TRUE(find_prompt_id_by_content(list(AppType::Hermes), std::string("hand-written soul")));
  EXPECT_EQ(error,
            "部分应用 Prompt 同步失败: codex: 多个 Prompt 同时启用，已按稳定顺序投影第一个；enabled IDs: "
            "early, late");
  EXPECT_EQ(read(AppType::Codex), "EARLY");
  EXPECT_EQ(read(AppType::Gemini), "X");
  // OpenCode has no entries at all, so its file is left as it is and not emptied.
  EXPECT_EQ(read(AppType::OpenCode), "untouched");
}

TEST_F(PromptService, NamesThePromptImportedAtStartUpInTheWindowsLanguage) {
  const std::optional<std::string> kept = get_env("LANGUAGE");
  // LANGUAGE is a list in order of preference, so Chinese is chosen ahead of the English that
  // follows it.
  setenv("LANGUAGE", "zh_CN:en_US", 1);
  write(AppType::Claude, "claude rules");
  import_prompts_at_startup(no_plan, *database_);
  // Put back before the assertions, since a failed ASSERT returns at once and would leave the
  // variable changed for later tests, which expect the English name.
  if (kept)
    setenv("LANGUAGE", kept->c_str(), 1);
  else
    unsetenv("LANGUAGE");
  const auto claude = list(AppType::Claude);
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_THAT(claude.begin()->second.name, StartsWith("自动导入的提示词 "));
}

TEST_F(PromptService, ImportsFromTheFileAndAtStartUp) {
  write(AppType::Claude, "claude rules");
  write(AppType::Gemini, "   ");
  write(guarded_app(), "pi rules");
  import_prompts_at_startup(no_plan, *database_);
  const auto claude = list(AppType::Claude);
  ASSERT_EQ(claude.size(), 1u);
  const Prompt& imported = claude.begin()->second;
  EXPECT_THAT(imported.id, testing::MatchesRegex("auto-imported-[0-9]+"));
  EXPECT_THAT(imported.name, StartsWith("Auto-imported Prompt "));
  // Enabled right away, because its text is what the file already holds.
  EXPECT_TRUE(imported.enabled);
  EXPECT_EQ(imported.content, "claude rules");
  // A file of white space alone is not worth an entry.
  EXPECT_TRUE(list(AppType::Gemini).empty());
  // Pi's entry is enabled only by being the file's text.
  const auto pi = list(guarded_app());
  ASSERT_EQ(pi.size(), 1u);
  EXPECT_TRUE(pi.begin()->second.enabled);
  // The stored flag stays false for the guarded tool; the true seen above came from comparing the
  // entry with the file.
  EXPECT_FALSE(must(get_prompts_for_app(*database_, guarded_app())).begin()->second.enabled);

  // A second start imports nothing.
  write(AppType::Codex, "codex rules");
  import_prompts_at_startup(no_plan, *database_);
  // Codex had no entries and now has a file, yet nothing is imported: the first start settled the
  // import for every tool, not just for those that had a file then.
  EXPECT_TRUE(list(AppType::Codex).empty());

  // Importing the current file: a disabled entry holds it, and the file is emptied as nothing is enabled.
  const std::string id = must(import_prompt_from_file_for_app(no_plan, *database_, AppType::Codex, undone));
  EXPECT_THAT(id, testing::MatchesRegex("imported-[0-9]+"));
  EXPECT_EQ(list(AppType::Codex).find(id)->content, "codex rules");
  EXPECT_EQ(list(AppType::Codex).size(), 1u);
  EXPECT_EQ(read(AppType::Codex), "");
  EXPECT_EQ(error_of(import_prompt_from_file_for_app(no_plan, *database_, AppType::Hermes, undone)),
            "提示词文件不存在");
  // The absent file that makes an import fail is merely nullopt when only its content is asked
  // for.
  EXPECT_EQ(must(get_prompt_file_content_for_app(no_plan, AppType::Hermes)), std::nullopt);
  EXPECT_EQ(error_of(get_prompt_file_content_for_app(no_plan, AppType::ClaudeDesktop)),
            "当前应用暂不支持 Prompts (This app does not support Prompts)");
}

TEST_F(PromptService, PiEntriesFollowTheFile) {
  const AppType app = guarded_app();
  must(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "A", false, 1), undone));
  must(upsert_prompt_for_app(no_plan, *database_, app, "b", entry("b", "B", false, 2), undone));
  // Disabled entries do not create the guarded file, and no empty one is left in its place.
  EXPECT_EQ(read(app), "<missing>");
  EXPECT_EQ(error_of(upsert_prompt_for_app(no_plan, *database_, app, "x", entry("b", "B"), undone)),
            "无效输入: Pi prompt id does not match the requested id");
  // An entry stored as disabled cannot be switched on by saving it while the file does not hold
  // its text; enable_prompt_for_app is the way to do that.
  EXPECT_EQ(error_of(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "A", true, 1), undone)),
            "并发冲突: Pi AGENTS.md changed outside Quilvane; reload before editing it");

  write(app, "by hand");
  const std::int64_t before = now_unix_seconds();
  // Takes the backup id for the current second, so that the backup made by the next call has to
  // step aside to "-2". Should the clock tick in between, a plain id with the later second is
  // right as well, hence the optional suffix in the pattern below.
  must(save_prompt(*database_, app, entry(fmt::format("backup-{}", before), "older", false, 0)));
  must(enable_prompt_for_app(no_plan, *database_, app, "a", undone));
  EXPECT_EQ(read(app), "A");
  const auto prompts = list(app);
  EXPECT_TRUE(prompts.find("a")->enabled);
  EXPECT_FALSE(prompts.find("b")->enabled);
  bool kept = false;
  for (const auto& [id, prompt] : prompts) {
    if (prompt.content == "by hand") {
      kept = true;
      EXPECT_THAT(id, testing::MatchesRegex("backup-[0-9]+(-2)?"));
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(error_of(delete_prompt_for_app(*database_, app, "a")), "无效输入: 无法删除已启用的提示词");

  // Trailing white space added by hand: nothing is live any more.
  write(app, "A\n");
  // The comparison is exact: "A\n" differs from "A", so no entry counts as live until the file is
  // written back.
  for (const auto& [id, prompt] : list(app)) EXPECT_FALSE(prompt.enabled) << id;
  write(app, "A");
  // Saving the live entry with new text keeps it live; saving it disabled removes the file.
  must(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "A2", true, 1), undone));
  EXPECT_EQ(read(app), "A2");
  must(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "A2", false, 1), undone));
  EXPECT_EQ(read(app), "<missing>");
  // Pi's file is never re-projected.
  write(app, "by Pi");
  // Succeeds without touching the guarded file, although entries are stored for it and none holds
  // its text.
  must(sync_prompts_to_apps(no_plan, *database_));
  EXPECT_EQ(read(app), "by Pi");
}

// A new Pi entry on from the start is written as a new Claude one is: on a fresh home, and over a file whose
// text no entry holds, which is kept as a backup first.
TEST_F(PromptService, APiEntryAddedEnabledBecomesTheLiveOne) {
  const AppType app = guarded_app();
  // An id not stored before may arrive enabled, unlike an existing disabled entry, for which the
  // same save is a conflict.
  must(upsert_prompt_for_app(no_plan, *database_, app, "n", entry("n", "N", true, 1), undone));
  EXPECT_EQ(read(app), "N");
  EXPECT_TRUE(list(app).find("n")->enabled);

  write(app, "by hand");
  must(upsert_prompt_for_app(no_plan, *database_, app, "m", entry("m", "M", true, 2), undone));
  EXPECT_EQ(read(app), "M");
  std::vector<std::string> contents;
  for (const auto& [id, prompt] : list(app)) {
    contents.push_back(prompt.content);
    // "n" needs no change to be switched off: it stops being live once the file no longer holds
    // its text.
    EXPECT_EQ(prompt.enabled, id == "m") << id;
  }
  EXPECT_THAT(contents, testing::UnorderedElementsAre("N", "M", "by hand"));
}

TEST_F(PromptService, AnEntrySavedEnabledIsTheOnlyEnabledOne) {
  for (const AppType app : mirrored_apps()) {
    SCOPED_TRACE(app_id(app));
    must(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "A", true), undone));
    must(upsert_prompt_for_app(no_plan, *database_, app, "b", entry("b", "B", true, 1), undone));
    EXPECT_EQ(read(app), "B");
    std::vector<std::string> enabled;
    for (const auto& [id, prompt] : list(app)) {
      if (prompt.enabled) enabled.push_back(id);
    }
    // "b" was new when it was saved, and saving it enabled was enough to switch "a" off, with no
    // enable call in between.
    EXPECT_EQ(enabled, std::vector<std::string>{"b"});
  }
}

TEST_F(PromptService, ChangesSentAtOnceLeaveTheFileWithTheOneEnabledEntrysText) {
  constexpr AppType app = AppType::Codex;
  for (const char* id : {"a", "b", "c"})
    must(upsert_prompt_for_app(no_plan, *database_, app, id, entry(id, id), undone));
  for (int round = 0; round < 60; ++round) {
    // The threads wait for one another here, so that their changes overlap instead of running in
    // the order they were created.
    std::latch start(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      // t is captured by value because the loop goes on changing it; what is captured by reference
      // outlives the threads, which are joined in the same round.
      threads.emplace_back([&, t] {
        const std::string id(1, static_cast<char>('a' + t));
        start.arrive_and_wait();
        // Mixes the two kinds of change and swaps them each round: in round 0 thread 1 enables "b"
        // while threads 0 and 2 save "a" and "c" enabled, and in round 1 it is the other way
        // round.
        if ((round + t) % 2) {
          must(enable_prompt_for_app(no_plan, *database_, app, id, undone));
        } else {
          must(upsert_prompt_for_app(no_plan, *database_, app, id,
                                     entry(id, fmt::format("{} {}", id, round), true), undone));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<std::string> enabled;
    for (const auto& [id, prompt] : list(app)) {
      if (prompt.enabled) enabled.push_back(prompt.content);
    }
    // Any of the three may win; what has to hold is that exactly one entry is enabled and that the
    // file carries its text and not that of a change that lost.
    ASSERT_EQ(enabled.size(), 1u) << round;
    ASSERT_EQ(read(app), enabled.front()) << round;
  }
}

// A kill at each file write of a change, in a child process: the next start's repair leaves the file holding
// the one enabled entry's text, so that no later change takes the old text for a hand edit of that entry.
TEST_F(PromptService, AChangeCutShortBetweenTheFileAndTheEntriesIsFinishedAtTheNextStart) {
  constexpr AppType app = AppType::Claude;
  struct Case {
    const char* what;
    std::function<Result<>(Database&)> change;
  };
  const std::vector<Case> cases = {
      {"edit of the enabled entry",
       [](Database& db) {
         return upsert_prompt_for_app(no_plan, db, app, "a", entry("a", "A, edited", true), undone);
       }},
      {"another entry enabled",
       [](Database& db) { return enable_prompt_for_app(no_plan, db, app, "b", undone); }},
      {"the enabled entry turned off",
       [](Database& db) {
         return upsert_prompt_for_app(no_plan, db, app, "a", entry("a", "A", false), undone);
       }},
  };
  for (const Case& step : cases) {
    // Each pass lets one more file write through before the kill. If a change makes two writes,
    // the children die at 0 and at 1, and the one with kill_at 2 finishes with status 0 and ends
    // the loop.
    for (int kill_at = 0;; ++kill_at) {
      // Both entries are put back before each pass, as the last change or its repair may have left
      // "b" enabled or "a" edited.
      must(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "A", true), undone));
      must(upsert_prompt_for_app(no_plan, *database_, app, "b", entry("b", "B", false, 1), undone));
      ASSERT_EQ(read(app), "A");
      // An SQLite connection must not be carried across a fork, so the parent closes its own and
      // the child opens another.
      database_.reset();
      const pid_t child = fork();
      if (child == 0) {
        auto db = must(Database::open(get_app_config_dir()));
        int writes = 0;
        // Set in the child alone, so the parent's writes are not counted. _exit runs no
        // destructors or exit handlers, which makes it like a kill, and the empty error code lets
        // the write go ahead.
        set_file_fault_hook([&](const Path&) {
          if (writes++ == kill_at) _exit(9);
          return std::error_code();
        });
        // Status 0 means the change finished, 4 that it returned an error and 9 that it was
        // killed. Leaving by _exit also keeps the child from running on into the rest of the
        // tests.
        _exit(step.change(*db) ? 0 : 4);
      }
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 4) << step.what;
      database_ = must(Database::open(get_app_config_dir()));
      // Plays the next start: the database has been reopened and the repair runs before anything
      // looks at the entries.
      finish_interrupted_prompt_change(no_plan, *database_);
      std::vector<std::string> enabled;
      for (const auto& [id, prompt] : list(app)) {
        if (prompt.enabled) enabled.push_back(prompt.content);
      }
      // None is enabled when the change that turns "a" off went through; the file must then be
      // empty, not absent.
      EXPECT_LE(enabled.size(), 1u) << step.what;
      EXPECT_EQ(read(app), enabled.empty() ? "" : enabled.front())
          << step.what << ", killed at write " << kill_at;
      if (WEXITSTATUS(status) == 0) break;
      // Ends the loop if children keep being killed. The pass with kill_at 5 has to finish, so a
      // change may make at most five file writes.
      ASSERT_LT(kill_at, 5) << step.what;
    }
  }
}

// The note of a change that went through cannot be removed: the change names it, and the next start, which
// finds the note, leaves alone what was written in the file after the change.
TEST_F(PromptService, ANoteLeftByAChangeThatWentThroughIsNamedAndTheNextStartKeepsWhatWasWrittenSince) {
  constexpr AppType app = AppType::Claude;
  struct Case {
    const char* what;
    // The collector is passed in, so the parameter named undone in the lambdas hides the one at
    // the top of the file.
    std::function<Result<>(Database&, LeftUndone&)> change;
    const char* written;
  };
  const std::vector<Case> cases = {
      {"edit of the enabled entry",
       [](Database& db, LeftUndone& undone) {
         return upsert_prompt_for_app(no_plan, db, app, "a", entry("a", "A, edited", true), undone);
       },
       "A, edited"},
      {"another entry enabled",
       [](Database& db, LeftUndone& undone) { return enable_prompt_for_app(no_plan, db, app, "b", undone); },
       "B"},
      {"the enabled entry turned off",
       [](Database& db, LeftUndone& undone) {
         return upsert_prompt_for_app(no_plan, db, app, "a", entry("a", "A", false), undone);
       },
       ""},
  };
  for (const Case& step : cases) {
    must(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "A", true), undone));
    must(upsert_prompt_for_app(no_plan, *database_, app, "b", entry("b", "B", false, 1), undone));
    // Fails only the statement that deletes the note, so the change itself goes through and its
    // note stays in the database.
    set_statement_fault_hook([](std::string_view statement) {
      return statement.find("DELETE FROM settings") != std::string_view::npos &&
             statement.find("prompt_change_in_progress") != std::string_view::npos;
    });
    // A collector of its own, so that the one warning counted below can only come from this
    // change.
    LeftUndone named_here;
    const Result<> changed = step.change(*database_, named_here);
    // Cleared before the assertions, as a failed ASSERT would leave the hook in place, and before
    // the repair, which should run with the database working normally.
    set_statement_fault_hook({});
    ASSERT_TRUE(changed) << step.what;
    const std::vector<Warning> named = named_here.take();
    ASSERT_EQ(named.size(), 1u) << step.what;
    EXPECT_EQ(named.front().kind, Told::PromptNoteLeft) << step.what;
    ASSERT_EQ(read(app), step.written) << step.what;
    // Starts with what the change wrote and differs from it, so the repair can tell that the file
    // was edited after the change.
    const std::string by_hand = fmt::format("{}\nAdded by hand after the {}.\n", step.written, step.what);
    write(app, by_hand);
    const auto after_change = list(app);
    // Finds the note of a finished change. Laying the change again or undoing it would overwrite
    // the hand-written text.
    finish_interrupted_prompt_change(no_plan, *database_);
    EXPECT_EQ(read(app), by_hand) << step.what;
    for (const auto& [id, prompt] : list(app)) {
      // Checked before find is dereferenced below, and it shows that the repair added no entry.
      ASSERT_TRUE(after_change.contains(id)) << step.what;
      EXPECT_EQ(prompt.enabled, after_change.find(id)->enabled) << step.what << ": " << id;
    }
    // The next change of the file finds no note, and the hand's text is kept before it is replaced.
    must(upsert_prompt_for_app(no_plan, *database_, app, "a", entry("a", "A", true), undone));
    EXPECT_EQ(read(app), "A");
    bool kept = false;
    // Whether the text went into the live entry or into a backup does not matter here, only that
    // some entry still holds it.
    for (const auto& [id, prompt] : list(app)) kept |= prompt.content == by_hand;
    EXPECT_TRUE(kept) << step.what;
  }
}

// Works on a map in memory, with no home or database. The first id for a second has no suffix and
// the count then starts at 2, so with "backup-7" and "backup-7-2" taken the next one is
// "backup-7-3".
TEST(PromptIds, BackupIdsSkipTakenOnes) {
  OrderedMap<Prompt> prompts;
  EXPECT_EQ(unique_backup_prompt_id(prompts, 7), "backup-7");
  prompts["backup-7"] = {};
  prompts["backup-7-2"] = {};
  EXPECT_EQ(unique_backup_prompt_id(prompts, 7), "backup-7-3");
  prompts["x"] = Prompt{.id = "x", .content = "same"};
  prompts["y"] = Prompt{.id = "y", .content = "same"};
  // Two entries hold the text, and the first in the map's order is returned.
  EXPECT_EQ(find_prompt_id_by_content(prompts, "same"), "x");
  // nullopt stands for no text at all and matches no entry, not even the two above whose content
  // is empty.
  EXPECT_EQ(find_prompt_id_by_content(prompts, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quilvane::test
