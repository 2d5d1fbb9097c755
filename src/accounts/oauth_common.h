// What the three kinds of signed-in account share: the account summary, the store file, the per-account
// refresh locks, the default-account rule and the plain HTTP steps of a device flow.
//
// The managers are used from tasks on the I/O thread only, so their maps change between two suspension
// points and never race; the locks here serve what must wait across a network call or a file write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async_mutex.h"
#include "base/path.h"
#include "base/record.h"
#include "base/told_kinds.h"
#include "net/global_client.h"
#include "net/http.h"
#include "platform/files.h"

namespace quilvane::accounts {

/// An account service's failure as the window is told it, its text kept for the details: as `told` where the
/// exchange says more (no way to the host, no answer in time), else as `kind`, whose one parameter, where it
/// has one, is `detail` (the account or the domain).
AppError account_failure(std::string text, std::optional<Told> told, std::optional<Told> kind,
                         std::string_view detail);

/// The kind the window is told for a failure of one of the account services, by the names their kinds
/// share; none for a kind it has no words for.
template <class Kind>
constexpr std::optional<Told> account_failure_kind(Kind kind) {
  if (kind == Kind::AccessDenied) return Told::SignInDenied;
  if (kind == Kind::ExpiredToken) return Told::SignInCodeExpired;
  if (kind == Kind::Network || kind == Kind::Parse) return Told::SignInServiceFailed;
  if (kind == Kind::Io) return Told::IoContext;
  if (kind == Kind::AccountNotFound) return Told::AccountNotFound;
  if constexpr (requires { Kind::TokenFetchFailed; })
    if (kind == Kind::TokenFetchFailed) return Told::SignInServiceFailed;
  if constexpr (requires { Kind::CopilotTokenFailed; })
    if (kind == Kind::CopilotTokenFailed) return Told::SignInServiceFailed;
  if constexpr (requires { Kind::RefreshTokenInvalid; })
    if (kind == Kind::RefreshTokenInvalid) return Told::AccountSignInLapsed;
  if constexpr (requires { Kind::ReauthRequired; })
    if (kind == Kind::ReauthRequired) return Told::AccountSignInLapsed;
  if constexpr (requires { Kind::InvalidGitHubToken; })
    if (kind == Kind::InvalidGitHubToken) return Told::AccountSignInLapsed;
  if constexpr (requires { Kind::DuplicateAccount; })
    if (kind == Kind::DuplicateAccount) return Told::AccountExists;
  if constexpr (requires { Kind::NotSubscribed; })
    if (kind == Kind::NotSubscribed) return Told::CopilotNotSubscribed;
  if constexpr (requires { Kind::InvalidGitHubDomain; })
    if (kind == Kind::InvalidGitHubDomain) return Told::GithubDomainInvalid;
  return std::nullopt;
}

/// A failure of an account service as the window is told it, its text kept for the details.
template <class Error>
AppError told_error(const Error& error) {
  return account_failure(error.text(), error.told, account_failure_kind(error.kind), error.detail);
}

/// One account as the front end sees it, whatever its kind.
struct GitHubAccountSummary {
  std::string id;
  std::string login;
  std::optional<std::string> avatar_url;
  std::int64_t authenticated_at = 0;
  std::string github_domain;
  bool reauth_required = false;

  using Self = GitHubAccountSummary;
  static constexpr auto fields = record(
      "GitHubAccountSummary", required("id", &Self::id), required("login", &Self::login),
      optional("avatar_url", &Self::avatar_url), required("authenticated_at", &Self::authenticated_at),
      required("github_domain", &Self::github_domain), required("reauth_required", &Self::reauth_required));
};

/// The answer of a device-code start, as every kind hands it to the front end.
struct DeviceCodeAnswer {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;

