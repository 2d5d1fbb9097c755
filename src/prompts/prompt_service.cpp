/*
 * Keeps each app's prompt entries in the database in step with the prompt file its tool reads. For
 * a guarded file, the enabled entry is worked out from the file's content under that file's lock.
 * For the others, the rows store the enabled flag and the file mirrors it under one process-wide
 * mutex. Upserts and enables of mirrored files run between writing and removing a note, from which
 * finish_interrupted_prompt_change completes a change that was cut off. Text found in the file
 * that no entry holds goes into an entry before it is overwritten.
 */
#include "prompts/prompt_service.h"

#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/function_ref.h"
#include "base/left_undone.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/told.h"
#include "model/tool_traits.h"
#include "platform/files.h"
#include "settings/settings_store.h"
#include "store/library_store.h"
#include "store/settings_store.h"
#include "tools/prompt_facet.h"

namespace quilvane {
namespace {

std::string format_local_minute() { return format_local_time(now(), "%Y-%m-%d %H:%M"); }

// The id is chosen against the list passed in, so that list must hold the app's current rows. The
// entry is disabled: it only preserves text and must not compete with the live one.
Prompt backup_entry(const OrderedMap<Prompt>& prompts, std::string text) {
  const std::int64_t seconds = now_unix_seconds();
  return Prompt{.id = unique_backup_prompt_id(prompts, seconds),
                .name = fmt::format("原始提示词 {}", format_local_minute()),
                .content = std::move(text),
                .description = "自动备份的原始提示词",
                .enabled = false,
                .created_at = seconds,
                .updated_at = seconds};
}

AppError unknown_prompt(std::string_view id) {
  return AppError::invalid_input(fmt::format("提示词 {} 不存在", id)).told_as(Told::PromptNotFound, {id});
}

AppError enabled_prompt_undeletable() { return AppError::invalid_input("无法删除已启用的提示词"); }

bool any_enabled(const OrderedMap<Prompt>& prompts) {
  for (const auto& [id, prompt] : prompts) {
    if (prompt.enabled) return true;
  }
  return false;
}

// Compares without surrounding whitespace, so a file holding "Hello\n" counts as held by an entry
// "Hello" and gets no backup. This is looser than find_prompt_id_by_content, which wants an exact
// match.
bool some_entry_holds(const OrderedMap<Prompt>& prompts, std::string_view text) {
  const std::string_view wanted = trim(text);
  for (const auto& [id, prompt] : prompts) {
    if (trim(prompt.content) == wanted) return true;
  }
  return false;
}

/// The file's text, nothing when it does not exist; a file that cannot be read or is not UTF-8 is an error,
/// so that it is never overwritten unseen.
Result<std::optional<std::string>> read_prompt_file(Files& files, const Path& path) {
  return files.read_text_file_if_exists(path);
}

/// Keeps text that is about to be replaced or emptied and that no entry holds, as a backup entry.
/// `also` is the list as it will be once the caller has saved its change.
Result<> keep_unheld_text(Database& database, AppType app, const OrderedMap<Prompt>& prompts,
                          const std::optional<std::string>& text, const OrderedMap<Prompt>* also = nullptr) {
  // A missing or blank file has nothing to keep. Being held by the old list is enough, even by the
  // entry about to be edited: when entry and file both hold "A" and the edit makes it "B", no
  // backup of "A" is made.
  if (!text || is_blank(*text) || some_entry_holds(prompts, *text)) return {};
  if (also && some_entry_holds(*also, *text)) return {};
  const Prompt backup = backup_entry(prompts, *text);
  log::info("Saved the prompt file's text of {} as backup entry {}", app_id(app), backup.id);
  return save_prompt(database, app, backup);
}

/// Held by every change of a prompt file that mirrors the enabled entry and of its entries, so that two
/// changes sent at once never leave the file with one entry's text and another entry enabled.
std::mutex& mirrored_prompt_changes() {
  // The mutex is not recursive, so a function that holds it must not call another that takes it,
  // such as upsert_prompt_for_app for a mirrored file.
  static std::mutex mutex;
  return mutex;
}

/// Names the entry a change of a tool's prompt file leaves enabled (none: the file emptied), and what the
/// file held before the change (its hash, none when there was no file), while the file and the rows change,
/// for `finish_interrupted_prompt_change`.
constexpr std::string_view kPromptChangeNote = "prompt_change_in_progress";

Result<> note_prompt_change(Database& database, AppType app, const std::optional<std::string>& enabled,
                            const std::optional<std::string>& before) {
  // A null "before" means there was no file, while an empty file is noted with the hash of the
  // empty text, so recovery can tell the two apart. A null "enabled" means the file is to end up
  // empty.
  return set_setting(
      database, kPromptChangeNote,
      write_json(Json(JsonObject{{"app", app_id(app)},
                                 {"enabled", enabled ? Json(*enabled) : Json(nullptr)},
                                 {"before", before ? Json(sha256_hex(*before)) : Json(nullptr)}})));
}

/// Removes the note once the change is done. A note left standing would have the next start finish a change
/// that is finished: the command names it.
void forget_prompt_change(Database& database, LeftUndone& undone) {
  // A failed removal does not fail the change, which has already run by now; it is logged and
  // handed to the caller through `undone`.
  if (auto cleared = delete_setting(database, kPromptChangeNote); !cleared) {
    log::warn("删除提示词变更记录失败: {}", cleared.error());
    undone.name(warning(Told::PromptNoteLeft, {}, cleared.error()));
  }
}

/// Runs a change of the file (which held `before`) and the rows between its note and the note's removal.
Result<> noted_prompt_change(Database& database, AppType app, const std::optional<std::string>& enabled,
                             const std::optional<std::string>& before, FunctionRef<Result<>()> change,
                             LeftUndone& undone) {
  // If the note cannot be written, the change does not start. Once it has run, the note goes
  // whether it succeeded or failed, so a note found at the next start means the process ended in
  // between or the removal failed.
  TRY(note_prompt_change(database, app, enabled, before));
  const Result<> done = change();
  forget_prompt_change(database, undone);
  return done;
}

// Saves the row first and then brings the file in line: an enabled entry is written to it, a live
// entry now disabled has the file removed, and any other entry leaves the file alone. The lock is
// held from reading the rows to the last write, so the comparison with the file's content stays
// valid among holders of that lock.
Result<> upsert_guarded(Files& files, Database& database, AppType app, const PromptFacet& facet,
                        const GuardedPromptFile& file, std::string_view id, const Prompt& prompt) {
  // Everything below works on prompt.id, so a differing requested id is refused before anything is
  // read or saved.
  if (id != prompt.id) return fail(AppError::invalid_input("Pi prompt id does not match the requested id"));
  const auto held = file.lock();
  const Path path = TRY(facet.prompt_file());
  const OrderedMap<Prompt> prompts = TRY(get_prompts_for_app(database, app));
  const RevisionedText current = TRY(file.read(path));
  // Live means the first entry whose content equals the file's exactly. Without a file the search
  // yields nothing, which equals no id, so no entry is live.
  const bool live = find_prompt_id_by_content(prompts, current.content) == prompt.id;
  const Prompt* previous_entry = prompts.find(prompt.id);
  if (prompt.enabled && !live) {
    // An entry edited as the live one that no longer is: the file changed since it was shown.
    if (previous_entry) {
      return fail(AppError::conflict("Pi AGENTS.md changed outside Quilvane; reload before editing it")
                      .told_as(Told::FileChangedOutside, {path_text(path)}));
    }
    // A new entry on from the start becomes the live one as enabling it would, the file's text that no entry
    // holds kept first as a backup.
    if (current.content && !is_blank(*current.content) &&
        !find_prompt_id_by_content(prompts, current.content)) {
      TRY(save_prompt(database, app, backup_entry(prompts, *current.content)));
    }
  }
  // The old row is copied so that a failed file step can put it back. The stored flag is always
  // false here, because list_prompts_for_app derives it from the file.
  const std::optional<Prompt> previous = previous_entry ? std::optional(*previous_entry) : std::nullopt;
  Prompt stored = prompt;
  stored.enabled = false;
  TRY(save_prompt(database, app, stored));

  Result<> file_step;
  if (prompt.enabled) {
    file_step = file.write(files, path, current.revision, prompt.content);
  } else if (live) {
    file_step = file.remove(path, current.revision);
  }
  if (file_step) return {};
  // Undoes the row change after a failed file step: an edited entry gets its old row back and a
  // new one is deleted. A backup entry saved above stays. If the undo fails too, the error carries
  // both causes.
  const Result<> undone =
      previous ? save_prompt(database, app, *previous) : delete_prompt_row(database, app, prompt.id);
  if (undone) return fail(file_step.error());
  return fail_message("Pi prompt update failed ({}); database rollback also failed: {}", file_step.error(),
                      undone.error());
}

// Writes the entry's content to the file and changes no flag in the rows, since matching that
// content is what makes an entry live. File text that no entry matches exactly is saved as a
// backup first; if that save fails, the file is not touched.
Result<> enable_guarded(Files& files, Database& database, AppType app, const PromptFacet& facet,
                        const GuardedPromptFile& file, std::string_view id) {
  const auto held = file.lock();
  const Path path = TRY(facet.prompt_file());
  const OrderedMap<Prompt> prompts = TRY(get_prompts_for_app(database, app));
  const Prompt* target = prompts.find(id);
  if (!target) return fail(unknown_prompt(id));
  const RevisionedText current = TRY(file.read(path));
  if (current.content && !is_blank(*current.content) &&
      !find_prompt_id_by_content(prompts, current.content)) {
    TRY(save_prompt(database, app, backup_entry(prompts, *current.content)));
  }
  return file.write(files, path, current.revision, target->content);
}

}  // namespace

// The first entry in list order wins when several have the same content, so at most one is ever
// reported live. An empty file still matches an entry with empty content; a missing file matches
// none.
std::optional<std::string> find_prompt_id_by_content(const OrderedMap<Prompt>& prompts,
                                                     const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  for (const auto& [id, prompt] : prompts) {
    if (prompt.content == *text) return id;
  }
  return std::nullopt;
}

// Several backups can fall in the same second: with "backup-1700000000" taken the next is
// "backup-1700000000-2", then "-3". The loop ends because the list is finite.
std::string unique_backup_prompt_id(const OrderedMap<Prompt>& prompts, std::int64_t seconds) {
  const std::string base = fmt::format("backup-{}", seconds);
  if (!prompts.contains(base)) return base;
  for (int counter = 2;; ++counter) {
    std::string candidate = fmt::format("{}-{}", base, counter);
    if (!prompts.contains(candidate)) return candidate;
  }
}

// Mirrored apps get the rows as stored. For a guarded file, each flag is overwritten in the
// returned list only, from the file's content, so an edit made outside shows up here without a row
// changing. The lock spans both reads, so rows and file belong to the same moment for those who
// take it.
Result<OrderedMap<Prompt>> list_prompts_for_app(Database& database, AppType app) {
  const PromptFacet* facet = prompt_facet(app);
  const GuardedPromptFile* file = facet ? facet->guarded() : nullptr;
  if (!file) return get_prompts_for_app(database, app);
  const auto held = file->lock();
  const Path path = TRY(facet->prompt_file());
  OrderedMap<Prompt> prompts = TRY(get_prompts_for_app(database, app));
  const RevisionedText current = TRY(file->read(path));
  const std::optional<std::string> live = find_prompt_id_by_content(prompts, current.content);
  for (auto& [id, prompt] : prompts) prompt.enabled = live == id;
  return prompts;
}

// For a mirrored file, the flags as they will be after the save decide whether the file changes:
// an enabled entry's content replaces it, and a save that leaves none enabled empties it. All
// reads and the backup come before the noted change, so a failure in them leaves the entry's row
// and the file as they were.
Result<> upsert_prompt_for_app(Files& files, Database& database, AppType app, std::string_view id,
                               Prompt prompt, LeftUndone& undone) {
  const PromptFacet* facet = prompt_facet(app);
  if (facet && facet->guarded())
    return upsert_guarded(files, database, app, *facet, *facet->guarded(), id, prompt);
  const std::lock_guard changing(mirrored_prompt_changes());

  OrderedMap<Prompt> prompts = TRY(get_prompts_for_app(database, app));
  OrderedMap<Prompt> after = prompts;
  after[prompt.id] = prompt;
  // A disabled entry touches the file only when it leaves no entry enabled.
  const bool writes_file = prompt.enabled || !any_enabled(after);
  // With another entry still enabled, saving a disabled one is a single row change, so it needs
  // neither the file nor a note.
  if (!writes_file) return save_prompt(database, app, prompt);

  const Result<const PromptFacet*> found = require_prompt_facet(app);
  // For an app without a prompt file the row is saved all the same and the error is returned after
  // it, so an error here does not mean that nothing was stored.
  if (!found) {
    TRY(save_prompt(database, app, prompt));
    return fail(found.error());
  }
  const Path path = TRY((*found)->prompt_file());
  const std::optional<std::string> current = TRY(read_prompt_file(files, path));
  const std::string_view next = prompt.enabled ? std::string_view(prompt.content) : std::string_view();
  // Uses both lists, so text that the new version of the entry holds is not backed up either. This
  // must precede the write, which destroys the old text.
  if (current && *current != next) TRY(keep_unheld_text(database, app, prompts, current, &after));
  std::optional<std::string> enabled;
  if (prompt.enabled) enabled = prompt.id;
  return noted_prompt_change(
      database, app, enabled, current,
      [&]() -> Result<> {
        // The row is saved before the file is written, so the file never receives text that no row
        // holds. Other enabled entries are turned off last; if the write fails they keep their
        // flags.
        TRY(save_prompt(database, app, prompt));
        if (prompt.enabled) {
          TRY(files.write_file_atomically(path, prompt.content));
          // The file holds one entry's text: the entry saved enabled is the only one.
          for (const auto& [key, other] : prompts) {
            if (key == prompt.id || !other.enabled) continue;
            Prompt off = other;
            off.enabled = false;
            TRY(save_prompt(database, app, off));
          }
          return {};
        }
        // A missing or already empty file is left alone, so no file is created just to be empty.
        if (current && !current->empty()) return files.write_file_atomically(path, "");
        return {};
      },
      undone);
}

Result<> delete_prompt_for_app(Database& database, AppType app, std::string_view id) {
  const PromptFacet* facet = prompt_facet(app);
  if (const GuardedPromptFile* file = facet ? facet->guarded() : nullptr) {
    // Under the lock throughout, so that the file cannot make the entry live between the check and the
    // delete.
    const auto held = file->lock();
    const OrderedMap<Prompt> prompts = TRY(get_prompts_for_app(database, app));
    const RevisionedText current = TRY(file->read(TRY(facet->prompt_file())));
    // Only the first entry matching the file counts as live, so a later one with the same content
    // can still be deleted.
    if (find_prompt_id_by_content(prompts, current.content) == id) return fail(enabled_prompt_undeletable());
    return delete_prompt_row(database, app, id);
  }
  const std::lock_guard changing(mirrored_prompt_changes());
  const OrderedMap<Prompt> prompts = TRY(get_prompts_for_app(database, app));
  // An unknown id is not refused here but passed on to the row deletion.
  if (const Prompt* prompt = prompts.find(id); prompt && prompt->enabled)
    return fail(enabled_prompt_undeletable());
  return delete_prompt_row(database, app, id);
}

// For a mirrored file, the file's current text is first rescued, into the enabled entry or else a
// backup, and only then replaced by the target's content. Enabling the entry that is already
// enabled thus keeps a hand edit: file "B" over entry "A" turns the entry into "B", which is then
// written back.
Result<> enable_prompt_for_app(Files& files, Database& database, AppType app, std::string_view id,
                               LeftUndone& undone) {
  const PromptFacet* facet = TRY(require_prompt_facet(app));
  if (const GuardedPromptFile* file = facet->guarded())
    return enable_guarded(files, database, app, *facet, *file, id);
  const std::lock_guard changing(mirrored_prompt_changes());

  const Path path = TRY(facet->prompt_file());
  const std::optional<std::string> current = TRY(read_prompt_file(files, path));
  if (current && !is_blank(*current)) {
    OrderedMap<Prompt> prompts = TRY(get_prompts_for_app(database, app));
    Prompt* first_enabled = nullptr;
    for (auto& [key, prompt] : prompts) {
      if (prompt.enabled) {
        first_enabled = &prompt;
        break;
      }
    }
    if (first_enabled) {
      // The file was edited by hand while this entry was live: the entry takes the edit.
      first_enabled->content = *current;
      // If several entries are marked enabled, only the first in list order takes the file's text.
      first_enabled->updated_at = now_unix_seconds();
      log::info("回填 live 提示词内容到已启用项: {}", first_enabled->id);
      TRY(save_prompt(database, app, *first_enabled));
    } else {
      TRY(keep_unheld_text(database, app, prompts, current));
    }
  }

  // Read again because the rescue above may have changed or added a row. The change below saves
  // the whole list, so a stale copy would put the old content back over the edit just taken in.
  OrderedMap<Prompt> prompts = TRY(get_prompts_for_app(database, app));
  for (auto& [key, prompt] : prompts) prompt.enabled = false;
  Prompt* target = prompts.find(id);
  // An unknown id is found only after the rescue, whose saved row stays; the file and the flags
  // are untouched.
  if (!target) return fail(unknown_prompt(id));
  target->enabled = true;
  return noted_prompt_change(
      database, app, std::string(id), current,
      [&]() -> Result<> {
        TRY(files.write_file_atomically(path, target->content));
        // The target is saved right after the file, then the whole list, which turns the others
        // off. Two rows can be enabled in between, and the note lets the next start settle that.
        TRY(save_prompt(database, app, *target));
        for (const auto& [key, prompt] : prompts) TRY(save_prompt(database, app, prompt));
        return {};
      },
      undone);
}

void finish_interrupted_prompt_change(Files& files, Database& database) {
  const auto note = get_setting(database, kPromptChangeNote);
  // An unreadable setting is treated like a missing note: nothing is done and the note is not
  // removed.
  if (!note || !*note) return;
  const std::lock_guard changing(mirrored_prompt_changes());
  // A note that does not parse becomes a null value instead of ending the function, so the removal
  // at the end is still reached.
  const Json parsed = parse_json(**note).value_or(Json());
  const auto finished = [&]() -> Result<> {
    const AppType app = TRY(parse_app_type(JsonView(parsed)["app"].text()));
    std::optional<std::string> enabled;
    if (const auto id = JsonView(parsed)["enabled"].string()) enabled = std::string(*id);
    const PromptFacet* facet = TRY(require_prompt_facet(app));
    OrderedMap<Prompt> prompts = TRY(get_prompts_for_app(database, app));
    // An entry that has no row counts as none enabled. This also guarantees that the lookup of its
    // content further down finds it.
    if (enabled && !prompts.find(*enabled)) enabled.reset();
    for (auto& [key, prompt] : prompts) {
      const bool on = enabled && key == *enabled;
      // Only rows whose flag differs are saved, so a change that had already reached the rows
      // costs no writes.
      if (prompt.enabled == on) continue;
      prompt.enabled = on;
      TRY(save_prompt(database, app, prompt));
    }
    const Path path = TRY(facet->prompt_file());
    const std::string next = enabled ? prompts.find(*enabled)->content : std::string();
    const std::optional<std::string> current = TRY(read_prompt_file(files, path));
    // A missing file counts as empty here, so when no entry is enabled it is not created.
    if (current.value_or("") == next) return {};
    // The file is written only where it still holds what it held before the change: one that holds anything
    // else was written since (by the change, and after it by the user or the tool), and stays as it is.
    if (const JsonView before = JsonView(parsed)["before"]; before.exists()) {
      // With "before" the hash of "A" and the target text "B", a file still holding "A" is
      // written, while one holding "C" is left. A null "before" requires that there is still no
      // file. A note without the field skips this check.
      const bool as_before = before.is_null() ? !current : current && sha256_hex(*current) == before.text();
      if (!as_before) return {};
    }
    TRY(keep_unheld_text(database, app, prompts, current));
    return files.write_file_atomically(path, next);
  }();
  // The note is removed after either outcome, so a failed recovery is logged once and not tried
  // again at the next start.
  if (finished) {
    log::warn("提示词的变更在上次退出时中断，已完成: {}", **note);
  } else {
    log::error("完成中断的提示词变更失败: {}", finished.error());
  }
  // No command asks at the start: the log is all there is of a note left.
  LeftUndone unheard;
  forget_prompt_change(database, unheard);
}

Result<std::string> import_prompt_from_file_for_app(Files& files, Database& database, AppType app,
                                                    LeftUndone& undone) {
  const PromptFacet* facet = TRY(require_prompt_facet(app));
  std::optional<std::string> text;
  // The guarded lock covers only the read and is released at the end of this block, because
  // upsert_prompt_for_app takes it again for the same file.
  if (const GuardedPromptFile* file = facet->guarded()) {
    const auto held = file->lock();
    text = TRY(file->read(TRY(facet->prompt_file()))).content;
  } else {
    text = TRY(read_prompt_file(files, TRY(facet->prompt_file())));
  }
  if (!text) return fail_told(Told::PromptFileMissing, {}, "提示词文件不存在");
  const std::int64_t seconds = now_unix_seconds();
  const bool chinese = window_speaks_chinese();
  Prompt prompt{.id = fmt::format("imported-{}", seconds),
                .name = chinese ? fmt::format("导入的提示词 {}", format_local_minute())
                                : fmt::format("Imported prompt {}", format_local_minute()),
                .content = std::move(*text),
                .description = chinese ? "从现有配置文件导入" : "Imported from the tool's file",
                .enabled = false,
                .created_at = seconds,
                .updated_at = seconds};
  // Copied before the prompt is moved into the call, since the id is both passed beside it and
  // returned.
  std::string id = prompt.id;
  TRY(upsert_prompt_for_app(files, database, app, id, std::move(prompt), undone));
  return id;
}

Result<std::optional<std::string>> get_prompt_file_content_for_app(Files& files, AppType app) {
  const PromptFacet* facet = TRY(require_prompt_facet(app));
  if (const GuardedPromptFile* file = facet->guarded()) {
    const auto held = file->lock();
    return TRY(file->read(TRY(facet->prompt_file()))).content;
  }
  return read_prompt_file(files, TRY(facet->prompt_file()));
}

// Acts only while the app has no entries, so a repeated call adds nothing. Answers 1 when an entry
// was made and 0 when there was nothing to import.
Result<std::size_t> import_prompts_from_live_files(Files& files, Database& database, AppType app) {
  if (!TRY(get_prompts_for_app(database, app)).empty()) return std::size_t{0};
  const PromptFacet* facet = TRY(require_prompt_facet(app));
  const Path path = TRY(facet->prompt_file());
  Result<std::optional<std::string>> read = [&]() -> Result<std::optional<std::string>> {
    if (const GuardedPromptFile* file = facet->guarded()) {
      const auto held = file->lock();
      return TRY(file->read(path)).content;
    }
    return read_prompt_file(files, path);
  }();
  // An unreadable file is logged and counted as nothing imported, so it does not surface as an
  // error to the caller.
  if (!read) {
    log::warn("读取提示词文件失败: {}, 错误: {}", path.string(), read.error());
    return std::size_t{0};
  }
  if (!*read || is_blank(**read)) return std::size_t{0};
  log::info("发现提示词文件，自动导入: {}", path.string());
  const std::int64_t seconds = now_unix_seconds();
  // Named in the window's language, as it is when the window first shows it.
  const bool chinese = window_speaks_chinese();
  // Marked enabled for a mirrored file, whose text the entry already equals, so only the row needs
  // saving. For a guarded file the flag stays false, as it is derived from the content.
  const Prompt prompt{
      .id = fmt::format("auto-imported-{}", seconds),
      .name = chinese ? fmt::format("自动导入的提示词 {}", format_local_minute())
                      : fmt::format("Auto-imported Prompt {}", format_local_minute()),
      .content = std::move(**read),
      .description = chinese ? "首次启动时自动导入" : "Automatically imported on first launch",
      .enabled = facet->guarded() == nullptr,
      .created_at = seconds,
      .updated_at = seconds};
  TRY(save_prompt(database, app, prompt));
  log::info("自动导入完成: {}", app_id(app));
  return std::size_t{1};
}

// Runs only when the prompts table is empty for all apps together; one entry of any app is enough
// to skip it. A failure for one app is logged and the next is still tried.
void import_prompts_at_startup(Files& files, Database& database) {
  const Result<bool> empty = is_prompts_table_empty(database);
  if (!empty) {
    log::warn("Failed to count prompts: {}", empty.error());
    return;
  }
  if (!*empty) return;
  log::info("Prompts table empty, importing from live configurations...");
  for (const AppType app : kAllApps) {
    if (!prompt_facet(app)) continue;
    const Result<std::size_t> count = import_prompts_from_live_files(files, database, app);
    if (!count) {
      log::warn("✗ Failed to import prompt for {}: {}", app_id(app), count.error());
    } else if (*count > 0) {
      log::info("✓ Imported {} prompt(s) for {}", *count, app_id(app));
    } else {
      log::debug("○ No prompt file found for {}", app_id(app));
    }
  }
}

// Writes the stored enabled entry to a mirrored file again. No enabled flag changes, so no note is
// needed. Guarded files are skipped because their rows do not say which entry is live.
Result<> sync_prompt_to_app(Files& files, Database& database, AppType app) {
  const PromptFacet* facet = prompt_facet(app);
  if (!facet || facet->guarded()) return {};
  const std::lock_guard changing(mirrored_prompt_changes());
  const OrderedMap<Prompt> prompts = TRY(get_prompts_for_app(database, app));
  const Path path = TRY(facet->prompt_file());
  std::vector<std::string> enabled;
  for (const auto& [id, prompt] : prompts) {
    if (prompt.enabled) enabled.push_back(id);
  }
  // With no entry enabled the file is left as it is, not emptied, unlike in an upsert that leaves
  // none enabled.
  if (enabled.empty()) return {};
  const Prompt& first = *prompts.find(enabled.front());
  const std::optional<std::string> current = TRY(read_prompt_file(files, path));
  if (current && *current != first.content) TRY(keep_unheld_text(database, app, prompts, current));
  TRY(files.write_file_atomically(path, first.content));
  // The first entry is written even when several are enabled, and the error comes after it: with
  // p1 and p2 enabled the file gets p1 and the error lists "p1, p2".
  if (enabled.size() > 1) {
    return fail_message("多个 Prompt 同时启用，已按稳定顺序投影第一个；enabled IDs: {}", join(enabled, ", "));
  }
  return {};
}

// Tries every app that has a prompt file and gathers the failures, so one broken file does not
// keep the others from being written. The single error at the end names the failed apps and joins
// their causes.
Result<> sync_prompts_to_apps(Files& files, Database& database) {
  std::vector<std::string> failures;
  std::vector<std::string> tools;
  for (const AppType app : kAllApps) {
    if (!prompt_facet(app)) continue;
    if (const Result<> synced = sync_prompt_to_app(files, database, app); !synced) {
      log::warn("同步 Prompt 到 {} 失败: {}", tool_traits(app).variant_name, synced.error());
      failures.push_back(fmt::format("{}: {}", app_id(app), synced.error()));
      tools.emplace_back(app_id(app));
    }
  }
  if (failures.empty()) return {};
  return fail_told(Told::PromptsNotSynced, {join(tools, ",")}, "部分应用 Prompt 同步失败: {}",
                   join(failures, "; "));
}

}  // namespace quilvane
