// toml++ as a second reader: edited text must satisfy it too, and the fuzz target compares the two.
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "formats/toml_document.h"

namespace quilvane::toml {
namespace {

// Parses text with toml++ and either reports only whether that succeeded or turns the parsed tree
// into Json. Both entry points go through one parse step that changes the library's exception into
// an error string. Dates and times, which Json has no kind for, become prefixed strings.
std::string date_text(const ::toml::date& date) {
  return fmt::format("date:{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::string time_text(const ::toml::time& time) {
  // The nanoseconds are padded to nine digits so that they read as a decimal fraction: 500000
  // prints as .000500000.
  return fmt::format("time:{:02}:{:02}:{:02}.{:09}", time.hour, time.minute, time.second, time.nanosecond);
}

// Recurses through tables and array elements; a node that matches no kind ends as a null Json.
Json node_json(const ::toml::node& node) {
  if (const auto* table = node.as_table()) {
    JsonObject object;
    for (const auto& [key, child] : *table) object[std::string(key.str())] = node_json(child);
    return object;
  }
  if (const auto* array = node.as_array()) {
    JsonArray out;
    for (const auto& child : *array) out.push_back(node_json(child));
    return out;
  }
  if (const auto* text = node.as_string()) return Json(std::string(text->get()));
  if (const auto* integer = node.as_integer()) return Json(integer->get());
  if (const auto* number = node.as_floating_point()) return Json(number->get());
  if (const auto* boolean = node.as_boolean()) return Json(boolean->get());
  if (const auto* date = node.as_date()) return Json(date_text(date->get()));
  if (const auto* time = node.as_time()) return Json(time_text(time->get()));
  if (const auto* date_time = node.as_date_time()) {
    const auto& value = date_time->get();
    std::string text = date_text(value.date) + ' ' + time_text(value.time);
    // The offset is in signed minutes, so -07:00 adds " offset:-420". Z adds " offset:0", while a
    // local date-time adds nothing, which keeps the two distinct.
    if (value.offset) text += fmt::format(" offset:{}", value.offset->minutes);
    return Json(text);
  }
  return Json();
}

// Only a parse_error becomes a failed result; other exceptions, such as a failed allocation, pass
// through to the caller.
Result<::toml::table, std::string> read(std::string_view text) {
  try {
    return ::toml::parse(text);
  } catch (const ::toml::parse_error& error) {
    const auto& where = error.source().begin;
    return fail(fmt::format("{} at line {}, column {}", error.description(), where.line, where.column));
  }
}

}  // namespace

Result<void, std::string> check_with_toml_plus_plus(std::string_view text) {
  if (auto table = read(text); !table) return fail(std::move(table).error());
  return {};
}

Result<Json, std::string> read_with_toml_plus_plus(std::string_view text) {
  const ::toml::table table = TRY(read(text));
  return node_json(table);
}

}  // namespace quilvane::toml
