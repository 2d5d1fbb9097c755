// A fake model provider for tests: an HTTP/1.1 server on 127.0.0.1, port 0, that answers each request by a
// handler written in the test. It can answer whole or in SSE chunks, stall before its first byte, and tells
// what it received. Plain sockets and one thread a connection, so any test folder can use it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quilvane::test {

struct ProviderRequest {
  std::string method;
  std::string target;
  /// As received: letter case and order kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The first value, the name compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ProviderReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
  std::string body;
  /// When not empty, sent chunked, one write each, instead of `body`.
  std::vector<std::string> chunks;
  /// The wait between two chunks.
  std::chrono::milliseconds chunk_gap{0};
  /// Sends nothing at all until the server stops.
  bool stall = false;
  /// Sends the head, then nothing more until the server stops.
  bool stall_after_head = false;
  /// Sends the chunks, then nothing more (no last chunk) until the server stops.
  bool stall_after_chunks = false;
  /// Sends the chunks, then closes the connection without the last chunk: a stream broken off.
  bool cut_after_chunks = false;

  static ProviderReply json(unsigned status, std::string body);
  /// An event stream of the given events (each written as it stands, a blank line after it).
  static ProviderReply sse(std::vector<std::string> events);
};

class FakeProvider {
 public:
  using Handler = std::function<ProviderReply(const ProviderRequest&)>;

  explicit FakeProvider(Handler handler);
  /// Always answers `reply`.
  explicit FakeProvider(ProviderReply reply);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path = "") const;
  std::vector<ProviderRequest> requests() const;
  std::size_t request_count() const;

  /// A port on which nothing listens: connecting to it is refused.
  static std::uint16_t refused_port();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

}  // namespace quilvane::test
