/*
 * Keeps what a plan knows of files while work runs under it, and the writes a plan holds back.
 * `InForce` puts a plan into one of two slots, reading or holding, and the functions of
 * `plan_in_force` act on whichever slot they need. Readings are stored under the key from
 * `replacing::reading_key`, so lookups must use the same key. Two callbacks set by
 * `set_change_layer` decide which files are remembered and how a change is laid over a file; they
 * and the last-seen table are shared by the whole process, each under its own mutex.
 */
#include "platform/write_plan.h"

#include <algorithm>
#include <mutex>

#include <sys/stat.h>

#include "base/told.h"
#include "platform/linux/replacing.h"

namespace quilvane {

/// What the file functions reach of the plans they work under.
struct PlanAccess {
  // This and the next two dereference their slot without a check, so callers test it for null
  // first; `as_read` tests its own.
  static auto& known(const PlansInForce& plans) { return plans.reading->known_; }
  static auto& too_large(const PlansInForce& plans) { return plans.reading->too_large_; }
  static auto& held(const PlansInForce& plans) { return plans.holding->held_; }
  static bool as_read(const PlansInForce& plans) { return plans.holding && plans.holding->as_read_; }
};

namespace {

// Guards both callbacks. Users copy one out under the lock and call it after unlocking, so a
// callback never runs with the mutex held.
std::mutex change_layer_mutex;
LayerKnows layer_knows;
ChangeLayer change_layer;

/// What each file held when it was last read under a plan or written by one: its size, and the file that
/// held it.
std::mutex last_seen_mutex;
// Belongs to no plan, so it still answers after a plan's readings are cleared.
std::map<Path, replacing::Earlier> last_seen_files;

// No bytes means the file is missing, and its entry goes. When `stat` fails the size is still
// recorded, without an inode.
void note_seen(const Path& key, const std::optional<std::string>& bytes) {
  std::optional<ino_t> inode;
  if (struct stat status{}; bytes && ::stat(key.c_str(), &status) == 0) inode = status.st_ino;
  const std::scoped_lock lock(last_seen_mutex);
  if (bytes)
    last_seen_files[key] = {bytes->size(), inode};
  else
    last_seen_files.erase(key);
}

}  // namespace

WritePlan::InForce::InForce(WritePlan& plan, const PlansInForce& within) : plan_(plan), files_(within) {
  // A reference to the pointer, so that the assignment below fills the handle's own slot.
  WritePlan*& slot = plan.kind_ == Kind::LaidOver ? files_.plans_.reading : files_.plans_.holding;
  // A laid-over plan within another joins it; a held one holds in place of the one it runs within.
  joined_ = plan.kind_ == Kind::LaidOver && slot != nullptr;
  if (!joined_) slot = &plan;
}

// Readings last only while the plan is in force, so the next use starts afresh. A joined plan
// leaves the outer plan's readings alone, and a held plan keeps its writes beyond this scope.
WritePlan::InForce::~InForce() {
  if (joined_ || plan_.kind_ != Kind::LaidOver) return;
  plan_.known_.clear();
  plan_.too_large_.clear();
}

// The outer optional is empty when the plan knows nothing of the file; the inner one is empty when
// it knows the file to be missing.
std::optional<std::optional<std::string>> Files::reading(const Path& file) {
  return plan_in_force::reading(plans_, replacing::reading_key(file));
}

void Files::note_written(const Path& file, const std::optional<std::string>& bytes) {
  plan_in_force::remember_written(plans_, replacing::reading_key(file), bytes);
}

// A held write without bytes is a deletion.
Result<> Files::make_held_write(const HeldWrite& write) {
  return write.bytes ? write_file_atomically(write.path, *write.bytes, write.access)
                     : delete_file(write.path);
}

void set_change_layer(LayerKnows knows, ChangeLayer layer) {
  const std::lock_guard lock(change_layer_mutex);
  layer_knows = std::move(knows);
  change_layer = std::move(layer);
}

namespace plan_in_force {

// False without a laid-over plan or without a callback, so nothing is then kept as known.
bool remembers(const PlansInForce& plans, const Path& key) {
  if (!plans.reading) return false;
  std::unique_lock lock(change_layer_mutex);
  const LayerKnows knows = layer_knows;
  lock.unlock();
  return knows && knows(key);
}

std::optional<replacing::Earlier> last_seen(const Path& key) {
  const std::scoped_lock lock(last_seen_mutex);
  const auto found = last_seen_files.find(key);
  if (found == last_seen_files.end()) return std::nullopt;
  return found->second;
}

// The pointer leads into the plan's own list: a later `hold` of the same key changes what it
// shows.
const HeldWrite* held(const PlansInForce& plans, const Path& key) {
  if (!plans.holding) return nullptr;
  for (const HeldWrite& write : PlanAccess::held(plans))
    if (write.path == key) return &write;
  return nullptr;
}

std::optional<std::optional<std::string>> held_reading(const PlansInForce& plans, const Path& key) {
  if (!PlanAccess::as_read(plans)) return std::nullopt;
  return reading(plans, key);
}

bool holds(const PlansInForce& plans) { return plans.holding != nullptr; }

// Needs a holding plan; `holds` tells. Each key has one entry, at the place of its first write:
// holding A, B, then A again leaves A, B, with A's newest bytes and access.
void hold(const PlansInForce& plans, Path key, std::optional<std::string> bytes, FileAccess access) {
  for (HeldWrite& write : PlanAccess::held(plans)) {
    if (write.path != key) continue;
    write.bytes = std::move(bytes);
    write.access = access;
    return;
  }
  PlanAccess::held(plans).push_back({std::move(key), std::move(bytes), access});
}

std::optional<std::optional<std::string>> reading(const PlansInForce& plans, const Path& key) {
  if (!plans.reading) return std::nullopt;
  const auto found = PlanAccess::known(plans).find(key);
  if (found == PlanAccess::known(plans).end()) return std::nullopt;
  return found->second;
}

void note_read(const PlansInForce& plans, const Path& path, std::size_t max_bytes,
               const Result<std::string>& content) {
  if (!plans.reading) return;
  const Path key = replacing::reading_key(path);
  // Whatever the work read of it before, with a larger bound, a reader of it could not read it whole.
  if (!content && content.error().os_error() == std::errc::file_too_large) {
    struct stat status{};
    const std::uint64_t size =
        ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : max_bytes + 1;
    // The file may have shrunk or gone since the read, so the size noted is always above the
    // bound: with a bound of 100, a `stat` of 80 or a failed one gives 101.
    PlanAccess::too_large(plans)[key] = std::max<std::uint64_t>(size, max_bytes + 1);
  }
  if (!remembers(plans, key)) return;
  if (content) note_seen(key, *content);
  if (!content && replacing::is_missing(content.error())) note_seen(key, std::nullopt);
  // The last-seen entry above follows each read, but the plan keeps its first reading, or what it
  // wrote since. Content over the limit, and errors other than a missing file, leave the plan
  // knowing nothing.
  if (PlanAccess::known(plans).contains(key)) return;
  if (content && content->size() <= kLargeToolFileLimit) {
    PlanAccess::known(plans).emplace(key, *content);
  } else if (!content && replacing::is_missing(content.error())) {
    PlanAccess::known(plans).emplace(key, std::nullopt);
  }
}

void remember_written(const PlansInForce& plans, const Path& key, std::optional<std::string> bytes) {
  if (!remembers(plans, key)) return;
  // Must come before the move below, which empties `bytes`. Unlike a read, a write replaces what
  // the plan knew.
  note_seen(key, bytes);
  PlanAccess::known(plans)[key] = std::move(bytes);
}

// Drops only the reading; a size noted as too large stays, and `refuse_unread` still refuses the
// file.
void forget(const PlansInForce& plans, const Path& key) {
  if (plans.reading) PlanAccess::known(plans).erase(key);
}

// A file noted as too large is refused first, even when an earlier reading is known. Otherwise
// only a remembered, unread regular file above `kSettingsFileLimit` is refused; one of exactly
// that size passes, as does a missing one. `key` is looked up, `named` goes into the error.
Result<> refuse_unread(const PlansInForce& plans, const Path& key, const Path& named) {
  if (!plans.reading) return {};
  if (const auto found = PlanAccess::too_large(plans).find(key); found != PlanAccess::too_large(plans).end())
    return fail(replacing::too_large_error(named, found->second));
  if (PlanAccess::known(plans).contains(key) || !remembers(plans, key)) return {};
  struct stat status{};
  if (::stat(key.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  if (static_cast<std::uint64_t>(status.st_size) <= kSettingsFileLimit) return {};
  return fail(replacing::too_large_error(named, static_cast<std::uint64_t>(status.st_size)));
}

Result<std::string> lay_over(const Path& target, const std::optional<std::string>& read,
                             std::string_view written, const std::optional<std::string>& now) {
  std::unique_lock lock(change_layer_mutex);
  const ChangeLayer layer = change_layer;
  lock.unlock();
  // Only the callback can combine the two changes; without one the write fails with a try-again
  // error.
  if (layer) return layer(target, read, written, now);
  return fail(AppError::io_context(fmt::format("{} 在写入期间已被改动，未写入", target),
                                   std::make_error_code(std::errc::resource_unavailable_try_again))
                  .told_as(Told::FileChangedOutside, {path_text(target)}));
}

}  // namespace plan_in_force

}  // namespace quilvane
