/*
 * Builds a snapshot of the database and the skills folder, and replaces both from a received one.
 * Building holds the skills read lock while it exports the SQL, packs the skills, checks the sizes
 * and describes both by hash in a manifest. Applying holds the write lock, unpacks into a
 * temporary folder, leaves a note on disk, moves the old skills folder aside, copies the new one
 * in and imports the SQL; a failed copy or import puts the old folder back. Applying checks only
 * that the SQL is UTF-8 and that the skills unpack: the manifest, size and hash checks are
 * separate functions it does not call.
 */
#include "sync/snapshot.h"

#include <filesystem>

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "platform/temporary_files.h"
#include "sync/skills_archive.h"
#include "sync/sql_export.h"
#include "sync/sql_import.h"
#include "sync/sync_service.h"

namespace quilvane {
namespace {

/// The next code point of valid UTF-8 text, advancing `at`.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  // Nothing here checks bounds or continuation bytes, so the text must have been validated and
  // `at` must stand on the first byte of a character.
  const auto byte = static_cast<unsigned char>(text[at]);
  const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
  // The mask strips the length marker from the lead byte. For C3 A9 the length is 2 and the mask
  // 0x1F, leaving 3; shifting by 6 and adding 0x29 gives 0xE9.
  char32_t code = length == 1 ? byte : byte & (0x3F >> (length - 1));
  for (int i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return code;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// RFC 3339 in UTC with "+00:00" and the fewest of 0, 3 or 6 fraction digits that hold the time.
std::string creation_time(Timestamp time) {
  // floor rounds down even for times before 1970, so the remainder is never negative.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto micros = (time - seconds).count();
  std::string text = format_utc_time(seconds, "%Y-%m-%dT%H:%M:%S");
  // A remainder of 250000 gives ".250", 250400 gives ".250400", and 0 adds no fraction at all.
  if (micros % 1000 == 0) {
    if (micros != 0) text += fmt::format(".{:03}", micros / 1000);
  } else {
    text += fmt::format(".{:06}", micros);
  }
  return text + "+00:00";
}

/// The first 8 characters of a hash, or the whole text when it is shorter or the cut would split a character.
std::string hash_prefix(std::string_view hash) {
  // The expected hash comes from a manifest and may hold any text, so the cut at 8 bytes is
  // checked before it goes into a message.
  if (hash.size() <= 8 || !is_valid_utf8(hash.substr(0, 8))) return std::string(hash);
  return std::string(hash.substr(0, 8));
}

AppError io_context(std::string_view zh, std::string_view en, std::error_code error) {
  return AppError::io_context(fmt::format("{} ({})", zh, en), error);
}

Result<Path> make_temporary_folder() {
  // mkdtemp needs a template ending in six X's and overwrites them in place, hence a string that
  // can be modified. The folder it creates is open to its owner only.
  std::string pattern =
      (std::filesystem::temp_directory_path() / temporary_name(TemporaryKind::DownloadUnpack, "", "XXXXXX"))
          .string();
  if (!::mkdtemp(pattern.data())) {
    return fail(io_context("创建 skills 解压临时目录失败",
                           "Failed to create temporary directory for skills extraction",
                           std::error_code(errno, std::generic_category())));
  }
  return Path(pattern);
}

AppError skills_dir_error(const AppError& cause) {
  return AppError::localized("webdav.sync.skills_ssot_dir_failed",
                             fmt::format("获取 Skills SSOT 目录失败: {}", cause.text()),
                             fmt::format("Failed to resolve Skills SSOT directory: {}", cause.text()));
}

/// Moves without replacing what is there.
std::error_code rename_no_replace(const Path& from, const Path& to) {
  reach_write_step(WriteStep::Rename, to);
  // A plain rename would silently replace an empty folder at `to`. With RENAME_NOREPLACE anything
  // standing there makes the call fail, and both paths stay as they were.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

}  // namespace

std::string serialize_sync_manifest(const SyncManifest& manifest) {
  return write_json_pretty(to_json(manifest));
}

Result<SyncManifest> deserialize_sync_manifest(std::string_view bytes) {
  auto parsed = from_json_text<SyncManifest>(bytes);
  // The parser's error is reported under the name manifest.json, since only bytes arrive here and
  // no path.
  if (!parsed) return fail(AppError::json("manifest.json", fmt::format("{}", parsed.error())));
  return std::move(*parsed);
}

// Works in two passes: the first turns each white space character into a plain space and drops
// control characters, the second joins the words with single spaces. A name "  My", tab, "Mac "
// comes out as "My Mac". Invalid UTF-8, or text with nothing left, gives nothing.
std::optional<std::string> sanitize_device_name(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string mapped;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = next_code_point(text, at);
    // Has to be tested before the control characters: tab, line feed and U+0085 belong to both
    // groups, and dropping them would run two words together.
    if (is_unicode_space(c)) {
      mapped += ' ';
    } else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      continue;
    } else {
      mapped.append(text.substr(start, at - start));
    }
  }
  std::string joined;
  std::size_t at = 0;
  while (at < mapped.size()) {
    const std::size_t begin = mapped.find_first_not_of(' ', at);
    if (begin == std::string::npos) break;
    // For the last word find returns npos, which min turns into the end of the text.
    const std::size_t end = std::min(mapped.find(' ', begin), mapped.size());
    if (!joined.empty()) joined += ' ';
    joined.append(mapped, begin, end - begin);
    at = end;
  }
  if (joined.empty()) return std::nullopt;
  return std::string(take_chars(joined, 64));
}

// The first source that still yields a name after cleaning wins, so a variable that is set but
// blank does not hide the ones after it.
std::string detect_device_name() {
  for (const char* variable : {"QUILVANE_DEVICE_NAME", "COMPUTERNAME", "HOSTNAME"}) {
    if (const auto value = get_env(variable)) {
      if (auto name = sanitize_device_name(*value)) return *name;
    }
  }
  // The array is zeroed and its last byte withheld from gethostname, so the text is terminated
  // even when a long host name is cut off.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    if (auto name = sanitize_device_name(host)) return *name;
  }
  return "Unknown Device";
}

