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
#include "platform/folder_links.h"
#include "platform/json_files.h"
#include "platform/write_plan.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace {

/// What the target held at the moment each file was synchronised, by the synchronised file's path.
std::vector<std::pair<std::string, std::string>>* observed_syncs = nullptr;
std::string watched_target;

/// While set, each call below that changes the disk is noted here by its name, in turn with the steps the
/// file layer tells of.
std::vector<std::string>* observed_changes = nullptr;

void observe_change(const char* call) {
  if (observed_changes) observed_changes->emplace_back(call);
}

template <typename Function>
Function real_call(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

/// While set, an exchange of two names is refused as a file system that cannot exchange refuses it.
bool refuse_exchange = false;
/// While set, called once after the next plain rename, as another program that writes just after it.
std::function<void()> after_rename;
/// While set, called once before the next plain rename, as another program that writes just after the last
/// look at the file, before the rename that follows it.
std::function<void()> before_rename;
/// While set, a hard link is refused as most FUSE mounts refuse it.
bool refuse_links = false;

}  // namespace

// Stand in front of the C library's calls that change the disk, so that a test can see each one the file
// layer makes.
extern "C" int rename(const char* from, const char* to) {
  observe_change("rename");
  if (before_rename) std::exchange(before_rename, {})();
  const int done = real_call<int (*)(const char*, const char*)>("rename")(from, to);
  if (after_rename) std::exchange(after_rename, {})();
  return done;
}
extern "C" int unlink(const char* path) {
  observe_change("unlink");
  return real_call<int (*)(const char*)>("unlink")(path);
}
extern "C" int link(const char* from, const char* to) {
  if (refuse_links) {
    errno = EPERM;
    return -1;
  }
  return real_call<int (*)(const char*, const char*)>("link")(from, to);
}
extern "C" int symlink(const char* target, const char* link) {
  observe_change("symlink");
  return real_call<int (*)(const char*, const char*)>("symlink")(target, link);
}

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
  if (refuse_exchange && (flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return real_call<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(from_folder, from,
                                                                                       to_folder, to, flags);
}

// Stands in front of the C library's fsync, so that a test can see what is made durable and when.
extern "C" int fsync(int descriptor) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  observe_change("fsync");
  if (observed_syncs) {
    char synced[4096] = "";
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    const ssize_t size = readlink(link.c_str(), synced, sizeof synced - 1);
    synced[std::max<ssize_t>(size, 0)] = '\0';
    observed_syncs->emplace_back(synced, quilvane::read_file(watched_target).value_or("<missing>"));
  }
  return real(descriptor);
}

