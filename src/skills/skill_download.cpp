/*
 * Fetches repository archives and searches the public skills directory, both over the global HTTP
 * client. download_repo tries a list of branches one after the other, each through fetch_archive,
 * and unpacks the first that works into a temporary folder, which fetch_repo_skills then scans for
 * skills. One deadline covers all attempts and redirects. The search is a single request whose
 * JSON reply is checked and turned into the program's own records. The coroutines are run to their
 * end with block_on, so the public functions block their caller.
 */
#include "skills/skill_download.h"

#include "base/app_error.h"
#include "base/async.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "base/url.h"
#include "model/vendor_hosts.h"
#include "net/global_client.h"
#include "skills/skill_archive.h"
#include "skills/skill_files.h"
#include "skills/skill_refs.h"

namespace quilvane {

namespace {

// 134,217,728 bytes, the same as the default `archive_bytes` of ArchiveLimits. The `128` in the
// error text of fetch_archive has to change along with it.
constexpr std::size_t kArchiveLimit = 128u << 20;
// The loop counts from 0 to 5 inclusive, so up to six requests are sent and the sixth redirect in
// a row ends the download.
constexpr int kMaxRedirects = 5;

using Clock = std::chrono::steady_clock;

AppError download_failed(unsigned status) {
  const char* suggestion = status == 403   ? "http403"
                           : status == 404 ? "http404"
                           : status == 429 ? "http429"
                                           : "checkNetwork";
  return coded_failure(Told::SkillDownloadFailed, "DOWNLOAD_FAILED", {{"status", std::to_string(status)}},
                       suggestion);
}

AppError download_timeout(const SkillRepo& repo, std::chrono::seconds limit) {
  return coded_failure(
      Told::SkillDownloadTimeout, "DOWNLOAD_TIMEOUT",
      {{"owner", repo.owner}, {"name", repo.name}, {"timeout", std::to_string(limit.count())}},
      "checkNetwork");
}

/// The outcome of one branch: the archive's bytes, or why there are none.
struct Fetched {
  // Exactly one of `body`, `error` and `timed_out` is set by fetch_archive. `status` stays 0 where
  // the outcome carries no HTTP status.
  std::optional<std::string> body;
  unsigned status = 0;
  std::optional<AppError> error;
  bool timed_out = false;
};

// Compares whole authorities, so a host that merely begins or ends like an allowed one does not
// pass. If the web origin does not parse, only the archive host is left.
bool allowed_redirect(const Url& url) {
  const auto web = Url::parse(github_web_origin());
  if (url.scheme != "https") return false;
  return (web && url.authority() == web->authority()) ||
         url.authority() == vendor_hosts::oauth_vendors().github_archive_host;
}

// The parameters are taken by value because a coroutine may still use them after the caller's own
// are gone.
Task<Fetched> fetch_archive(std::string url, Clock::time_point deadline, std::stop_token stop) {
  const net::HttpClient client = net::get_global_http_client();
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    // Each request gets only what remains: with a limit of 60 s and 45 s used up, the next hop has
    // 15 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) co_return Fetched{.timed_out = true};
    net::HttpRequest request;
    request.url = url;
    request.timeout = left;
    request.stop = stop;
    // The client must hand redirects back instead of following them, or their targets would never
    // reach allowed_redirect.
    request.max_redirects = 0;
    auto response = co_await client.send(std::move(request));
    if (!response) {
      if (response.error().kind == net::HttpError::Kind::Timeout) co_return Fetched{.timed_out = true};
      co_return Fetched{.error = AppError::message(response.error().text)};
    }
    if (response->status >= 300 && response->status < 400) {
      const auto location = net::find_header(response->headers, "location");
      if (!location)
        co_return Fetched{.status = response->status, .error = download_failed(response->status)};
      std::string next(*location);
      if (next.starts_with('/')) {
        const auto base = Url::parse(url);
        if (base) next = fmt::format("{}://{}{}", base->scheme, base->authority(), next);
      }
      const auto parsed = Url::parse(next);
      if (!parsed || !allowed_redirect(*parsed)) {
        co_return Fetched{.error = AppError::message(fmt::format(
                              "The archive download was redirected to an address it may not use: {}", next))};
      }
      // Continues with the parsed form, so what is requested is what was checked.
      url = parsed->to_string();
      continue;
    }
    if (response->status < 200 || response->status >= 300) {
      co_return Fetched{.status = response->status, .error = download_failed(response->status)};
    }
    std::string body;
    for (;;) {
      auto chunk = co_await response->body->next();
      if (!chunk) {
        if (chunk.error().kind == net::HttpError::Kind::Timeout) co_return Fetched{.timed_out = true};
        co_return Fetched{.error = AppError::message(chunk.error().text)};
      }
      if (!*chunk) break;
      // Tested before appending, so the body never grows past the limit; one of exactly that size
      // still passes.
      if (body.size() + (*chunk)->size() > kArchiveLimit) {
        co_return Fetched{.error = coded_failure(Told::SkillArchiveTooLarge, "ARCHIVE_TOO_LARGE",
                                                 {{"limit_mb", "128"}}, "checkZipContent")};
      }
      body += **chunk;
    }
    co_return Fetched{.body = std::move(body), .status = response->status};
  }
  co_return Fetched{.error = AppError::message("The archive download was redirected too often")};
}

}  // namespace

