#include "net/trust_roots.h"

#include <mutex>

namespace quilvane::net {
namespace {

std::mutex roots_mutex;
std::optional<Path> roots_file;

}  // namespace

void set_trust_roots_file(std::optional<Path> file) {
  const std::lock_guard lock(roots_mutex);
  roots_file = std::move(file);
}

std::optional<Path> trust_roots_file() {
  const std::lock_guard lock(roots_mutex);
  return roots_file;
}

}  // namespace quilvane::net
