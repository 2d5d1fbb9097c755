// What asking the kernel who opened a connection costs beside opening it: a loopback connect and accept
// with and without the one lookup the proxy makes per connection. Read them as a ratio of one run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy/server/peer_owner.h"

namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::tcp;

struct Listener {
  Listener() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd, 128);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~Listener() { ::close(fd); }
  int fd;
  sockaddr_in address{};
};

void connect_and_accept(benchmark::State& state, bool ask) {
  Listener listener;
  const tcp::endpoint local(make_address_v4(ntohl(listener.address.sin_addr.s_addr)),
                            ntohs(listener.address.sin_port));
  for (auto _ : state) {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&listener.address), sizeof(listener.address));
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const int accepted = ::accept(listener.fd, reinterpret_cast<sockaddr*>(&from), &length);
    if (ask) {
      const tcp::endpoint remote(make_address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
      const auto owner = quilvane::proxy::owner_of_peer(local, remote);
      if (owner.kind != quilvane::proxy::PeerOwner::Kind::Found) state.SkipWithError("no owner found");
      benchmark::DoNotOptimize(owner);
    }
    // A reset rather than a close, so that no port is left waiting and the run may be long.
    const linger abort{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(client);
    ::close(accepted);
  }
}

void BM_ConnectAndAccept(benchmark::State& state) { connect_and_accept(state, false); }
void BM_ConnectAcceptAndAskTheOwner(benchmark::State& state) { connect_and_accept(state, true); }

}  // namespace

BENCHMARK(BM_ConnectAndAccept);
BENCHMARK(BM_ConnectAcceptAndAskTheOwner);
