// How a YAML 1.1 reader (PyYAML's, the one Hermes reads its file with) resolves a plain scalar: its
// booleans, nulls, integers (octal, hexadecimal, binary and base 60 among them), floats and timestamps.
#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

#include "base/text.h"
#include "formats/yaml_value.h"

namespace quilvane::yaml {
namespace {

const std::regex kBool("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
const std::regex kNull("~|null|Null|NULL|");
const std::regex kInt(
    "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-"
    "9])+");
const std::regex kFloat(
    "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?|"
    "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
const std::regex kTimestamp(
    "[0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}"
    "(?:\\.[0-9]*)?(?:[ \\t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?");

/// The text without its underscores and sign; whether it was negative.
std::string digits_of(std::string_view text, bool& negative) {
  negative = text.starts_with('-');
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  std::string digits;
  for (const char c : text) {
    if (c != '_') digits += c;
  }
  return digits;
}

/// Base 60: each piece after a colon is the next place.
double sexagesimal(std::string_view digits) {
  double value = 0;
  for (const std::string_view piece : split(digits, ":"))
    value = value * 60 + std::strtod(std::string(piece).c_str(), nullptr);
  return value;
}

Json integer(std::string_view text) {
  bool negative = false;
  const std::string digits = digits_of(text, negative);
  if (digits.contains(':')) return Json(negative ? -sexagesimal(digits) : sexagesimal(digits));
  int base = 10;
  std::string_view body = digits;
  if (body.starts_with("0b")) {
    base = 2;
    body.remove_prefix(2);
  } else if (body.starts_with("0x")) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body.starts_with('0')) {
    base = 8;
    body.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  if (error != std::errc() || end != body.data() + body.size() ||
      magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Json(negative ? -std::strtod(std::string(body).c_str(), nullptr) : 0.0);
  const auto value = static_cast<std::int64_t>(magnitude);
  return Json(negative ? -value : value);
}

Json floating(std::string_view text) {
  bool negative = false;
  const std::string digits = digits_of(text, negative);
  double value = 0;
  if (digits.contains(':')) {
    value = sexagesimal(digits);
  } else if (ascii_lower(digits) == ".inf") {
    value = HUGE_VAL;
  } else if (ascii_lower(digits) == ".nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    value = std::strtod(digits.c_str(), nullptr);
  }
  return Json(negative ? -value : value);
}

}  // namespace

std::optional<Json> yaml11_plain_scalar(std::string_view text) {
  const auto is = [&](const std::regex& pattern) {
    return std::regex_match(text.begin(), text.end(), pattern);
  };
  if (is(kNull)) return Json(nullptr);
  if (is(kBool)) return Json(is_one_of(ascii_lower(text), {"yes", "true", "on"}));
  if (is(kInt)) return integer(text);
  if (is(kFloat)) return floating(text);
  // No value of the document's own kinds: it is another type all the same.
  if (is(kTimestamp)) return Json(JsonObject{{"timestamp", text}});
  if (text == "=" || text == "<<") return Json(JsonObject{{"tag", text}});
  return std::nullopt;
}

bool reads_as(const Json& meant, const Json& read) {
  if (meant.is_number()) return read.is_number();
  if (const JsonArray* items = meant.if_array()) {
    const JsonArray* others = read.if_array();
    if (!others || others->size() != items->size()) return false;
    for (std::size_t index = 0; index < items->size(); ++index) {
      if (!reads_as((*items)[index], (*others)[index])) return false;
    }
    return true;
  }
  if (const JsonObject* members = meant.if_object()) {
    const JsonObject* others = read.if_object();
    if (!others || others->size() != members->size()) return false;
    for (const auto& member : *members) {
      const Json* other = others->if_contains(member.key());
      if (!other || !reads_as(member.value(), *other)) return false;
    }
    return true;
  }
  return meant == read;
}

}  // namespace quilvane::yaml
