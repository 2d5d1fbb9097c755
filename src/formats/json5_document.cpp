#include "formats/json5_document.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace quilvane::json5 {
namespace {

bool is_json5_space(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0xA0:
    case 0xFEFF:
    case 0x2028:
    case 0x2029:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_identifier_start(char32_t c) {
  if (c < 0x80) return is_ascii_alpha(static_cast<char>(c)) || c == '$' || c == '_';
  return is_alphanumeric(c) && !is_json5_space(c);
}

bool is_identifier_part(char32_t c) {
  if (c < 0x80) return is_ascii_alphanumeric(static_cast<char>(c)) || c == '$' || c == '_';
  return is_identifier_start(c) || c == 0x200C || c == 0x200D;
}

bool is_ascii_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto start = [](char c) { return is_ascii_alpha(c) || c == '$' || c == '_'; };
  if (!start(name.front())) return false;
  for (char c : name)
    if (!start(c) && !is_ascii_digit(c)) return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Document, std::string> run() {
    if (!is_valid_utf8(text_)) return fail(std::string("the text is not valid UTF-8"));
    Document document;
    document.before = TRY(space());
    if (at_end()) return error("no value");
    document.root = TRY(value());
    document.after = TRY(space());
    if (!at_end()) return error("text after the value");
    return document;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  char32_t peek_char() const { return at_end() ? 0 : decode_utf8(text_.substr(pos_)).code_point; }
  std::size_t char_size() const { return decode_utf8(text_.substr(pos_)).size; }

  std::unexpected<std::string> error(std::string_view what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected(fmt::format("{} at line {}, column {}", what, line, column));
  }

  // White space and comments.
  Result<std::string, std::string> space() {
    const std::size_t start = pos_;
    while (!at_end()) {
      if (peek() == '/' && peek(1) == '/') {
        while (!at_end() && peek() != '\n' && peek() != '\r' && peek_char() != 0x2028 &&
               peek_char() != 0x2029) {
          pos_ += char_size();
        }
      } else if (peek() == '/' && peek(1) == '*') {
        const std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return error("unterminated comment");
        pos_ = end + 2;
      } else if (is_json5_space(peek_char())) {
        pos_ += char_size();
      } else {
        break;
      }
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  Result<std::unique_ptr<Node>, std::string> value() {
    if (depth_ >= 128) return error("nested too deep");
    const char c = peek();
    if (c == '{') return object();
    if (c == '[') return array();
    auto node = std::make_unique<Node>();
    const std::size_t start = pos_;
    if (c == '"' || c == '\'') {
      node->scalar_value = Json(TRY(string()));
    } else if (word("true")) {
      node->scalar_value = true;
    } else if (word("false")) {
      node->scalar_value = false;
    } else if (word("null")) {
      node->scalar_value = nullptr;
    } else {
      node->scalar_value = TRY(number());
    }
    node->scalar = std::string(text_.substr(start, pos_ - start));
    return node;
  }

  bool word(std::string_view w) {
    if (!text_.substr(pos_).starts_with(w)) return false;
    const std::size_t end = pos_ + w.size();
    if (end < text_.size() && is_identifier_part(decode_utf8(text_.substr(end)).code_point)) return false;
    pos_ = end;
    return true;
  }

  Result<Json, std::string> number() {
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    }
    if (word("Infinity")) return Json(negative ? -HUGE_VAL : HUGE_VAL);
    if (word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
    const std::size_t start = pos_;
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      pos_ += 2;
      const std::size_t digits = pos_;
      while (hex_value(peek()) >= 0) ++pos_;
      if (pos_ == digits) return error("bad hexadecimal number");
      if (is_identifier_part(peek_char())) return error("bad number");
      const std::string_view hex = text_.substr(digits, pos_ - digits);
      std::uint64_t magnitude = 0;
      const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), magnitude, 16);
      if (ec != std::errc() || end != hex.data() + hex.size()) {
        double approximate = 0;
        for (char h : hex) approximate = approximate * 16 + hex_value(h);
        return Json(negative ? -approximate : approximate);
      }
      return integer(magnitude, negative);
    }
    bool is_float = false;
    const std::size_t int_start = pos_;
    while (is_ascii_digit(peek())) ++pos_;
    const std::size_t int_digits = pos_ - int_start;
    if (int_digits > 1 && text_[int_start] == '0') return error("leading zero in a number");
    std::size_t frac_digits = 0;
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      while (is_ascii_digit(peek())) {
        ++pos_;
        ++frac_digits;
      }
    }
    if (int_digits == 0 && frac_digits == 0) return error("bad value");
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      const std::size_t exp_start = pos_;
      while (is_ascii_digit(peek())) ++pos_;
      if (pos_ == exp_start) return error("bad exponent");
    }
    if (is_identifier_part(peek_char())) return error("bad number");
    const std::string_view digits = text_.substr(start, pos_ - start);
    if (!is_float) {
      std::uint64_t magnitude = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && end == digits.data() + digits.size()) return integer(magnitude, negative);
    }
    // from_chars reads neither "5." nor ".5" as JSON5 means them; give it the digits it knows.
    std::string clean(digits);
    if (clean.starts_with('.')) clean.insert(clean.begin(), '0');
    if (const auto dot = clean.find('.');
        dot != std::string::npos && (dot + 1 == clean.size() || !is_ascii_digit(clean[dot + 1]))) {
      clean.insert(dot + 1, "0");
    }
    double number = 0;
    const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), number);
    if (ec == std::errc::result_out_of_range) {
      number = std::strtod(clean.c_str(), nullptr);
    } else if (ec != std::errc() || end != clean.data() + clean.size()) {
      return error("bad number");
    }
    return Json(negative ? -number : number);
  }

  static Json integer(std::uint64_t magnitude, bool negative) {
    if (!negative) {
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Json(static_cast<std::int64_t>(magnitude));
      }
      return Json(magnitude);
    }
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return Json(static_cast<std::int64_t>(0 - magnitude));
    }
    return Json(-static_cast<double>(magnitude));
  }

  Result<std::uint32_t, std::string> hex_digits(std::size_t count) {
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const int v = hex_value(peek());
      if (v < 0) return error("bad escape");
      code = code * 16 + static_cast<std::uint32_t>(v);
      ++pos_;
    }
    return code;
  }

  Result<char32_t, std::string> unicode_escape() {
    std::uint32_t code = TRY(hex_digits(4));
    if (code >= 0xD800 && code <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
      const std::size_t save = pos_;
      pos_ += 2;
      const std::uint32_t low = TRY(hex_digits(4));
      if (low >= 0xDC00 && low <= 0xDFFF)
        return static_cast<char32_t>(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
      pos_ = save;
    }
    if (code >= 0xD800 && code <= 0xDFFF) return U'\uFFFD';
    return static_cast<char32_t>(code);
  }

  Result<std::string, std::string> string() {
    const char quote = peek();
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) return error("unterminated string");
      const char c = peek();
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\n' || c == '\r') return error("line break in a string");
      if (c != '\\') {
        const std::size_t size = char_size();
        out.append(text_.substr(pos_, size));
        pos_ += size;
        continue;
      }
      ++pos_;
      if (at_end()) return error("unterminated string");
      const char e = peek();
      switch (e) {
        case 'b':
          out += '\b';
          ++pos_;
          continue;
        case 'f':
          out += '\f';
          ++pos_;
          continue;
        case 'n':
          out += '\n';
          ++pos_;
          continue;
        case 'r':
          out += '\r';
          ++pos_;
          continue;
        case 't':
          out += '\t';
          ++pos_;
          continue;
        case 'v':
          out += '\v';
          ++pos_;
          continue;
        case '0':
          ++pos_;
          if (is_ascii_digit(peek())) return error("bad escape");
          out += '\0';
          continue;
        case 'x': {
          ++pos_;
          append_utf8(out, static_cast<char32_t>(TRY(hex_digits(2))));
          continue;
        }
        case 'u': {
          ++pos_;
          append_utf8(out, TRY(unicode_escape()));
          continue;
        }
        case '\n': ++pos_; continue;
        case '\r':
          ++pos_;
          if (peek() == '\n') ++pos_;
          continue;
        default: {
          if (is_ascii_digit(e)) return error("bad escape");
          const char32_t code = peek_char();
          const std::size_t size = char_size();
          if (code != 0x2028 && code != 0x2029) out.append(text_.substr(pos_, size));
          pos_ += size;
        }
      }
    }
  }

  Result<std::string, std::string> identifier() {
    std::string name;
    bool first = true;
    while (!at_end()) {
      char32_t code = peek_char();
      if (code == '\\') {
        if (peek(1) != 'u') return error("bad escape in a key");
        pos_ += 2;
        code = TRY(unicode_escape());
        if (!(first ? is_identifier_start(code) : is_identifier_part(code))) return error("bad key");
        append_utf8(name, code);
        first = false;
        continue;
      }
      if (!(first ? is_identifier_start(code) : is_identifier_part(code))) break;
      const std::size_t size = char_size();
      name.append(text_.substr(pos_, size));
      pos_ += size;
      first = false;
    }
    if (first) return error("expected a key");
    return name;
  }

  Result<std::unique_ptr<Node>, std::string> object() {
    ++depth_;
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::Object;
    ++pos_;
    node->leading = TRY(space());
    while (peek() != '}') {
      if (at_end()) return error("unterminated object");
      Member member;
      const std::size_t key_start = pos_;
      member.key = (peek() == '"' || peek() == '\'') ? TRY(string()) : TRY(identifier());
      member.key_text = std::string(text_.substr(key_start, pos_ - key_start));
      member.before_colon = TRY(space());
      if (peek() != ':') return error("expected ':'");
      ++pos_;
      member.after_colon = TRY(space());
      if (at_end()) return error("expected a value");
      member.value = TRY(value());
      member.after_value = TRY(space());
      if (peek() == ',') {
        ++pos_;
        member.comma = true;
        member.after_comma = TRY(space());
        node->members.push_back(std::move(member));
        continue;
      }
      node->members.push_back(std::move(member));
      if (peek() != '}') return error("expected ',' or '}'");
    }
    ++pos_;
    --depth_;
    return node;
  }

  Result<std::unique_ptr<Node>, std::string> array() {
    ++depth_;
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::Array;
    ++pos_;
    node->leading = TRY(space());
    while (peek() != ']') {
      if (at_end()) return error("unterminated array");
      Element element;
      element.value = TRY(value());
      element.after_value = TRY(space());
      if (peek() == ',') {
        ++pos_;
        element.comma = true;
        element.after_comma = TRY(space());
        node->elements.push_back(std::move(element));
        continue;
      }
      node->elements.push_back(std::move(element));
      if (peek() != ']') return error("expected ',' or ']'");
    }
    ++pos_;
    --depth_;
    return node;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

Json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Scalar: return node.scalar_value;
    case Node::Kind::Array: {
      JsonArray array;
      for (const Element& element : node.elements) array.push_back(to_json(*element.value));
      return array;
    }
    case Node::Kind::Object: {
      JsonObject object;
      for (const Member& member : node.members) object[member.key] = to_json(*member.value);
      return object;
    }
  }
  return Json();
}

