// Wall-clock time and its text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilvane {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

Timestamp now();
std::int64_t now_unix_seconds();
std::int64_t now_unix_millis();

/// Makes `now` run this far ahead of the system's clock, so that a test can let tokens and backups age.
void set_clock_offset(std::chrono::milliseconds offset);

std::int64_t to_unix_seconds(Timestamp time);
std::int64_t to_unix_millis(Timestamp time);
/// Values beyond the years 0 to 9999 are clamped.
Timestamp from_unix_seconds(std::int64_t seconds);
Timestamp from_unix_millis(std::int64_t millis);

/// `pattern` is that of `strftime`.
std::string format_utc_time(Timestamp time, const char* pattern);
std::string format_local_time(Timestamp time, const char* pattern);

/// "2025-01-31T14:05:09.123+00:00", with three or six fractional digits when there is a fraction.
std::string format_rfc3339(Timestamp time);
std::optional<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace quilvane
