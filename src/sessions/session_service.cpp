/*
 * Merges the sessions of all tools into one list ordered by time, and loads, deletes or resumes
 * single sessions on request. Loading and deleting share one path: the provider id picks a source,
 * a "sqlite:" reference goes straight to it, and other paths are resolved and checked against the
 * source's roots first. What the source then reports passes through told_for_session, which gives
 * a failure a kind the user can be told. Nothing is kept between calls, so each one asks the
 * sources again.
 */
#include "sessions/session_service.h"

#include <algorithm>
#include <future>
#include <thread>

#include "base/text.h"
#include "base/told.h"
#include "platform/terminal.h"
#include "settings/settings_store.h"

namespace quilvane {
namespace {

// Falls back from the last activity to the creation time and then to 0, so a session without
// either sorts behind the dated ones.
std::int64_t activity_key(const SessionMeta& meta) {
  return meta.last_active_at.value_or(meta.created_at.value_or(0));
}

Result<Path> resolve_existing_path(const std::string& path, std::string_view label) {
  // status() sets `error` for a missing path as well, so this step tells "not there" apart from a
  // path that exists but cannot be resolved below.
  std::error_code error;
  (void)std::filesystem::status(path, error);
  if (error) return fail_told(Told::SessionNotFound, {path}, "{} not found: {}", label, path);
  const Path canonical = std::filesystem::canonical(path, error);
  if (error) return fail_message("Failed to resolve {} {}: {}", label, path, error.message());
  return canonical;
}

}  // namespace

std::vector<SessionMeta> collect_sessions() {
  const auto sources = session_sources();
  // Sized before the threads start: each scan writes only its own slot, so no lock is needed and
  // no slot moves.
  std::vector<std::vector<SessionMeta>> lists(sources.size());
  {
    // The jthreads join at the end of this block, so the lists are complete before they are read.
    // `i` is captured by value because the loop changes it while the threads run.
    std::vector<std::jthread> scans;
    for (std::size_t i = 0; i < sources.size(); ++i)
      scans.emplace_back([&, i] {
        try {
          lists[i] = sources[i]->scan();
        } catch (...) {
          // An exception leaving a thread's function would end the process, so a scan that throws
          // counts as having found no sessions.
          lists[i].clear();
        }
      });
  }
  // Newest first; at equal times in the order of the lists and within each list.
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  std::vector<SessionMeta> all;
  for (auto& list : lists) {
    for (SessionMeta& meta : list) {
      // all.size() is taken before the push and is therefore the index this session is about to
      // get.
      order.emplace_back(activity_key(meta), all.size());
      all.push_back(std::move(meta));
    }
  }
  // The index is unique, so the order is total and needs no stable sort. Keys 100, 300, 100 at
  // indexes 0, 1, 2 come out as indexes 1, 0, 2.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<SessionMeta> sorted;
  sorted.reserve(all.size());
  // Each index occurs once in `order`, so no session is moved from twice.
  for (const auto& [key, index] : order) sorted.push_back(std::move(all[index]));
  return sorted;
}

namespace {

struct Located {
  Path root;
  Path source;
};

/// The canonical source and the canonical root of the tool that holds it; the root itself is never a
/// session, and nothing outside the roots is one, through a link or ".." either.
Result<Located> locate_session(const std::string& provider_id, const std::string& source_path,
                               const std::vector<Path>& roots) {
  // A source that no longer exists fails here, before any root is looked at.
  const Path canonical = TRY(resolve_existing_path(source_path, "session source"));
  bool any_root = false;
  for (const Path& root : roots) {
    std::error_code error;
    (void)std::filesystem::status(root, error);
    // A missing root is skipped, so it does not hide a session that lies under another one.
    if (error) continue;
    const Path canonical_root = TRY(resolve_existing_path(root.string(), "session root"));
    if (canonical != canonical_root && is_path_within(canonical, canonical_root))
      return Located{canonical_root, canonical};
    // Reached only by a root that exists but does not hold the source. It picks the error below:
    // outside the roots, or no root found at all.
    any_root = true;
  }
  if (any_root)
    return fail_told(Told::SessionOutsideRoots, {source_path},
                     "Session source path is outside provider roots: {}", source_path);
  return fail_message("Session root not found for provider {}: {}", provider_id,
                      roots.empty() ? std::string("<none>") : path_text(roots.front()));
}

/// A failure of the tool's own reader or deleter told as what it is to the user, where the reader knew no
/// more of it than its text: that tool's session could not be read, or could not be deleted.
template <class T>
Result<T> told_for_session(Result<T> outcome, Told kind, const std::string& provider_id,
                           const std::string& source_path) {
  // A failure that already carries a specific kind keeps it; `kind` is only for the others.
  if (outcome || specific_told(outcome.error())) return outcome;
  return fail(std::move(outcome.error()).told_as(kind, {provider_id, source_path}));
}

}  // namespace

Result<std::vector<SessionMessage>> load_session_messages(const std::string& provider_id,
                                                          const std::string& source_path) {
  const SessionSource* source = session_source(provider_id);
  if (!source) return fail_message("Unsupported provider: {}", provider_id);
  const auto told = [&](Result<std::vector<SessionMessage>> loaded) {
    return told_for_session(std::move(loaded), Told::SessionUnreadable, provider_id, source_path);
  };
  // A database reference is checked against the tool's own database by the source.
  if (source_path.starts_with("sqlite:")) return told(source->load_messages(source_path));
  const std::vector<Path> roots = TRY(source->roots());
  // A tool whose root cannot be found says why itself.
  if (roots.empty()) return told(source->load_messages(source_path));
  const Located located = TRY(locate_session(provider_id, source_path, roots));
  // The source gets the resolved path, not the caller's text, so what is read is the path that was
  // checked.
  return told(source->load_messages(path_text(located.source)));
}

Result<bool> delete_session_by_source(Files& files, const std::string& provider_id,
                                      const std::string& session_id, const std::string& source_path) {
  const SessionSource* source = session_source(provider_id);
  if (!source) return fail_message("Unsupported provider: {}", provider_id);
  const auto told = [&](Result<bool> removed) {
    return told_for_session(std::move(removed), Told::SessionNotDeleted, provider_id, source_path);
  };
  if (source_path.starts_with("sqlite:")) return told(source->remove_from_database(source_path, session_id));
  const std::vector<Path> roots = TRY(source->roots());
  // Unlike loading, an empty list of roots ends in an error here, so a file is never handed to
  // remove() without a root that holds it.
  const Located located = TRY(locate_session(provider_id, source_path, roots));
  return told(source->remove(files, located.root, located.source, session_id));
}

std::vector<DeleteSessionResult> delete_sessions(Files& files,
                                                 const std::vector<DeleteSessionRequest>& items) {
  std::vector<DeleteSessionResult> results;
  // A failure is recorded in its own result and the loop goes on, so the results match the
  // requests in number and order.
  for (const DeleteSessionRequest& item : items) {
    DeleteSessionResult result{item.provider_id, item.session_id, item.source_path, false,
                               std::nullopt,     std::nullopt};
    const auto outcome = delete_session_by_source(files, item.provider_id, item.session_id, item.source_path);
    // Three outcomes: an error with its text and perhaps a told kind, true for a removed session,
    // and false, which is reported as an error too.
    if (!outcome) {
      result.error = outcome.error().text();
      result.told = specific_told(outcome.error());
    } else if (*outcome)
      result.success = true;
    else
      result.error = "Session was not deleted";
    results.push_back(std::move(result));
  }
  return results;
}

Result<bool> launch_resume_terminal(const std::string& command, const std::optional<std::string>& cwd) {
  const std::string_view line = trim(command);
  if (line.empty()) return fail_message("Resume command is empty");
  std::optional<Path> folder;
  // A blank folder counts as none given.
  if (cwd && !is_blank(*cwd)) folder = Path(*cwd);
  const auto launched =
      launch_in_terminal(std::string(line), folder, settings_store().get_app_settings().preferred_terminal);
  if (!launched) {
    // The new error quotes the launcher's text and has its own kind, while told_as_cause is also
    // given the original error.
    return fail(
        told_as_cause(AppError::message(fmt::format("Failed to launch terminal: {}", launched.error()))
                          .told_as(Told::TerminalNotLaunched),
                      launched.error()));
  }
  return true;
}

}  // namespace quilvane