namespace quilvane::test {
namespace {

mode_t mode_of(const Path& path) {
  struct stat status{};
  stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

/// The entries of a folder, by name.
std::vector<std::string> names_in(const Path& folder) {
  std::vector<std::string> names;
  for (const Path& entry : must(list_folder(folder))) names.push_back(entry.filename());
  return names;
}

TEST(AtomicWrite, CreatesPrivateFilesAndFoldersAndKeepsTheModeOfAnExistingOne) {
  const TempHome home;
  const Path fresh = home / "new/deeper/settings.json";
  must(write_file_atomically(fresh, "{}"));
  EXPECT_EQ(home.read("new/deeper/settings.json"), "{}");
  EXPECT_EQ(mode_of(fresh), 0600);
  EXPECT_EQ(mode_of(home / "new/deeper"), 0700);

  const Path shared = home.write("shared.toml", "old");
  chmod(shared.c_str(), 0644);
  // What a kill just before the rename would leave: the new content, which may be a key, only its owner's.
  std::vector<mode_t> temporary_modes;
  set_file_fault_hook([&](const Path& target) {
    for (const Path& entry : must(list_folder(target.parent_path()))) {
      if (entry.filename().native().starts_with("shared.toml.tmp."))
        temporary_modes.push_back(mode_of(entry));
    }
    return std::error_code();
  });
  must(write_file_atomically(shared, "key"));
  set_file_fault_hook({});
  EXPECT_EQ(temporary_modes, std::vector<mode_t>{0600});
  EXPECT_EQ(mode_of(shared), 0644);
  must(write_file_atomically(shared, ""));
  EXPECT_EQ(home.read("shared.toml"), "");
  EXPECT_EQ(mode_of(shared), 0644);
  must(write_file_atomically(shared, "x", FileAccess::OwnerOnly));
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
  EXPECT_FALSE(must(make_folder_private(open_folder)));
  EXPECT_FALSE(make_folder_private(home / "missing"));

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
  std::filesystem::create_symlink("../dotfiles/config.toml", home / ".codex/config.toml");
  must(write_file_atomically(home / ".codex/config.toml", "new"));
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
  const Result<> written = write_file_atomically(target, "new");
  observed_syncs = nullptr;
  must(written);
  ASSERT_FALSE(syncs.empty());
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
      {"a new file written", [](TempHome& home) { must(write_file_atomically(home / "new/a.json", "{}")); }},
      {"a file replaced",
       [](TempHome& home) { must(write_file_atomically(home.write("b.json", "1"), "2")); }},
      {"a file deleted", [](TempHome& home) { must(delete_file(home.write("c.json", "1"))); }},
      {"a file renamed",
       [](TempHome& home) { must(rename_file(home.write("d.json", "1"), home / "e.json")); }},
      {"a file copied",
       [](TempHome& home) { must(copy_file_with_context(home.write("f", "1"), home / "g")); }},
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
         must(write_file_atomically(home / "j", "2"));
         must(restore_file_snapshot(snapshot));
       }},
  };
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
    observed_changes = nullptr;
    set_write_step_hook(nullptr);
    // A call that the steps told before it do not cover was made without a step of its own: the kill tests
    // never end the process just before it.
    std::map<WriteStep, int> told;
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
  set_file_fault_hook([&](const Path& path) {
    return path == target ? std::make_error_code(std::errc::io_error) : std::error_code();
  });
  const Result<> written = write_file_atomically(target, "new content");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), AppError::Kind::IoContext);
  EXPECT_THAT(written.error().text(),
              testing::MatchesRegex("原子替换失败: .*/settings\\.json\\.tmp\\.[0-9]+\\.[0-9]+\\.[0-9]+ -> "
                                    ".*/settings\\.json: .+"));
  EXPECT_EQ(home.read("app/settings.json"), "old content");
  EXPECT_THAT(names_in(home / "app"), testing::ElementsAre("settings.json"));
}

TEST(AtomicWrite, RefusesPathsWithoutAFileName) {
  const TempHome home;
  EXPECT_EQ(error_of(write_file_atomically("/", "x")), "配置错误: 无效的路径");
  EXPECT_EQ(error_of(write_file_atomically(home / "made/..", "x")), "配置错误: 无效的文件名");
  EXPECT_TRUE(home.has("made"));
}

TEST(AtomicWrite, AReadOnlyTargetIsNotReplaced) {
  if (geteuid() == 0) GTEST_SKIP() << "root may replace any file";
  const TempHome home;
  const Path target = home.write("locked.json", "old");
  chmod(target.c_str(), 0444);
  EXPECT_THAT(error_of(write_file_atomically(target, "new")), testing::HasSubstr("原子替换失败: "));
  EXPECT_EQ(home.read("locked.json"), "old");
  EXPECT_THAT(names_in(home.path()), testing::ElementsAre("locked.json"));
}

