/*
 * Converts between `Timestamp`, whole Unix counts and text, with microseconds in UTC as the common
 * form. Current time comes from `now`, which adds the shared atomic offset to the system's clock.
 * Both formatters run through `format_time` and differ only in the calendar function they hand it.
 * `parse_rfc3339` checks the shape of each part before reading its digits, because `number_at`
 * reports no failure of its own.
 */
#include "base/time.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include <fmt/core.h>

#include "base/text.h"

namespace quilvane {
namespace {

using namespace std::chrono;

constexpr std::int64_t kFirstSecond = -62'167'219'200;
constexpr std::int64_t kLastSecond = 253'402'300'799;

// Read with relaxed order in `now`: the value stands alone and announces no other data.
std::atomic<milliseconds> clock_offset{};

std::string format_time(Timestamp time, const char* pattern,
                        std::tm* (*to_calendar)(const std::time_t*, std::tm*)) {
  const std::time_t whole_seconds = to_unix_seconds(time);
  std::tm calendar{};
  to_calendar(&whole_seconds, &calendar);
  // A result that does not fit in the 128 bytes makes `strftime` return 0, so the text is then
  // empty.
  char text[128];
  return {text, std::strftime(text, sizeof text, pattern, &calendar)};
}

/// Whether `text` has a digit wherever `shape` has a 0, and `shape`'s own character elsewhere.
bool has_shape(std::string_view text, std::string_view shape) {
  // Ranges of different length are unequal, so the shape fixes the length too.
  return std::ranges::equal(
      text, shape, [](char c, char wanted) { return wanted == '0' ? is_ascii_digit(c) : c == wanted; });
}

// Gives 0 for anything that is not a number, so callers check the digits first.
int number_at(std::string_view text, std::size_t at, std::size_t size = 2) {
  return parse_number<int>(text.substr(at, size)).value_or(0);
}

std::optional<minutes> parse_offset(std::string_view text) {
  if (text == "Z" || text == "z") return minutes(0);
  if (!has_shape(text, "+00:00") && !has_shape(text, "-00:00")) return std::nullopt;
  if (number_at(text, 1) > 23 || number_at(text, 4) > 59) return std::nullopt;
  const minutes offset = hours(number_at(text, 1)) + minutes(number_at(text, 4));
  return text[0] == '-' ? -offset : offset;
}

}  // namespace

Timestamp now() {
  return floor<microseconds>(system_clock::now()) + clock_offset.load(std::memory_order_relaxed);
}
std::int64_t now_unix_seconds() { return to_unix_seconds(now()); }
std::int64_t now_unix_millis() { return to_unix_millis(now()); }
void set_clock_offset(milliseconds offset) { clock_offset = offset; }

// `floor` rounds down before 1970 as well: half a second before the epoch is second -1, where a
// plain cast would give 0.
std::int64_t to_unix_seconds(Timestamp time) { return floor<seconds>(time).time_since_epoch().count(); }
std::int64_t to_unix_millis(Timestamp time) { return floor<milliseconds>(time).time_since_epoch().count(); }

Timestamp from_unix_seconds(std::int64_t count) {
  // Clamped before the conversion to microseconds, whose multiplication could overflow on a huge
  // count.
  return Timestamp(seconds(std::clamp(count, kFirstSecond, kLastSecond)));
}

Timestamp from_unix_millis(std::int64_t count) {
  return Timestamp(milliseconds(std::clamp(count, kFirstSecond * 1000, kLastSecond * 1000)));
}

std::string format_utc_time(Timestamp time, const char* pattern) {
  return format_time(time, pattern, gmtime_r);
}
std::string format_local_time(Timestamp time, const char* pattern) {
  return format_time(time, pattern, localtime_r);
}

std::string format_rfc3339(Timestamp time) {
  // Between 0 and 999999 even before 1970, because the second is rounded down.
  const auto micros = (time - floor<seconds>(time)).count();
  std::string text = format_utc_time(time, "%Y-%m-%dT%H:%M:%S");
  // 123000 microseconds are written ".123", 123456 as ".123456".
  if (micros != 0)
    text += micros % 1000 == 0 ? fmt::format(".{:03}", micros / 1000) : fmt::format(".{:06}", micros);
  return text + "+00:00";
}

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  // 19 characters of date and time and at least one of offset; tested first, so that `text[10]`
  // exists.
  if (text.size() < 20 || !has_shape(text.substr(0, 10), "0000-00-00") ||
      !std::string_view("Tt ").contains(text[10]) || !has_shape(text.substr(11, 8), "00:00:00")) {
    return std::nullopt;
  }
  const year_month_day date = year(number_at(text, 0, 4)) / number_at(text, 5) / number_at(text, 8);
  // Second 60, a leap second, is let through and rolls over: 23:59:60 becomes 00:00:00 of the next
  // day.
  if (!date.ok() || number_at(text, 11) > 23 || number_at(text, 14) > 59 || number_at(text, 17) > 60) {
    return std::nullopt;
  }
  Timestamp time = sys_days(date) + hours(number_at(text, 11)) + minutes(number_at(text, 14)) +
                   seconds(number_at(text, 17));

  std::string_view rest = text.substr(19);
  if (const auto after_point = strip_prefix(rest, ".")) {
    rest = trim_start(*after_point, "0123456789");
    std::string fraction(after_point->substr(0, after_point->size() - rest.size()));
    if (fraction.empty()) return std::nullopt;
    // Pads or cuts to microseconds: "5" becomes "500000", and a seventh digit is dropped without
    // rounding.
    fraction.resize(6, '0');
    time += microseconds(number_at(fraction, 0, 6));
  }
  const std::optional<minutes> offset = parse_offset(rest);
  if (!offset) return std::nullopt;
  // The text gives local time, so 14:05+02:00 is 12:05 in UTC.
  return time - *offset;
}

}  // namespace quilvane