Result<> check_artifact_size(std::string_view name, std::uint64_t size) {
  // A size exactly at the limit is accepted.
  if (size <= kMaxSyncArtifactBytes) return {};
  return fail(AppError::localized("sync.artifact_too_large",
                                  fmt::format("artifact {} 超过下载上限（512 MB）", name),
                                  fmt::format("Artifact {} exceeds download limit (512 MB)", name)));
}

Result<> verify_artifact(std::string_view bytes, std::string_view name, const ArtifactMeta& meta) {
  // The cheap size comparison comes first, so bytes of the wrong length are refused without being
  // hashed.
  if (bytes.size() != meta.size) {
    return fail(AppError::localized(
        "sync.artifact_size_mismatch",
        fmt::format("artifact {} 大小不匹配 (expected: {}, got: {})", name, meta.size, bytes.size()),
        fmt::format("Artifact {} size mismatch (expected: {}, got: {})", name, meta.size, bytes.size())));
  }
  const std::string actual = sha256_hex(bytes);
  if (actual != meta.sha256) {
    const std::string expected = hash_prefix(meta.sha256);
    const std::string got = hash_prefix(actual);
    return fail(AppError::localized(
        "sync.artifact_hash_mismatch",
        fmt::format("artifact {} SHA256 校验失败 (expected: {}..., got: {}...)", name, expected, got),
        fmt::format("Artifact {} SHA256 verification failed (expected: {}..., got: {}...)", name, expected,
                    got)));
  }
  return {};
}