TEST(FileHelpers, ReadsOnlyRegularFilesWithinTheirBoundAndNeverWaitsOnAPipe) {
  TempHome home;
  const Path folder = home.path() / "odd";
  must(create_folders(folder));
  const Path pipe = folder / "session.jsonl";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const Path loop = folder / "loop";
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  const Path big = folder / "big";
  must(write_file_atomically(big, std::string(4096, 'x')));

  // Each would block, loop or exhaust a reader that opened first and asked later.
  for (const Path& odd : {pipe, loop, folder, Path("/dev/zero")}) {
    EXPECT_FALSE(read_file(odd).has_value()) << odd;
    EXPECT_FALSE(ReadableFile::open(odd).has_value()) << odd;
  }
  EXPECT_FALSE(read_file(big, 4095).has_value());
  EXPECT_EQ(must(read_file(big, 4096)).size(), 4096u);

  const ReadableFile file = must(ReadableFile::open(big));
  EXPECT_EQ(file.size(), 4096u);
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
  must(write_file_atomically(file, "token"));
  const FileSnapshot present = must(capture_file_snapshot(file));
  must(restore_file_snapshot(absent));
  EXPECT_FALSE(home.has("auth.json"));
  must(delete_file(file));
  must(restore_file_snapshot(present));
  EXPECT_EQ(home.read("auth.json"), "token");

  must(copy_file_with_context(file, home / "backup/auth.json"));
  EXPECT_EQ(home.read("backup/auth.json"), "token");
  EXPECT_EQ(error_of(copy_file_with_context(home / "gone", home / "to")),
            fmt::format("复制文件失败 ({} -> {}): No such file or directory", home / "gone", home / "to"));
}

TEST(JsonFiles, WritesSortedIndentedTextAndNamesTheFileInErrors) {
  const TempHome home;
  const Json value = json(R"({"b":[3,{"z":1,"y":{}}],"a":{"d":[],"c":1.5}})");
  const std::string text = must(write_json_value_file(home / "out/doc.json", value));
  EXPECT_EQ(
      text,
      "{\n  \"a\": {\n    \"c\": 1.5,\n    \"d\": []\n  },\n  \"b\": [\n    3,\n    {\n      \"y\": {},\n"
      "      \"z\": 1\n    }\n  ]\n}");
  EXPECT_EQ(home.read("out/doc.json"), text);
  EXPECT_EQ(must(read_json_file(home / "out/doc.json")), value);

  EXPECT_EQ(error_of(read_json_file(home / "none.json")),
            fmt::format("配置错误: 文件不存在: {}", home / "none.json"));
  const Path broken = home.write("broken.json", "{\"a\":\n  nope}");
  EXPECT_EQ(error_of(read_json_file(broken)),
            fmt::format("JSON 解析错误: {}: expected ident at line 2 column 4", broken));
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
    EXPECT_EQ(*looked, value);
  }
  EXPECT_NE(must(parse_json_shared("{}")), must(parse_json_shared("{}")));
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

/// A layer that shows what it was handed: what was read, what is written, what the file holds now.
Result<std::string> show_layers(const Path&, const std::optional<std::string>& read, std::string_view written,
                                const std::optional<std::string>& now) {
  if (now == "refuse") return fail_message("the file changed the same key");
  return fmt::format("{}|{}|{}", read.value_or("-"), written, now.value_or("-"));
}

TEST(AtomicWrite, AFileChangedSinceTheCommandReadItHasTheCommandsWriteLaidOverWhatItHoldsNow) {
  const TempHome home;
  set_change_layer([](const Path&) { return true; }, &show_layers);
  const Path file = home.write("settings.json", "read");
  WritePlan::laid_over().run([&](Files& files) {
    EXPECT_EQ(must(files.read_file(file)), "read");
    home.write("settings.json", "tool");
    must(files.write_file_atomically(file, "mine"));
    EXPECT_EQ(home.read("settings.json"), "read|mine|tool");
    // What the command wrote is what it knows of the file next.
    must(files.write_file_atomically(file, "again"));
    EXPECT_EQ(home.read("settings.json"), "again");
    // A change the layer cannot lay leaves the file as the other program left it.
    home.write("settings.json", "refuse");
    EXPECT_FALSE(files.write_file_atomically(file, "lost?"));
    EXPECT_EQ(home.read("settings.json"), "refuse");
    // A file found missing that appears meanwhile is laid over too.
    EXPECT_FALSE(files.read_file(home / "new.json"));
    home.write("new.json", "tool");
    must(files.write_file_atomically(home / "new.json", "mine"));
    EXPECT_EQ(home.read("new.json"), "-|mine|tool");
  });
  // Outside the plan nothing was read: the write is the plain replacement.
  home.write("settings.json", "tool");
  must(write_file_atomically(file, "plain"));
  EXPECT_EQ(home.read("settings.json"), "plain");
  set_change_layer({}, {});
  EXPECT_THAT(names_in(home.path()), testing::UnorderedElementsAre("settings.json", "new.json"));
}

