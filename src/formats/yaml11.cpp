// How a YAML 1.1 reader (PyYAML's, the one Hermes reads its file with) resolves a plain scalar: its
// booleans, nulls, integers (octal, hexadecimal, binary and base 60 among them), floats and timestamps.
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "formats/yaml_value.h"

namespace quilvane::yaml {
namespace {

// Each of YAML 1.1's patterns matched in one pass over the text, never by a matcher that recurses once a
// character: the text may be a megabyte another program wrote.

/// Reads a text from the front, one pattern's piece at a time.
struct Scan {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at == text.size(); }
  bool eat(char c) {
    if (at == text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  bool eat_any(std::string_view set) {
    if (at == text.size() || !set.contains(text[at])) return false;
    ++at;
    return true;
  }
  /// As many of the set as follow; how many.
  std::size_t run(std::string_view set) {
    const std::size_t from = at;
    while (at < text.size() && set.contains(text[at])) ++at;
    return at - from;
  }
  bool eat_word(std::string_view word) {
    if (!text.substr(at).starts_with(word)) return false;
    at += word.size();
    return true;
  }
};

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsOrUnderscore = "0123456789_";

/// `(?::[0-5]?[0-9])+`, at least one piece.
bool base60_places(Scan& scan) {
  bool any = false;
  while (scan.eat(':')) {
    const std::size_t from = scan.at;
    const std::size_t digits = scan.run(kDigits);
    if (digits == 0 || digits > 2 || (digits == 2 && scan.text[from] > '5')) return false;
    any = true;
  }
  return any;
}

/// `(?:[eE][-+][0-9]+)?` up to the end.
bool exponent_to_end(Scan& scan) {
  if (scan.eat_any("eE") && !(scan.eat_any("-+") && scan.run(kDigits) > 0)) return false;
  return scan.done();
}

/// `[0-9]{min,max}` as the whole run of digits there.
bool digits(Scan& scan, std::size_t min, std::size_t max) {
  const std::size_t count = scan.run(kDigits);
  return count >= min && count <= max;
}

bool is_bool(std::string_view text) {
  return is_one_of(text, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False",
                          "FALSE", "on", "On", "ON", "off", "Off", "OFF"});
}

bool is_null(std::string_view text) { return is_one_of(text, {"~", "null", "Null", "NULL", ""}); }

bool is_int(std::string_view text) {
  Scan scan{text};
  scan.eat_any("-+");
  const std::size_t body = scan.at;
  // `0b[0-1_]+`, `0x[0-9a-fA-F_]+`, `0[0-7_]+` and `0`.
  if (scan.eat('0')) {
    if (scan.done()) return true;
    if (scan.eat('b')) return scan.run("01_") > 0 && scan.done();
    if (scan.eat('x')) return scan.run("0123456789abcdefABCDEF_") > 0 && scan.done();
    return scan.run("01234567_") > 0 && scan.done();
  }
  // `[1-9][0-9_]*`, and base 60: `[1-9][0-9_]*(?::[0-5]?[0-9])+`.
  scan.at = body;
  if (!scan.eat_any("123456789")) return false;
  scan.run(kDigitsOrUnderscore);
  if (scan.done()) return true;
  return base60_places(scan) && scan.done();
}

bool is_float(std::string_view text) {
  Scan scan{text};
  const bool signed_ = scan.eat_any("-+");
  const std::size_t body = scan.at;
  // `\.(?:inf|Inf|INF)` signed or not, `\.(?:nan|NaN|NAN)` unsigned.
  if (scan.eat('.')) {
    const std::string_view rest = text.substr(scan.at);
    if (is_one_of(rest, {"inf", "Inf", "INF"})) return true;
    if (is_one_of(rest, {"nan", "NaN", "NAN"})) return !signed_;
    // `\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?`, unsigned.
    if (signed_ || !scan.eat_any(kDigits)) return false;
    scan.run(kDigitsOrUnderscore);
    return exponent_to_end(scan);
  }
  // `[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?` and `[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*`.
  scan.at = body;
  if (!scan.eat_any(kDigits)) return false;
  scan.run(kDigitsOrUnderscore);
  if (scan.eat('.')) {
    scan.run(kDigitsOrUnderscore);
    return exponent_to_end(scan);
  }
  if (!base60_places(scan) || !scan.eat('.')) return false;
  scan.run(kDigitsOrUnderscore);
  return scan.done();
}

bool is_timestamp(std::string_view text) {
  Scan scan{text};
  // `[0-9]{4}-[0-9]{2}-[0-9]{2}`, a date alone.
  if (!digits(scan, 4, 4) || !scan.eat('-')) return false;
  const std::size_t month = scan.run(kDigits);
  if (month < 1 || month > 2 || !scan.eat('-')) return false;
  const std::size_t day = scan.run(kDigits);
  if (day < 1 || day > 2) return false;
  if (scan.done()) return month == 2 && day == 2;
  // `(?:[Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]*)?`
  if (!scan.eat_any("Tt") && scan.run(" \t") == 0) return false;
  if (!digits(scan, 1, 2) || !scan.eat(':') || !digits(scan, 2, 2) || !scan.eat(':') || !digits(scan, 2, 2))
    return false;
  if (scan.eat('.')) scan.run(kDigits);
  if (scan.done()) return true;
  // `(?:[ \t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?`
  scan.run(" \t");
  if (scan.eat('Z')) return scan.done();
  if (!scan.eat_any("-+") || !digits(scan, 1, 2)) return false;
  if (scan.eat(':') && !digits(scan, 2, 2)) return false;
  return scan.done();
}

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
  if (is_null(text)) return Json(nullptr);
  if (is_bool(text)) return Json(is_one_of(ascii_lower(text), {"yes", "true", "on"}));
  if (is_int(text)) return integer(text);
  if (is_float(text)) return floating(text);
  // No value of the document's own kinds: it is another type all the same.
  if (is_timestamp(text)) return Json(JsonObject{{"timestamp", text}});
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
