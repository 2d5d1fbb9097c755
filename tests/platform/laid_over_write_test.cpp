// The laid-over write and the held one: a command's change laid over what another program wrote meanwhile,
// with the exchange of two names and without it, and the writes held until they are noted.
#include <functional>
#include <map>
#include <ranges>
#include <set>
#include <thread>

#include <dlfcn.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_readings.h"
#include "base/told_kinds.h"
#include "file_calls.h"
#include "file_looks.h"
#include "platform/file_rollback.h"
#include "platform/files.h"
#include "platform/folder_links.h"
#include "platform/json_files.h"
#include "platform/own_files.h"
#include "platform/write_plan.h"
#include "support/expect.h"
#include "support/temp_home.h"

using namespace file_calls;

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
  must(own_files::write_file_atomically(file, "plain"));
  EXPECT_EQ(home.read("settings.json"), "plain");
  set_change_layer({}, {});
  EXPECT_THAT(names_in(home.path()), testing::UnorderedElementsAre("settings.json", "new.json"));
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
    held.run(files, [&](Files& files) { refused_for_its_size(files.write_file_atomically(file, "{}")); });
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

// Without an exchange, ours takes the file's name by one rename, so that the name is never missing, and a
// write of another program made at any moment of ours is laid over: just before the exchange that is
// refused, renamed over the file after the last look (written before it), written in place just before the
// rename, and renamed over ours just after it. With hard links or without, the same.
TEST(AtomicWrite, WithoutAnExchangeTheNameIsNeverMissingAndAWriteOfAnotherProgramAroundItIsLaidOver) {
  const TempHome home;
  refuse_exchange = true;
  const Path file = home / "config.toml";
  const auto theirs = [&](std::string_view text) {
    return [&home, &file, text = std::string(text)] {
      const Path written = home.write("theirs", text);
      ::rename(written.c_str(), file.c_str());
    };
  };
  const auto written_with = [&](std::map<int, std::function<void()>> at) {
    home.write("config.toml", "read");
    name_watched = file.native();
    name_missing = 0;
    write_with_renames(home, file, std::move(at));
    name_watched.clear();
    EXPECT_EQ(name_missing, 0);
    EXPECT_THAT(names_in(home.path()), testing::UnorderedElementsAre("config.toml"));
    return home.read("config.toml");
  };
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "with hard links" : "without them");
    refuse_links = !links;
    EXPECT_EQ(written_with({{1, theirs("tool")}}), "read|mine|tool");
    EXPECT_EQ(written_with({{2,
                             [&] {
                               const Path written = home.write("theirs", "tool after the look");
                               before_rename = [written, &file] { ::rename(written.c_str(), file.c_str()); };
                             }}}),
              "read|tool after the look|mine");
    EXPECT_EQ(written_with({{2, [&] { before_rename = [&] { home.write("config.toml", "in place"); }; }}}),
              "read|in place|mine");
    int renamed = 0;
    EXPECT_EQ(written_with({{2, [&] { after_rename = [&] { ++renamed, theirs("tool again")(); }; }}}),
              "read|mine|tool again");
    EXPECT_EQ(renamed, 1);
    // Where there was no file, one another program makes while ours is written is laid over, not replaced.
    home.write("config.toml", "read");
    std::filesystem::remove(file);
    set_change_layer([](const Path&) { return true; }, &show_layers);
    WritePlan::laid_over().run([&](Files& files) {
      EXPECT_FALSE(files.read_file(file));
      set_write_step_hook([&](WriteStep step, const Path& target) {
        if (step == WriteStep::Rename && target == file && !std::filesystem::exists(file)) theirs("made")();
      });
      const auto written = files.write_file_atomically(file, "mine");
      set_write_step_hook({});
      must(written);
    });
    set_change_layer({}, {});
    EXPECT_EQ(home.read("config.toml"), "-|mine|made");
  }
  refuse_links = false;
  refuse_exchange = false;
}

/// A file of words, laid over as a set, as the keys of a file are: the words the write added and took away,
/// over what the file holds now.
std::set<std::string> words_of(std::string_view text) {
  std::set<std::string> words;
  for (const auto word : std::views::split(text, ' '))
    if (!word.empty()) words.emplace(word.begin(), word.end());
  return words;
}

