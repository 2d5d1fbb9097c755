// A fake vendor on 127.0.0.1 for the quota tests: routes answered by the test, every request kept, and the
// quota host table pointed at it while it lives.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/async.h"
#include "base/json.h"
#include "model/vendor_hosts.h"
#include "net/servers.h"

namespace quilvane::test {

/// A route's answer: the status, the body, extra header lines ("Name: value\r\n"), or silence.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string headers = "Content-Type: application/json\r\n";
  bool silent = false;
};

class QuotaServer {
 public:
  using Route = std::function<Reply(const Exchange&)>;

  QuotaServer() : server_([this](Exchange& exchange) { serve(exchange); }) {
    for (const char* variable :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(variable);
    vendor_hosts::QuotaHosts hosts;
    for (std::string* origin :
         {&hosts.anthropic_api, &hosts.chatgpt_backend, &hosts.google_code_assist, &hosts.google_oauth_token,
          &hosts.kimi, &hosts.zhipu_china, &hosts.zhipu_international, &hosts.minimax_china,
          &hosts.minimax_international, &hosts.opencode, &hosts.volcengine_open_api, &hosts.deepseek,
          &hosts.stepfun, &hosts.siliconflow_china, &hosts.siliconflow_international, &hosts.openrouter,
          &hosts.novita}) {
      *origin = origin_text();
    }
    vendor_hosts::set_quota_hosts(hosts);
  }
  ~QuotaServer() {
    release();
    vendor_hosts::set_quota_hosts(std::nullopt);
  }

  std::string origin_text() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string url(std::string_view path) const { return origin_text() + std::string(path); }

  /// "GET /path" (without the query) to its answer.
  void on(std::string method_and_path, Route route) {
    const std::lock_guard lock(mutex_);
    routes_[std::move(method_and_path)] = std::move(route);
  }
  void on(std::string method_and_path, unsigned status, std::string body) {
    on(std::move(method_and_path), [=](const Exchange&) { return Reply{status, body}; });
  }

  std::vector<Exchange> requests() const { return server_.requests(); }
  /// Lets silent routes end, so the server can stop.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    wake_.notify_all();
  }

 private:
  void serve(Exchange& exchange) {
    const std::string_view target = exchange.target;
    const std::string path(target.substr(0, target.find('?')));
    Route route;
    {
      const std::lock_guard lock(mutex_);
      const auto found = routes_.find(exchange.method + " " + path);
      if (found != routes_.end()) route = found->second;
    }
    const Reply reply = route ? route(exchange) : Reply{404, R"({"error":"no route"})"};
    if (reply.silent) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return released_; });
      exchange.close = true;
      return;
    }
    exchange.write(http_reply(reply.status, reply.body, reply.headers));
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  std::map<std::string, Route> routes_;
  TestServer server_;
};

inline const std::string* header_of(const Exchange& exchange, std::string_view name) {
  for (const auto& header : exchange.headers) {
    if (header.name.size() == name.size() &&
        std::equal(name.begin(), name.end(), header.name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &header.value;
  }
  return nullptr;
}

}  // namespace quilvane::test
