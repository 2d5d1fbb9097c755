/*
 * Holds the rules for skill names and paths and the work on skill folders: comparing, copying,
 * hashing, and reading the front matter of `SKILL.md`. The path helpers compare component by
 * component, first as text and then, where it matters, with links resolved. The walks over folders
 * share one way of stopping at link loops, a set of the folders currently open, or do not enter
 * links at all. Copies into a tool's folder are built beside their target and renamed into place.
 * Both digests run over sorted entries with NUL separators, so equal trees give equal text.
 */
#include "skills/skill_files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>

#include <openssl/evp.h>
#include <unistd.h>

#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "formats/yaml_sections.h"
#include "platform/files.h"
#include "platform/folder_links.h"
#include "platform/temporary_files.h"
#include "skills/skill_refs.h"

namespace quilvane {

namespace fs = std::filesystem;

namespace {

// Matches `c:` as well as `C:\x`, on every platform, because such names may come from archives or
// records made elsewhere.
bool is_drive_prefixed(std::string_view text) {
  return text.size() >= 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}

// Drops empty parts and `.`, so `a/./b/` equals `a/b`. A `..` stays as it is: nothing is resolved
// here.
std::vector<std::string> components(const Path& path) {
  std::vector<std::string> parts;
  for (const Path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

/// Component-wise, each compared byte-wise; a prefix first.
bool path_less(const Path& a, const Path& b) { return components(a) < components(b); }

// The text goes into digests and skill keys, so it uses forward slashes everywhere. When no
// relative path can be formed, the full path is used.
std::string relative_text(const Path& path, const Path& root) {
  std::error_code error;
  Path relative = path.lexically_relative(root);
  std::string text = relative.empty() ? path.string() : relative.string();
  return replace_all(text, "\\", "/");
}

// fs::canonical resolves links and needs the path to exist. Any error gives an empty path, which
// callers have to test for before comparing.
Path canonical_or_empty(const Path& path) {
  std::error_code error;
  Path resolved = fs::canonical(path, error);
  return error ? Path() : resolved;
}

// Good for one digest: hex() finishes the context, so no update may follow it.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // The length is given because a view made from the literal alone would end at the NUL and be
  // empty. The separator keeps `ab` then `c` apart from `a` then `bc`.
  void zero() { update(std::string_view("\0", 1)); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &size);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
      // The high half comes first, so the byte 0xAF is written as `af`.
      text.push_back(kDigits[digest[i] >> 4]);
      text.push_back(kDigits[digest[i] & 15]);
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

using Identity = std::pair<unsigned long, unsigned long>;

Result<std::vector<Path>> list_or_context(const Path& folder) {
  auto listed = list_folder(folder);
  if (!listed) {
    return fail(AppError::message(fmt::format("读取目录失败: {}: {}", path_text(folder), listed.error()))
                    .told_as(Told::Io, {path_text(folder)}));
  }
  return listed;
}

// Follows folder links and writes their content as real folders. `open` holds only the folders
// between the start and this one, so two links to the same folder are both copied, and just a link
// back to a folder above is cut off.
Result<> copy_tree(const Path& source, const Path& destination, std::set<Identity>& open) {
  const auto identity = file_identity(source);
  if (identity && !open.insert(*identity).second) {
    log::warn("Skipping a folder link that leads back into itself: {}", path_text(source));
    return {};
  }
  TRY(create_folders(destination));
  for (const Path& entry : TRY(list_folder(source))) {
    const Path target = destination / entry.filename();
    if (is_folder(entry)) {
      TRY(copy_tree(entry, target, open));
    } else {
      TRY(copy_file_keeping_mode(entry, target));
    }
  }
  // Forgotten on the way back up; otherwise a second, harmless path to this folder would be taken
  // for a loop.
  if (identity) open.erase(*identity);
  return {};
}

Result<> collect_files(const Path& folder, std::vector<Path>& files, std::set<Identity>& open) {
  const auto identity = file_identity(folder);
  if (identity && !open.insert(*identity).second) return {};
  for (const Path& entry : TRY(list_or_context(folder))) {
    // Hidden names are left out at every depth, so a `.git` folder or a `.DS_Store` file does not
    // alter the content hash.
    if (entry.filename().string().starts_with('.')) continue;
    if (is_folder(entry)) {
      TRY(collect_files(entry, files, open));
    } else {
      files.push_back(entry);
    }
  }
  if (identity) open.erase(*identity);
  return {};
}

// Unlike collect_files it lists hidden entries, folders and links themselves. It does not enter
// links, so it needs no guard against loops.
Result<> collect_entries(const Path& folder, std::vector<Path>& entries) {
  for (const Path& entry : TRY(list_or_context(folder))) {
    entries.push_back(entry);
    if (!is_link(entry) && is_folder(entry)) TRY(collect_entries(entry, entries));
  }
  return {};
}

}  // namespace

// Returns the trimmed name: ` foo ` gives `foo`. The test for a leading dot also rules out `.` and
// `..`, and without separators the result is always a single path component.
std::optional<std::string> sanitize_skill_directory_name(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.find('/') != std::string_view::npos || trimmed.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  if (is_drive_prefixed(trimmed) || trimmed.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string_view name = trim(trimmed);
  if (name.empty() || name.starts_with('.')) return std::nullopt;
  return std::string(name);
}

// Stricter than the function above: the text must already be in its final form. ` foo ` is refused
// instead of trimmed, so that the name in the row and the one on disk cannot differ.
Result<std::string> validate_skill_directory(std::string_view text) {
  const auto clean = sanitize_skill_directory_name(text);
  if (!clean || *clean != text) {
    return fail_told(Told::SkillInvalidDirectory, {text},
                     "Invalid skill directory (possible path traversal): {}", text);
  }
  return *clean;
}

// Accepts paths of several parts and tidies them: `a//b/./c` and `a\b\c` both become `a/b/c`.
// Absolute paths, drive prefixes and any `..` are refused rather than resolved.
std::optional<Path> sanitize_skill_rel_path(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed.starts_with('/') || trimmed.starts_with('\\') ||
      is_drive_prefixed(trimmed)) {
    return std::nullopt;
  }
  Path result;
  bool first = true;
  for (std::string_view part : split(replace_all(trimmed, "\\", "/"), "/")) {
    if (part.empty()) continue;
    if (part == ".") {
      // Only a dot before the first named part is refused: `./a` fails while `a/./b` passes.
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    const std::string_view name = trim(part);
    // Tested after trimming, since a part like ` .. ` would otherwise become `..` once trimmed and
    // joined.
    if (name.empty() || name == "." || name == ".." || part == ".." ||
        name.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    result /= std::string(name);
  }
  if (result.empty()) return std::nullopt;
  return result;
}

// Works on bytes, so a letter outside ASCII turns into several dashes. `my skill!` becomes
// `my-skill-` and then `my-skill`; a name of which only dashes are left gives `skill`.
std::string temp_name_stem(std::string_view directory) {
  std::string stem;
  for (const char c : directory) {
    stem.push_back(is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' ? c : '-');
  }
  std::string trimmed(trim_end(trim_start(stem, "-"), "-"));
  return trimmed.empty() ? "skill" : trimmed;
}

// Whole components count: `/a/bc` does not start with `/a/b`, but a path starts with itself. The
// size is compared first so that std::equal does not run past the end of `a`.
bool path_starts_with(const Path& path, const Path& root) {
  const auto a = components(path);
  const auto b = components(root);
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

// The comparison as text comes first because it also answers for paths that do not exist. After
// that both must resolve, and a path that does not counts as different.
bool paths_point_to_same_location(const Path& a, const Path& b) {
  const auto lexical = [](const Path& path) {
    return components(Path(replace_all(path.string(), "\\", "/")));
  };
  if (lexical(a) == lexical(b)) return true;
  const Path ca = canonical_or_empty(a);
  const Path cb = canonical_or_empty(b);
  if (ca.empty() || cb.empty()) return false;
  return components(ca) == components(cb);
}

// True if either path holds the other or both are the same. Tried as text, then with links
// resolved, then with only the parents resolved.
bool paths_overlap(const Path& a, const Path& b) {
  const auto within = [](const Path& x, const Path& y) {
    return path_starts_with(x, y) || path_starts_with(y, x);
  };
  if (within(a, b)) return true;
  const Path ca = canonical_or_empty(a);
  const Path cb = canonical_or_empty(b);
  if (!ca.empty() && !cb.empty() && within(ca, cb)) return true;
  // Covers a last part that does not exist yet or is itself a link. If `/l` links to `/r`, then
  // `/l/x` and `/r/x` overlap even before `x` is made.
  const auto by_parent = [](const Path& path) -> Path {
    if (!path.has_parent_path() || !path.has_filename()) return {};
    const Path parent = canonical_or_empty(path.parent_path());
    return parent.empty() ? Path() : parent / path.filename();
  };
  const Path pa = by_parent(a);
  const Path pb = by_parent(b);
  return !pa.empty() && !pb.empty() && within(pa, pb);
}

Result<> copy_skill_folder(const Path& source, const Path& destination) {
  // Asked before copying: a folder that was there already may hold other files and is not removed
  // after a failure.
  const bool existed = entry_exists(destination);
  std::set<Identity> open;
  auto copied = copy_tree(source, destination, open);
  // The copy's failure is the answer; what of the part copied cannot be removed stays beside it.
  if (!copied && !existed) (void)remove_tree_or_link(destination);
  return copied;
}

// Each file adds its relative path, a NUL, its bytes and a NUL. The folder's own location, file
// times and empty folders play no part, so a skill and its copy elsewhere hash alike.
Result<std::string> compute_content_hash(Files& files, const Path& folder) {
  std::vector<Path> listed;
  std::set<Identity> open;
  TRY(collect_files(folder, listed, open));
  // Listing order varies between file systems. The order is part of the digest: by components
  // `a/b` comes before `a-b`, by plain bytes it would come after, and hashes already stored would
  // no longer match.
  std::sort(listed.begin(), listed.end(), path_less);
  Sha256 digest;
  for (const Path& file : listed) {
    digest.update(relative_text(file, folder));
    digest.zero();
    auto bytes = files.read_file(file, kDataFileLimit);
    if (!bytes)
      return fail(
          told_as_cause(AppError::message(fmt::format("读取文件失败: {}", path_text(file))), bytes.error()));
    digest.update(*bytes);
    digest.zero();
  }
  return digest.hex();
}

std::optional<std::string> hash_or_warn(Result<std::string> hash, std::string_view install_name) {
  if (hash) return std::move(*hash);
  log::warn("Failed to compute content hash for {}: {}", install_name, hash.error());
  return std::nullopt;
}

// Sees more than the content hash: hidden entries, empty folders, and whether an entry is a link,
// a folder or a file. Replacing a file with a link to the same content changes this value but not
// the other.
Result<std::string> skill_dir_fingerprint(Files& files, const Path& folder) {
  std::vector<Path> entries;
  TRY(collect_entries(folder, entries));
  std::sort(entries.begin(), entries.end(), path_less);
  Sha256 digest;
  for (const Path& entry : entries) {
    digest.update(relative_text(entry, folder));
    digest.zero();
    // Asked before is_folder, which also says yes to a link that leads to a folder. The link's
    // target text is hashed, not what it points to.
    if (is_link(entry)) {
      digest.update("link");
      digest.zero();
      digest.update(TRY(read_link(entry)).string());
    } else if (is_folder(entry)) {
      digest.update("dir");
      digest.zero();
    } else {
      digest.update("file");
      digest.zero();
      digest.update(TRY(files.read_file(entry, kDataFileLimit)));
    }
    digest.zero();
  }
  return digest.hex();
}

// Only a file that cannot be read is an error. Missing marks or YAML that does not parse to an
// object give empty metadata, and the callers put in a name of their own.
Result<SkillMetadata> read_front_matter(Files& files, const Path& skill_md) {
  std::string text = TRY(files.read_text_file(skill_md));
  std::string_view view = text;
  while (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  SkillMetadata metadata;
  const std::size_t first = view.find("---");
  if (first == std::string_view::npos) return metadata;
  const std::size_t second = view.find("---", first + 3);
  if (second == std::string_view::npos) return metadata;
  // Takes what lies between the marks. In `---`, `name: x`, `---` on three lines they start at 0
  // and 12, so 9 characters from offset 3 are cut out and trimmed to `name: x`.
  const auto document = yaml::parse(trim(view.substr(first + 3, second - first - 3)));
  if (!document || !document->is_object()) return metadata;
  const auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const auto* found = document->as_object().if_contains(key);
    if (!found || !found->is_string()) return std::nullopt;
    return std::string(found->as_string());
  };
  const auto* name = document->as_object().if_contains("name");
  const auto* description = document->as_object().if_contains("description");
  // A value that is not text spoils the whole front matter.
  if ((name && !name->is_string() && !name->is_null()) ||
      (description && !description->is_string() && !description->is_null())) {
    return metadata;
  }
  metadata.name = text_of("name");
  metadata.description = text_of("description");
  return metadata;
}

// Cannot fail: a missing or unreadable file gives the fallback name and no description.
std::pair<std::string, std::optional<std::string>> read_skill_md_metadata(Files& files, const Path& skill_md,
                                                                          std::string_view fallback) {
  if (!files.path_exists(skill_md)) return {std::string(fallback), std::nullopt};
  auto metadata = read_front_matter(files, skill_md);
  if (!metadata) return {std::string(fallback), std::nullopt};
  return {metadata->name.value_or(std::string(fallback)), metadata->description};
}

// Goes down until a folder holds a `SKILL.md` and stops there, so skills nested inside another are
// not listed. For the repository `o/r`, a skill in `tools/x` gets the key `o/r:tools/x`, and one
// at the root gets `o/r:r`.
Result<> scan_repo_tree(const Path& current, const Path& root, const SkillRepo& repo,
                        std::vector<DiscoverableSkill>& collected) {
  if (path_exists(current / "SKILL.md")) {
    const bool at_root = components(current) == components(root);
    const std::string directory = at_root ? repo.name : relative_text(current, root);
    const std::string doc = at_root ? "SKILL.md" : directory + "/SKILL.md";
    // A downloaded repository is unpacked in a temporary folder, which no plan judges.
    Files no_plan;
    auto metadata = read_front_matter(no_plan, current / "SKILL.md");
    // A `SKILL.md` that cannot be read drops this one skill, not the whole scan.
    if (!metadata) return {};
    DiscoverableSkill skill;
    skill.key = fmt::format("{}/{}:{}", repo.owner, repo.name, directory);
    skill.name = metadata->name.value_or(directory);
    skill.description = metadata->description.value_or("");
    skill.directory = directory;
    skill.readme_url = build_skill_docs_url(repo.owner, repo.name, repo.branch, doc);
    skill.repo_owner = repo.owner;
    skill.repo_name = repo.name;
    skill.repo_branch = repo.branch;
    collected.push_back(std::move(skill));
    return {};
  }
  for (const Path& entry : TRY(list_folder(current))) {
    if (is_folder(entry)) TRY(scan_repo_tree(entry, root, repo, collected));
  }
  return {};
}

Result<> create_dir_symlink(const Path& store_skill, const Path& link) {
  if (auto made = create_folder_link(store_skill, link); !made) {
    return fail(AppError::message(fmt::format("创建符号链接失败: {} -> {}: {}", path_text(store_skill),
                                              path_text(link), made.error()))
                    .told_as(Told::Io, {path_text(link)}));
  }
  return {};
}

std::string temp_copy_prefix(std::string_view directory) {
  return temporary_name(TemporaryKind::FolderCopy, temp_name_stem(directory), "");
}

// The parent is created first, since the temporary folder has to lie in it: a rename works only
// within one file system.
Result<> copy_skill_dir_atomic(Files& files, const Path& store_skill, const Path& target,
                               std::string_view directory) {
  if (!target.has_parent_path()) return fail_message("Invalid skill destination: {}", path_text(target));
  TRY(create_folders(target.parent_path()));
  // Built beside the target under a hidden name, so that a half-written copy never carries the skill's name;
  // the folder goes again on every way out but the last.
  TempFolder temporary = TRY(TempFolder::create_in(target.parent_path(), temp_copy_prefix(directory)));
  TRY(copy_skill_folder(store_skill, temporary.path()));
  // Left until the copy is complete, so a failed copy does not cost the old entry. It has to go
  // before the rename, which does not replace a folder that has content.
  if (entry_exists(target)) TRY(remove_tree_or_link(target));
  if (auto renamed = files.rename_file(temporary.path(), target); !renamed) {
    return fail(
        AppError::message(fmt::format("替换 Skill 目录失败: {} -> {}: {}", path_text(temporary.path()),
                                      path_text(target), renamed.error()))
            .told_as(Told::Io, {path_text(target)}));
  }
  // The folder now carries the target's name, and the guard must no longer clean it up.
  temporary.release();
  return {};
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Accepts both kinds of slash and ignores trailing ones: `a/b/` gives `b`. Where no usable name is
// left, as in `/` or `a/..`, the whole input comes back. The result points into the caller's text
// and must not outlive it.
std::string_view last_component(std::string_view directory) {
  std::string_view trimmed = directory;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
  const std::size_t at = trimmed.find_last_of("/\\");
  std::string_view last = at == std::string_view::npos ? trimmed : trimmed.substr(at + 1);
  if (last.empty() || last == "." || last == "..") return directory;
  return last;
}

}  // namespace quilvane
