#include "projection/noted_writes.h"

#include "formats/file_changes.h"
#include "platform/files.h"

namespace quilvane {

Json noted_file_changes(const std::vector<StagedWrites::Write>& writes) {
  JsonArray files;
  for (const StagedWrites::Write& write : writes) {
    JsonObject entry{{"path", path_text(write.path)}};
    if (!write.bytes) {
      entry["removed"] = true;
      files.emplace_back(std::move(entry));
      continue;
    }
    const auto change = [&]() -> Result<FileChange> {
      std::optional<std::string> before;
      if (auto read = file_reading(write.path)) {
        before = std::move(*read);
      } else {
        before = TRY(read_text_file_if_exists(write.path, kLargeToolFileLimit));
      }
      return change_between(write.path, before, write.bytes);
    }();
    if (change) {
      entry["change"] = file_change_to_json(*change);
    } else {
      entry["bytes"] = *write.bytes;
      entry["owner_only"] = write.access == FileAccess::OwnerOnly;
    }
    files.emplace_back(std::move(entry));
  }
  return Json(std::move(files));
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

Result<> lay_over_file(const Path& file, const FileChange& change) {
  const std::optional<std::string> now = TRY(read_text_file_if_exists(file, kLargeToolFileLimit));
  const std::string laid = TRY(lay_change_over(file, change, now, ChangedMeanwhile::KeepFile));
  if (laid != now) TRY(write_file_atomically(file, laid));
  return {};
}

}  // namespace

Result<> lay_noted_files(const Json& files) {
  return for_each_noted_change(files, [](const JsonView& noted) -> Result<> {
    const Path file(*noted["path"].string());
    if (noted["removed"].boolean().value_or(false)) return delete_file(file);
    if (const auto bytes = noted["bytes"].string()) {
      return write_file_atomically(
          file, *bytes,
          noted["owner_only"].boolean().value_or(false) ? FileAccess::OwnerOnly : FileAccess::KeepExisting);
    }
    return lay_over_file(file, TRY(file_change_from_json(noted["change"].copy())));
  });
}

Result<> take_noted_files_back(const Json& files) {
  return for_each_noted_change(files, [](const JsonView& noted) -> Result<> {
    if (!noted["change"].exists()) return {};
    FileChange change = TRY(file_change_from_json(noted["change"].copy()));
    for (KeyChange& key : change.keys) std::swap(key.before, key.after);
    return lay_over_file(Path(*noted["path"].string()), change);
  });
}

}  // namespace quilvane
