// The write of a file the plan in force knows: where the file changed since the work read it, the work's
// change is laid over what it holds, and a write of another program that slips in while ours takes the
// file's place is found and laid over too.
#include <atomic>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "base/log.h"
#include "base/rollback.h"
#include "base/told.h"
#include "platform/linux/replacing.h"
#include "platform/temporary_files.h"

namespace quilvane::replacing {
namespace {

/// Says once in the log that a file system of the files written cannot exchange two names in one step.
void tell_no_exchange(const Path& target) {
  static std::atomic<bool> told = false;
  if (told.exchange(true)) return;
  log::warn(
      "{} 所在的文件系统不支持原子交换 (RENAME_EXCHANGE)：替换文件时先把原文件移到一旁，"
      "再以硬链接放入新文件，把其他程序在此期间的写入叠加回去；"
      "不支持硬链接时改为改名前再看一次、改名后再读一次",
      target.parent_path());
}

/// Whether the file system that holds `file`, one of ours, makes hard links: asked by giving the file a
/// second name, of the same kind, and taking it away.
bool makes_hard_links(const Path& file) {
  const Path second = temporary_name(TemporaryKind::ReplacedFile, file.native(), unique_suffix());
  if (link(file.c_str(), second.c_str()) != 0) return false;
  unlink(second.c_str());
  return true;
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
};

/// Puts what was set aside back under its name, where that is still missing; where a write of another
/// program took the name meanwhile, that write is newer than what was set aside, which goes.
void put_back_aside(const Path& aside, const Path& target) {
  if (link(aside.c_str(), target.c_str()) == 0 || errno == EEXIST) {
    unlink(aside.c_str());
    return;
  }
  // No hard links (a folder, a file system without them): renamed back.
  rename(aside.c_str(), target.c_str());
}

/// The replacement where the file system cannot exchange two names but makes hard links. The file goes aside
/// in one step, so that whatever stands there last is held, a write of another program made after the last
/// look included, and only the file looked at is replaced: ours takes the name by a link, which refuses where
/// another program put a file there meanwhile. The name is missing only between the two steps; a kill there
/// leaves the aside, which the start puts back. Once ours is in place, `aside` holds what ours replaced,
/// which the caller removes.
Result<Round> set_aside_and_link(const Path& target, const Path& temporary, const struct stat& seen,
                                 Path& aside) {
  aside = temporary_name(TemporaryKind::SetAside, target.native(), unique_suffix());
  if (rename(target.c_str(), aside.c_str()) != 0) {
    const std::error_code error = last_os_error();
    aside.clear();
    if (error == std::errc::no_such_file_or_directory) return Round::LookAgain;
    return fail(replace_failed(temporary, target, error));
  }
  // Whatever goes back is no longer ours to remove.
  Rollback given_back([&] { aside.clear(); });
  struct stat displaced{};
  if (::lstat(aside.c_str(), &displaced) != 0)
    return fail(replace_failed(temporary, target, last_os_error()));
  if (!S_ISREG(displaced.st_mode)) {
    // A link put in the file's place after the last look goes back, and the write follows it; a folder or
    // anything else but a file goes back too, and is not written over.
    put_back_aside(aside, target);
    if (S_ISLNK(displaced.st_mode)) return Round::Retarget;
    return fail(replace_failed(temporary, target, std::make_error_code(std::errc::is_a_directory)));
  }
  if (!same_file(displaced, seen)) {
    // Another program's write, made after the last look: it goes back, and the next round lays the change
    // over it.
    put_back_aside(aside, target);
    return Round::LookAgain;
  }
  if (made_read_only(aside)) {
    const std::error_code error = last_os_error();
    put_back_aside(aside, target);
    return fail(replace_failed(temporary, target, error));
  }
  reach_write_step(WriteStep::Rename, target);
  if (link(temporary.c_str(), target.c_str()) != 0) {
    const std::error_code error = last_os_error();
    put_back_aside(aside, target);
    // A file another program put in the name while it was missing is laid over in the next round.
    if (error == std::errc::file_exists) return Round::LookAgain;
    return fail(replace_failed(temporary, target, error));
  }
  given_back.commit();
  return Round::Done;
}

/// One round of the write: the file looked at, ours written beside it with the change laid over what it
/// held then, and put in its place, where the file is still the one looked at.
class LaidOverRound {
 public:
  LaidOverRound(const Path& target, const TemporaryFile& temporary, std::optional<struct stat> seen,
                std::optional<std::string>& expected, std::string& intended, FileAccess access)
      : target_(target),
        temporary_(temporary),
        seen_(seen),
        expected_(expected),
        intended_(intended),
        access_(access) {}

  LaidOverRound(const LaidOverRound&) = delete;
  LaidOverRound& operator=(const LaidOverRound&) = delete;
  ~LaidOverRound() {
    if (!aside_.empty()) unlink(aside_.c_str());
  }

  /// Puts ours in the file's place: by an exchange with it, or where none was, by a rename that replaces
  /// nothing.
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
    if (renameat2(AT_FDCWD, temporary_.path.c_str(), AT_FDCWD, target_.c_str(), mode) == 0)
      return expected_ ? exchanged() : Round::Done;
    const std::error_code error = last_os_error();
    if ((expected_ && error == std::errc::no_such_file_or_directory) ||
        (!expected_ && error == std::errc::file_exists))
      return Round::LookAgain;
    if (error != std::errc::invalid_argument && error != std::errc::function_not_supported)
      return fail(failed(error));
    tell_no_exchange(target_);
    return expected_ ? replace_without_exchange() : make_without_exchange();
  }

