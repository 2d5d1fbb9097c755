// Keeping credentials out of the log.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/url.h"

namespace quilvane {

/// Only the scheme, host and port of an address, or "[invalid target]".
std::string format_url_target_for_log(std::string_view target);

/// The address without user name, password, query and fragment, and without any secret of 8 characters or
/// more.
std::string redact_url_for_log(std::string_view address, std::span<const std::string> secrets = {});
/// The same two for an address parsed already (with its scheme and a host).
std::string format_url_target_for_log(const Url& target);
std::string redact_url_for_log(const Url& address, std::span<const std::string> secrets = {});

/// Replaces each secret of at least `min_chars` characters by "[REDACTED]".
std::string redact_values_in_text(std::string_view text, std::span<const std::string> secrets,
                                  std::size_t min_chars);

}  // namespace quilvane