// Format and protocol version must match exactly in both layouts; the database version follows two
// rules. The current layout requires it and accepts only our own, while the legacy layout may omit
// it and accepts any version up to ours.
Result<> validate_manifest_compat(const SyncManifest& manifest, bool legacy_layout) {
  if (manifest.format != kSyncFormat) {
    return fail(AppError::localized(
        "sync.manifest_format_incompatible", fmt::format("远端 manifest 格式不兼容: {}", manifest.format),
        fmt::format("Remote manifest format is incompatible: {}", manifest.format)));
  }
  if (manifest.version != kSyncProtocolVersion) {
    return fail(AppError::localized(
        "sync.manifest_version_incompatible",
        fmt::format("远端 manifest 协议版本不兼容: v{} (本地 v{})", manifest.version, kSyncProtocolVersion),
        fmt::format("Remote manifest protocol version is incompatible: v{} (local v{})", manifest.version,
                    kSyncProtocolVersion)));
  }
  if (!legacy_layout) {
    if (!manifest.db_compat_version) {
      return fail(AppError::localized("sync.manifest_db_version_missing", "远端 manifest 缺少数据库兼容版本",
                                      "Remote manifest is missing the database compatibility version."));
    }
    if (*manifest.db_compat_version != kSyncDbCompatVersion) {
      return fail(AppError::localized(
          "sync.manifest_db_version_incompatible",
          fmt::format("远端数据库快照版本不兼容: db-v{} (本地 db-v{})", *manifest.db_compat_version,
                      kSyncDbCompatVersion),
          fmt::format("Remote database snapshot version is incompatible: db-v{} (local db-v{})",
                      *manifest.db_compat_version, kSyncDbCompatVersion)));
    }
    return {};
  }
  // A legacy manifest without the field counts as kLegacyDbCompatVersion.
  const std::uint32_t version = manifest.db_compat_version.value_or(kLegacyDbCompatVersion);
  if (version > kSyncDbCompatVersion) {
    return fail(AppError::localized(
        "sync.manifest_db_version_incompatible",
        fmt::format("远端数据库快照版本不兼容: db-v{} (本地最高支持 db-v{})", version, kSyncDbCompatVersion),
        fmt::format("Remote database snapshot version is incompatible: db-v{} (local supports up to db-v{})",
                    version, kSyncDbCompatVersion)));
  }
  return {};
}

Result<SyncSnapshot> build_sync_snapshot(SyncService& sync) {
  // The lock object lives until the function returns, so it covers both the export and the
  // packing. Where no hook is set, the run goes on without a lock.
  const auto skills_lock = sync.hooks().lock_skills_read ? sync.hooks().lock_skills_read() : nullptr;
  SyncSnapshot snapshot;
  snapshot.db_sql = TRY(export_sql_for_sync(sync.database()));
  auto skills_dir = sync.skills_dir();
  if (!skills_dir) return fail(skills_dir_error(skills_dir.error()));
  SkillsArchive archive = TRY(write_skills_zip(*skills_dir));
  // What no reader would unpack is refused here, before the good snapshot on the remote is replaced.
  if (archive.unpacked_bytes > kMaxSkillsZipUnpackedBytes) {
    return fail(AppError::localized("webdav.sync.skills_zip_too_large",
                                    "skills.zip 解压后体积超过上限（512 MB）",
                                    "skills.zip extracted size exceeds limit (512 MB)"));
  }
  // Moves the bytes out of `archive`, so everything after this has to read the ZIP from the
  // snapshot.
  snapshot.skills_zip = std::move(archive.bytes);
  TRY(check_artifact_size("db.sql", snapshot.db_sql.size()));
  TRY(check_artifact_size("skills.zip", snapshot.skills_zip.size()));

  SyncManifest manifest;
  manifest.format = std::string(kSyncFormat);
  manifest.version = kSyncProtocolVersion;
  manifest.db_compat_version = kSyncDbCompatVersion;
  manifest.artifacts["db.sql"] = {sha256_hex(snapshot.db_sql), snapshot.db_sql.size()};
  manifest.artifacts["skills.zip"] = {sha256_hex(snapshot.skills_zip), snapshot.skills_zip.size()};
  std::vector<std::string> parts;
  // The id is a hash over "name:hash" pairs joined by "|", so it depends on the contents alone.
  // The device name and creation time set below change the manifest's hash but not the id.
  for (const auto& [name, meta] : manifest.artifacts)
    parts.push_back(fmt::format("{}:{}", name, meta.sha256));
  manifest.snapshot_id = sha256_hex(join(parts, "|"));
  manifest.device_name = detect_device_name();
  manifest.created_at = creation_time(now());
  // The hash on the next line covers exactly these bytes. Every manifest field has to be set
  // before this point, and serializing again later is no substitute for keeping the bytes.
  snapshot.manifest_bytes = serialize_sync_manifest(manifest);
  snapshot.manifest_hash = sha256_hex(snapshot.manifest_bytes);
  return snapshot;
}

