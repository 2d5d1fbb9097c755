// The write of a file the plan in force knows: where the file changed since the work read it, the work's
// change is laid over what it holds, and a write of another program that slips in while ours takes the
// file's place is found and laid over too. With the exchange of two names in one step, what ours replaced is
// at the temporary's name: one that is not the file last looked at goes back at once. Without it (asked once
// a file system, with two files of ours), ours takes the name by one rename, so that the name is never
// missing, and only where nothing but ours was made, written or renamed in the folder since the round looked
// at the file (`arrivals.h`): another program writing there is waited out, in the next round, rather than
// replaced and laid back, which a tool writing again meanwhile would read without its own write. What the
// rename replaces is held open first, and so are the files written in the folder in the moments before, so
// that a write renamed over the file in the last moment is read too. A write found there is laid over ours,
// and the rounds after go on, not counted, until ours stands in the name with it; a write made over ours
// from ours holds the change, and ends the write. Where the other program never stops long enough, what the
// file should hold is kept beside it, set aside (`TemporaryKind::SetAside`), which the start keeps where the
// name holds something else, and the log names it; the write is in where the name holds the work's change,
// and fails with the reason where it does not. Only a write made, written and renamed over the file wholly
// between our last look at the folder and our rename taking the name cannot be read. The look is the last
// call before the rename, so no further check can stand nearer to it; that moment opens only where this
// thread is off the processor between the two, or where our rename waits for the folder while the other
// program makes its file there, and that program's rename takes the folder first. The log tells each such
// write.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "base/log.h"
#include "base/rollback.h"
#include "base/told.h"
#include "platform/linux/arrivals.h"
#include "platform/linux/replacing.h"
#include "platform/temporary_files.h"

