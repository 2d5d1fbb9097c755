/*
 * Provides the live peers for network tests: an HTTP/1.1 server that runs a test's handler,
 * throwaway certificates made with the openssl program, and external proxy programs run as child
 * processes. An accept thread gives each connection its own thread, which loops over reading a
 * request, recording it and calling the handler, until the peer goes, the handler asks to close or
 * the server stops. Those threads share one State, whose mutex guards the recorded requests and
 * the lists of sockets and threads. The proxies take a free port, start the program on it and wait
 * until the port answers before their constructor returns.
 */
#include "servers.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/text.h"
#include "platform/process.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawnp so that children
// inherit the environment.
extern char** environ;

namespace quilvane::test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Turns both a command that could not be run and a non-zero exit code into an exception, so the
// certificate steps can follow one another without checks of their own.
void run(const std::vector<std::string>& command) {
  const auto output = run_process(command, 60s);
  if (!output || output->exit_code != 0) {
    throw std::runtime_error(fmt::format("{} failed: {}", command.front(),
                                         output ? output->standard_error : output.error().text()));
  }
}

// Signs with `<authority>.pem` and `<authority>.key` from the same folder, so make_authority must
// have run for that name first.
void make_certificate(const Path& folder, const std::string& name, const std::string& authority) {
  const std::string key = (folder / (name + ".key")).string();
  const std::string request = (folder / (name + ".csr")).string();
  const std::string extensions = (folder / (name + ".ext")).string();
  // A client that connects by IP address checks the IP entry here, not the DNS one, so both forms
  // are listed. The temporary stream closes at the end of the statement, so the file is complete
  // before openssl reads it.
  std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj",
       "/CN=127.0.0.1"});
  run({"openssl", "x509", "-req", "-in", request, "-CA", (folder / (authority + ".pem")).string(), "-CAkey",
       (folder / (authority + ".key")).string(), "-CAcreateserial", "-days", "2", "-sha256", "-extfile",
       extensions, "-out", (folder / (name + ".pem")).string()});
}

void make_authority(const Path& folder, const std::string& name) {
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
       "-keyout", (folder / (name + ".key")).string(), "-out", (folder / (name + ".pem")).string()});
}

/// A blocking stream, TLS or not.
struct ServerStream {
  tcp::socket* plain = nullptr;
  // Layered over the socket in `plain`; when set, it takes precedence for both reading and
  // writing.
  ssl::stream<tcp::socket&>* secure = nullptr;

  template <class Buffer>
  std::size_t read_some(const Buffer& buffer, boost::system::error_code& error) {
    return secure ? secure->read_some(buffer, error) : plain->read_some(buffer, error);
  }
  // asio::write loops until the whole of `bytes` is sent or an error occurs, so true means that
  // nothing was left over.
  bool write(std::string_view bytes) {
    boost::system::error_code error;
    if (secure) {
      asio::write(*secure, asio::buffer(bytes), error);
    } else {
      asio::write(*plain, asio::buffer(bytes), error);
    }
    return !error;
  }
};

/// Reads one request: head up to the blank line, then a Content-Length body or a chunked one.
bool read_request(ServerStream& stream, std::string& pending, Exchange& exchange, std::string& raw_head) {
  // `pending` belongs to the caller and outlives the call: one read may bring in the start of the
  // next request, and those bytes must be kept for the next call. False means the stream failed or
  // ended before the request was complete.
  char buffer[16 * 1024];
  const auto fill = [&] {
    boost::system::error_code error;
    const std::size_t read = stream.read_some(asio::buffer(buffer), error);
    if (error) return false;
    pending.append(buffer, read);
    return true;
  };
  while (pending.find("\r\n\r\n") == std::string::npos) {
    if (!fill()) return false;
  }
  const std::size_t end = pending.find("\r\n\r\n");
  raw_head = pending.substr(0, end + 4);
  pending.erase(0, end + 4);
  // The pieces are views into `raw_head`, which must stay unchanged while they are in use.
  const std::vector<std::string_view> lines = split(raw_head, "\r\n");
  const std::vector<std::string_view> request_line = split(lines[0], " ");
  exchange.method = std::string(request_line.at(0));
  exchange.target = std::string(request_line.at(1));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Lines without a colon, such as the empty ones at the end of the head, are passed over.
    if (const auto field = split_once(lines[i], ":")) {
      exchange.headers.push_back({std::string(field->first), std::string(trim(field->second))});
    }
  }
  if (const auto length = net::find_header(exchange.headers, "content-length")) {
    // A length that does not parse counts as 0 and gives an empty body. Content-Length is looked
    // at first, so Transfer-Encoding matters only without it.
    const std::size_t size = parse_number<std::size_t>(*length).value_or(0);
    while (pending.size() < size) {
      if (!fill()) return false;
    }
    exchange.body = pending.substr(0, size);
    pending.erase(0, size);
  } else if (net::find_header(exchange.headers, "transfer-encoding")) {
    while (true) {
      while (pending.find("\r\n") == std::string::npos) {
        if (!fill()) return false;
      }
      const std::size_t line_end = pending.find("\r\n");
      const std::size_t size = std::stoul(pending.substr(0, line_end), nullptr, 16);
      // A chunk is its size line, CRLF, the data and CRLF. For "5\r\nhello\r\n", line_end is 1 and
      // size is 5, so 1 + 2 + 5 + 2 = 10 bytes must be present; the data starts at offset 3 and
      // all 10 are erased.
      while (pending.size() < line_end + 2 + size + 2) {
        if (!fill()) return false;
      }
      exchange.body += pending.substr(line_end + 2, size);
      pending.erase(0, line_end + 2 + size + 2);
      // The closing "0\r\n\r\n" goes through the same steps with an empty piece of data, so its
      // last CRLF is consumed before the loop ends.
      if (size == 0) break;
    }
  }
  return true;
}

}  // namespace