namespace {

/// Only UTF-8 text is imported.
Result<> check_snapshot_sql(std::string_view db_sql) {
  if (is_valid_utf8(db_sql)) return {};
  // Names the offset of the first bad byte: if the first 10 bytes are valid and the next is not,
  // the message says byte 10.
  const std::string cause = fmt::format("invalid utf-8 sequence at byte {}", valid_utf8_prefix(db_sql));
  return fail(AppError::localized("sync.sql_not_utf8", fmt::format("SQL 非 UTF-8: {}", cause),
                                  fmt::format("SQL is not valid UTF-8: {}", cause)));
}

Result<Path> snapshot_skills_dir(SyncService& sync) {
  auto resolved = sync.skills_dir();
  if (!resolved) return fail(skills_dir_error(resolved.error()));
  return std::move(*resolved);
}

/// The snapshot's skills unpacked in `unpack`: gives their folder.
Result<Path> unpack_snapshot_skills(std::string_view skills_zip, const Path& unpack) {
  const Path archive_file = unpack / "skills.zip";
  // The reader opens the archive by file name, so the bytes have to be on disk before they can be
  // unpacked.
  TRY(own_files::write_file_atomically(archive_file, skills_zip, FileAccess::OwnerOnly));
  const Path extracted = unpack / "skills-extracted";
  TRY(unpack_skills_zip(archive_file, extracted));
  return extracted;
}

/// The skills folder swapped for the snapshot's: the old one is moved aside, never deleted, until the
/// database has taken the snapshot too, and put back where a step after the move fails.
class SkillsSwap {
 public:
  // old_ is computed from the member skills_, the parameter having been moved from. This relies on
  // skills_ being declared before old_.
  explicit SkillsSwap(Path skills)
      : skills_(std::move(skills)), old_(sync_detail::old_skills_path(skills_)) {}

  const Path& skills() const { return skills_; }

  /// A leftover of an earlier run goes before the note, so that the note never names what is not ours.
  void clear_leftover() const {
    std::error_code ignored;
    if (std::filesystem::exists(old_, ignored)) reach_write_step(WriteStep::Unlink, old_);
    // Failure is ignored here because it shows up later: a leftover that still stands makes
    // move_aside fail, as its rename refuses to replace.
    std::filesystem::remove_all(old_, ignored);
  }

  // Does nothing when there is no skills folder yet. If the rename fails, put_back must not be
  // called: the user's folder is still in its place, and put_back starts by deleting what is
  // there.
  Result<> move_aside() {
    std::error_code ignored;
    moved_ = std::filesystem::exists(skills_, ignored);
    if (!moved_) return {};
    if (const std::error_code error = rename_no_replace(skills_, old_))
      return fail(AppError::io(skills_, error));
    return {};
  }

  /// What stands in the folder goes, and the old folder comes back.
  Result<> put_back() const {
    std::error_code error;
    reach_write_step(WriteStep::Unlink, skills_);
    // The half-copied folder has to go first, since the rename below refuses an occupied path.
    // When no folder existed before, removing it is the whole way back.
    std::filesystem::remove_all(skills_, error);
    if (error) return fail(AppError::io(skills_, error));
    if (moved_) {
      if (const std::error_code renamed = rename_no_replace(old_, skills_))
        return fail(AppError::io(old_, renamed));
    }
    return {};
  }

  /// `cause`, once the old folder is back; where it cannot be put back, what `both` says of the two.
  template <class Both>
  AppError failed_and_put_back(const AppError& cause, Both both) const {
    // `both` receives the text of the original error first and that of the failed way back second.
    if (auto back = put_back(); !back) return both(cause.text(), back.error().text());
    return cause;
  }

  /// The database has the snapshot: the old folder goes.
  void drop_old() const {
    std::error_code ignored;
    if (moved_) reach_write_step(WriteStep::Unlink, old_);
    // By now the new data is in place, so an old folder that cannot be removed does not turn the
    // run into a failure.
    std::filesystem::remove_all(old_, ignored);
  }

