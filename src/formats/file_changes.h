// A change of a tool's file as the keys it sets and removes: read from the text a command read and the text
// it writes, and laid over the file as it is later, in the file's own language, so that every other byte of
// it (what the user or the tool wrote meanwhile) stays.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quilvane {

/// One key set (`after`) or removed (no `after`), with what it held before the change (none: nothing).
struct KeyChange {
  std::vector<std::string> key;
  std::optional<Json> before;
  std::optional<Json> after;
};

struct FileChange {
  std::vector<KeyChange> keys;
};

enum class FileLanguage { Json, Toml, Env, Yaml, Unknown };

/// By the file's name: JSON (JSON5 and JSON with comments read alike), TOML, `.env`, YAML.
FileLanguage file_language(const Path& file);

/// A file of no language whose keys can be told (a Markdown prompt or memory file), which a write laid over
/// the file as it is judges whole: it replaces the file only where it still holds what the work read.
bool judged_whole(const Path& file);

/// The text as a value, in the file's language; a missing or blank text is an empty document.
Result<Json> file_value(const Path& file, const std::optional<std::string>& text);

/// The keys that differ between the two texts of the file, objects compared member by member and anything
/// else as a whole; a missing text is an empty document. Fails for a file of no known language or a text
/// that does not read.
Result<FileChange> change_between(const Path& file, const std::optional<std::string>& before,
                                  const std::optional<std::string>& after);

/// What a key that the file itself changed since (it holds neither the change's before nor its after) does.
enum class ChangedMeanwhile {
  Fail,      ///< the change is not laid: the caller must not write the file
  KeepFile,  ///< the file's value stays, the rest of the change is laid
  Take,      ///< the change's value is laid over the file's
};

/// The file's text with the change laid over it; a missing text is an empty document. A key that already
/// holds the change's value is left as it is.
Result<std::string> lay_change_over(const Path& file, const FileChange& change,
                                    const std::optional<std::string>& now, ChangedMeanwhile meanwhile);

/// The keys of the change that the file changed itself since: the file's value `now` holds neither what the
/// change found there nor what it sets.
std::vector<std::vector<std::string>> keys_changed_meanwhile(const FileChange& change, const Json& now);

/// The keys that differ between two values, as `change_between` finds them between two texts.
FileChange change_between_values(const Json& before, const Json& after);
/// The value with the change laid into it, as `lay_change_over` lays it over a file.
Result<Json> lay_change_into(const FileChange& change, Json now, ChangedMeanwhile meanwhile);

/// What a command writes (`written`, given the file as it read it, `read`) made into the same change of the
/// file as it is now (`now`); fails with the reason where the two changed one key, or where a file judged
/// whole (`judged_whole`) no longer holds what was read. For `set_change_layer`.
Result<std::string> lay_written_over(const Path& file, const std::optional<std::string>& read,
                                     std::string_view written, const std::optional<std::string>& now);

/// The text `laid` (what a write made, with the keys the file changed since it was `read` laid over it) with
/// the comments the file changed since kept too: each comment line it gained (`now`), with the blank lines
/// beside it, after the line it follows there, and each it lost taken out. Where that would change what the
/// text holds (a line within a value of many lines), `laid` as it is.
std::string keep_comments_changed(const Path& file, const std::optional<std::string>& read,
                                  const std::optional<std::string>& now, const std::string& laid);

Json file_change_to_json(const FileChange& change);
Result<FileChange> file_change_from_json(const Json& value);

}  // namespace quilvane
