#include "formats/file_changes.h"

#include <algorithm>
#include <map>

#include <fmt/ranges.h>

#include "base/text.h"
#include "base/told_kinds.h"
#include "formats/env_file.h"
#include "formats/json5_document.h"
#include "formats/toml_document.h"
#include "formats/yaml_sections.h"

namespace quilvane {

namespace {

using Key = std::vector<std::string>;

std::string key_text(const Key& key) { return fmt::format("{}", fmt::join(key, ".")); }

AppError unreadable(const Path& file, std::string_view error) { return AppError::json(file, error); }

/// The text as a value, in the file's language; a missing or blank text is an empty document.
Result<Json> read_value(const Path& file, FileLanguage language, const std::optional<std::string>& text) {
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return Json(JsonObject());
  switch (language) {
    case FileLanguage::Json:
      return map_error(json5::parse(*text),
                       [&](const std::string& error) { return unreadable(file, error); });
    case FileLanguage::Toml: {
      auto document = toml::Document::parse(*text);
      if (!document) return fail(AppError::toml(file, document.error()));
      return document->to_json();
    }
    case FileLanguage::Env: {
      JsonObject entries;
      for (const auto& [name, value] : env::parse(*text)) entries[name] = value;
      return Json(std::move(entries));
    }
    case FileLanguage::Yaml:
      return map_error(yaml::parse(*text), [&](const std::string& error) { return unreadable(file, error); });
    case FileLanguage::Unknown: break;
  }
  return fail_message("{}: the program cannot tell the keys of this file", path_text(file));
}

std::optional<Json> member(const Json& value, const std::string& name) {
  if (const JsonObject* object = value.if_object()) {
    if (const Json* found = object->if_contains(name)) return *found;
  }
  return std::nullopt;
}

void collect_changes(const Json& before, const Json& after, Key& key, FileChange& change) {
  const JsonObject* old_object = before.if_object();
  const JsonObject* new_object = after.if_object();
  if (!old_object || !new_object) {
    if (before != after) change.keys.push_back({key, before, after});
    return;
  }
  for (const auto& entry : *new_object) {
    key.emplace_back(entry.key());
    if (const Json* old_value = old_object->if_contains(entry.key())) {
      collect_changes(*old_value, entry.value(), key, change);
    } else {
      change.keys.push_back({key, std::nullopt, entry.value()});
    }
    key.pop_back();
  }
  for (const auto& entry : *old_object) {
    if (new_object->contains(entry.key())) continue;
    key.emplace_back(entry.key());
    change.keys.push_back({key, entry.value(), std::nullopt});
    key.pop_back();
  }
}

/// What the value holds at the key; none when nothing, or when a step on the way is no object.
std::optional<Json> value_at(const Json& root, const Key& key) {
  const Json* at = &root;
  for (const std::string& name : key) {
    const JsonObject* object = at->if_object();
    at = object ? object->if_contains(name) : nullptr;
    if (!at) return std::nullopt;
  }
  return *at;
}

/// Whether the change is to be laid at this key of a file that holds `now` there; fails where the file
/// changed the key itself and that fails.
Result<bool> to_lay(const Path& file, const KeyChange& change, const std::optional<Json>& now,
                    ChangedMeanwhile meanwhile) {
  if (now == change.after) return false;
  if (now == change.before) return true;
  if (meanwhile == ChangedMeanwhile::KeepFile) return false;
  if (meanwhile == ChangedMeanwhile::Take) return true;
  return fail(AppError::localized(
      "live.file.changed_meanwhile",
      fmt::format("{} 的 {} 在本次写入期间已被改动，为免覆盖该改动，未写入", path_text(file),
                  key_text(change.key)),
      fmt::format("{} changed {} while it was being written: it is not written, so that the change is kept",
                  path_text(file), key_text(change.key))));
}

/// A member on the change's way that is no table, named as the file writes its keys.
std::unexpected<AppError> no_table(const Path& file, const std::vector<std::string>& key) {
  return fail_told(Told::FileMemberWrong, {path_text(file), key_text(key)}, "{}: {} is no table",
                   path_text(file), key_text(key));
}

/// Lays the change into a value; the keys of objects missing on the way are made.
Result<> lay_into(const Path& file, Json& root, const KeyChange& change) {
  Json* at = &root;
  for (std::size_t step = 0; step + 1 < change.key.size(); ++step) {
    JsonObject* object = at->if_object();
    if (!object) return no_table(file, change.key);
    if (!object->contains(change.key[step])) {
      if (!change.after) return {};
      (*object)[change.key[step]] = JsonObject();
    }
    at = &(*object)[change.key[step]];
  }
  if (change.key.empty()) {
    root = change.after.value_or(Json(JsonObject()));
    return {};
  }
  JsonObject* object = at->if_object();
  if (!object) return no_table(file, change.key);
  if (change.after) {
    (*object)[change.key.back()] = *change.after;
  } else {
    remove_member(*object, change.key.back());
  }
  return {};
}

/// The changes to lay, of those the change holds, in a file whose value is `now`.
Result<std::vector<const KeyChange*>> changes_to_lay(const Path& file, const FileChange& change,
                                                     const Json& now, ChangedMeanwhile meanwhile) {
  std::vector<const KeyChange*> laid;
  for (const KeyChange& key : change.keys) {
    if (TRY(to_lay(file, key, value_at(now, key.key), meanwhile))) laid.push_back(&key);
  }
  return laid;
}

Result<std::string> lay_json(const Path& file, const std::vector<const KeyChange*>& laid, const Json& now,
                             const std::optional<std::string>& text) {
  Json next = now;
  for (const KeyChange* key : laid) TRY(lay_into(file, next, *key));
  const auto as_error = [&](const std::string& error) { return unreadable(file, error); };
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return write_json_pretty(next) + "\n";
  json5::Document document = TRY(map_error(json5::Document::parse(*text), as_error));
  TRY(map_error(json5::merge_value(*document.root, now, next, "", json5::detect_line_break(*text)),
                as_error));
  return TRY(map_error(document.print_checked(), as_error));
}

/// Sets a TOML key; a table new there gets a header of its own, as the tools write theirs.
Result<> set_toml(const Path& file, toml::Document& document, const Key& key, const Json& value) {
  const auto as_error = [&](const std::string& error) { return AppError::toml(file, error); };
  if (!value.is_object()) return map_error(document.set(key, value), as_error);
  if (!document.is_table_like(key)) {
    document.remove(key);
    TRY(map_error(document.create_table(key, toml::TableStyle::Standard), as_error));
  }
  for (const std::string& old : document.keys(key)) {
    if (!value.as_object().contains(old)) {
      Key below = key;
      below.push_back(old);
      document.remove(below);
    }
  }
  for (const auto& entry : value.as_object()) {
    Key below = key;
    below.emplace_back(entry.key());
    TRY(set_toml(file, document, below, entry.value()));
  }
  return {};
}

Result<std::string> lay_toml(const Path& file, const std::vector<const KeyChange*>& laid,
                             const std::optional<std::string>& text) {
  const auto as_error = [&](const std::string& error) { return AppError::toml(file, error); };
  toml::Document document = TRY(map_error(toml::Document::parse(text.value_or("")), as_error));
  for (const KeyChange* key : laid) {
    if (key->after) {
      TRY(set_toml(file, document, key->key, *key->after));
    } else {
      document.remove(key->key);
    }
  }
  return TRY(map_error(document.print_checked(), as_error));
}

Result<std::string> lay_env(const Path& file, const std::vector<const KeyChange*>& laid,
                            const std::optional<std::string>& text) {
  env::EnvFile document = env::EnvFile::parse(text.value_or(""));
  for (const KeyChange* key : laid) {
    const std::optional<std::string_view> value =
        key->after ? JsonView(*key->after).string() : std::optional<std::string_view>();
    if (key->key.size() != 1 || (key->after && !value))
      return fail_message("{}: {} is no variable", path_text(file), key_text(key->key));
    if (value) {
      TRY(document.set(key->key.front(), *value));
    } else {
      document.remove(key->key.front());
    }
  }
  return document.print();
}

/// YAML is edited a top-level section at a time: each one a laid key reaches is written again.
Result<std::string> lay_yaml(const Path& file, const std::vector<const KeyChange*>& laid, const Json& now,
                             const std::optional<std::string>& text) {
  Json next = now;
  for (const KeyChange* key : laid) TRY(lay_into(file, next, *key));
  std::string out = text.value_or("");
  std::vector<std::string> done;
  for (const KeyChange* key : laid) {
    if (key->key.empty()) return yaml::write(next);
    const std::string& top = key->key.front();
    if (std::ranges::find(done, top) != done.end()) continue;
    done.push_back(top);
    if (const auto value = member(next, top)) {
      out = TRY(map_error(yaml::replace_section(out, top, *value),
                          [&](const std::string& error) { return unreadable(file, error); }));
      continue;
    }
    while (const auto section = yaml::find_section(out, top))
      out.erase(section->begin, section->end - section->begin);
  }
  return out;
}

using Pairs = std::vector<std::optional<std::size_t>>;

/// For each line of `one`, the line of `other` that a longest common run of lines pairs it with, if any;
/// none where the two differ too widely to be paired at a bounded cost.

std::optional<Pairs> paired_lines(const std::vector<std::string_view>& one,
                                  const std::vector<std::string_view>& other) {
  const std::size_t n = one.size();
  const std::size_t m = other.size();
  Pairs pairs(n);
  std::size_t prefix = 0;
  for (; prefix < n && prefix < m && one[prefix] == other[prefix]; ++prefix) pairs[prefix] = prefix;
  std::size_t suffix = 0;
  for (; suffix < n - prefix && suffix < m - prefix && one[n - 1 - suffix] == other[m - 1 - suffix]; ++suffix)
    pairs[n - 1 - suffix] = m - 1 - suffix;
  const std::size_t rows = n - prefix - suffix;
  const std::size_t columns = m - prefix - suffix;
  constexpr std::size_t kMaxCells = std::size_t{4} << 20;
  if (rows > kMaxCells || columns > kMaxCells || (rows + 1) * (columns + 1) > kMaxCells) return std::nullopt;
  // The length of the longest common run of what follows each pair of lines.
  std::vector<std::uint32_t> lengths((rows + 1) * (columns + 1), 0);
  const auto at = [&](std::size_t row, std::size_t column) -> std::uint32_t& {
    return lengths[row * (columns + 1) + column];
  };
  for (std::size_t row = rows; row-- > 0;) {
    for (std::size_t column = columns; column-- > 0;) {
      at(row, column) = one[prefix + row] == other[prefix + column]
                            ? at(row + 1, column + 1) + 1
                            : std::max(at(row + 1, column), at(row, column + 1));
    }
  }
  for (std::size_t row = 0, column = 0; row < rows && column < columns;) {
    if (one[prefix + row] == other[prefix + column]) {
      pairs[prefix + row] = prefix + column;
      ++row, ++column;
    } else if (at(row + 1, column) >= at(row, column + 1)) {
      ++row;
    } else {
      ++column;
    }
  }
  return pairs;
}

}  // namespace

FileLanguage file_language(const Path& file) {
  const std::string name = file.filename().string();
  const auto ends = [&](std::string_view suffix) { return name.ends_with(suffix); };
  if (ends(".json") || ends(".json5") || ends(".jsonc")) return FileLanguage::Json;
  if (ends(".toml")) return FileLanguage::Toml;
  if (name == ".env" || ends(".env")) return FileLanguage::Env;
  if (ends(".yaml") || ends(".yml")) return FileLanguage::Yaml;
  return FileLanguage::Unknown;
}

bool judged_whole(const Path& file) { return file.filename().string().ends_with(".md"); }

Result<Json> file_value(const Path& file, const std::optional<std::string>& text) {
  return read_value(file, file_language(file), text);
}

Result<FileChange> change_between(const Path& file, const std::optional<std::string>& before,
                                  const std::optional<std::string>& after) {
  const FileLanguage language = file_language(file);
  const Json old_value = TRY(read_value(file, language, before));
  const Json new_value = TRY(read_value(file, language, after));
  return change_between_values(old_value, new_value);
}

std::vector<std::vector<std::string>> keys_changed_meanwhile(const FileChange& change, const Json& now) {
  std::vector<std::vector<std::string>> changed;
  for (const KeyChange& key : change.keys) {
    const std::optional<Json> at = value_at(now, key.key);
    if (at != key.before && at != key.after) changed.push_back(key.key);
  }
  return changed;
}

FileChange change_between_values(const Json& before, const Json& after) {
  FileChange change;
  Key key;
  collect_changes(before, after, key, change);
  return change;
}

Result<Json> lay_change_into(const FileChange& change, Json now, ChangedMeanwhile meanwhile) {
  const Path what("settings");
  for (const KeyChange* key : TRY(changes_to_lay(what, change, now, meanwhile)))
    TRY(lay_into(what, now, *key));
  return now;
}

Result<std::string> lay_change_over(const Path& file, const FileChange& change,
                                    const std::optional<std::string>& now, ChangedMeanwhile meanwhile) {
  const FileLanguage language = file_language(file);
  const Json value = TRY(read_value(file, language, now));
  const std::vector<const KeyChange*> laid = TRY(changes_to_lay(file, change, value, meanwhile));
  if (laid.empty() && now) return *now;
  switch (language) {
    case FileLanguage::Json: return lay_json(file, laid, value, now);
    case FileLanguage::Toml: return lay_toml(file, laid, now);
    case FileLanguage::Env: return lay_env(file, laid, now);
    case FileLanguage::Yaml: return lay_yaml(file, laid, value, now);
    case FileLanguage::Unknown: break;
  }
  return fail_message("{}: the program cannot tell the keys of this file", path_text(file));
}

Result<std::string> lay_written_over(const Path& file, const std::optional<std::string>& read,
                                     std::string_view written, const std::optional<std::string>& now) {
  // A file taken away meanwhile holds nothing of anybody's to keep.
  if (!now) return std::string(written);
  // A text of no keys is the work's to replace only as it was read.
  if (file_language(file) == FileLanguage::Unknown) {
    if (now == read) return std::string(written);
    return fail_told(Told::FileChangedOutside, {path_text(file)},
                     "{} changed on disk while it was being written; it was left as it is", path_text(file));
  }
  const FileChange change = TRY(change_between(file, read, std::string(written)));
  return lay_change_over(file, change, now, ChangedMeanwhile::Fail);
}

Json file_change_to_json(const FileChange& change) {
  JsonArray keys;
  for (const KeyChange& key : change.keys) {
    JsonObject entry;
    JsonArray names;
    for (const std::string& name : key.key) names.emplace_back(name);
    entry["key"] = std::move(names);
    if (key.before) entry["before"] = *key.before;
    if (key.after) entry["after"] = *key.after;
    keys.emplace_back(std::move(entry));
  }
  return JsonObject{{"keys", std::move(keys)}};
}

Result<FileChange> file_change_from_json(const Json& value) {
  const JsonArray* keys = JsonView(value)["keys"].array();
  if (!keys) return fail_message("a noted change of a file holds no keys");
  FileChange change;
  for (const Json& entry : *keys) {
    const JsonArray* names = JsonView(entry)["key"].array();
    if (!names) return fail_message("a noted change of a file names no key");
    KeyChange key;
    for (const Json& name : *names) {
      const auto text = JsonView(name).string();
      if (!text) return fail_message("a noted change of a file names no key");
      key.key.emplace_back(*text);
    }
    const JsonObject& noted = *JsonView(entry).object();
    if (const Json* before = noted.if_contains("before")) key.before = *before;
    if (const Json* after = noted.if_contains("after")) key.after = *after;
    change.keys.push_back(std::move(key));
  }
  return change;
}

namespace {

/// The lines of the three texts a write of a commented file meets, and how they pair: what the command read
/// (`before`), what the file holds now (`after`) and what the write laid (`lines`).
class CommentedLines {
 public:
  CommentedLines(const Path& file, const std::optional<std::string>& read, const std::string& now,
                 const std::string& laid)
      : file_(file),
        mark_(file_language(file) == FileLanguage::Json ? "//" : "#"),
        read_text_(read.value_or("")),
        now_(now),
        before_(split_lines(read_text_)),
        after_(split_lines(now)),
        lines_(split_lines(laid)) {}