  using Self = DeviceCodeAnswer;
  static constexpr auto fields =
      record("GitHubDeviceCodeResponse", required("device_code", &Self::device_code),
             required("user_code", &Self::user_code), required("verification_uri", &Self::verification_uri),
             required("expires_in", &Self::expires_in), required("interval", &Self::interval));
};

/// The newest sign-in wins; between equal times the smallest id. `usable` leaves accounts out.
template <class Map, class Usable>
std::optional<std::string> pick_newest_account(const Map& accounts, Usable usable) {
  const std::pair<const std::string, typename Map::mapped_type>* best = nullptr;
  for (const auto& entry : accounts) {
    if (!usable(entry.second)) continue;
    const auto at = entry.second.authenticated_at;
    if (!best || at > best->second.authenticated_at ||
        (at == best->second.authenticated_at && entry.first < best->first)) {
      best = &entry;
    }
  }
  if (!best) return std::nullopt;
  return best->first;
}

template <class Map>
std::optional<std::string> pick_newest_account(const Map& accounts) {
  return pick_newest_account(accounts, [](const auto&) { return true; });
}

/// Listing order: the default first, then the newest, then by login.
void sort_account_summaries(std::vector<GitHubAccountSummary>& summaries,
                            const std::optional<std::string>& default_id);

/// One store file of accounts. A file that cannot be read is moved aside before anything is written over
/// it, so that a damaged or newer store is never lost; a log-out removes that copy too.
class StoreFile {
 public:
  StoreFile(Path path, std::string_view tag) : path_(std::move(path)), tag_(tag) {}

  const Path& path() const { return path_; }
  /// Where an unreadable store is kept.
  Path aside_path() const;

  /// The file's text, or nothing when there is none. A file that cannot be read or that `parse` refuses
  /// is logged and remembered, and nothing is returned.
  template <class Parse>
  void load(Parse parse);

  /// Writes the whole store, for the owner only. Blocking.
  Result<> save(std::string_view bytes);
  /// Deletes the store and the copy of an unreadable one. Blocking.
  Result<> remove();

 private:
  void unreadable(const std::string& error);

  Path path_;
  std::string_view tag_;
  bool move_aside_before_save_ = false;
};

/// One lock an account, made on first use; what holds it runs alone for that account.
class AccountLocks {
 public:
  std::shared_ptr<AsyncMutex> of(const std::string& account_id);
  void forget(const std::string& account_id) { locks_.erase(account_id); }
  void clear() { locks_.clear(); }

 private:
  std::map<std::string, std::shared_ptr<AsyncMutex>> locks_;
};

/// "a=1&b=2", each value percent-encoded.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
/// The status line's code and reason: "404 Not Found".
std::string status_text(const net::HttpResponse& response);
/// The standard reason phrase of a code, or "<unknown status code>".
std::string_view standard_reason(unsigned status);
/// The body as text; a body that cannot be read counts as empty.
Task<std::string> body_text_or_empty(net::HttpResponse& response);
/// The whole body, or the client's error.
Task<Result<std::string, net::HttpError>> body_text(net::HttpResponse& response,
                                                    std::size_t limit = SIZE_MAX);

/// Sends through the shared client; a request that gets no answer fails as the service's `Network` kind,
/// with what the exchange tells of it (no way to the host, no answer in time).
template <class Error>
Task<Result<net::HttpResponse, Error>> send_for_account(net::HttpRequest request) {
  auto response = co_await net::get_global_http_client().send(std::move(request));
  if (!response) {
    Error failed{Error::Kind::Network, response.error().text};
    failed.told = response.error().told();
    co_return fail(std::move(failed));
  }
  co_return std::move(*response);
}

/// The whole body decoded as `T`; one that cannot be read or decoded fails as the service's `Parse` kind.
template <class T, class Error>
Task<Result<T, Error>> decode_account_body(net::HttpResponse& response) {
  auto body = co_await body_text(response);
  if (!body) co_return fail(Error{Error::Kind::Parse, body.error().text});
  auto decoded = from_json_text<T>(*body);
  if (!decoded) co_return fail(Error{Error::Kind::Parse, decoded.error()});
  co_return std::move(*decoded);
}

/// The JSON payload of a three-part token, read with the URL-safe alphabet; padding is refused.
std::optional<Json> decode_jwt_payload(std::string_view token);

/// Unix milliseconds `seconds` from now, held at the limits.
std::int64_t millis_after(std::int64_t now_ms, std::int64_t seconds);

template <class Parse>
void StoreFile::load(Parse parse) {
  auto text = read_text_file_if_exists(path_);
  if (!text) {
    unreadable(fmt::format("IO 错误: {}", text.error().text()));
    return;
  }
  if (!*text) return;
  if (auto parsed = parse(**text); !parsed) unreadable(parsed.error());
}

}  // namespace quilvane::accounts