namespace quilvane::replacing {
namespace {

/// Says once in the log that a file system of the files written cannot exchange two names in one step.
void tell_no_exchange(const Path& target) {
  static std::atomic<bool> told = false;
  if (told.exchange(true)) return;
  log::warn(
      "{} 所在的文件系统不支持原子交换 (RENAME_EXCHANGE)：替换文件时以一次改名放入新文件，"
      "其他程序正在该文件夹写入时等其写完，并保留被替换的文件，把其他程序在此期间的写入叠加回去",
      target.parent_path());
}

/// Says that another program's write took the file's name in the moment before ours, too late to be held.
void tell_overtaken(const Path& target) {
  log::warn("{} 在替换的瞬间被其他程序写入，该次写入未能读回；文件现为本程序写入的内容", target);
}

/// What each file system (by device) the process wrote on answered when asked to exchange two names.
std::mutex exchange_answers_lock;
std::vector<std::pair<dev_t, bool>> exchange_answers;

std::optional<dev_t> device_of_folder(const Path& target) {
  struct stat status{};
  if (::stat(target.parent_path().c_str(), &status) != 0) return std::nullopt;
  return status.st_dev;
}

void note_exchange_answer(dev_t device, bool exchanges) {
  const std::scoped_lock held(exchange_answers_lock);
  for (auto& [known, answer] : exchange_answers) {
    if (known == device) {
      answer = exchanges;
      return;
    }
  }
  exchange_answers.emplace_back(device, exchanges);
}

void note_without_exchange(const Path& target) {
  if (const std::optional<dev_t> device = device_of_folder(target)) note_exchange_answer(*device, false);
}

/// Whether the file system of the target's folder exchanges two names in one step: asked once a file
/// system, before the first write there, with two files of ours beside the target, so that a write where it
/// cannot watches the folder from its first round and the log says so even where no write gets as far as
/// its rename.
bool exchanges(const Path& target) {
  const std::optional<dev_t> device = device_of_folder(target);
  if (!device) return true;
  {
    const std::scoped_lock held(exchange_answers_lock);
    for (const auto& [known, answer] : exchange_answers)
      if (known == *device) return answer;
  }
  bool answer = true;
  auto one = create_temporary_beside(target);
  auto other = create_temporary_beside(target);
  if (one && other &&
      renameat2(AT_FDCWD, one->path.c_str(), AT_FDCWD, other->path.c_str(), RENAME_EXCHANGE) != 0)
    answer = errno != EINVAL && errno != ENOSYS;
  for (const auto* made : {&one, &other})
    if (*made) unlink((*made)->path.c_str());
  note_exchange_answer(*device, answer);
  if (!answer) tell_no_exchange(target);
  return answer;
}

/// Whether two looks at a name saw the same file as it was: a rename over it makes another inode, a write
/// in place another size or modification time, a change of its mode (`changed`) another change time, which
/// a rename of the file changes too.
bool same_file(const struct stat& one, const struct stat& other, bool changed = false) {
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino && one.st_size == other.st_size &&
         same(one.st_mtim, other.st_mtim) && (!changed || same(one.st_ctim, other.st_ctim));
}

/// Whether the file at `path` is one its owner made read-only: not ours to change.
bool made_read_only(const Path& path) { return access(path.c_str(), W_OK) != 0 && errno == EACCES; }

std::optional<struct stat> look_at(const Path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

/// What one round of a laid-over write did.
enum class Round {
  Done,       ///< the write is in place
  LookAgain,  ///< another program wrote the file meanwhile: the next round lays the change over it
  Retarget,   ///< a link took the file's place meanwhile: the write goes where it leads
  /// ours is in place, but what it replaced held another program's write, now laid over ours: the next round
  /// puts that in, and does not count, so that the write never ends with that program's write taken out
  LaidOverOurs,
};

/// One round of the write: the file looked at, ours written beside it with the change laid over what it
/// held then, and put in its place, where the file is still the one looked at.
class LaidOverRound {
 public:
  LaidOverRound(const Path& target, const TemporaryFile& temporary, std::optional<struct stat> seen,
                std::optional<std::string>& expected, std::string& intended, FileAccess access,
                std::optional<Arrivals>& arrivals)
      : target_(target),
        temporary_(temporary),
        seen_(seen),
        expected_(expected),
        intended_(intended),
        access_(access),
        arrivals_(arrivals) {}

  LaidOverRound(const LaidOverRound&) = delete;
  LaidOverRound& operator=(const LaidOverRound&) = delete;

  /// Puts ours in the file's place: by an exchange with it, or where none was, by a rename that replaces
  /// nothing. Where the exchange is refused, by one rename (`arrivals` watches the folder: from the round's
  /// start where the file system was found to refuse it before, from the refusal otherwise).
  Result<Round> swap() {
    if (const std::error_code fault = injected_file_fault(target_)) return fail(failed(fault));
    if (made_read_only(target_)) return fail(failed(last_os_error()));
    // The last look, just before the exchange: a file that is not the one looked at is looked at again
    // before ours is ever in its place, where the tool that wrote it could read ours.
    if (expected_ && seen_) {
      if (const auto standing = look_at(target_);
          standing && S_ISREG(standing->st_mode) && !same_file(*standing, *seen_))
        return Round::LookAgain;
    }
    reach_write_step(WriteStep::Rename, target_);
    const unsigned mode = expected_ ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (renameat2(AT_FDCWD, temporary_.path.c_str(), AT_FDCWD, target_.c_str(), mode) == 0) {
      if (expected_) return exchanged();
      placed_ = true;
      return Round::Done;
    }
    const std::error_code error = last_os_error();
    if ((expected_ && error == std::errc::no_such_file_or_directory) ||
        (!expected_ && error == std::errc::file_exists))
      return Round::LookAgain;
    if (error != std::errc::invalid_argument && error != std::errc::function_not_supported)
      return fail(failed(error));
    tell_no_exchange(target_);
    if (!expected_) return make_without_exchange();
    note_without_exchange(target_);
    if (!arrivals_) arrivals_.emplace(target_);
    return replace_without_exchange();
  }

  /// What ours replaced, once in place by an exchange: at the temporary's name; none where ours replaced
  /// nothing or was renamed over it (which lays what it replaced over ours itself).
  const Path& replaced_at() const { return replaced_at_; }

  /// Whether ours took the file's name in this round, to stay.
  bool placed() const { return placed_; }

 private:
  AppError failed(std::error_code error) const { return replace_failed(temporary_.path, target_, error); }

  Result<> put_back() {
    reach_write_step(WriteStep::Rename, target_);
    if (renameat2(AT_FDCWD, temporary_.path.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0)
      return fail(failed(last_os_error()));
    return {};
  }

  /// What the exchange replaced is at the temporary's name now. A link put in the file's place meanwhile goes
  /// back, and the write follows it; a folder or anything else but a file goes back too: neither is written
  /// over. A file that is not the one last looked at (another program renamed its write over it or wrote it
  /// since) goes back at once, before that program can read ours in its place, and the next round lays the
  /// change over it.
  Result<Round> exchanged() {
    const auto displaced = look_at(temporary_.path);
    if (!displaced || !S_ISREG(displaced->st_mode)) {
      TRY(put_back());
      if (displaced && S_ISLNK(displaced->st_mode)) return Round::Retarget;
      return fail(failed(std::make_error_code(std::errc::is_a_directory)));
    }
    if (seen_ && same_file(*displaced, *seen_)) {
      // A file its owner made read-only meanwhile is not written over either.
      if (made_read_only(temporary_.path)) {
        const std::error_code error = last_os_error();
        TRY(put_back());
        return fail(failed(error));
      }
      // It keeps the owner and mode of what it replaced.
      if (access_ == FileAccess::KeepExisting) copy_access(*displaced, temporary_.descriptor);
      replaced_at_ = temporary_.path;
      placed_ = true;
      return Round::Done;
    }
    TRY(put_back());
    return lay_over_write_made_over_ours();
  }

  /// After an exchange put back: another write in between, made over ours, has what it changed in ours laid
  /// over the one that went back, so that neither of the two is lost. Where that cannot be told, the newest
  /// stays.
  Result<Round> lay_over_write_made_over_ours() {
    const std::optional<std::string> newer = current_content(temporary_.path).value_or(intended_);
    if (!newer || *newer == intended_) return Round::LookAgain;
    const std::optional<std::string> back = TRY(current_content(target_));
    auto merged = plan_in_force::lay_over(target_, intended_, *newer, back);
    if (!merged) {
      if (rename(temporary_.path.c_str(), target_.c_str()) != 0) return fail(failed(last_os_error()));
      return Round::LookAgain;
    }
    intended_ = TRY(plan_in_force::lay_over(target_, expected_, intended_, *merged));
    expected_ = back;
    return Round::LookAgain;
  }

  /// A file system that cannot exchange, where no file was: made only where none appeared meanwhile.
  Result<Round> make_without_exchange() {
    if (link(temporary_.path.c_str(), target_.c_str()) == 0) {
      placed_ = true;
      return Round::Done;
    }
    if (errno == EEXIST) return Round::LookAgain;
    reach_write_step(WriteStep::Rename, target_);
    // Without hard links either: renamed only where the name is still missing and no other program writes
    // in the folder now, which could put its own file there in the next moment.
    if (entry_at(target_) != Entry::Missing) return Round::LookAgain;
    if (arrivals_ && !arrivals_->quiet(temporary_.path)) return Round::LookAgain;
    if (rename(temporary_.path.c_str(), target_.c_str()) != 0) return fail(failed(last_os_error()));
    placed_ = true;
    // Read again: a write made over ours meanwhile is laid over in the next round.
    return TRY(current_content(target_)) == intended_ ? Round::Done : Round::LookAgain;
  }

  /// A file system that cannot exchange, over the file looked at: ours takes its name by one rename, so that
  /// the name is never missing. What the rename replaces is held first, open, so that a write made in it in
  /// place stays readable, and so are the files written in the folder in the moments before, so that a write
  /// another program renamed over the file after the last look still is; a write made in the folder since the
  /// round looked is waited out. What the rename needs is taken first, so that nothing but the last look (by
  /// the same identity, and at the folder) stands between it and the rename.
  Result<Round> replace_without_exchange() {
    if (!seen_) return Round::LookAgain;
    if (access_ == FileAccess::KeepExisting) copy_access(*seen_, temporary_.descriptor);
    const FileDescriptor kept(
        ::open(target_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!kept) {
      if (errno == ELOOP) return Round::Retarget;
      if (errno == ENOENT) return Round::LookAgain;
      return fail(failed(last_os_error()));
    }
    struct stat held{};
    if (fstat(kept.get(), &held) != 0) return fail(failed(last_os_error()));
    if (!S_ISREG(held.st_mode)) return fail(failed(std::make_error_code(std::errc::is_a_directory)));
    if (!same_file(held, *seen_, true)) return Round::LookAgain;
    reach_write_step(WriteStep::Rename, target_);
    arrivals_->hold(temporary_.path);
    const auto standing = look_at(target_);
    if (!standing) return Round::LookAgain;
    if (S_ISLNK(standing->st_mode)) return Round::Retarget;
    if (!S_ISREG(standing->st_mode)) return fail(failed(std::make_error_code(std::errc::is_a_directory)));
    if (!same_file(*standing, *seen_, true)) return Round::LookAgain;
    // Another program writing in the folder now may rename its write over the file in the next moment:
    // ours waits it out, so that a rename replaces only what was looked at but for a write made wholly in
    // the moment since.
    if (!arrivals_->quiet(temporary_.path)) return Round::LookAgain;
    if (rename(temporary_.path.c_str(), target_.c_str()) != 0) return fail(failed(last_os_error()));
    placed_ = true;
    std::string replaced = read_held(kept.get(), target_, kLargeToolFileLimit).value_or(*expected_);
    if (const Arrivals::Overtaken overtaken = arrivals_->before_ours(temporary_.path); overtaken.happened) {
      if (!overtaken.content) tell_overtaken(target_);
      replaced = overtaken.content.value_or(*expected_);
    }
    return settle_without_exchange(replaced);
  }

  /// Once ours took the name by a rename: a change found in what it replaced is laid over ours, and so is one
  /// found in the name now (a write made over ours since), in the next round.
  Result<Round> settle_without_exchange(const std::string& replaced) {
    if (replaced != *expected_) {
      std::string ours = intended_;
      intended_ = TRY(plan_in_force::lay_over(target_, expected_, replaced, ours));
      expected_ = std::move(ours);
      return Round::LaidOverOurs;
    }
    return TRY(current_content(target_)) == intended_ ? Round::Done : Round::LookAgain;
  }

  const Path& target_;
  const TemporaryFile& temporary_;
  const std::optional<struct stat> seen_;
  std::optional<std::string>& expected_;
  std::string& intended_;
  const FileAccess access_;
  std::optional<Arrivals>& arrivals_;
  Path replaced_at_;
  bool placed_ = false;
};

/// Where a write ends with a write of another program that ours replaced not laid back over the file, what
/// the file should hold (that write with ours laid over it) is kept beside it as a file set aside, which the
/// start keeps where the name holds something else, and the log names it.
void keep_owed_beside(const Path& target, const std::string& owed) {
  const Path aside = temporary_name(TemporaryKind::SetAside, target.native(), unique_suffix());
  const TemporaryFile kept{
      aside,
      FileDescriptor(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR))};
  if (!kept.descriptor || !fill_temporary(kept, target, owed)) {
    log::error("{} 在写入期间不断被改动，其他程序的一次写入未能放回，也未能保留在旁", target);
    return;
  }
  sync_folder(target.parent_path());
  log::warn("{} 在写入期间不断被改动，其他程序的一次写入未能放回，已连同本程序的改动保留在 {}", target,
            aside);
}

/// What the file holds now, where it holds the work's change from `read` to `written`: another program
/// wrote it from ours.
std::optional<std::string> holding_change(const Path& target, const std::optional<std::string>& read,
                                          const std::string& written) {
  auto now = current_content(target);
  if (!now || !*now) return std::nullopt;
  const auto laid = plan_in_force::lay_over(target, read, written, *now);
  if (!laid || *laid != **now) return std::nullopt;
  return std::move(**now);
}

/// What a write that is in place leaves: the folder durable, and what the work wrote known to its plan.
Result<> finished(const PlansInForce& plans, const Path& target, const Path& key, std::string intended) {
  sync_folder(target.parent_path());
  plan_in_force::remember_written(plans, key, std::move(intended));
  return {};
}

}  // namespace

/// The temporary file takes the target's place by an exchange, so that a write of another program that
/// slipped in after the last look is found in what was replaced: it is put back, and laid over in the next
/// round. Where the file system cannot exchange, ours takes the name by one rename, so that the name is never
/// missing, once no other program writes in the folder, with what it replaced held open and the files written
/// there just before too: a write of another program found in what was replaced, or in the name after the
/// rename, is laid over in the next round. A
/// write that leaves ours in the name without such a write laid back over it goes on until it is (or keeps
/// it beside, `keep_owed_beside`), and one made over ours from ours, which holds the change already, ends it.
Result<> replace_laid_over(const PlansInForce& plans, const Path& named, const Path& key,
                           std::optional<std::string> expected, std::string intended, FileAccess access) {
  // The rounds that find the file changed before ours is in place, at most; and all the rounds while ours
  // stands in the name without another program's write that it replaced, which they lay back over it.
  constexpr int kRounds = 8;
  constexpr int kOwedRoundsAtMost = 256;
  Path target = TRY(follow_links(named));
  // Whether ours took the name in an earlier round, and whether it stands there without a write it replaced
  // (which `intended` holds, with ours laid over it).
  bool placed = false;
  bool owed = false;
  // The work's own change, as it first asked for it.
  const std::optional<std::string> first_read = expected;
  const std::string first_written = intended;
  for (int round = 0, counted = 0; counted < kRounds || (owed && round < kOwedRoundsAtMost); ++round) {
    // Where the exchange is refused, what arrives in the folder is watched from the round's start.
    std::optional<Arrivals> arrivals;
    if (!exchanges(target)) arrivals.emplace(target);
    // The file as it is looked at: what identifies it first, so that a file replaced meanwhile is never
    // taken for the one read.
    const std::optional<struct stat> seen = look_at(target);
    // A file caught half-saved in place is not taken for what another program wrote: it is read again.
    std::optional<std::string> now = TRY(settled_content(target, {expected ? expected->size() : 0}));
    if (now != expected) {
      intended = TRY(plan_in_force::lay_over(target, expected, intended, now));
      expected = std::move(now);
    }
    // Nothing left to change: a write made over ours from ours holds the change already, and a change that
    // the file holds as it is (where ours never took its place) is no write, which leaves the work's reading
    // as it was: what the file holds beyond it is another program's, which a later write of the work, or the
    // rollback of one refused later, lays its own change over and keeps.
    if (expected == intended && placed) return finished(plans, target, key, std::move(intended));
    if (expected == intended && access == FileAccess::KeepExisting) return {};
    const TemporaryFile temporary = TRY(create_temporary_beside(target));
    Rollback remove_temporary([&] { unlink(temporary.path.c_str()); });
    TRY(fill_temporary(temporary, target, intended));
    LaidOverRound swapping(target, temporary, seen, expected, intended, access, arrivals);
    const Round done = TRY(swapping.swap());
    placed = placed || swapping.placed();
    switch (done) {
      case Round::Done: break;
      case Round::LookAgain: ++counted; continue;
      case Round::LaidOverOurs: owed = true; continue;
      case Round::Retarget:
        ++counted;
        TRY(check_link_guard(named));
        target = TRY(follow_links(named));
        continue;
    }
    // A write in place within the same moment as the last look leaves the file as it was seen: what ours
    // replaced is read once ours is in place, and a change found there is laid over ours.
    if (!swapping.replaced_at().empty()) {
      if (auto replaced = settled_content(swapping.replaced_at(), {expected ? expected->size() : 0});
          replaced && *replaced != expected) {
        std::string ours = intended;
        intended = TRY(plan_in_force::lay_over(target, expected, **replaced, ours));
        expected = std::move(ours);
        owed = true;
        continue;
      }
    }
    // What the exchange replaced, or the second name of a file made by a link, goes.
    remove_temporary.commit();
    if (entry_at(temporary.path) != Entry::Missing) {
      reach_write_step(WriteStep::Unlink, temporary.path);
      unlink(temporary.path.c_str());
    }
    return finished(plans, target, key, std::move(intended));
  }
  // A write of another program that ours replaced and the rounds could not lay back is kept beside. The
  // work's change in the name after all (made over ours from ours) is the write in place.
  if (owed) keep_owed_beside(target, intended);
  if (std::optional<std::string> holding =
          placed ? holding_change(target, first_read, first_written) : std::nullopt)
    return finished(plans, target, key, std::move(*holding));
  return fail(AppError::io_context(fmt::format("{} 在写入期间不断被改动，未写入", target),
                                   std::make_error_code(std::errc::resource_unavailable_try_again))
                  .told_as(Told::FileKeptChanging, {path_text(target)}));
}

}  // namespace quilvane::replacing