const TestCertificates& TestCertificates::get() {
  // A function-local static is initialised once even when several threads arrive together, so
  // openssl runs for the first caller and the others wait for the result.
  static const TestCertificates made = [] {
    std::string pattern = std::filesystem::temp_directory_path() / "quilvane-certs-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a folder for certificates");
    const Path folder = pattern;
    make_authority(folder, "authority");
    make_authority(folder, "rogue-authority");
    make_certificate(folder, "server", "authority");
    make_certificate(folder, "rogue", "rogue-authority");
    return TestCertificates{folder,
                            folder / "authority.pem",
                            folder / "server.pem",
                            folder / "server.key",
                            folder / "rogue.pem",
                            folder / "rogue.key"};
  }();
  // The folder goes when the process that made it ends; a forked child that ends leaves it to its parent.
  static const struct Removal {
    // Constructed after `made` and therefore destroyed before it, so `made.folder` is still valid
    // in the destructor.
    pid_t owner = ::getpid();
    ~Removal() {
      std::error_code ignored;
      if (::getpid() == owner) std::filesystem::remove_all(made.folder, ignored);
    }
  } removal;
  return made;
}

// Held by shared_ptr from the server and from its threads, so it lives as long as the last of
// them. All socket work is blocking, and the io_context is never run.
struct TestServer::State {
  asio::io_context context;
  // Declared after `context` because it is built from it and must be destroyed before it.
  tcp::acceptor acceptor{context};
  std::unique_ptr<ssl::context> tls;
  // Called from the connection threads without the mutex, so with several connections it can run
  // concurrently and must guard whatever it shares.
  Handler handler;
  mutable std::mutex mutex;
  std::vector<Exchange> served;
  std::vector<std::string> heads;
  std::vector<std::thread> connections;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::atomic<bool> stopping = false;

  void serve(std::shared_ptr<tcp::socket> socket) {
    std::optional<ssl::stream<tcp::socket&>> secure;
    ServerStream stream{socket.get(), nullptr};
    if (tls) {
      secure.emplace(*socket, *tls);
      boost::system::error_code error;
      secure->handshake(ssl::stream_base::server, error);
      if (error) return;
      // `stream` points into `secure`, which is declared before it and so outlives it.
      stream.secure = &*secure;
    }
    std::string pending;
    while (!stopping) {
      Exchange exchange;
      std::string head;
      if (!read_request(stream, pending, exchange, head)) return;
      {
        // Recorded before the answer, so that a client that has its answer finds its request here.
        const std::lock_guard lock(mutex);
        // The copy is taken before `write` is set, so recorded exchanges have an empty `write` and
        // hold no reference to this function's locals.
        served.push_back(exchange);
        heads.push_back(head);
      }
      // Refers to the local `stream`, so the handler must not keep it for use after this
      // connection has ended.
      exchange.write = [&stream](std::string_view bytes) { return stream.write(bytes); };
      handler(exchange);
      if (exchange.close) break;
    }
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
};

TestServer::TestServer(Handler handler, Tls tls) : state_(std::make_shared<State>()), tls_(tls != Tls::None) {
  // The handler and the TLS context must be in place before the accept thread starts, since its
  // connections read them without a lock.
  state_->handler = std::move(handler);
  if (tls != Tls::None) {
    const TestCertificates& certificates = TestCertificates::get();
    state_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    const bool rogue = tls == Tls::Rogue;
    state_->tls->use_certificate_chain_file(
        (rogue ? certificates.rogue_certificate : certificates.server_certificate).string());
    state_->tls->use_private_key_file((rogue ? certificates.rogue_key : certificates.server_key).string(),
                                      ssl::context::pem);
  }
  // Port 0 lets the system pick a free port; the number is known only after bind, which is why
  // local_endpoint is asked for it below.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // Captures the state rather than `this`. Clients may connect as soon as the constructor returns,
  // even before this thread first accepts, because the listening socket queues them.
  acceptor_ = std::thread([state = state_] {
    while (!state->stopping) {
      auto socket = std::make_shared<tcp::socket>(state->context);
      boost::system::error_code error;
      state->acceptor.accept(*socket, error);
      // The destructor's wake-up connection ends here, before it is recorded, so connections()
      // does not count it.
      if (error || state->stopping) return;
      const std::lock_guard lock(state->mutex);
      state->sockets.push_back(socket);
      state->connections.emplace_back([state, socket] { state->serve(socket); });
    }
  });
}

TestServer::~TestServer() {
  // Must be set before the wake-up connection, or the accept loop would serve that connection and
  // block again.
  state_->stopping = true;
  boost::system::error_code ignored;
  // Waking the blocked accept by connecting to it.
  tcp::socket wake(state_->context);
  wake.connect(state_->acceptor.local_endpoint(), ignored);
  // Once this thread has ended, no socket or connection thread can be added, so the lists taken
  // below are complete.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    const std::lock_guard lock(state_->mutex);
    // Ends reads that are blocked on idle connections; without it the joins below could wait for a
    // client that never closes.
    for (auto& socket : state_->sockets) socket->shutdown(tcp::socket::shutdown_both, ignored);
    connections = std::move(state_->connections);
  }
  // Joined without the mutex, because a connection thread may still need it to record a request
  // and would otherwise deadlock with this one.
  for (std::thread& connection : connections) connection.join();
}

