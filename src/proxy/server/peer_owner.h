// Who is calling the proxy: the owner of the socket at the other end of a connection, as the kernel's socket
// diagnostics name it. Another account on the machine reaches the loopback as easily as the user does, and
// must not be answered on the user's keys.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <sys/types.h>

namespace quilvane::proxy {

struct PeerOwner {
  enum class Kind {
    /// The connecting socket is on this machine, owned by `uid`.
    Found,
    /// No socket of this machine has the connection's far end: it comes from another host, or its socket
    /// is already gone.
    NotHere,
    /// The kernel could not be asked.
    Unknown,
  };
  Kind kind = Kind::Unknown;
  uid_t uid = 0;
};

/// Asks the kernel which socket has `remote` as its own address and `local` as its peer's. One exact
/// lookup, answered from the kernel's tables in microseconds; it waits 200 ms at most. Each thread keeps
/// one socket to ask through.
PeerOwner owner_of_peer(const boost::asio::ip::tcp::endpoint& local,
                        const boost::asio::ip::tcp::endpoint& remote);

/// Whether `remote` is an address of this machine as `local` sees it: a loopback address or the very
/// address that was called.
bool is_from_this_machine(const boost::asio::ip::tcp::endpoint& local,
                          const boost::asio::ip::tcp::endpoint& remote);

}  // namespace quilvane::proxy