void append_pretty(std::string& out, const Json& value, std::size_t level) {
  const std::string inner((level + 1) * 2, ' ');
  switch (value.kind()) {
    case boost::json::kind::object: {
      const JsonObject& object = value.get_object();
      if (object.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      std::size_t i = 0;
      for (const auto& member : object) {
        out += inner;
        append_json_string(out, member.key());
        out += ": ";
        append_pretty(out, member.value(), level + 1);
        out += ++i < object.size() ? ",\n" : "\n";
      }
      out += std::string(level * 2, ' ') + "}";
      return;
    }
    case boost::json::kind::array: {
      const JsonArray& array = value.get_array();
      if (array.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      std::size_t i = 0;
      for (const Json& element : array) {
        out += inner;
        append_pretty(out, element, level + 1);
        out += ++i < array.size() ? ",\n" : "\n";
      }
      out += std::string(level * 2, ' ') + "]";
      return;
    }
    case boost::json::kind::double_: {
      const double number = value.get_double();
      if (std::isnan(number)) {
        out += "NaN";
      } else if (std::isinf(number)) {
        out += number < 0 ? "-Infinity" : "Infinity";
      } else {
        out += format_double(number);
      }
      return;
    }
    default: append_json(out, value);
  }
}

std::string quoted_key(std::string_view key, KeyQuoting quoting) {
  if (quoting == KeyQuoting::IdentifierWhenPossible && is_ascii_identifier(key)) return std::string(key);
  std::string out;
  append_json_string(out, key);
  return out;
}

// One indentation step off the end of a text: a tab, two blanks or one.
std::string one_step_less(std::string_view text) {
  if (text.ends_with('\t'))
    text.remove_suffix(1);
  else if (text.ends_with("  "))
    text.remove_suffix(2);
  else if (text.ends_with(' '))
    text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string_view Member::written_key() const {
  std::string_view text = key_text;
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\''))
    return text.substr(1, text.size() - 2);
  return text;
}

void Node::print(std::string& out) const {
  switch (kind) {
    case Kind::Scalar: out += scalar; return;
    case Kind::Object:
      out += '{';
      out += leading;
      for (const Member& member : members) {
        out += member.key_text;
        out += member.before_colon;
        out += ':';
        out += member.after_colon;
        member.value->print(out);
        out += member.after_value;
        if (member.comma) {
          out += ',';
          out += member.after_comma;
        }
      }
      out += '}';
      return;
    case Kind::Array:
      out += '[';
      out += leading;
      for (const Element& element : elements) {
        element.value->print(out);
        out += element.after_value;
        if (element.comma) {
          out += ',';
          out += element.after_comma;
        }
      }
      out += ']';
      return;
  }
}

Result<Document, std::string> Document::parse(std::string_view text) { return Parser(text).run(); }

std::string Document::print() const {
  std::string out = before;
  if (root) root->print(out);
  out += after;
  return out;
}

Result<std::string, std::string> Document::print_checked() const {
  std::string text = print();
  TRY(Parser(text).run());
  return text;
}

Result<Json, std::string> parse(std::string_view text) {
  const Document document = TRY(Document::parse(text));
  return to_json(*document.root);
}

std::string_view text_after_last_newline(std::string_view text) {
  const std::size_t newline = text.rfind('\n');
  if (newline == std::string_view::npos) return {};
  return text.substr(newline + 1);
}

std::string_view indentation_after_last_newline(std::string_view text) {
  const std::string_view tail = text_after_last_newline(text);
  return tail.substr(0, tail.find_first_not_of(" \t"));
}

std::string_view detect_line_break(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

Layout detect_layout(const Node& container, std::string_view parent_indentation) {
  Layout layout;
  auto has_newline = [](std::string_view text) { return text.find('\n') != std::string_view::npos; };
  layout.multi_line = has_newline(container.leading);
  for (const Member& member : container.members) {
    layout.multi_line = layout.multi_line || has_newline(member.before_colon) ||
                        has_newline(member.after_colon) || has_newline(member.after_value) ||
                        has_newline(member.after_comma);
  }
  for (const Element& element : container.elements) {
    layout.multi_line =
        layout.multi_line || has_newline(element.after_value) || has_newline(element.after_comma);
  }
  // The first text with a line break tells the indentation: the leading text, then the after-comma texts.
  std::optional<std::string_view> source;
  if (has_newline(container.leading)) source = container.leading;
  for (const Member& member : container.members) {
    if (!source && has_newline(member.after_comma)) source = member.after_comma;
  }
  for (const Element& element : container.elements) {
    if (!source && has_newline(element.after_comma)) source = element.after_comma;
  }
  if (source) layout.indentation = std::string(indentation_after_last_newline(*source));
  if (layout.indentation.empty()) layout.indentation = std::string(parent_indentation) + "  ";
  return layout;
}

Result<std::unique_ptr<Node>, std::string> generate_value(const Json& value, std::string_view indentation,
                                                          std::string_view line_break) {
  std::string printed;
  append_pretty(printed, value, 0);
  if (printed.find('\n') != std::string::npos && (!indentation.empty() || line_break != "\n")) {
    std::string rebuilt;
    bool first = true;
    for (std::string_view line : split(printed, "\n")) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!first) {
        rebuilt += line_break;
        rebuilt += indentation;
      }
      rebuilt += line;
      first = false;
    }
    printed = std::move(rebuilt);
  }
  Document document = TRY(Document::parse(printed));
  return std::move(document.root);
}

