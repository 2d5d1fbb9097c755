/*
 * Keeps one process-wide choice of trusted roots behind a mutex and answers it to later callers; a
 * file once set wins over the one a test home may hold.
 */
#include "net/trust_roots.h"

#include <mutex>

#include "platform/environment.h"
#include "platform/files.h"

namespace quilvane::net {
namespace {

std::mutex roots_mutex;
bool chosen = false;
std::optional<Path> roots_file;

}  // namespace

void set_trust_roots_file(std::optional<Path> file) {
  const std::lock_guard lock(roots_mutex);
  chosen = file.has_value();
  roots_file = std::move(file);
}

std::optional<Path> trust_roots_file() {
  {
    const std::lock_guard lock(roots_mutex);
    if (chosen) return roots_file;
  }
  // The lock is released by now, so the disk is asked without holding up other callers.
  if (const std::optional<Path> home = test_home_dir()) {
    if (Path file = *home / "trust-roots.pem"; path_exists(file)) return file;
  }
  return std::nullopt;
}

}  // namespace quilvane::net