  /// Whether the lines could be paired at a bounded cost; none of the rest holds otherwise.
  bool pair() {
    auto after_in_before = paired_lines(after_, before_);
    auto before_in_after = paired_lines(before_, after_);
    auto after_in_laid = paired_lines(after_, lines_);
    auto before_in_laid = paired_lines(before_, lines_);
    if (!after_in_before || !before_in_after || !after_in_laid || !before_in_laid) return false;
    after_in_before_ = std::move(*after_in_before);
    before_in_after_ = std::move(*before_in_after);
    after_in_laid_ = std::move(*after_in_laid);
    before_in_laid_ = std::move(*before_in_laid);
    return true;
  }

  /// A comment the file lost since it was read goes where the text laid holds it as it was.
  std::vector<bool> dropped() const {
    std::vector<bool> dropped(lines_.size(), false);
    for (std::size_t line = 0; line < before_.size(); ++line) {
      if (comment(before_[line]) && !before_in_after_[line] && before_in_laid_[line] &&
          are_comments(read_text_, before_, {line}))
        dropped[*before_in_laid_[line]] = true;
    }
    return dropped;
  }

  /// A run of lines the file gained since, with a comment in it: its comments and blank lines go before the
  /// line of the text laid that the next line of the run is paired with (a comment tells of what follows
  /// it), or after the one the last line before it is paired with. By the line of the text laid they go
  /// before.
  std::map<std::size_t, std::vector<std::string_view>> added() const {
    std::map<std::size_t, std::vector<std::string_view>> added;
    for (std::size_t line = 0; line < after_.size();) {
      if (after_in_before_[line]) {
        ++line;
        continue;
      }
      std::size_t end = line;
      while (end < after_.size() && !after_in_before_[end]) ++end;
      std::vector<std::size_t> gained;
      bool commented = false;
      for (std::size_t at = line; at < end; ++at) {
        if (after_in_laid_[at] || !(comment(after_[at]) || trim(after_[at]).empty())) continue;
        gained.push_back(at);
        commented = commented || comment(after_[at]);
      }
      if (commented && are_comments(now_, after_, gained)) {
        for (const std::size_t at : gained) added[place_of_gained(at, line, end)].push_back(after_[at]);
      }
      line = end;
    }
    return added;
  }