  /// What ours replaced, once in place: at the temporary's name after an exchange, or set aside; none where
  /// ours replaced nothing or was renamed over it.
  const Path& replaced_at() const { return replaced_at_; }

  /// Removes what was set aside, once ours is in place.
  void remove_aside() {
    if (aside_.empty()) return;
    reach_write_step(WriteStep::Unlink, aside_);
    unlink(aside_.c_str());
    aside_.clear();
  }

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
    if (link(temporary_.path.c_str(), target_.c_str()) == 0) return Round::Done;
    if (errno == EEXIST) return Round::LookAgain;
    reach_write_step(WriteStep::Rename, target_);
    if (rename(temporary_.path.c_str(), target_.c_str()) != 0) return fail(failed(last_os_error()));
    // Read again: a write made over ours meanwhile is laid over in the next round.
    return TRY(current_content(target_)) == intended_ ? Round::Done : Round::LookAgain;
  }

  /// A file system that cannot exchange, over the file looked at. What the rename needs is taken first, so
  /// that nothing but the last look (by the same identity) stands between it and the rename. Where hard
  /// links are made, the file is set aside and ours linked in its place; where not, a plain rename, and the
  /// file read again after it.
  Result<Round> replace_without_exchange() {
    if (!seen_) return Round::LookAgain;
    if (made_read_only(target_)) return fail(failed(last_os_error()));
    if (access_ == FileAccess::KeepExisting) copy_access(*seen_, temporary_.descriptor);
    const bool links = makes_hard_links(temporary_.path);
    reach_write_step(WriteStep::Rename, target_);
    const auto standing = look_at(target_);
    if (!standing) return Round::LookAgain;
    if (S_ISLNK(standing->st_mode)) return Round::Retarget;
    if (!S_ISREG(standing->st_mode)) return fail(failed(std::make_error_code(std::errc::is_a_directory)));
    if (!same_file(*standing, *seen_, true)) return Round::LookAgain;
    if (links) {
      const Round round = TRY(set_aside_and_link(target_, temporary_.path, *seen_, aside_));
      if (round == Round::Done) replaced_at_ = aside_;
      return round;
    }
    if (rename(temporary_.path.c_str(), target_.c_str()) != 0) return fail(failed(last_os_error()));
    return TRY(current_content(target_)) == intended_ ? Round::Done : Round::LookAgain;
  }

  const Path& target_;
  const TemporaryFile& temporary_;
  const std::optional<struct stat> seen_;
  std::optional<std::string>& expected_;
  std::string& intended_;
  const FileAccess access_;
  Path replaced_at_;
  Path aside_;
};

}  // namespace

/// The temporary file takes the target's place by an exchange, so that a write of another program that
/// slipped in after the last look is found in what was replaced: it is put back, and laid over in the next
/// round. Where the file system cannot exchange, the file is set aside and ours linked in its place
/// (`set_aside_and_link`), to the same end; where it makes no hard links either, the last look is taken just
/// before a plain rename and the file is read again after it: a write of another program found either way is
/// laid over in the next round.
Result<> replace_laid_over(const PlansInForce& plans, const Path& named, const Path& key,
                           std::optional<std::string> expected, std::string intended, FileAccess access) {
  constexpr int kRounds = 8;
  Path target = TRY(follow_links(named));
  for (int round = 0; round < kRounds; ++round) {
    // The file as it is looked at: what identifies it first, so that a file replaced meanwhile is never
    // taken for the one read.
    const std::optional<struct stat> seen = look_at(target);
    std::optional<std::string> now = TRY(current_content(target));
    if (now != expected) {
      intended = TRY(plan_in_force::lay_over(target, expected, intended, now));
      expected = std::move(now);
    }
    const TemporaryFile temporary = TRY(create_temporary_beside(target));
    Rollback remove_temporary([&] { unlink(temporary.path.c_str()); });
    TRY(fill_temporary(temporary, target, intended));
    LaidOverRound swapping(target, temporary, seen, expected, intended, access);
    switch (TRY(swapping.swap())) {
      case Round::Done: break;
      case Round::LookAgain: continue;
      case Round::Retarget:
        TRY(check_link_guard(named));
        target = TRY(follow_links(named));
        continue;
    }
    // A write in place within the same moment as the last look leaves the file as it was seen: what ours
    // replaced is read once ours is in place, and a change found there is laid over ours.
    if (!swapping.replaced_at().empty()) {
      if (auto replaced = current_content(swapping.replaced_at()); replaced && *replaced != expected) {
        std::string ours = intended;
        intended = TRY(plan_in_force::lay_over(target, expected, **replaced, ours));
        expected = std::move(ours);
        continue;
      }
    }
    // What the exchange replaced, or the second name of a file made by a link, goes, and so does what was
    // set aside.
    remove_temporary.commit();
    if (entry_at(temporary.path) != Entry::Missing) {
      reach_write_step(WriteStep::Unlink, temporary.path);
      unlink(temporary.path.c_str());
    }
    swapping.remove_aside();
    sync_folder(target.parent_path());
    plan_in_force::remember_written(plans, key, std::move(intended));
    return {};
  }
  return fail(AppError::io_context(fmt::format("{} 在写入期间不断被改动，未写入", target),
                                   std::make_error_code(std::errc::resource_unavailable_try_again))
                  .told_as(Told::FileKeptChanging, {path_text(target)}));
}

}  // namespace quilvane::replacing
