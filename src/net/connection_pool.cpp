#include "net/connection_pool.h"

#include <algorithm>

#include <sys/socket.h>

#include "base/text.h"
#include "net/trust_roots.h"

namespace quilvane::net::raw {
namespace {

using boost::system::error_code;

/// Room for each request of a busy client's at once: where the pool kept fewer than the requests that came
/// together, each round of them opened the rest anew and dropped as many again.
constexpr std::size_t kIdlePerUpstream = 128;

/// Whether an idle connection is still open with nothing on it: an upstream that closed it, or wrote
/// something nobody asked for, has ended its use.
bool still_open(ByteStream& stream) {
  char byte = 0;
  const ssize_t got = ::recv(stream.native_socket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

KeepAlive keep_alive_of(const HttpHeaders& headers) {
  KeepAlive said;
  const std::optional<std::string_view> value = find_header(headers, "keep-alive");
  if (!value) return said;
  for (const std::string_view part : split(*value, ",")) {
    const auto pair = split_once(trim(part), "=");
    if (!pair) continue;
    const std::string name = ascii_lower(trim(pair->first));
    const std::optional<unsigned> number = parse_number<unsigned>(trim(pair->second));
    if (!number) continue;
    if (name == "timeout") said.timeout = std::chrono::seconds(*number);
    if (name == "max") said.max = *number;
  }
  return said;
}

std::optional<ConnectionPool::Kept> ConnectionPool::take(const std::string& key) {
  const auto found = idle_.find(key);
  if (found == idle_.end()) return std::nullopt;
  std::deque<Kept>& kept = found->second;
  const Clock::time_point now = Clock::now();
  while (!kept.empty()) {
    Kept last = std::move(kept.back());
    kept.pop_back();
    if (last.expires > now && still_open(*last.stream)) return last;
  }
  idle_.erase(found);
  return std::nullopt;
}

void ConnectionPool::put(const std::string& key, Kept connection) {
  std::deque<Kept>& kept = idle_[key];
  if (kept.size() >= kIdlePerUpstream) kept.pop_front();
  arm(connection.expires);
  kept.push_back(std::move(connection));
}

void ConnectionPool::arm(Clock::time_point at) {
  if (armed_ && at >= armed_at_) return;
  armed_ = true;
  armed_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](error_code error) {
    if (error) return;
    armed_ = false;
    sweep();
  });
}

void ConnectionPool::sweep() {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto entry = idle_.begin(); entry != idle_.end();) {
    std::erase_if(entry->second, [&](const Kept& kept) { return kept.expires <= now; });
    for (const Kept& kept : entry->second) next = std::min(next.value_or(kept.expires), kept.expires);
    entry = entry->second.empty() ? idle_.erase(entry) : std::next(entry);
  }
  if (next) arm(*next);
}

ConnectionPool& pool() {
  // Never destroyed: its timer belongs to the I/O thread, which runs until the process ends.
  static auto* const made = new ConnectionPool;
  return *made;
}

std::string pool_key(const Url& target, std::uint16_t port, const std::optional<std::string>& proxy_url) {
  std::string key =
      fmt::format("{}://{}:{} {}", target.scheme, target.bare_host(), port, proxy_url.value_or(""));
  if (target.scheme == "https" || (proxy_url && proxy_url->starts_with("https"))) {
    if (const std::optional<Path> roots = trust_roots_file()) key += " " + roots->string();
  }
  return key;
}

}  // namespace quilvane::net::raw