// Checks owner, name and branch before they go into a URL. A timeout or a folder that cannot be
// emptied ends the search for a branch at once; other failures are kept in `last` while the next
// branch is tried.
Result<DownloadedRepo> download_repo(const SkillRepo& repo, std::stop_token stop,
                                     std::chrono::seconds limit) {
  TRY(validate_git_ref(repo.owner, repo.name, repo.branch));
  TempFolder folder = TRY(TempFolder::create(".tmp"));
  std::vector<std::string> branches;
  // An empty branch or HEAD names no branch to ask for and leaves just the two fallbacks. `dev`
  // gives dev, main, master, and `master` gives master, main without a repeat.
  if (!repo.branch.empty() && !equals_ignore_case(repo.branch, "HEAD")) branches.push_back(repo.branch);
  for (const char* fallback : {"main", "master"}) {
    if (std::find(branches.begin(), branches.end(), fallback) == branches.end())
      branches.emplace_back(fallback);
  }
  // Set once before the loop: further branches share the time instead of getting a new limit each.
  const Clock::time_point deadline = Clock::now() + limit;
  std::optional<AppError> last;
  for (const std::string& branch : branches) {
    const std::string url = archive_url(repo.owner, repo.name, branch);
    TRY(check_archive_url(url, repo.owner, repo.name));
    Fetched fetched = block_on(fetch_archive(url, deadline, stop));
    if (fetched.timed_out) return fail(download_timeout(repo, limit));
    // Any failure of a branch gives way to the next, and the last one tried is the answer.
    if (fetched.body) {
      auto unpacked = extract_archive(*fetched.body, folder.path(), ArchiveMode::Repository);
      if (unpacked) return DownloadedRepo{std::move(folder), branch};
      last = std::move(unpacked).error();
    } else {
      last = std::move(fetched.error).value_or(download_failed(fetched.status));
    }
    // The next branch unpacks into an empty folder, or not at all.
    if (auto cleared = folder.clear(); !cleared) return fail(cleared.error());
  }
  // `last` holds a value here: the list has at least main and master, and a pass that does not
  // return sets it.
  return fail(std::move(*last));
}

Result<std::vector<DiscoverableSkill>> fetch_repo_skills(const SkillRepo& repo, std::stop_token stop) {
  DownloadedRepo downloaded = TRY(download_repo(repo, stop));
  SkillRepo used = repo;
  // The requested branch may not be the one that was found. The skills' records and links must
  // name the one whose archive was unpacked.
  used.branch = downloaded.branch;
  std::vector<DiscoverableSkill> skills;
  // `downloaded` owns the temporary folder and has to live until the scan is over.
  TRY(scan_repo_tree(downloaded.folder.path(), downloaded.folder.path(), used, skills));
  return skills;
}

