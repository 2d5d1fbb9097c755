#include "net/raw_stream.h"

#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quilvane::net::raw {
namespace {

namespace asio = boost::asio;

/// The pieces sent to the peer on `port` by one gathered write, through a small send buffer.
Task<boost::system::error_code> send_to(std::uint16_t port, const std::vector<iovec>& pieces) {
  asio::ip::tcp::socket socket(io_context());
  boost::system::error_code error;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, error);
  if (error) co_return error;
  socket.set_option(asio::socket_base::send_buffer_size(4096));
  error = co_await write_gathered(socket, pieces);
  socket.close();
  co_return error;
}

// A peer that reads slowly makes the write stop inside a piece time after time, inside the pieces of what it
// kept of an earlier stop too: every byte arrives, once and in order.
TEST(RawStream, AGatheredWriteThatStopsInsidePiecesAgainAndAgainSendsEveryByte) {
  std::vector<std::string> texts;
  std::string expected;
  for (std::size_t i = 0; i < 6000; ++i) {
    texts.emplace_back(1 + (i * 37) % 101, static_cast<char>('a' + i % 26));
    expected += texts.back();
  }
  std::vector<iovec> pieces;
  for (std::string& text : texts) pieces.push_back({text.data(), text.size()});

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string received;
  std::thread reader([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const int small = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    char buffer[700];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(got));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::close(fd);
  });
  const auto error = block_on(send_to(ntohs(address.sin_port), pieces));
  reader.join();
  ::close(listener);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace quilvane::net::raw