// The plan reaches a write by the handle the work is given alone: a write made through it on another thread
// is laid over, and the plain functions on the run's own thread are under no plan.
TEST(AtomicWrite, APlanReachesAWriteOnlyThroughTheHandleTheWorkIsGiven) {
  const TempHome home;
  set_change_layer([](const Path&) { return true; }, &show_layers);
  const Path file = home.write("settings.json", "read");
  WritePlan::laid_over().run([&](Files& files) {
    must(files.read_file(file));
    home.write("settings.json", "tool");
    std::thread([&] { must(files.write_file_atomically(file, "mine")); }).join();
    EXPECT_EQ(home.read("settings.json"), "read|mine|tool");
  });
  set_change_layer({}, {});
}

TEST(AtomicWrite, AWriteThatSlipsInAfterTheLastLookIsFoundInWhatTheExchangeReplacedAndLaidOverToo) {
  const TempHome home;
  set_change_layer([](const Path&) { return true; }, &show_layers);
  const Path file = home.write("config.toml", "read");
  WritePlan::laid_over().run([&](Files& files) {
    must(files.read_file(file));
    // Another program renames its own write into place just before ours.
    bool slipped = false;
    set_write_step_hook([&](WriteStep step, const Path& target) {
      if (step != WriteStep::Rename || target != file || std::exchange(slipped, true)) return;
      const Path theirs = home.write("theirs", "tool");
      ::rename(theirs.c_str(), file.c_str());
    });
    must(files.write_file_atomically(file, "mine"));
    set_write_step_hook({});
    EXPECT_TRUE(slipped);
    EXPECT_EQ(home.read("config.toml"), "read|mine|tool");
  });
  set_change_layer({}, {});
  EXPECT_THAT(names_in(home.path()), testing::UnorderedElementsAre("config.toml"));
}

TEST(AtomicWrite, AFileACommandCouldNotReadForItsSizeIsNeitherWrittenOverNorRemovedNorRenamed) {
  const TempHome home;
  set_change_layer([](const Path&) { return true; }, &show_layers);
  const std::string big(kSettingsFileLimit + 1, 'x');
  const Path file = home.write("settings.json", big);
  const auto refused_for_its_size = [&](const Result<>& done) {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().os_error(), std::errc::file_too_large);
    EXPECT_EQ(done.error().told(), Told::FileTooLarge);
    EXPECT_THAT(done.error().told_values(),
                testing::ElementsAre(path_text(file), fmt::format("{}", kSettingsFileLimit + 1)));
  };
  WritePlan::laid_over().run([&](Files& files) {
    // Read whole by a reader with a larger bound first: the reader that could not read it still decides.
    EXPECT_TRUE(files.read_file(file, kLargeToolFileLimit));
    const auto read = files.read_file(file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().told(), Told::FileTooLarge);
    refused_for_its_size(files.write_file_atomically(file, "{}"));
    refused_for_its_size(files.delete_file(file));
    refused_for_its_size(files.rename_file(home / "other.json", file));
    WritePlan held = WritePlan::held();
    held.run(files, [&](Files& holding) { refused_for_its_size(holding.write_file_atomically(file, "{}")); });
    EXPECT_TRUE(held.release().empty());
  });
  EXPECT_EQ(read_file(file, kLargeToolFileLimit).value_or(""), big);
  set_change_layer({}, {});
}

/// The command's write of `file` (read as "read") with another program's writes made at the numbered renames
/// the write reaches (1: the first), by `at`.
void write_with_renames(const TempHome& home, const Path& file, std::map<int, std::function<void()>> at) {
  set_change_layer([](const Path&) { return true; }, &show_layers);
  WritePlan::laid_over().run([&](Files& files) {
    must(files.read_file(file));
    int renames = 0;
    set_write_step_hook([&](WriteStep step, const Path& target) {
      if (step != WriteStep::Rename || target != file) return;
      if (const auto found = at.find(++renames); found != at.end()) found->second();
    });
    const auto written = files.write_file_atomically(file, "mine");
    set_write_step_hook({});
    set_change_layer({}, {});
    must(written);
  });
  (void)home;
}

