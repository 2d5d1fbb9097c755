#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "formats/yaml_value.h"

namespace quilvane::yaml {
namespace {

bool needs_quotes(std::string_view text) {
  if (text.empty() || typed_plain_scalar(text)) return true;
  if (is_one_of(ascii_lower(text), {"yes", "no", "on", "off", "y", "n", "=", "<<"})) return true;
  if (text.front() == ' ' || text.back() == ' ' || text.front() == '\t' || text.back() == '\t') return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(text.front()) != std::string_view::npos) return true;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos ||
      text.ends_with(':')) {
    return true;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  // A non-breaking or other unusual character is left to the double-quoted form.
  return !is_valid_utf8(text) || text.find("\xc2\x85") != std::string_view::npos ||
         text.find("\xe2\x80\xa8") != std::string_view::npos ||
         text.find("\xe2\x80\xa9") != std::string_view::npos ||
         text.find("\xef\xbb\xbf") != std::string_view::npos;
}

void append_string(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out += text;
    return;
  }
  append_json_string(out, text);  // JSON's escapes are YAML's double-quoted escapes
}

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
        out += format_double(number);
      }
      return;
    }
    case boost::json::kind::string: append_string(out, value.get_string()); return;
    case boost::json::kind::array: out += "[]"; return;
    case boost::json::kind::object: out += "{}"; return;
  }
}

bool is_block(const Json& value) {
  return (value.is_object() && !value.get_object().empty()) ||
         (value.is_array() && !value.get_array().empty());
}

void append_block(std::string& out, const Json& value, std::size_t indent);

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
      append_mapping(inner, element.get_object(), indent + 2);
      out.append(indent, ' ');
      out += "- ";
      out += std::string_view(inner).substr(indent + 2);
    } else if (element.is_array() && !element.get_array().empty()) {
      out.append(indent, ' ');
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
