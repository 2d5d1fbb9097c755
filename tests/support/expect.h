// Saying in a test what a `Result` or a JSON value should be.
#pragma once

#include <stdexcept>

#include <gmock/gmock.h>

#include "base/json.h"

namespace quilvane::test {

/// The value of a result that must have succeeded; its error ends the test.
template <class T, class Error>
T must(Result<T, Error> result) {
  if (!result) throw std::runtime_error(fmt::format("unexpected failure: {}", result.error()));
  return std::move(result).value();
}

/// The text of a result's error, or "<succeeded>".
template <class T, class Error>
std::string error_of(const Result<T, Error>& result) {
  return result ? "<succeeded>" : fmt::format("{}", result.error());
}

/// `EXPECT_EQ(value, json(R"({"a": 1})"))`; the order of members does not count.
inline Json json(std::string_view text) { return must(parse_json(text)); }

}  // namespace quilvane::test

namespace boost::json {

inline void PrintTo(const value& json, std::ostream* out) { *out << quilvane::write_json(json); }
inline void PrintTo(const object& json, std::ostream* out) { *out << quilvane::write_json(json); }
inline void PrintTo(const array& json, std::ostream* out) { *out << quilvane::write_json(json); }

}  // namespace boost::json