// Without an exchange, a write of another program made at any moment of ours is laid over: just before the
// exchange that is refused, just after the last look (where the file system makes hard links: the file is
// set aside, and ours linked in its place), and just after the rename or while the name is missing between
// the two steps. Where hard links are refused too, the last look and the read after the rename are all
// there is.
TEST(AtomicWrite, WithoutAnExchangeAWriteOfAnotherProgramAroundTheReplacementIsLaidOverToo) {
  const TempHome home;
  refuse_exchange = true;
  const Path file = home / "config.toml";
  const auto theirs = [&](std::string_view text) {
    return [&home, &file, text = std::string(text)] {
      const Path written = home.write("theirs", text);
      ::rename(written.c_str(), file.c_str());
    };
  };
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "with hard links" : "without them");
    refuse_links = !links;
    // Just before the exchange that is refused.
    home.write("config.toml", "read");
    write_with_renames(home, file, {{1, theirs("tool")}});
    EXPECT_EQ(home.read("config.toml"), "read|mine|tool");
    // Just after the plain rename, or the setting aside.
    home.write("config.toml", "read");
    int renamed = 0;
    write_with_renames(home, file, {{2, [&] { after_rename = [&] { ++renamed, theirs("tool again")(); }; }}});
    EXPECT_EQ(renamed, 1);
    EXPECT_EQ(home.read("config.toml"), "read|mine|tool again");
    EXPECT_THAT(names_in(home.path()), testing::UnorderedElementsAre("config.toml"));
    if (!links) continue;
    // Just after the last look, before the file is set aside.
    home.write("config.toml", "read");
    write_with_renames(home, file, {{2, [&] { before_rename = theirs("tool after the look"); }}});
    EXPECT_EQ(home.read("config.toml"), "read|mine|tool after the look");
    EXPECT_THAT(names_in(home.path()), testing::UnorderedElementsAre("config.toml"));
  }
  refuse_links = false;
  refuse_exchange = false;
}

TEST(AtomicWrite, TwoWritesOfAnotherProgramAroundTheExchangeAreBothLaidOver) {
  const TempHome home;
  const Path file = home.write("config.toml", "read");
  const auto theirs = [&](std::string_view text) {
    const Path written = home.write("theirs", text);
    ::rename(written.c_str(), file.c_str());
  };
  // One just before the exchange, and one made over ours before it is put back.
  write_with_renames(home, file, {{1, [&] { theirs("tool 1"); }}, {2, [&] { theirs("tool 2"); }}});
  const std::string laid = home.read("config.toml");
  EXPECT_THAT(laid, testing::HasSubstr("tool 1"));
  EXPECT_THAT(laid, testing::HasSubstr("tool 2"));
  EXPECT_THAT(laid, testing::HasSubstr("mine"));
  EXPECT_THAT(names_in(home.path()), testing::UnorderedElementsAre("config.toml"));
}

