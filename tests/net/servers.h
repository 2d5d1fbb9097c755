// What the network tests talk to: our own HTTP servers on 127.0.0.1, a certificate authority made with
// openssl for the run, and the proxy programs started on a free port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "net/http.h"

namespace quilvane::test {

/// Made once a run: an authority the tests trust, a server certificate for 127.0.0.1 and localhost signed
/// by it, and one signed by an authority nobody trusts.
struct TestCertificates {
  Path folder;
  Path authority;  ///< The trusted authority's certificate (PEM).
  Path server_certificate;
  Path server_key;
  Path rogue_certificate;
  Path rogue_key;

  static const TestCertificates& get();
};

/// One request as the server read it.
struct Exchange {
  std::string method;
  std::string target;
  net::HttpHeaders headers;  ///< As received: letter case and order kept.
  std::string body;
  /// Writes raw bytes to the client; false once it has gone.
  std::function<bool(std::string_view)> write;
  /// Set to close the connection after this request.
  bool close = false;
};

/// A server on 127.0.0.1, port 0, each connection on a thread of its own.
class TestServer {
 public:
  using Handler = std::function<void(Exchange&)>;
  enum class Tls { None, Trusted, Rogue };

  explicit TestServer(Handler handler, Tls tls = Tls::None);
  ~TestServer();

  std::uint16_t port() const { return port_; }
  /// "http(s)://127.0.0.1:<port><path>".
  std::string url(std::string_view path = "/") const;
  /// Requests served so far.
  std::vector<Exchange> requests() const;
  /// Raw request heads as read from the socket, in order.
  std::vector<std::string> raw_heads() const;
  /// Connections accepted so far.
  std::size_t connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::thread acceptor_;
};

/// A simple answer with a body and a Content-Length.
std::string http_reply(unsigned status, std::string_view body, std::string_view extra_headers = "");

/// A program that runs until the object is destroyed, then is ended by SIGTERM.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& command);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;

 private:
  int pid_ = -1;
};

/// A port that was free a moment ago.
std::uint16_t free_port();
/// Waits until something accepts connections on the port, up to 10 s.
bool wait_for_port(std::uint16_t port);

/// tinyproxy on a free port, asking for Basic credentials when `user` is not empty.
struct HttpProxy {
  HttpProxy(std::string user, std::string password);
  std::uint16_t port;
  Path folder;
  std::unique_ptr<ChildProcess> process;
};

/// microsocks on a free port, asking for credentials when `user` is not empty.
struct SocksProxy {
  SocksProxy(std::string user, std::string password);
  std::uint16_t port;
  std::unique_ptr<ChildProcess> process;
};

}  // namespace quilvane::test
