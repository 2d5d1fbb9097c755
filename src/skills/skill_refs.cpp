/*
 * Turns repository coordinates into GitHub addresses and reads coordinates and paths back out of
 * text. The character rules behind validate_git_ref hold an owner or a name to one path segment
 * and keep a query or a fragment out of a branch. build_skill_docs_url passes through that check,
 * while archive_url formats whatever it is given. In the other direction, collect_lock_repo_coords
 * takes the first branch that is not blank and falls back on the forms an address can carry.
 * Nothing is kept between calls.
 */
#include "skills/skill_refs.h"

#include "base/app_error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "base/url.h"
#include "model/vendor_hosts.h"

namespace quilvane {

namespace {

// The branch joins the context only when it was the part refused, so an error without one points
// at the owner or the name.
AppError invalid_ref(std::string_view owner, std::string_view name, std::optional<std::string_view> branch) {
  std::vector<std::pair<std::string, std::string>> context = {{"owner", std::string(owner)},
                                                              {"name", std::string(name)}};
  if (branch) context.emplace_back("branch", std::string(*branch));
  return coded_failure(Told::SkillInvalidRepo, "INVALID_REPO_REF", context, "checkRepoUrl");
}

bool owner_ok(std::string_view owner) {
  if (owner.empty() || owner.size() > 39) return false;
  for (const char c : owner) {
    if (!is_ascii_alphanumeric(c) && c != '-') return false;
  }
  return true;
}

bool name_ok(std::string_view name) {
  // Dots are allowed inside a name, so "." and ".." need their own refusal: as a path segment they
  // would mean a folder step.
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  for (const char c : name) {
    if (!is_ascii_alphanumeric(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool branch_ok(std::string_view branch) {
  // An empty branch and HEAD in any casing pass before the other rules are tried.
  if (branch.empty() || equals_ignore_case(branch, "HEAD")) return true;
  if (branch.size() > 255 || branch.starts_with('/') || branch.ends_with('/') ||
      branch.find("//") != std::string_view::npos || branch.find("@{") != std::string_view::npos) {
    return false;
  }
  for (const char c : branch) {
    // A plain char may be signed; without the cast a UTF-8 byte such as 0xE4 would be negative,
    // fall below 32 and get a non-ASCII branch refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return false;
    if (std::string_view(" ~^:?*[\\#%").find(c) != std::string_view::npos) return false;
  }
  // The dot and .lock rules hold for each segment: "release/1.0" passes, "release/.tmp" and
  // "a.lock/b" do not.
  for (const std::string_view segment : split(branch, "/")) {
    if (segment.empty() || segment.starts_with('.') || segment.ends_with('.') || segment.ends_with(".lock")) {
      return false;
    }
  }
  return true;
}

/// The host (with its port) of an origin such as "https://github.com".
std::string origin_authority(std::string_view origin) {
  const auto url = Url::parse(origin);
  return url ? url->authority() : std::string(origin);
}

}  // namespace

Result<> validate_git_ref(std::string_view owner, std::string_view name, std::string_view branch) {
  if (!owner_ok(owner) || !name_ok(name)) return fail(invalid_ref(owner, name, std::nullopt));
  if (!branch_ok(branch)) return fail(invalid_ref(owner, name, branch));
  return {};
}

std::string github_web_origin() {
  std::string origin = vendor_hosts::oauth_vendors().github_web_origin;
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

// Inserts the branch unchanged. validate_git_ref also accepts an empty one, which would end here
// in "heads/.zip", so the caller needs a real branch name.
std::string archive_url(std::string_view owner, std::string_view name, std::string_view branch) {
  return fmt::format("{}/{}/{}/archive/refs/heads/{}.zip", github_web_origin(), owner, name, branch);
}

Result<> check_archive_url(std::string_view url, std::string_view owner, std::string_view name) {
  const auto parsed = Url::parse(url);
  if (!parsed) return fail_message("Invalid archive URL: {}", parsed.error());
  const std::string prefix = fmt::format("/{}/{}/archive/refs/heads/", owner, name);
  // The parsed parts are compared, not the start of the text, so a host that merely begins with
  // the right name does not match.
  if (parsed->scheme != "https" || parsed->authority() != origin_authority(github_web_origin()) ||
      !parsed->path.starts_with(prefix)) {
    return fail(invalid_ref(owner, name, std::nullopt));
  }
  return {};
}

std::optional<std::string> build_skill_docs_url(std::string_view owner, std::string_view name,
                                                std::string_view branch, std::string_view rel_path) {
  if (!validate_git_ref(owner, name, branch)) {
    log::warn("跳过非法仓库坐标的文档链接: {}/{}@{}", owner, name, branch);
    return std::nullopt;
  }
  return fmt::format("{}/{}/{}/blob/{}/{}", github_web_origin(), owner, name, branch, rel_path);
}

std::optional<std::string> repo_path_from_web_url(std::string_view url) {
  std::string_view marker;
  // A /blob/ anywhere wins over /tree/. The branch is taken as one segment:
  // "/o/r/blob/main/skills/pdf/SKILL.md" gives "skills/pdf/SKILL.md".
  if (url.find("/blob/") != std::string_view::npos) {
    marker = "/blob/";
  } else if (url.find("/tree/") != std::string_view::npos) {
    marker = "/tree/";
  } else {
    return std::nullopt;
  }
  const std::string_view after = url.substr(url.find(marker) + marker.size());
  const std::size_t slash = after.find('/');
  // An address that ends at the branch, as "/tree/main" or "/tree/main/", names no path.
  if (slash == std::string_view::npos || slash + 1 == after.size()) return std::nullopt;
  return std::string(after.substr(slash + 1));
}

std::string skill_doc_path(const std::optional<std::string>& found,
                           const std::optional<std::string>& readme_url, std::string_view directory) {
  if (found) return *found;
  if (readme_url) {
    // A folder address is completed: "/tree/main/skills/pdf/" gives "skills/pdf/SKILL.md". The
    // directory is used only when the address yields no path.
    if (auto path = repo_path_from_web_url(*readme_url)) {
      if (path->ends_with("/SKILL.md") || *path == "SKILL.md") return *path;
      return std::string(trim_end(*path, "/")) + "/SKILL.md";
    }
  }
  return std::string(trim_end(directory, "/")) + "/SKILL.md";
}

// Blank text becomes nothing, which lets callers treat an empty field like an absent one and try
// their next source.
std::optional<std::string> trim_optional_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

// Tries "/tree/dev/...", then "#dev&...", then "?ref=dev" or "?branch=dev". The first two forms
// settle the answer even when their value is blank; the query is read only without them.
std::optional<std::string> branch_from_url(std::string_view url) {
  if (const std::size_t tree = url.find("/tree/"); tree != std::string_view::npos) {
    std::string_view rest = url.substr(tree + 6);
    rest = rest.substr(0, rest.find('/'));
    return trim_optional_text(std::string(rest));
  }
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    std::string_view rest = url.substr(hash + 1);
    rest = rest.substr(0, rest.find('&'));
    return trim_optional_text(std::string(rest));
  }
  if (const std::size_t question = url.find('?'); question != std::string_view::npos) {
    for (const std::string_view piece : split(url.substr(question + 1), "&")) {
      const auto pair = split_once(piece, "=");
      if (!pair || (pair->first != "ref" && pair->first != "branch")) continue;
      // A blank value does not end the search: "?ref=&branch=dev" gives "dev".
      if (auto value = trim_optional_text(std::string(pair->second))) return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, LockRepoCoords> collect_lock_repo_coords(
    std::map<std::string, AgentsLockSkill> entries) {
  std::map<std::string, LockRepoCoords> coords;
  for (auto& [key, entry] : entries) {
    if (!entry.source || entry.source_type != "github") continue;
    const auto pair = split_once(*entry.source, "/");
    if (!pair) continue;
    // The entry's own fields go before its address. If all are blank the coordinates are still
    // kept, with no branch.
    std::optional<std::string> branch = trim_optional_text(entry.branch);
    if (!branch) branch = trim_optional_text(entry.source_branch);
    if (!branch) {
      if (auto url = trim_optional_text(entry.source_url)) branch = branch_from_url(*url);
    }
    coords[key] = {std::string(pair->first), std::string(pair->second), branch, entry.skill_path};
  }
  return coords;
}

}  // namespace quilvane
