// Who may spend the keys: a connection opened by another account of the machine is refused before a byte of
// its request is read, however it reaches the loopback; the user's own connections are served as before.
#include <cerrno>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proxy/server/peer_owner.h"
#include "proxy/server/running_proxy.h"
#include "support/expect.h"
#include "support/fake_provider.h"

namespace quilvane::proxy {
namespace {

using quilvane::test::FakeProvider;
using quilvane::test::ProviderReply;
using test::claude_provider;
using test::kClaudeBody;
using testing::HasSubstr;

constexpr uid_t kNobody = 65534;

/// How a client reaches the proxy on 127.0.0.1.
enum class Route { Plain, OtherLoopbackSource, MappedV6 };

/// What `request` brings back on a connection that a process of `uid` opens along `route`. The process
/// is a child that takes that user before it makes its socket, as another account's program would.
std::string send_as(uid_t uid, Route route, std::uint16_t port, const std::string& request) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    int fd = -1;
    if (route == Route::MappedV6) {
      fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port);
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) ::_exit(3);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (route == Route::OtherLoopbackSource) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.9", &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) ::_exit(4);
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) ::_exit(3);
    }
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
      if (::write(pipe_ends[1], buffer, static_cast<std::size_t>(got)) != got) break;
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string reply;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof(buffer))) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client could not connect";
  return reply;
}

TEST(CallersTest, AnotherUsersConnectionIsRefusedAndSpendsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
  FakeProvider upstream(ProviderReply::json(
      200, R"({"id":"m","type":"message","content":[],"usage":{"input_tokens":1,"output_tokens":1}})"));
  test::RunningProxy proxy;
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  const std::string message = fmt::format(
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      proxy.port(), kClaudeBody.size(), kClaudeBody);
  const std::string status_read =
      fmt::format("GET /status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", proxy.port());

  struct Case {
    const char* what;
    uid_t uid;
    Route route;
    const std::string& request;
  };
  const Case refused[] = {
      {"a message", kNobody, Route::Plain, message},
      {"the status", kNobody, Route::Plain, status_read},
      {"from another loopback address", kNobody, Route::OtherLoopbackSource, message},
      {"from a v6 socket to the v4-mapped address", kNobody, Route::MappedV6, message},
  };
  for (const auto& item : refused) {
    const auto reply = test::parse_reply(send_as(item.uid, item.route, proxy.port(), item.request));
    EXPECT_EQ(reply.status, 403u) << item.what;
    EXPECT_THAT(reply.body, HasSubstr("another user of this machine")) << item.what;
  }
  EXPECT_EQ(upstream.request_count(), 0u);
  EXPECT_TRUE(proxy.rows().empty());

  // The user's own programs, along the same routes, are served.
  for (const Route route : {Route::Plain, Route::OtherLoopbackSource, Route::MappedV6}) {
    EXPECT_EQ(test::parse_reply(send_as(::geteuid(), route, proxy.port(), message)).status, 200u);
  }
  EXPECT_EQ(upstream.request_count(), 3u);
}

TEST(CallersTest, AnotherUsersConnectionsTakeNoPlaceOfTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
  ProxyLimits limits;
  limits.max_connections = 2;
  test::RunningProxy proxy(nullptr, limits);
  // The user's tools hold every place with kept-alive connections.
  const int kept[] = {::socket(AF_INET, SOCK_STREAM, 0), ::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(proxy.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const int fd : kept) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  const std::string health = "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(test::parse_reply(send_as(kNobody, Route::Plain, proxy.port(), health)).status, 403u);
  }
  // None was closed to make room for them.
  for (const int fd : kept) {
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
  }
}

TEST(CallersTest, TheKernelNamesTheOwnerOfEachEndAndNoOwnerForAnEndNotHere) {
  namespace asio = boost::asio;
  using asio::ip::make_address;
  using asio::ip::tcp;
  asio::io_context io;
  // Where the proxy listens, and where the client connects to: the proxy's end looks up the client's.
  const struct {
    const char* listen;
    const char* connect;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      // Listening on every address, an IPv4 client shows as a v4-mapped address.
      {"::", "127.0.0.1"},
  };
  for (const auto& item : cases) {
    boost::system::error_code error;
    tcp::acceptor acceptor(io);
    const tcp::endpoint at(make_address(item.listen), 0);
    acceptor.open(at.protocol(), error);
    if (!error) acceptor.bind(at, error);
    if (error) {
      ADD_FAILURE() << item.listen << ": " << error.message();
      continue;
    }
    acceptor.listen();
    tcp::socket client(io);
    client.connect(tcp::endpoint(make_address(item.connect), acceptor.local_endpoint().port()));
    tcp::socket accepted = acceptor.accept();
    const tcp::endpoint local = accepted.local_endpoint();
    const tcp::endpoint remote = accepted.remote_endpoint();
    const PeerOwner owner = owner_of_peer(local, remote);
    EXPECT_EQ(owner.kind, PeerOwner::Kind::Found) << item.listen << " " << remote;
    EXPECT_EQ(owner.uid, ::geteuid()) << item.listen;
    EXPECT_TRUE(is_from_this_machine(local, remote)) << item.listen;

    // A port nobody uses, and an address of no machine here.
    const tcp::endpoint nowhere(remote.address(), 1);
    EXPECT_EQ(owner_of_peer(local, nowhere).kind, PeerOwner::Kind::NotHere) << item.listen;
    const bool v4 = local.address().is_v4() || local.address().to_v6().is_v4_mapped();
    const tcp::endpoint far_host(make_address(v4 ? "192.0.2.7" : "2001:db8::7"), 40000);
    EXPECT_EQ(owner_of_peer(local, far_host).kind, PeerOwner::Kind::NotHere) << item.listen;
    EXPECT_FALSE(is_from_this_machine(local, far_host)) << item.listen;
  }
}

}  // namespace
}  // namespace quilvane::proxy
