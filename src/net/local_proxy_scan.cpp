#include "net/local_proxy_scan.h"

#include <cerrno>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quilvane::net {
namespace {

constexpr int kProbeMs = 100;

constexpr ProxyCandidate kCandidates[] = {
    {"http", 7890, true}, {"socks5", 7891}, {"socks5", 1080},  {"http", 8080},
    {"http", 8888},       {"http", 3128},   {"socks5", 10808}, {"http", 10809},
};

/// A non-blocking connect to 127.0.0.1, waited for at most `kProbeMs`.
bool accepts_connections(std::uint16_t port) {
  const int socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd waiting{socket_fd, POLLOUT, 0};
    if (poll(&waiting, 1, kProbeMs) == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      open = getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  close(socket_fd);
  return open;
}

DetectedProxy detected(std::string_view scheme, std::uint16_t port) {
  return {fmt::format("{}://127.0.0.1:{}", scheme, port), std::string(scheme), port};
}

}  // namespace

std::span<const ProxyCandidate> local_proxy_candidates() { return kCandidates; }

std::vector<DetectedProxy> scan_local_proxy_ports(std::span<const ProxyCandidate> candidates) {
  std::vector<DetectedProxy> found;
  for (const ProxyCandidate& candidate : candidates) {
    if (!accepts_connections(candidate.port)) continue;
    const std::string_view scheme = candidate.scheme;
    found.push_back(detected(scheme, candidate.port));
    if (candidate.both) found.push_back(detected(scheme == "http" ? "socks5" : "http", candidate.port));
  }
  return found;
}

}  // namespace quilvane::net
