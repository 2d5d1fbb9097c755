#include "platform/files.h"

#include <functional>
#include <map>
#include <thread>

#include <dlfcn.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_readings.h"
#include "base/told_kinds.h"
#include "file_calls.h"
#include "file_looks.h"
#include "platform/folder_links.h"
#include "platform/json_files.h"
#include "platform/own_files.h"
#include "platform/write_plan.h"
#include "support/expect.h"
#include "support/temp_home.h"

using namespace file_calls;

namespace quilvane::test {
namespace {

TEST(AtomicWrite, CreatesPrivateFilesAndFoldersAndKeepsTheModeOfAnExistingOne) {
  const TempHome home;
  const Path fresh = home / "new/deeper/settings.json";
  must(own_files::write_file_atomically(fresh, "{}"));
  EXPECT_EQ(home.read("new/deeper/settings.json"), "{}");
  EXPECT_EQ(mode_of(fresh), 0600);
  EXPECT_EQ(mode_of(home / "new/deeper"), 0700);

  const Path shared = home.write("shared.toml", "old");
  // 0644 differs from the 0600 a fresh file gets, so a mode that is kept can be told from one that
  // is set anew.
  chmod(shared.c_str(), 0644);
  // What a kill just before the rename would leave: the new content, which may be a key, only its owner's.
  std::vector<mode_t> temporary_modes;
  // The hook is handed the target, not the temporary file, so it searches the target's folder for
  // the name's prefix. The empty error code it returns lets the write go on.
  set_file_fault_hook([&](const Path& target) {
    for (const Path& entry : must(list_folder(target.parent_path()))) {
      if (entry.filename().native().starts_with("shared.toml.tmp."))
        temporary_modes.push_back(mode_of(entry));
    }
    return std::error_code();
  });
  must(own_files::write_file_atomically(shared, "key"));
  set_file_fault_hook({});
  // Exactly one entry is expected: had the hook not run, or had no temporary file stood there yet,
  // the list would be empty and the test would fail.
  EXPECT_EQ(temporary_modes, std::vector<mode_t>{0600});
  EXPECT_EQ(mode_of(shared), 0644);
  // Empty content makes an empty file, not a deletion, and the mode is still kept.
  must(own_files::write_file_atomically(shared, ""));
  EXPECT_EQ(home.read("shared.toml"), "");
  EXPECT_EQ(mode_of(shared), 0644);
  // Asking for `OwnerOnly` overrides the rule that an existing mode is kept: 0644 becomes 0600.
  must(own_files::write_file_atomically(shared, "x", FileAccess::OwnerOnly));
  EXPECT_EQ(mode_of(shared), 0600);
  EXPECT_THAT(names_in(home.path()), testing::UnorderedElementsAre("new", "shared.toml"));
}

TEST(FileHelpers, FoldersOfOursAndFilesMadeForOthersToOpenArePrivate) {
  const TempHome home;
  const Path open_folder = home / "open";
  must(create_folders(open_folder));
  chmod(open_folder.c_str(), 0775);
  EXPECT_TRUE(must(make_folder_private(open_folder)));
  EXPECT_EQ(mode_of(open_folder), 0700);
  // The value tells whether the mode had to be changed, so a second call gives false. The next
  // check looks at the result itself, not its value: a missing folder is a failure, not "nothing
  // to change".
  EXPECT_FALSE(must(make_folder_private(open_folder)));
  EXPECT_FALSE(make_folder_private(home / "missing"));

  // With no mask, a file made with a wider mode would show it, so 0600 has to come from the call
  // itself. The mask belongs to the whole process and is put back below.
  const mode_t before = umask(0);
  const Path fresh = home / "state.sqlite";
  must(create_private_file(fresh));
  EXPECT_EQ(mode_of(fresh), 0600);
  umask(before);
  const Path shared = home.write("shared.sqlite", "data");
  chmod(shared.c_str(), 0644);
  must(create_private_file(shared));
  EXPECT_EQ(mode_of(shared), 0600);
  EXPECT_EQ(home.read("shared.sqlite"), "data");
}

TEST(AtomicWrite, WritesThroughASymbolicLink) {
  const TempHome home;
  const Path real = home.write("dotfiles/config.toml", "old");
  std::filesystem::create_directories(home / ".codex");
  // The link is relative, so it leads from `.codex`, not from the working directory. A rename onto
  // the link's own path would replace the link by a regular file and leave the dotfile old.
  std::filesystem::create_symlink("../dotfiles/config.toml", home / ".codex/config.toml");
  must(own_files::write_file_atomically(home / ".codex/config.toml", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(home / ".codex/config.toml"));
  EXPECT_EQ(home.read("dotfiles/config.toml"), "new");
  EXPECT_THAT(names_in(home / "dotfiles"), testing::ElementsAre("config.toml"));
}

TEST(AtomicWrite, MakesTheNewContentDurableBeforeItReplacesTheTarget) {
  const TempHome home;
  const Path target = home.write("live.json", "old");
  std::vector<std::pair<std::string, std::string>> syncs;
  watched_target = target;
  observed_syncs = &syncs;
  const Result<> written = own_files::write_file_atomically(target, "new");
  // Cleared before the result is checked, so that a failed write does not leave the pointer on a
  // list that is gone.
  observed_syncs = nullptr;
  must(written);
  ASSERT_FALSE(syncs.empty());
  // The first sync has to be of the temporary file, while the target still reads "old". A rename
  // made before the sync would show "new" here.
  EXPECT_THAT(syncs.front().first, testing::StartsWith(target.string() + ".tmp."));
  EXPECT_EQ(syncs.front().second, "old");
}

TEST(WriteSteps, EveryCallOfTheFileLayerThatChangesTheDiskIsAStepTheHookIsToldOfFirst) {
  // Each call, by the step that stands for it: a link is written as a file is.
  const std::map<std::string, WriteStep> step_of = {{"fsync", WriteStep::Fsync},
                                                    {"rename", WriteStep::Rename},
                                                    {"unlink", WriteStep::Unlink},
                                                    {"symlink", WriteStep::Write}};
  const std::vector<std::pair<std::string, std::function<void(TempHome&)>>> operations = {
      {"a new file written",
       [](TempHome& home) { must(own_files::write_file_atomically(home / "new/a.json", "{}")); }},
      {"a file replaced",
       [](TempHome& home) { must(own_files::write_file_atomically(home.write("b.json", "1"), "2")); }},
      {"a file deleted", [](TempHome& home) { must(own_files::delete_file(home.write("c.json", "1"))); }},
      {"a file renamed",
       [](TempHome& home) { must(own_files::rename_file(home.write("d.json", "1"), home / "e.json")); }},
      {"a file copied",
       [](TempHome& home) { must(own_files::copy_file_with_context(home.write("f", "1"), home / "g")); }},
      {"a file copied with its mode",
       [](TempHome& home) { must(copy_file_keeping_mode(home.write("h", "1"), home / "i")); }},
      {"a link made", [](TempHome& home) { must(create_folder_link(home.path(), home / "link")); }},
      {"a link removed",
       [](TempHome& home) {
         must(create_folder_link(home.path(), home / "gone"));
         must(remove_tree_or_link(home / "gone"));
       }},
      {"a snapshot put back",
       [](TempHome& home) {
         const FileSnapshot snapshot = must(capture_file_snapshot(home.write("j", "1")));
         must(own_files::write_file_atomically(home / "j", "2"));
         must(own_files::restore_file_snapshot(snapshot));
       }},
  };
  // The prefix "step " tells the hook's entries from the bare call names, since both go into one
  // list to keep their order.
  const std::map<WriteStep, std::string> told_as = {
      {WriteStep::Write, "step write"},   {WriteStep::Fsync, "step fsync"},
      {WriteStep::Rename, "step rename"}, {WriteStep::Unlink, "step unlink"},
      {WriteStep::Commit, "step commit"},
  };
  for (const auto& [what, operation] : operations) {
    TempHome home;
    std::vector<std::string> order;
    set_write_step_hook([&](WriteStep step, const Path&) { order.push_back(told_as.at(step)); });
    observed_changes = &order;
    operation(home);
    // `order` is destroyed before `home`, so a call noted while the home goes away would write
    // into a dead list.
    observed_changes = nullptr;
    set_write_step_hook(nullptr);
    // A call that the steps told before it do not cover was made without a step of its own: the kill tests
    // never end the process just before it.
    std::map<WriteStep, int> told;
    // Counted by kind. "step fsync", "fsync", "fsync" gives one told and two made, so the second
    // call is untold; a step told after its call comes too late to cover it.
    std::map<WriteStep, int> made;
    std::vector<std::string> untold;
    for (const std::string& entry : order) {
      if (entry.starts_with("step ")) {
        for (const auto& [step, name] : told_as)
          if (name == entry) ++told[step];
      } else if (++made[step_of.at(entry)] > told[step_of.at(entry)]) {
        untold.push_back(entry);
      }
    }
    EXPECT_THAT(untold, testing::IsEmpty()) << what << ": " << fmt::format("{}", fmt::join(order, ", "));
  }
}

TEST(AtomicWrite, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  const TempHome home;
  const Path target = home.write("app/settings.json", "old content");
  // Only a write to this target fails; a write to another path would go through.
  set_file_fault_hook([&](const Path& path) {
    return path == target ? std::make_error_code(std::errc::io_error) : std::error_code();
  });
  const Result<> written = own_files::write_file_atomically(target, "new content");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), AppError::Kind::IoContext);
  // The message names both the temporary file, with its three numbers, and the target. The
  // system's own reason at the end is left open.
  EXPECT_THAT(written.error().text(),
              testing::MatchesRegex("原子替换失败: .*/settings\\.json\\.tmp\\.[0-9]+\\.[0-9]+\\.[0-9]+ -> "
                                    ".*/settings\\.json: .+"));
  EXPECT_EQ(home.read("app/settings.json"), "old content");
  EXPECT_THAT(names_in(home / "app"), testing::ElementsAre("settings.json"));
}

TEST(AtomicWrite, RefusesPathsWithoutAFileName) {
  const TempHome home;
  EXPECT_EQ(error_of(own_files::write_file_atomically("/", "x")), "配置错误: 无效的路径");
  // The last part is "..", which names no file. The refusal comes only after the parent folder has
  // been made, as the next check shows.
  EXPECT_EQ(error_of(own_files::write_file_atomically(home / "made/..", "x")), "配置错误: 无效的文件名");
  EXPECT_TRUE(home.has("made"));
}

TEST(AtomicWrite, AReadOnlyTargetIsNotReplaced) {
  if (geteuid() == 0) GTEST_SKIP() << "root may replace any file";
  const TempHome home;
  const Path target = home.write("locked.json", "old");
  // A rename asks for write permission on the folder, not on the file it replaces, so the system
  // alone would let this one through. The layer has to look at the target's mode itself.
  chmod(target.c_str(), 0444);
  EXPECT_THAT(error_of(own_files::write_file_atomically(target, "new")),
              testing::HasSubstr("原子替换失败: "));
  EXPECT_EQ(home.read("locked.json"), "old");
  EXPECT_THAT(names_in(home.path()), testing::ElementsAre("locked.json"));
}

TEST(FileHelpers, ReadsOnlyRegularFilesWithinTheirBoundAndNeverWaitsOnAPipe) {
  TempHome home;
  const Path folder = home.path() / "odd";
  must(create_folders(folder));
  const Path pipe = folder / "session.jsonl";
  // Opening a pipe for reading waits until a writer comes, and there is none here.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const Path loop = folder / "loop";
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  const Path big = folder / "big";
  must(own_files::write_file_atomically(big, std::string(4096, 'x')));

  // Each would block, loop or exhaust a reader that opened first and asked later.
  for (const Path& odd : {pipe, loop, folder, Path("/dev/zero")}) {
    EXPECT_FALSE(read_file(odd).has_value()) << odd;
    EXPECT_FALSE(ReadableFile::open(odd).has_value()) << odd;
  }
  // The bound is inclusive: 4096 bytes are refused at 4095 and read at 4096.
  EXPECT_FALSE(read_file(big, 4095).has_value());
  EXPECT_EQ(must(read_file(big, 4096)).size(), 4096u);

  const ReadableFile file = must(ReadableFile::open(big));
  EXPECT_EQ(file.size(), 4096u);
  // A read past the end is cut short, not failed: 4096 - 4090 leaves 6 bytes of the 100 asked for.
  EXPECT_EQ(must(file.read_at(4090, 100)), "xxxxxx");

  // A reader that never follows a link refuses one to a regular file too.
  const Path link = folder / "link";
  ASSERT_EQ(symlink(big.c_str(), link.c_str()), 0);
  EXPECT_EQ(must(ReadableFile::open(link)).size(), 4096u);
  EXPECT_FALSE(ReadableFile::open(link, ReadableFile::Links::Refuse).has_value());
}

TEST(FileHelpers, SnapshotsDeletionAndCopies) {
  const TempHome home;
  const Path file = home / "auth.json";
  const FileSnapshot absent = must(capture_file_snapshot(file));
  EXPECT_EQ(absent.content, std::nullopt);
  must(own_files::write_file_atomically(file, "token"));
  const FileSnapshot present = must(capture_file_snapshot(file));
  // Restoring a snapshot of a missing file removes the file that has appeared since.
  must(own_files::restore_file_snapshot(absent));
  EXPECT_FALSE(home.has("auth.json"));
  // The file is already gone here, so deleting a missing file has to succeed.
  must(own_files::delete_file(file));
  must(own_files::restore_file_snapshot(present));
  EXPECT_EQ(home.read("auth.json"), "token");

  // The `backup` folder does not exist yet; the copy makes it.
  must(own_files::copy_file_with_context(file, home / "backup/auth.json"));
  EXPECT_EQ(home.read("backup/auth.json"), "token");
  EXPECT_EQ(error_of(own_files::copy_file_with_context(home / "gone", home / "to")),
            fmt::format("复制文件失败 ({} -> {}): No such file or directory", home / "gone", home / "to"));
}

TEST(JsonFiles, WritesSortedIndentedTextAndNamesTheFileInErrors) {
  const TempHome home;
  // Keys are given out of order at two depths: objects are sorted, while the array keeps its
  // order.
  const Json value = json(R"({"b":[3,{"z":1,"y":{}}],"a":{"d":[],"c":1.5}})");
  Files no_plan;
  const std::string text = must(write_json_value_file(no_plan, home / "out/doc.json", value));
  EXPECT_EQ(
      text,
      "{\n  \"a\": {\n    \"c\": 1.5,\n    \"d\": []\n  },\n  \"b\": [\n    3,\n    {\n      \"y\": {},\n"
      "      \"z\": 1\n    }\n  ]\n}");
  EXPECT_EQ(home.read("out/doc.json"), text);
  EXPECT_EQ(must(read_json_file(home / "out/doc.json")), value);

  EXPECT_EQ(error_of(read_json_file(home / "none.json")),
            fmt::format("配置错误: 文件不存在: {}", home / "none.json"));
  // The second line is "  nope}": the "n" in column 3 could begin `null`, and the "o" in column 4
  // rules that out.
  const Path broken = home.write("broken.json", "{\"a\":\n  nope}");
  EXPECT_EQ(error_of(read_json_file(broken)),
            fmt::format("JSON 解析错误: {}: expected ident at line 2 column 4", broken));
  // A lone 0xE9 byte is not valid UTF-8, and is told as a reading error rather than a JSON one.
  const Path latin1 = home.write("latin1.json", "\"\xE9\"");
  EXPECT_EQ(read_json_file(latin1).error().kind(), AppError::Kind::Io);
}

TEST(JsonFiles, TheReadersOfAScopeShareOneReadingOfWhatTheFileHoldsNow) {
  const TempHome home;
  const Path file = home.write("settings.json", R"({"env":{"K":"v"},"x":[1,2]})");
  const Json value = json(R"({"env":{"K":"v"},"x":[1,2]})");
  // Outside a scope each reader reads for itself.
  EXPECT_NE(must(read_json_file_shared(file)), must(read_json_file_shared(file)));
  {
    const SharedJsonReadings readings;
    const auto looked = must(read_json_file_shared(file));
    EXPECT_EQ(must(read_json_file_shared(file)), looked);
    // The same text, parsed without naming the file, gives the very object the file's readers
    // share.
    EXPECT_EQ(must(parse_json_shared(R"({"env":{"K":"v"},"x":[1,2]})")), looked);
    // An owner gets a copy of its own: what it changes, the next readers never see.
    Json owned = must(read_json_file(file));
    EXPECT_EQ(owned, value);
    owned.as_object()["x"] = 3;
    Json parsed = must(parse_json(R"({"env":{"K":"v"},"x":[1,2]})"));
    remove_member(parsed, "env");
    EXPECT_EQ(*looked, value);
    EXPECT_EQ(must(read_json_file(file)), value);
    // A file written meanwhile is read anew, and so is one that does not read.
    home.write("settings.json", R"({"env":{"K":"w"}})");
    EXPECT_EQ(*must(read_json_file_shared(file)), json(R"({"env":{"K":"w"}})"));
    EXPECT_EQ(must(read_json_file(file)), json(R"({"env":{"K":"w"}})"));
    home.write("settings.json", "{\"a\":\n  nope}");
    EXPECT_EQ(error_of(read_json_file_shared(file)),
              fmt::format("JSON 解析错误: {}: expected ident at line 2 column 4", file));
    // The earlier reading stays whole for its holder, though the file has changed twice since.
    EXPECT_EQ(*looked, value);
  }
  // The scope has ended, so even equal texts are parsed separately again.
  EXPECT_NE(must(parse_json_shared("{}")), must(parse_json_shared("{}")));
}

}  // namespace
}  // namespace quilvane::test
