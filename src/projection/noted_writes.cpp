#include "projection/noted_writes.h"

#include <algorithm>
#include <filesystem>

#include "base/crypto.h"
#include "formats/file_changes.h"
#include "platform/files.h"

namespace quilvane {

namespace {

Path absolute_path(const Path& file) {
  std::error_code error;
  const Path absolute = std::filesystem::absolute(file, error);
  return (error ? file : absolute).lexically_normal();
}

Result<std::optional<std::string>> read_now(Files& files, const Path& file) {
  return files.read_text_file_if_exists(file, kLargeToolFileLimit);
}

/// The largest text of a file a note keeps whole beside its change.
constexpr std::size_t kNotedTextLimit = std::size_t{1} << 20;

}  // namespace

Json noted_file_changes(Files& files, const std::vector<HeldWrite>& writes,
                        const std::optional<Path>& login) {
  JsonArray changes;
  for (const HeldWrite& write : writes) {
    JsonObject entry{{"path", path_text(write.path)}};
    if (login && absolute_path(write.path) == absolute_path(*login)) {
      const auto digest = [](const std::optional<std::string>& bytes) {
        return bytes ? Json(sha256_hex(*bytes)) : Json(nullptr);
      };
      std::optional<std::string> before;
      if (auto read = files.reading(write.path)) {
        before = std::move(*read);
      } else if (auto now = read_now(files, write.path)) {
        before = std::move(*now);
      }
      entry["login"] = true;
      entry["read"] = digest(before);
      entry["written"] = digest(write.bytes);
      changes.emplace_back(std::move(entry));
      continue;
    }
    if (!write.bytes) {
      entry["removed"] = true;
      changes.emplace_back(std::move(entry));
      continue;
    }
    bool created = false;
    std::optional<std::string> before;
    const auto change = [&]() -> Result<FileChange> {
      if (auto read = files.reading(write.path)) {
        before = std::move(*read);
      } else {
        before = TRY(files.read_text_file_if_exists(write.path, kLargeToolFileLimit));
      }
      created = !before;
      return change_between(write.path, before, write.bytes);
    }();
    if (change) {
      entry["change"] = file_change_to_json(*change);
      if (created) entry["created"] = true;
      // The texts too, where they are of a size a note holds: a start lays what was changed in the file
      // meanwhile over the text written, which holds what a change of keys does not (comments, the order).
      if (before.value_or("").size() <= kNotedTextLimit && write.bytes->size() <= kNotedTextLimit) {
        entry["read"] = before ? Json(*before) : Json(nullptr);
        entry["written"] = *write.bytes;
      }
    } else {
      entry["bytes"] = *write.bytes;
      entry["owner_only"] = write.access == FileAccess::OwnerOnly;
    }
    changes.emplace_back(std::move(entry));
  }
  return Json(std::move(changes));
}

namespace {

/// Each noted file that holds a change of its keys, with that change.
Result<> for_each_noted_change(const Json& files,
                               const std::function<Result<>(const JsonView& noted)>& each) {
  const JsonArray* entries = JsonView(files).array();
  if (!entries) return fail_message("the note of the write names no files");
  for (const Json& entry : *entries) {
    const JsonView noted(entry);
    if (!noted["path"].string()) return fail_message("the note of the write names no file");
    TRY(each(noted));
  }
  return {};
}

/// The text `onto` with what was changed in the file since it held `from` laid over it, the file's value
/// staying where both changed one key, and the comment lines it gained or lost since kept as it has them.
Result<> lay_changed_since_over(Files& files, const Path& file, const std::optional<std::string>& from,
                                const std::optional<std::string>& now, std::string onto) {
  const FileChange meanwhile = TRY(change_between(file, from, now));
  const std::string laid = keep_comments_changed(
      file, from, now, TRY(lay_change_over(file, meanwhile, std::move(onto), ChangedMeanwhile::Take)));
  if (laid != now) TRY(files.write_file_atomically(file, laid));
  return {};
}

/// A noted text, or none.
std::optional<std::string> noted_text(const JsonView& noted) {
  const auto text = noted.string();
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

Result<> lay_over_file(Files& files, const Path& file, const FileChange& change,
                       const std::optional<std::string>& now) {
  const std::string laid = TRY(lay_change_over(file, change, now, ChangedMeanwhile::KeepFile));
  if (laid != now) TRY(files.write_file_atomically(file, laid));
  return {};
}

/// Whether the file holds one of the values the change set: a write is one rename, so a file that holds none
/// of them is one the write never reached.
Result<bool> reached(const Path& file, const FileChange& change, const std::optional<std::string>& now) {
  const auto sets = [](const KeyChange& key) { return key.after.has_value(); };
  // A change that only removes keys leaves nothing to tell by: it is taken back as it stands.
  if (std::ranges::none_of(change.keys, sets)) return true;
  const Json value = TRY(file_value(file, now));
  return std::ranges::any_of(change.keys, [&](const KeyChange& key) {
    if (!key.after) return false;
    const Json* at = &value;
    for (const std::string& name : key.key) {
      const JsonObject* object = at->if_object();
      at = object ? object->if_contains(name) : nullptr;
      if (!at) return false;
    }
    return *at == *key.after;
  });
}

}  // namespace

Result<bool> noted_write_reached(Files& files, const Json& noted_files) {
  bool found = false;
  TRY(for_each_noted_change(noted_files, [&](const JsonView& noted) -> Result<> {
    if (found || !noted["change"].exists()) return {};
    const Path file(*noted["path"].string());
    const FileChange change = TRY(file_change_from_json(noted["change"].copy()));
    const bool sets =
        std::ranges::any_of(change.keys, [](const KeyChange& key) { return key.after.has_value(); });
    found = sets && TRY(reached(file, change, TRY(read_now(files, file))));
    return {};
  }));
  return found;
}

Result<bool> noted_login_reached(Files& files, const Json& noted_files) {
  bool reached = true;
  TRY(for_each_noted_change(noted_files, [&](const JsonView& noted) -> Result<> {
    if (!noted["login"].exists()) return {};
    const std::optional<std::string> now = TRY(read_now(files, Path(*noted["path"].string())));
    const auto read = noted["read"].string();
    if (noted["read"].string() == noted["written"].string()) return {};
    reached = read ? !(now && sha256_hex(*now) == *read) : now.has_value();
    return {};
  }));
  return reached;
}

Result<> lay_noted_files(Files& files, const Json& noted_files) {
  return for_each_noted_change(noted_files, [&](const JsonView& noted) -> Result<> {
    const Path file(*noted["path"].string());
    if (noted["removed"].boolean().value_or(false)) return files.delete_file(file);
    if (const auto bytes = noted["bytes"].string()) {
      return files.write_file_atomically(
          file, *bytes,
          noted["owner_only"].boolean().value_or(false) ? FileAccess::OwnerOnly : FileAccess::KeepExisting);
    }
    if (noted["login"].exists()) return {};
    const std::optional<std::string> now = TRY(read_now(files, file));
    // What was changed in the file since it was read, laid over the text written: where both changed one
    // key, the file's value stays, as below. What was changed in its comments stays too.
    if (const auto written = noted_text(noted["written"]))
      return lay_changed_since_over(files, file, noted_text(noted["read"]), now, *written);
    return lay_over_file(files, file, TRY(file_change_from_json(noted["change"].copy())), now);
  });
}

Result<std::vector<KeyMet>> noted_keys_met(Files& files, const Json& noted_files) {
  std::vector<KeyMet> met;
  TRY(for_each_noted_change(noted_files, [&](const JsonView& noted) -> Result<> {
    if (!noted["change"].exists()) return {};
    const Path file(*noted["path"].string());
    const FileChange change = TRY(file_change_from_json(noted["change"].copy()));
    const Json now = TRY(file_value(file, TRY(read_now(files, file))));
    for (std::vector<std::string>& key : keys_changed_meanwhile(change, now))
      met.push_back({file, std::move(key)});
    return {};
  }));
  return met;
}

Result<> take_noted_files_back(Files& files, const Json& noted_files) {
  return for_each_noted_change(noted_files, [&](const JsonView& noted) -> Result<> {
    const Path file(*noted["path"].string());
    if (noted["login"].exists()) {
      const auto written = noted["written"].string();
      const std::optional<std::string> now = TRY(read_now(files, file));
      if (written && now && sha256_hex(*now) == *written) return files.delete_file(file);
      return {};
    }
    if (!noted["change"].exists()) return {};
    FileChange change = TRY(file_change_from_json(noted["change"].copy()));
    const std::optional<std::string> now = TRY(read_now(files, file));
    if (!TRY(reached(file, change, now))) return {};
    // Where the note holds the texts, what was changed in the file since the write is laid over the text it
    // read, so that the file holds again what that text held beyond its keys (the comments of the provider
    // left, none of those of the one switched to), with the comments changed since kept as they were left.
    const auto read = noted_text(noted["read"]);
    const auto written = noted_text(noted["written"]);
    if (read && written) return lay_changed_since_over(files, file, written, now, *read);
    for (KeyChange& key : change.keys) std::swap(key.before, key.after);
    // A file the write made goes again where taking the write back leaves it empty.
    if (noted["created"].exists()) {
      const Json value = TRY(lay_change_into(change, TRY(file_value(file, now)), ChangedMeanwhile::KeepFile));
      if (const JsonObject* object = value.if_object(); object && object->empty())
        return files.delete_file(file);
    }
    return lay_over_file(files, file, change, now);
  });
}

}  // namespace quilvane
