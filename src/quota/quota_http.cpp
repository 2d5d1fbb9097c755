#include "quota/quota_http.h"

#include "net/global_client.h"

namespace quilvane::quota {

namespace {

/// More than any quota or model list needs; a larger answer is refused rather than held.
constexpr std::size_t kBodyLimit = 32 * 1024 * 1024;

}  // namespace

Task<Result<Fetched, net::HttpError>> fetch(net::HttpRequest request, std::chrono::milliseconds timeout) {
  request.timeout = timeout;
  const net::HttpClient client = net::get_global_http_client();
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  Fetched fetched{response->status, std::move(response->headers), std::string()};
  fetched.body = co_await net::read_body(*response->body, kBodyLimit);
  co_return fetched;
}

std::unexpected<AppError> quota_unreachable(std::string_view url, std::string text) {
  return fail_told(Told::QuotaUnreachable, {url}, "{}", text);
}

std::unexpected<AppError> quota_unreadable(std::string_view url, std::string text) {
  return fail_told(Told::QuotaUnreadable, {url}, "{}", text);
}

net::HttpHeader bearer(std::string_view token) { return {"Authorization", "Bearer " + std::string(token)}; }

}  // namespace quilvane::quota
