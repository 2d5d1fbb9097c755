// The raw client's connections kept open after an answer, and what an upstream says of their life.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "base/async.h"
#include "base/url.h"
#include "net/http.h"
#include "net/raw_stream.h"

namespace quilvane::net::raw {

/// What a response says of its connection's life in its `Keep-Alive` header.
struct KeepAlive {
  std::optional<std::chrono::seconds> timeout;
  std::optional<unsigned> max;
};

KeepAlive keep_alive_of(const HttpHeaders& headers);

/// How long a connection is kept idle when the upstream names no shorter time.
inline constexpr std::chrono::seconds kIdleLimit{15};

using Clock = std::chrono::steady_clock;

/// The connections kept open after an answer, by where they lead, the most recently used last. Only the
/// I/O thread touches it; a timer closes each one when its idle time is up.
class ConnectionPool {
 public:
  struct Kept {
    std::unique_ptr<ByteStream> stream;
    /// Requests the upstream still takes on it; nothing when it named no limit.
    std::optional<unsigned> uses_left;
    Clock::time_point expires;
  };

  /// The most recently kept connection to `key` that is still open and unexpired; the rest it passes over
  /// are closed.
  std::optional<Kept> take(const std::string& key);
  void put(const std::string& key, Kept connection);

 private:
  void arm(Clock::time_point at);
  void sweep();

  std::map<std::string, std::deque<Kept>, std::less<>> idle_;
  boost::asio::steady_timer timer_{io_context()};
  bool armed_ = false;
  Clock::time_point armed_at_;
};

/// The one pool of the process.
ConnectionPool& pool();

/// Where a kept connection leads, and what its certificate was checked against.
std::string pool_key(const Url& target, std::uint16_t port, const std::optional<std::string>& proxy_url);

}  // namespace quilvane::net::raw