  const std::vector<std::string_view>& laid_lines() const { return lines_; }

 private:
  bool comment(std::string_view line) const { return trim(line).starts_with(mark_); }

  /// Whether the lines of `text` marked are comments of it: what it holds without them is what it holds.
  bool are_comments(const std::string& text, const std::vector<std::string_view>& all,
                    const std::vector<std::size_t>& marked) const {
    std::string without;
    for (std::size_t line = 0, next = 0; line < all.size(); ++line) {
      if (next < marked.size() && marked[next] == line) {
        ++next;
        continue;
      }
      without.append(all[line]);
      without.push_back('\n');
    }
    const auto whole = file_value(file_, text);
    const auto kept = file_value(file_, without);
    return whole && kept && *whole == *kept;
  }

  /// The line of the text laid that a gained line `at` of the run [`start`, `end`) goes before.
  std::size_t place_of_gained(std::size_t at, std::size_t start, std::size_t end) const {
    std::size_t next = at;
    while (next < end && !after_in_laid_[next]) ++next;
    if (next < end) return *after_in_laid_[next];
    for (std::size_t previous = start; previous-- > 0;) {
      if (after_in_laid_[previous]) return *after_in_laid_[previous] + 1;
    }
    return 0;
  }

  const Path& file_;
  std::string_view mark_;
  std::string read_text_;
  const std::string& now_;
  std::vector<std::string_view> before_;
  std::vector<std::string_view> after_;
  std::vector<std::string_view> lines_;
  Pairs after_in_before_, before_in_after_, after_in_laid_, before_in_laid_;
};

}  // namespace

std::string keep_comments_changed(const Path& file, const std::optional<std::string>& read,
                                  const std::optional<std::string>& now, const std::string& laid) {
  if (file_language(file) == FileLanguage::Unknown || !now) return laid;
  CommentedLines texts(file, read, *now, laid);
  if (!texts.pair()) return laid;
  const std::vector<bool> dropped = texts.dropped();
  const auto added = texts.added();
  if (added.empty() && std::ranges::find(dropped, true) == dropped.end()) return laid;
  const std::vector<std::string_view>& lines = texts.laid_lines();
  const std::string_view end_of_line = laid.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string kept;
  const auto put = [&](std::string_view line) {
    kept.append(line);
    kept.append(end_of_line);
  };
  for (std::size_t line = 0; line <= lines.size(); ++line) {
    if (const auto found = added.find(line); found != added.end()) std::ranges::for_each(found->second, put);
    if (line < lines.size() && !dropped[line]) put(lines[line]);
  }
  if (!laid.empty() && !laid.ends_with('\n')) kept.resize(kept.size() - end_of_line.size());
  // Placed among other lines, a comment could still fall within a value of many lines of the text laid: where
  // the comments change what it holds, it is left as laid.
  const auto value = file_value(file, laid);
  const auto with_comments = file_value(file, kept);
  if (!value || !with_comments || *value != *with_comments) return laid;
  return kept;
}

}  // namespace quilvane