std::size_t TestServer::connections() const {
  const std::lock_guard lock(state_->mutex);
  // Sockets are never taken off the list, so closed connections and failed TLS handshakes count
  // too.
  return state_->sockets.size();
}

std::string TestServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

std::vector<Exchange> TestServer::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->served;
}

std::vector<std::string> TestServer::raw_heads() const {
  const std::lock_guard lock(state_->mutex);
  return state_->heads;
}

// `extra_headers` goes in directly before the blank line, so each header in it must end with
// "\r\n". Status 404 with an empty body gives "HTTP/1.1 404 X\r\nContent-Length: 0\r\n\r\n".
std::string http_reply(unsigned status, std::string_view body, std::string_view extra_headers) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra_headers,
                     body);
}

ChildProcess::ChildProcess(const std::vector<std::string>& command) {
  std::vector<char*> arguments;
  // The pointers refer to the strings in `command`, which outlive the spawn call; the null pointer
  // added below ends the list, as argv requires.
  for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int error = posix_spawnp(&pid_, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error code instead of setting errno.
  if (error != 0) throw std::runtime_error("cannot start " + command.front());
}

ChildProcess::~ChildProcess() {
  // The guard matters: kill with -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Reaps the child so that no zombie remains, and blocks until it has really ended.
  waitpid(pid_, nullptr, 0);
}

std::uint16_t free_port() {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor closes on return, which frees the port but does not reserve it: another process
  // can take it before the caller does.
  return acceptor.local_endpoint().port();
}

bool wait_for_port(std::uint16_t port) {
  asio::io_context context;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket for each attempt, since one whose connect failed cannot be relied on for
    // another try.
    tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    if (!error) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

HttpProxy::HttpProxy(std::string user, std::string password) : port(free_port()) {
  std::string pattern = std::filesystem::temp_directory_path() / "quilvane-proxy-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a folder for the proxy");
  folder = pattern;
  std::ofstream config(folder / "tinyproxy.conf");
  config << fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n", port);
  if (!user.empty()) config << fmt::format("BasicAuth {} {}\n", user, password);
  // Flushes the configuration to disk before the program is started and reads it.
  config.close();
  // With -d tinyproxy stays in the foreground, so the process that was spawned is the one that
  // SIGTERM later ends.
  process = std::make_unique<ChildProcess>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", (folder / "tinyproxy.conf").string()});
  const bool started = wait_for_port(port);
  // It read its configuration as it started: nothing of the folder is needed once it listens.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  // Thrown after the clean-up, so a failed start leaves no folder behind; `process` is already
  // set, and its destruction ends the child.
  if (!started) throw std::runtime_error("tinyproxy did not start");
}

SocksProxy::SocksProxy(std::string user, std::string password) : port(free_port()) {
  std::vector<std::string> command{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  // Both options are added together or not at all; a password without a user is ignored.
  if (!user.empty()) command.insert(command.end(), {"-u", user, "-P", password});
  process = std::make_unique<ChildProcess>(command);
  if (!wait_for_port(port)) throw std::runtime_error("microsocks did not start");
}

}  // namespace quilvane::test
