/*
 * Finds which user owns the client's end of a TCP connection by asking the kernel over a sock_diag
 * netlink socket. Both addresses are first reduced to one form, then a single exact query goes out
 * and replies are read until one carries its sequence number. The result separates a socket found,
 * with its uid, from one the kernel doesn't have; a lookup that fails returns a default PeerOwner.
 * The calling thread blocks while it waits.
 */
#include "proxy/server/peer_owner.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quilvane::proxy {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

/// An address as the kernel files the socket: a v4-mapped v6 address is an IPv4 connection.
address plain(const address& of) {
  if (of.is_v6() && of.to_v6().is_v4_mapped()) return of.to_v6().to_v4();
  return of;
}

// Takes the bytes in network order. An IPv4 address fills only the first of the four words, so the
// caller must have zeroed the rest.
void put_address(const address& of, __be32 (&into)[4]) {
  if (of.is_v4()) {
    const auto bytes = of.to_v4().to_bytes();
    std::memcpy(&into[0], bytes.data(), bytes.size());
  } else {
    const auto bytes = of.to_v6().to_bytes();
    std::memcpy(&into[0], bytes.data(), bytes.size());
  }
}

/// The socket the kernel is asked through: one a thread, kept open, since making it is most of a
/// lookup's cost. Answers are told apart by their sequence number.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    // Bounds each wait for a reply to 200 ms; without it a missing reply would hold the thread in
    // recv.
    const timeval limit{0, 200'000};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  DiagSocket(const DiagSocket&) = delete;
  int get() const { return fd_; }
  std::uint32_t next_sequence() { return ++sequence_; }

 private:
  int fd_;
  std::uint32_t sequence_ = 0;
};

DiagSocket& diag_socket() {
  thread_local DiagSocket kept;
  return kept;
}

}  // namespace

PeerOwner owner_of_peer(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const address far = plain(remote.address());
  const address near = plain(local.address());
  // One connection can't mix families; a v4-mapped end beside a plain IPv4 one has already been
  // levelled by plain.
  if (far.is_v4() != near.is_v4()) return {};

  DiagSocket& diag = diag_socket();
  if (diag.get() < 0) return {};

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No dump flag: one exact lookup of the four addresses.
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = diag.next_sequence();
  query.request.sdiag_family = far.is_v4() ? AF_INET : AF_INET6;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // The socket sought is the client's: its source is our remote end, its destination us.
  query.request.id.idiag_sport = htons(remote.port());
  query.request.id.idiag_dport = htons(local.port());
  put_address(far, query.request.id.idiag_src);
  put_address(near, query.request.id.idiag_dst);
  // Says that no cookie is known; zeros would be compared with the socket's real cookie.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(sizeof(query))) {
    return {};
  }
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    const ssize_t got = ::recv(diag.get(), reply, sizeof(reply), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    auto size = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, size);
         message = NLMSG_NEXT(message, size)) {
      // A reply to an earlier lookup that timed out may still be queued on this kept socket;
      // taking it would name the owner of another connection.
      if (message->nlmsg_seq != query.header.nlmsg_seq) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // The kernel answers ENOENT when no socket matches; any other error leaves the owner
        // unknown.
        if (error->error == -ENOENT) return {PeerOwner::Kind::NotHere, 0};
        return {};
      }
      if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        return {PeerOwner::Kind::Found, static_cast<uid_t>(found->idiag_uid)};
      }
      if (message->nlmsg_type == NLMSG_DONE) return {PeerOwner::Kind::NotHere, 0};
    }
  }
}

bool is_from_this_machine(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const address far = plain(remote.address());
  // A client that connects to one of the machine's own outward addresses has that same address at
  // both ends, so equality catches what the loopback test misses.
  return far.is_loopback() || far == plain(local.address());
}

}  // namespace quilvane::proxy