TEST(AtomicWrite, AFolderALinkOrAReadOnlyFilePutInTheFilesPlaceWhileItIsWrittenIsNeverWrittenOver) {
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "with the exchange" : "without it");
    refuse_exchange = !exchange;
    const TempHome home;
    const Path file = home.write("settings.json", "read");
    set_change_layer([](const Path&) { return true; }, &show_layers);
    const auto write_with = [&](const std::function<void()>& meanwhile) {
      return WritePlan::laid_over().run([&](Files& files) {
        must(files.read_file(file));
        bool done = false;
        set_write_step_hook([&](WriteStep step, const Path& target) {
          if (step == WriteStep::Rename && target == file && !std::exchange(done, true)) meanwhile();
        });
        auto written = files.write_file_atomically(file, "mine");
        set_write_step_hook({});
        return written;
      });
    };
    // A folder, with the user's file in it.
    EXPECT_FALSE(write_with([&] {
      std::filesystem::remove(file);
      home.write("settings.json/mine.txt", "the user's");
    }));
    EXPECT_EQ(home.read("settings.json/mine.txt"), "the user's");
    EXPECT_THAT(names_in(home.path()), testing::UnorderedElementsAre("settings.json"));
    std::filesystem::remove_all(file);
    // A link: it stays one, and the write goes where it leads.
    home.write("settings.json", "read");
    home.write("elsewhere.json", "read");
    must(write_with([&] {
      std::filesystem::remove(file);
      std::filesystem::create_symlink(home / "elsewhere.json", file);
    }));
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(home.read("elsewhere.json"), "mine");
    std::filesystem::remove(file);
    // A file its owner made read-only (which binds all but the superuser).
    home.write("settings.json", "read");
    if (geteuid() != 0) {
      EXPECT_FALSE(write_with([&] { chmod(file.c_str(), 0444); }));
      EXPECT_EQ(home.read("settings.json"), "read");
    } else {
      must(write_with([&] { chmod(file.c_str(), 0444); }));
    }
    EXPECT_EQ(mode_of(file), 0444u);
    EXPECT_THAT(names_in(home.path()), testing::UnorderedElementsAre("settings.json", "elsewhere.json"));
    set_change_layer({}, {});
  }
  refuse_exchange = false;
}

TEST(HeldWrites, HoldsWritesAndDeletionsReadsThemBackAndMakesThemLater) {
  const TempHome home;
  const Path kept = home.write("a.json", "old");
  const Path gone = home.write("b.env", "old");
  WritePlan plan = WritePlan::held();
  plan.run([&](Files& files) {
    must(files.write_file_atomically(kept, "new"));
    must(files.delete_file(gone));
    must(files.write_file_atomically(kept, "newer"));
    EXPECT_EQ(must(files.read_file(kept)), "newer");
    EXPECT_FALSE(files.path_exists(gone));
    EXPECT_FALSE(files.read_file(gone));
  });
  const std::vector<HeldWrite> held = plan.release();
  EXPECT_EQ(home.read("a.json"), "old");
  EXPECT_EQ(home.read("b.env"), "old");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].bytes, "newer");
  EXPECT_EQ(held[1].bytes, std::nullopt);
  Files plain;
  for (const auto& write : held) must(plain.make_held_write(write));
  EXPECT_EQ(home.read("a.json"), "newer");
  EXPECT_FALSE(home.has("b.env"));
}

TEST(HeldWrites, HeldAsReadTheFilesReadAsTheCommandReadThemAndAnotherProgramsWriteIsLaidOverWhenMade) {
  const TempHome home;
  set_change_layer([](const Path&) { return true; }, &show_layers);
  const Path file = home.write("settings.json", "read");
  const Path unread = home.write("other.json", "disk");
  WritePlan::laid_over().run([&](Files& files) {
    EXPECT_EQ(must(files.read_file(file)), "read");
    EXPECT_FALSE(files.read_file(home / "new.json"));
    home.write("settings.json", "tool");
    home.write("new.json", "tool");
    WritePlan plain = WritePlan::held();
    plain.run(files, [&](Files& holding) { EXPECT_EQ(must(holding.read_file(file)), "tool"); });
    WritePlan as_read = WritePlan::held_as_read();
    as_read.run(files, [&](Files& holding) {
      EXPECT_EQ(must(holding.read_file(file)), "read");
      EXPECT_FALSE(holding.path_exists(home / "new.json"));
      EXPECT_FALSE(holding.is_file(home / "new.json"));
      EXPECT_FALSE(holding.read_file(home / "new.json"));
      // A file the command never read is read as it is.
      EXPECT_EQ(must(holding.read_file(unread)), "disk");
      must(holding.write_file_atomically(file, "mine"));
      EXPECT_EQ(must(holding.read_file(file)), "mine");
    });
    const std::vector<HeldWrite> held = as_read.release();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(home.read("settings.json"), "tool");
    must(files.make_held_write(held[0]));
    EXPECT_EQ(home.read("settings.json"), "read|mine|tool");
  });
  set_change_layer({}, {});
}

}  // namespace
}  // namespace quilvane::test
