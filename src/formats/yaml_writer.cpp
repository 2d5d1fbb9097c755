/*
 * Turns a JSON value into block-style YAML by appending to one string that is passed down through
 * mutually recursive functions. Non-empty objects and arrays take the block path, where the indent
 * grows with depth; scalars and empty containers are written inline. Keys and string values share
 * one quoting decision, which tests the text against both the core schema and YAML 1.1 before
 * leaving it plain. The scalar functions add no line break, so their callers must end the line.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "formats/yaml_value.h"

namespace quilvane::yaml {
namespace {

// Errs towards quoting: a needless pair of quotes keeps the value, while a missing pair can change
// its type or structure. The text is a view taken by value, so the last loop can consume it
// without touching the caller's.
bool needs_quotes(std::string_view text) {
  if (text.empty() || typed_plain_scalar(text) || yaml11_plain_scalar(text)) return true;
  if (is_one_of(ascii_lower(text), {"yes", "no", "on", "off", "y", "n", "=", "<<"})) return true;
  if (text.front() == ' ' || text.back() == ' ' || text.front() == '\t' || text.back() == '\t') return true;
  // Tests the first character alone, so "-x" is quoted although YAML would allow it plain, while
  // "a-b" passes.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(text.front()) != std::string_view::npos) return true;
  // A colon matters only before a blank or at the end, and a hash only after a blank: "a:b" and
  // "a#b" stay plain, "a: b" and "a #b" do not.
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos ||
      text.ends_with(':')) {
    return true;
  }
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would pass
    // for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  // A break of YAML 1.1's or a character a reader refuses in a stream is left to the double-quoted form.
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text);
    if (c.status != Utf8Char::Status::Valid) return true;
    const char32_t code = c.code_point;
    if ((code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029 || code == 0xFEFF ||
        code == 0xFFFE || code == 0xFFFF)
      return true;
    text.remove_prefix(c.size);
  }
  return false;
}

/// A double-quoted scalar that every YAML reader reads back as the text: each character a YAML 1.1 reader
/// takes for a line break (`\N`, `\L`, `\P`) and each it refuses in a stream (controls, C1 controls, the
/// byte-order mark, U+FFFE and U+FFFF) is escaped.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text);
    // At least one byte is taken, so the loop moves on even if the decoder reports a size of zero.
    const std::string_view raw = text.substr(0, std::max<std::size_t>(c.size, 1));
    text.remove_prefix(raw.size());
    if (c.status != Utf8Char::Status::Valid) {
      out += raw;  // not a text: the read-back refuses it
      continue;
    }
    const char32_t code = c.code_point;
    switch (code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    // Tab, line feed, carriage return and U+0085 have already been handled by the switch; the rest
    // fit two hex digits, so 0x07 becomes \x07.
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(code));
    } else if (code == 0xFEFF || code == 0xFFFE || code == 0xFFFF) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(code));
    } else {
      out += raw;
    }
  }
  out += '"';
}

void append_string(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out += text;
    return;
  }
  append_quoted(out, text);
}

// Containers must be empty here, since their contents are not looked at; callers send non-empty
// ones down the block path.
void append_scalar(std::string& out, const Json& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(value.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(value.get_uint64()); return;
    case boost::json::kind::double_: {
      const double number = value.get_double();
      if (std::isnan(number)) {
        out += ".nan";
      } else if (std::isinf(number)) {
        out += number < 0 ? "-.inf" : ".inf";
      } else {
        // A YAML 1.1 reader takes an exponent without a point, or without its sign, for a text.
        std::string text = format_double(number);
        if (const auto exponent = text.find_first_of("eE"); exponent != std::string::npos) {
          // The sign goes in behind the exponent letter, so the index stays right for the second
          // insertion: "1e20" becomes "1e+20", then "1.0e+20". "1e-7" already has its sign and
          // only gains the point.
          if (exponent + 1 < text.size() && is_ascii_digit(text[exponent + 1]))
            text.insert(exponent + 1, "+");
          if (!text.contains('.')) text.insert(exponent, ".0");
        }
        out += text;
      }
      return;
    }
    case boost::json::kind::string: append_string(out, value.get_string()); return;
    case boost::json::kind::array: out += "[]"; return;
    case boost::json::kind::object: out += "{}"; return;
  }
}

// An empty container has no lines to put in a block, so it counts as a scalar and is written as []
// or {}.
bool is_block(const Json& value) {
  return (value.is_object() && !value.get_object().empty()) ||
         (value.is_array() && !value.get_array().empty());
}

void append_block(std::string& out, const Json& value, std::size_t indent);

// Keys are quoted by the same rule as values, so a key such as "on" does not come back as a
// boolean.
void append_mapping(std::string& out, const JsonObject& object, std::size_t indent) {
  for (const auto& member : object) {
    out.append(indent, ' ');
    append_string(out, member.key());
    out += ':';
    if (is_block(member.value())) {
      out += '\n';
      // Items of a sequence stand at the indentation of their key.
      append_block(out, member.value(), member.value().is_array() ? indent : indent + 2);
    } else {
      out += ' ';
      append_scalar(out, member.value());
      out += '\n';
    }
  }
}

void append_sequence(std::string& out, const JsonArray& array, std::size_t indent) {
  for (const Json& element : array) {
    if (element.is_object() && !element.get_object().empty()) {
      // The first member shares the line of the dash.
      std::string inner;
      // Rendered apart at the deeper indent, then stripped of its first indent + 2 blanks, which
      // the dash and its blank replace. At indent 0, two members give "- a: 1" and, below it, "
      // b: 2", with the keys aligned.
      append_mapping(inner, element.get_object(), indent + 2);
      out.append(indent, ' ');
      out += "- ";
      out += std::string_view(inner).substr(indent + 2);
    } else if (element.is_array() && !element.get_array().empty()) {
      out.append(indent, ' ');
      // A nested sequence starts on the line after the dash, two columns deeper, which sets its
      // items apart from those of the outer one.
      out += "-\n";
      append_sequence(out, element.get_array(), indent + 2);
    } else {
      out.append(indent, ' ');
      out += "- ";
      append_scalar(out, element);
      out += '\n';
    }
  }
}

// Expects a value that passed is_block: whatever is not an object is taken for an array.
void append_block(std::string& out, const Json& value, std::size_t indent) {
  if (value.is_object()) {
    append_mapping(out, value.get_object(), indent);
  } else {
    append_sequence(out, value.get_array(), indent);
  }
}

}  // namespace

std::string write(const Json& value) {
  std::string out;
  if (is_block(value)) {
    append_block(out, value, 0);
  } else {
    append_scalar(out, value);
    out += '\n';
  }
  return out;
}

}  // namespace quilvane::yaml