std::string text_of(const std::set<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

Result<std::string> lay_words(const Path&, const std::optional<std::string>& read, std::string_view written,
                              const std::optional<std::string>& now) {
  std::set<std::string> laid = words_of(now.value_or(""));
  const std::set<std::string> before = words_of(read.value_or("")), after = words_of(written);
  for (const std::string& word : before)
    if (!after.contains(word)) laid.erase(word);
  for (const std::string& word : after)
    if (!before.contains(word)) laid.insert(word);
  return text_of(laid);
}

/// A tool that writes its own file as the tools do: read, its last word replaced by a new one, renamed over
/// the file. Each of its words is kept when a later write of it found it, or the file holds it at the end.
struct WordWriter {
  const TempHome& home;
  Path file;
  int made = 0;
  std::set<std::string> found;

  /// Writes beside the file; `put` renames it over the file.
  void prepare() {
    std::set<std::string> words = words_of(home.read(file.filename()));
    std::erase_if(words, [&](const std::string& word) {
      if (!word.starts_with("tool")) return false;
      found.insert(word);
      return true;
    });
    words.insert(fmt::format("tool{}", ++made));
    home.write("theirs", text_of(words));
  }
  void put() const { ::rename((home / "theirs").c_str(), file.c_str()); }
  void write() {
    prepare();
    put();
  }
  std::vector<std::string> lost(const std::string& kept) const {
    std::vector<std::string> lost;
    for (int n = 1; n <= made; ++n)
      if (const std::string word = fmt::format("tool{}", n);
          !found.contains(word) && !words_of(kept).contains(word))
        lost.push_back(word);
    return lost;
  }
};

// Without an exchange, a write of another program that ours replaced in the moment before our rename (begun
// before ours, renamed over the file between our last look and our rename) is laid back over ours however
// many rounds meet the tool writing again: the write goes on until it is in, and where the tool never stops
// long enough, what the file should hold is kept beside it. A write the tool makes from ours after our rename
// holds our change: the write is in, however often the tool goes on writing.
TEST(AtomicWrite, WithoutAnExchangeAToolsWriteOursReplacedIsLaidBackHoweverLongTheToolGoesOnWriting) {
  refuse_exchange = true;
  struct Case {
    const char* name;
    bool before_ours;  // the tool's first write is renamed over the file just before ours, else just after
    int writes;        // how many more writes the tool makes, one at each rename the command's write reaches
  };
  for (const Case& cell : {Case{"replaced by ours, then 20 more", true, 20},
                           Case{"replaced by ours, then never stopping", true, 1 << 30},
                           Case{"made from ours, then never stopping", false, 1 << 30}}) {
    SCOPED_TRACE(cell.name);
    const TempHome home;
    const Path file = home.write("config.toml", "hand");
    WordWriter tool{home, file};
    set_change_layer([](const Path&) { return true; }, &lay_words);
    const Result<> written = WritePlan::laid_over().run([&](Files& files) {
      must(files.read_file(file));
      // Written before ours began, renamed over the file in the moment before ours.
      if (cell.before_ours) {
        tool.prepare();
        before_rename = [&] { tool.put(); };
      }
      int renames = 0;
      set_write_step_hook([&](WriteStep step, const Path& target) {
        if (step != WriteStep::Rename || target != file) return;
        if (++renames == 2 && !cell.before_ours) after_rename = [&] { tool.write(); };
        if (renames > 2 && tool.made <= cell.writes) tool.write();
      });
      auto done = files.write_file_atomically(file, "hand mine");
      set_write_step_hook({});
      return done;
    });
    set_change_layer({}, {});
    const std::string now = home.read("config.toml");
    std::vector<std::string> names = names_in(home.path());
    std::erase(names, "config.toml");
    std::erase(names, "theirs");
    // The write is in, with the work's change in the name.
    must(written);
    EXPECT_THAT(words_of(now), testing::IsSupersetOf({"hand", "mine"}));
    if (cell.before_ours && cell.writes == 1 << 30) {
      // The tool never stopped long enough: what the file should hold is beside it.
      ASSERT_EQ(names.size(), 1u);
      EXPECT_THAT(names[0], testing::StartsWith("config.toml.aside."));
      const std::string kept = home.read(names[0]);
      EXPECT_THAT(words_of(kept), testing::IsSupersetOf({"hand", "mine", "tool1"}));
      EXPECT_THAT(tool.lost(kept + " " + now), testing::IsEmpty());
      continue;
    }
    EXPECT_THAT(names, testing::IsEmpty());
    EXPECT_THAT(tool.lost(now), testing::IsEmpty());
  }
  refuse_exchange = false;
}

// A rollback of laid-over work takes back what the work wrote, laid over the file as it is, and leaves a file
// none of its writes reached as another program left it, rather than putting back an older copy of that
// program's own writes.
TEST(FileRollback, UnderALaidOverPlanAFileNoWriteOfTheWorkReachedIsLeftAsAnotherProgramLeftIt) {
  const TempHome home;
  const Path untouched = home.write("settings.json", "hand tool1");
  const Path written = home.write("other.json", "hand");
  set_change_layer([](const Path&) { return true; }, &lay_words);
  WritePlan::laid_over().run([&](Files& files) {
    must(files.read_file(untouched));
    must(files.read_file(written));
    // The tool writes its file after the work read it, and again after the capture.
    home.write("settings.json", "hand tool2");
    FileRollback rollback(files);
    must(rollback.capture({untouched, written}));
    home.write("settings.json", "hand tool3");
    must(files.write_file_atomically(written, "hand mine"));
    must(rollback.restore());
  });
  set_change_layer({}, {});
  EXPECT_EQ(home.read("settings.json"), "hand tool3");
  EXPECT_EQ(home.read("other.json"), "hand");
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

TEST(AtomicWrite, APlanReachesAWriteOnlyThroughTheHandleTheWorkIsGiven) {
  const TempHome home;
  set_change_layer([](const Path&) { return true; }, &show_layers);
  const Path file = home.write("settings.json", "read");
  WritePlan::laid_over().run([&](Files& files) {
    must(files.read_file(file));
    home.write("settings.json", "tool");
    std::thread([&] { must(files.write_file_atomically(file, "mine")); }).join();
    EXPECT_EQ(home.read("settings.json"), "read|mine|tool");
    // A plain call on the plan's own thread is under no plan: its reading is not the plan's, and its write is
    // made as given, over what the tool wrote.
    const Path other = home.write("other.json", "read");
    must(read_file(other));
    EXPECT_FALSE(files.reading(other));
    home.write("other.json", "tool");
    must(own_files::write_file_atomically(other, "mine"));
    EXPECT_EQ(home.read("other.json"), "mine");
  });
  // Nor is it held by a held plan.
  WritePlan held = WritePlan::held();
  held.run([&](Files&) { must(own_files::write_file_atomically(file, "made")); });
  EXPECT_TRUE(held.release().empty());
  EXPECT_EQ(home.read("settings.json"), "made");
  set_change_layer({}, {});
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
  Files no_plan;
  for (const auto& write : held) must(no_plan.make_held_write(write));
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