namespace {

// The texts of the new last member or element, per the rules both share.
template <class Item>
void link_after_last(std::vector<Item>& items, std::string& leading, Item& added,
                     const std::string& separator) {
  if (items.empty()) {
    added.after_value = leading;
    leading = separator;
    return;
  }
  Item& last = items.back();
  if (last.comma) {
    // A line comment on the last item's own line, after its comma, stays with it.
    const std::size_t newline = last.after_comma.find('\n');
    const std::size_t line_end =
        newline != std::string::npos && newline > 0 && last.after_comma[newline - 1] == '\r' ? newline - 1
                                                                                             : newline;
    if (newline != std::string::npos && !separator.empty() &&
        trim(std::string_view(last.after_comma).substr(0, line_end)).starts_with("//")) {
      added.after_value = last.after_comma.substr(line_end);
      last.after_comma = last.after_comma.substr(0, line_end) + separator;
      return;
    }
    added.after_value = last.after_comma;
    last.after_comma = separator;
  } else {
    added.after_value = std::move(last.after_value);
    last.after_value.clear();
    last.comma = true;
    last.after_comma = separator;
  }
}

/// The gaps on either side of a removed item, as one: a gap of nothing but white space gives way to the next,
/// so that no blank line or doubled space is left where the item stood; comments stay.
std::string joined_gap(const std::string& before, const std::string& after) {
  const bool blank = before.find_first_not_of(" \t\r\n") == std::string::npos;
  return blank ? after : before + after;
}

template <class Item>
void unlink(std::vector<Item>& items, std::string& leading, std::size_t index) {
  Item removed = std::move(items[index]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  const std::string k2 = removed.after_value;
  const std::string k3 = removed.comma ? removed.after_comma : std::string();
  if (index < items.size()) {
    std::string& gap = index > 0 ? items[index - 1].after_comma : leading;
    gap = joined_gap(gap, k3);
    return;
  }
  if (index > 0) {
    Item& previous = items[index - 1];
    const std::string c = previous.comma ? previous.after_comma : std::string();
    if (!removed.comma) {
      previous.comma = false;
      previous.after_comma.clear();
      previous.after_value = joined_gap(previous.after_value + c, k2);
    } else {
      previous.after_comma = joined_gap(c, k3);
    }
    return;
  }
  leading = joined_gap(leading, k2 + k3);
}

}  // namespace

Result<void, std::string> append_member(Node& object, std::string_view key, const Json& value,
                                        std::string_view parent_indentation, std::string_view line_break,
                                        KeyQuoting quoting) {
  const Layout layout = detect_layout(object, parent_indentation);
  const std::string separator = layout.multi_line ? std::string(line_break) + layout.indentation : "";
  Member member;
  member.key_text = quoted_key(key, quoting);
  member.key = std::string(key);
  member.after_colon = " ";
  member.value = TRY(generate_value(value, layout.indentation, line_break));
  link_after_last(object.members, object.leading, member, separator);
  object.members.push_back(std::move(member));
  return {};
}

Result<void, std::string> append_element(Node& array, const Json& value, std::string_view parent_indentation,
                                         std::string_view line_break) {
  const Layout layout = detect_layout(array, parent_indentation);
  const std::string separator = layout.multi_line ? std::string(line_break) + layout.indentation : "";
  Element element;
  element.value = TRY(generate_value(value, layout.indentation, line_break));
  link_after_last(array.elements, array.leading, element, separator);
  array.elements.push_back(std::move(element));
  return {};
}

void remove_member(Node& object, std::size_t index) {
  if (index < object.members.size()) unlink(object.members, object.leading, index);
}

void remove_element(Node& array, std::size_t index) {
  if (index < array.elements.size()) unlink(array.elements, array.leading, index);
}

bool same_value(const Json& a, const Json& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::double_: return a.get_double() == b.get_double();
    case boost::json::kind::array: {
      const JsonArray& x = a.get_array();
      const JsonArray& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case boost::json::kind::object: {
      const JsonObject& x = a.get_object();
      const JsonObject& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        const Json* other = y.if_contains(member.key());
        if (!other || !same_value(member.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

Result<bool, std::string> merge_value(Node& node, const Json& old_value, const Json& new_value,
                                      std::string_view parent_indentation, std::string_view line_break) {
  if (same_value(old_value, new_value)) return false;
  if (node.is_array() && old_value.is_array() && new_value.is_array()) {
    const JsonArray& old_array = old_value.get_array();
    const JsonArray& new_array = new_value.get_array();
    const std::string indentation = detect_layout(node, parent_indentation).indentation;
    bool changed = false;
    const std::size_t common = std::min({node.elements.size(), old_array.size(), new_array.size()});
    for (std::size_t i = 0; i < common; ++i) {
      changed |=
          TRY(merge_value(*node.elements[i].value, old_array[i], new_array[i], indentation, line_break));
    }
    while (node.elements.size() > new_array.size()) {
      remove_element(node, node.elements.size() - 1);
      changed = true;
    }
    while (node.elements.size() < new_array.size()) {
      TRY(append_element(node, new_array[node.elements.size()], parent_indentation, line_break));
      changed = true;
    }
    return changed;
  }
  if (node.is_object() && old_value.is_object() && new_value.is_object()) {
    const JsonObject& old_object = old_value.get_object();
    const JsonObject& new_object = new_value.get_object();
    const std::string indentation = detect_layout(node, parent_indentation).indentation;
    bool changed = false;
    std::vector<std::string> met;
    for (std::size_t i = 0; i < node.members.size();) {
      const std::string key = node.members[i].key;
      if (!new_object.contains(key) || std::ranges::find(met, key) != met.end()) {
        remove_member(node, i);
        changed = true;
        continue;
      }
      met.push_back(key);
      // With the key given again later, the old value (the last one's) is not what this member holds.
      const bool repeated =
          std::any_of(node.members.begin() + static_cast<std::ptrdiff_t>(i) + 1, node.members.end(),
                      [&](const Member& later) { return later.key == key; });
      const Json* old_member = old_object.if_contains(key);
      const Json own = repeated ? to_json(*node.members[i].value) : Json();
      changed |= TRY(merge_value(*node.members[i].value,
                                 repeated     ? own
                                 : old_member ? *old_member
                                              : Json(),
                                 new_object.at(key), indentation, line_break));
      ++i;
    }
    for (const auto& member : new_object) {
      if (std::ranges::find(met, member.key()) != met.end()) continue;
      TRY(append_member(node, member.key(), member.value(), parent_indentation, line_break));
      changed = true;
    }
    return changed;
  }
  node = std::move(*TRY(generate_value(new_value, parent_indentation, line_break)));
  return true;
}

Result<void, std::string> set_root_member(Document& document, std::string_view name, const Json& value,
                                          std::string_view line_break) {
  if (!document.root || !document.root->is_object()) return fail(std::string("the root is not an object"));
  Node& root = *document.root;
  if (root.members.empty() && root.leading.empty()) root.leading = std::string(line_break) + "  ";
  const bool leading_has_newline = root.leading.find('\n') != std::string::npos;
  const std::string indentation(indentation_after_last_newline(root.leading));
  const std::string separator = leading_has_newline ? std::string(line_break) + indentation : "";
  auto section = TRY(generate_value(value, indentation, line_break));

  // The last member of that name is the one a reader takes.
  for (std::size_t i = root.members.size(); i-- > 0;) {
    if (root.members[i].written_key() == name) {
      root.members[i].value = std::move(section);
      return {};
    }
  }
  Member member;
  member.key_text = quoted_key(name, KeyQuoting::IdentifierWhenPossible);
  member.key = std::string(name);
  member.after_colon = " ";
  member.value = std::move(section);
  if (!root.members.empty()) {
    link_after_last(root.members, root.leading, member, separator);
  } else if (leading_has_newline) {
    const std::size_t newline = root.leading.rfind('\n');
    const bool crlf = newline > 0 && root.leading[newline - 1] == '\r';
    member.after_value = root.leading.substr(0, crlf ? newline - 1 : newline) + (crlf ? "\r\n" : "\n") +
                         one_step_less(text_after_last_newline(root.leading));
  }
  root.members.push_back(std::move(member));
  return {};
}

}  // namespace quilvane::json5
