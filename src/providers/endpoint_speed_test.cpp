/*
 * Times a list of URLs side by side and gives each its own result slot. test_endpoints fills the
 * slots of blank or invalid URLs at once, starts one task for each of the rest and sleeps until
 * the last is done; measure sends two requests in turn and times the second.
 */
#include "providers/endpoint_speed_test.h"

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "base/url.h"
#include "net/global_client.h"

namespace quilvane {

namespace {

Task<Result<net::HttpResponse, net::HttpError>> get(const net::HttpClient& client, const std::string& url,
                                                    std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  return client.send(std::move(request));
}

// Client and URL are taken by value, so the coroutine keeps its own across the waits.
Task<EndpointLatency> measure(net::HttpClient client, std::string url, std::chrono::milliseconds timeout) {
  // A first request opens the connection, which the measured one then reuses: its answer is not the figure.
  (void)co_await get(client, url, timeout);
  // The clock starts after the warm-up. The time-out holds for each request, so with 8 s one URL
  // can take about 16 s.
  const auto started = std::chrono::steady_clock::now();
  auto answer = co_await get(client, url, timeout);
  EndpointLatency result;
  result.url = url;
  if (answer) {
    result.latency = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
    result.status = static_cast<std::uint16_t>(answer->status);
  } else if (answer.error().kind == net::HttpError::Kind::Timeout) {
    result.error = "请求超时";
  } else if (answer.error().kind == net::HttpError::Kind::Connect) {
    result.error = "连接失败";
  } else {
    result.error = answer.error().text;
  }
  co_return result;
}

}  // namespace

Task<std::vector<EndpointLatency>> test_endpoints(std::vector<std::string> urls,
                                                  std::optional<std::uint64_t> timeout_secs) {
  // Sized once and not resized later: the tasks hold references to its elements.
  std::vector<EndpointLatency> results(urls.size());
  std::vector<std::size_t> tests;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string_view trimmed = trim(urls[i]);
    if (trimmed.empty()) {
      results[i].url = urls[i];
      results[i].error = "URL 不能为空";
      continue;
    }
    results[i].url = std::string(trimmed);
    if (auto parsed = Url::parse(trimmed); !parsed) {
      results[i].error = fmt::format("URL 无效: {}", parsed.error());
      continue;
    }
    tests.push_back(i);
  }
  // With no task to call done, the wait below would never end.
  if (tests.empty()) co_return results;

  // A given 1 becomes 2, and 60 becomes 30.
  const auto timeout =
      std::chrono::seconds(timeout_secs ? std::clamp<std::uint64_t>(*timeout_secs, 2, 30) : 8);
  const net::HttpClient client = net::get_global_http_client();
  // All at once; the last one to finish resumes the caller.
  co_await await_callback([&](auto done) {
    // Set to the full count before the first spawn, so a task that ends at once cannot bring it to
    // zero early.
    auto left = std::make_shared<std::size_t>(tests.size());
    for (const std::size_t i : tests) {
      // The lambda captures nothing: parameters are kept in the coroutine's frame, while captures
      // would be lost with the temporary lambda.
      spawn([](net::HttpClient client, std::string url, std::chrono::milliseconds timeout,
               EndpointLatency& slot, std::shared_ptr<std::size_t> left, auto done) -> Task<> {
        slot = co_await measure(client, std::move(url), timeout);
        if (--*left == 0) done();
      }(client, results[i].url, timeout, results[i], left, done));
    }
  });
  co_return results;
}

}  // namespace quilvane
