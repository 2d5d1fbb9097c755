/*
 * Turns service failures into messages for the window, orders account lists, keeps a store file
 * and its unreadable copy apart, and encodes or reads pieces of the sign-in exchange. In
 * `StoreFile` a failed load sets a flag, the next save then moves the old file aside before
 * writing, and `remove` clears the flag. An unreadable file is therefore kept only if `load` runs
 * before the first `save`. The free functions hold no state.
 */
#include "accounts/oauth_common.h"

#include <filesystem>

#include "base/encoding.h"
#include "base/log.h"
#include "base/saturating.h"
#include "platform/own_files.h"

namespace quilvane::accounts {

// The order of the tests sets the precedence: `told` wins over `kind`, and with neither the plain
// message stands. `detail` is passed on only when the kind's first parameter is not empty.
AppError account_failure(std::string text, std::optional<Told> told, std::optional<Told> kind,
                         std::string_view detail) {
  AppError said = AppError::message(std::move(text));
  if (told) return std::move(said).told_as(*told);
  if (!kind) return said;
  if (told_kind(*kind).params[0].empty()) return std::move(said).told_as(*kind);
  return std::move(said).told_as(*kind, {detail});
}

void sort_account_summaries(std::vector<GitHubAccountSummary>& summaries,
                            const std::optional<std::string>& default_id) {
  // Built in id order, so the id as the last key keeps that order among equals.
  std::ranges::sort(summaries, [&](const GitHubAccountSummary& a, const GitHubAccountSummary& b) {
    const bool a_default = default_id && a.id == *default_id;
    const bool b_default = default_id && b.id == *default_id;
    if (a_default != b_default) return a_default;
    if (a.authenticated_at != b.authenticated_at) return a.authenticated_at > b.authenticated_at;
    if (a.login != b.login) return a.login < b.login;
    return a.id < b.id;
  });
}

Path StoreFile::aside_path() const {
  Path aside = path_;
  aside += ".unreadable";
  return aside;
}

// The file stays where it is until the next `save`, so a run that saves nothing leaves it
// untouched.
void StoreFile::unreadable(const std::string& error) {
  log::warn("[{}] 加载存储失败: {}", tag_, error);
  move_aside_before_save_ = true;
}

Result<> StoreFile::save(std::string_view bytes) {
  if (move_aside_before_save_) {
    // Kept for the owner to inspect; it may hold tokens, so nobody else may read it.
    if (path_exists(path_)) {
      // A failed rename returns here with the flag still set, so the old file is not overwritten
      // and the next save tries the move again.
      TRY(own_files::rename_file(path_, aside_path()));
      std::error_code ignored;
      std::filesystem::permissions(
          aside_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
      log::warn("[{}] 无法读取的存储已移至 {}", tag_, aside_path());
    }
    move_aside_before_save_ = false;
  }
  return own_files::write_file_atomically(path_, bytes, FileAccess::OwnerOnly);
}

Result<> StoreFile::remove() {
  TRY(own_files::delete_file(path_));
  TRY(own_files::delete_file(aside_path()));
  // Reached only when both deletions succeed; until then a later save still moves an unreadable
  // store aside.
  move_aside_before_save_ = false;
  return {};
}

std::shared_ptr<AsyncMutex> AccountLocks::of(const std::string& account_id) {
  // `operator[]` inserts a null pointer for a new id, which the next line fills. Callers share
  // ownership, so a mutex in use outlives `forget` and `clear`.
  auto& lock = locks_[account_id];
  if (!lock) lock = std::make_shared<AsyncMutex>();
  return lock;
}

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += percent_encode(name);
    body += '=';
    body += percent_encode(value);
  }
  return body;
}

std::string_view standard_reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

std::string status_text(const net::HttpResponse& response) {
  // HTTP/2 answers carry no reason phrase, so the standard one for the code fills in.
  if (response.reason.empty()) return fmt::format("{} {}", response.status, standard_reason(response.status));
  return fmt::format("{} {}", response.status, response.reason);
}

Task<std::string> body_text_or_empty(net::HttpResponse& response) {
  auto body = co_await net::read_body(*response.body);
  co_return body ? std::move(*body) : std::string();
}

Task<Result<std::string, net::HttpError>> body_text(net::HttpResponse& response, std::size_t limit) {
  co_return co_await net::read_body(*response.body, limit);
}

std::optional<Json> decode_jwt_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  // Exactly two dots are accepted: "a.b" and "a.b.c.d" both give nothing. In "h.p.s" the dots are
  // at 1 and 3, so the payload is the one character at index 2.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view payload = token.substr(first + 1, second - first - 1);
  if (payload.find('=') != std::string_view::npos) return std::nullopt;
  const auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::int64_t millis_after(std::int64_t now_ms, std::int64_t seconds) {
  // Both steps saturate, so a huge `seconds` gives the latest time instead of wrapping into the
  // past; 5 seconds after 1000 is 6000.
  return saturating_add(now_ms, saturating_mul(seconds, std::int64_t{1000}));
}

}  // namespace quilvane::accounts
