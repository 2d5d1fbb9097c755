// The certificates that outbound TLS connections trust.
#pragma once

#include <optional>

#include "base/path.h"

namespace quilvane::net {

/// Replaces the system's roots by the certificates of one PEM file, or goes back to the system's with
/// nothing. Clients built afterwards use it.
void set_trust_roots_file(std::optional<Path> file);
/// The file set above; else, in a test home, its `trust-roots.pem` when there is one, so that the driver's
/// tests can bring their own authority; else nothing (the system's roots).
std::optional<Path> trust_roots_file();

}  // namespace quilvane::net