 private:
  Path skills_;
  Path old_;
  // Whether a skills folder existed when move_aside ran; put_back brings back an old folder only
  // then.
  bool moved_ = false;
};

AppError copy_and_put_back_failed(const std::string& copy, const std::string& back) {
  return AppError::localized(
      "sync.skills_copy_and_rollback_failed",
      fmt::format("复制 Skills 失败: {}; 同时回滚 Skills 失败: {}", copy, back),
      fmt::format("Copying the skills failed: {}; putting the old skills back also failed: {}", copy, back));
}

AppError import_and_put_back_failed(const std::string& import, const std::string& back) {
  return AppError::localized(
      "sync.db_import_and_rollback_failed",
      fmt::format("导入数据库失败: {}; 同时回滚 Skills 失败: {}", import, back),
      fmt::format("Database import failed: {}; skills rollback also failed: {}", import, back));
}

}  // namespace

Result<> apply_sync_snapshot(SyncService& sync, std::string_view db_sql, std::string_view skills_zip,
                             LeftUndone& undone) {
  // Checked before the lock is taken or a file is touched, so unreadable SQL leaves no trace.
  TRY(check_snapshot_sql(db_sql));
  Database& database = sync.database();
  const auto skills_lock = sync.hooks().lock_skills_write ? sync.hooks().lock_skills_write() : nullptr;
  // The path is not kept. The call is there so that a skills folder that cannot be resolved ends
  // the run before anything is unpacked.
  TRY(snapshot_skills_dir(sync));

  // Unpacked into a folder of its own first: nothing of the user's changes until it is whole.
  const Path unpack = TRY(make_temporary_folder());
  // Covers the early returns from here until the copy is done, so a failed unpacking does not
  // leave its folder behind.
  Rollback remove_unpack([unpack] {
    std::error_code ignored;
    std::filesystem::remove_all(unpack, ignored);
  });
  const Path extracted = TRY(unpack_snapshot_skills(skills_zip, unpack));

  SkillsSwap swap(TRY(snapshot_skills_dir(sync)));
  swap.clear_leftover();
  const sync_detail::ReplaceNote note{.operation = "download",
                                      .token = sync_detail::new_replace_token(),
                                      .skills_dir = path_text(swap.skills())};
  // Written before the first change to the skills folder, so a run cut short after the move leaves
  // a record on disk. A failed write ends the run with that folder untouched.
  TRY(sync_detail::write_replace_note(database.config_dir(), note));
  // Removes the note on every failing return below. The guards run in reverse order of their
  // declaration, so the note goes while the skills lock is still held.
  Rollback remove_note([&] { sync_detail::remove_replace_note(database.config_dir(), undone); });

  // A failure can return directly: the rename either happened completely or not at all, so there
  // is nothing to put back.
  TRY(swap.move_aside());
  if (auto copied = copy_dir_recursive(extracted, swap.skills()); !copied)
    return fail(swap.failed_and_put_back(copied.error(), copy_and_put_back_failed));
  // The guard is cancelled and its work done at once, so the unpacked copy no longer takes up disk
  // space during the import.
  remove_unpack.commit();
  std::error_code ignored;
  std::filesystem::remove_all(unpack, ignored);

  // This machine's takeover (its kept copies and flags) goes into the new data in the same step.
  if (auto imported = sync_detail::import_sql_text_noted(database, db_sql, kSnapshotPreservedTables, note);
      !imported) {
    // The skills were swapped before the import, so a refused import has to undo that swap;
    // otherwise new skills would stand beside the old database.
    return fail(swap.failed_and_put_back(imported.error(), import_and_put_back_failed));
  }
  // Only here is the old folder given up. Up to the successful import it is the one copy from
  // which the skills can be restored.
  swap.drop_old();
  // Cancelled on success, so the guard no longer removes the note on return; the closing step
  // belongs to finish_replace.
  remove_note.commit();
  sync_detail::finish_replace(database, undone);
  return {};
}

}  // namespace quilvane