namespace {

struct ApiSkill {
  std::string id;
  std::string skill_id;
  std::string name;
  std::string source;
  std::uint64_t installs = 0;

  using S = ApiSkill;
  static constexpr auto fields =
      record("SkillsShApiSkill", required("id", &S::id), required("skillId", &S::skill_id),
             required("name", &S::name), required("source", &S::source), required("installs", &S::installs));
};

struct ApiResponse {
  std::string query;
  std::string search_type;
  std::vector<ApiSkill> skills;
  std::uint64_t count = 0;
  std::uint64_t duration_ms = 0;

  using S = ApiResponse;
  // The keys are spelled as the service sends them, camelCase in `searchType` but snake case in
  // `duration_ms`.
  static constexpr auto fields = record(
      "SkillsShApiResponse", required("query", &S::query), required("searchType", &S::search_type),
      required("skills", &S::skills), required("count", &S::count), required("duration_ms", &S::duration_ms));
};

// Writes a query value as HTML forms do, with `+` for a space. Encoding byte by byte is enough,
// since percent encoding works on bytes: `a é` becomes `a+%C3%A9`.
std::string form_encode(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    if (c == ' ') {
      encoded.push_back('+');
    } else {
      encoded += percent_encode(std::string_view(&c, 1));
    }
  }
  return encoded;
}

Task<Result<std::string>> fetch_search(std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(10);
  request.max_redirects = 0;
  auto response = co_await net::get_global_http_client().send(std::move(request));
  if (!response) co_return fail(AppError::message(response.error().text));
  // The body is read before the status is looked at because the error for 400 to 599 carries its
  // text. More than 16 MiB is not accepted.
  auto body = co_await net::read_body(*response->body, 16u << 20);
  if (!body) co_return fail(AppError::message(body.error().text));
  if (response->status >= 400 && response->status <= 599) {
    co_return fail(AppError::http_status(response->status, *body));
  }
  co_return std::move(*body);
}

}  // namespace

// Insists on https for the configured origin, then keeps only the hits that name a usable
// repository. `total_count` is the service's own number and can exceed the length of the list.
Result<SkillsShSearchResult> search_skills_directory(std::string_view query, std::uint64_t limit,
                                                     std::uint64_t offset) {
  std::string origin = vendor_hosts::oauth_vendors().skills_directory_origin;
  while (origin.ends_with('/')) origin.pop_back();
  const auto parsed = Url::parse(origin);
  if (!parsed || parsed->scheme != "https")
    return fail_told(Told::SkillDirectoryNotHttps, {origin},
                     "The skills directory must be an https address: {}", origin);
  const std::string url =
      fmt::format("{}/api/search?q={}&limit={}&offset={}", origin, form_encode(query), limit, offset);
  const std::string body = TRY(block_on(fetch_search(url)));
  auto reply = from_json_text<ApiResponse>(body);
  if (!reply) return fail(AppError::message(reply.error()));
  SkillsShSearchResult result;
  result.total_count = reply->count;
  result.query = reply->query;
  for (const ApiSkill& hit : reply->skills) {
    // `owner/name` is kept, while `name` or `a/b/c` is dropped. Both parts go into a link and can
    // later be used for a download, hence the same check as in download_repo.
    const auto parts = split(hit.source, "/");
    if (parts.size() != 2) continue;
    if (!validate_git_ref(parts[0], parts[1], "main")) continue;
    result.skills.push_back({hit.id, hit.name, hit.skill_id, std::string(parts[0]), std::string(parts[1]),
                             "main", hit.installs,
                             fmt::format("{}/{}/{}", github_web_origin(), parts[0], parts[1])});
  }
  return result;
}

}  // namespace quilvane
