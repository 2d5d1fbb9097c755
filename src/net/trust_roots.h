// The certificates that outbound TLS connections trust.
#pragma once

#include <optional>

#include "base/path.h"

namespace quilvane::net {

/// Replaces the system's roots by the certificates of one PEM file, or goes back to the system's with
/// nothing. Clients built afterwards use it; tests and the driver point it at their own authority.
void set_trust_roots_file(std::optional<Path> file);
std::optional<Path> trust_roots_file();

}  // namespace quilvane::net
