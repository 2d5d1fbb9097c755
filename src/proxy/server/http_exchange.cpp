/*
 * Splits a request's target at its first "?" and builds the plain, unstreamed answers; the views
 * point into the request's target, so they must not outlive it or a change to it.
 */
#include "proxy/server/http_exchange.h"

namespace quilvane::proxy {

std::string_view ProxyRequest::path() const {
  const std::string_view whole = target;
  // Without a "?", find gives npos and substr keeps the whole target.
  const std::string_view path = whole.substr(0, whole.find('?'));
  return path.empty() ? "/" : path;
}

std::string_view ProxyRequest::query() const {
  const auto mark = target.find('?');
  return mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
}

// Tells "/a?" from "/a", for both of which query() is empty.
bool ProxyRequest::has_query() const { return target.find('?') != std::string::npos; }

ProxyResponse ProxyResponse::json(unsigned status, std::string body) {
  ProxyResponse response;
  response.status = status;
  response.headers.push_back({"content-type", "application/json"});
  response.body = std::move(body);
  return response;
}

ProxyResponse ProxyResponse::empty(unsigned status) {
  ProxyResponse response;
  response.status = status;
  return response;
}

}  // namespace quilvane::proxy
