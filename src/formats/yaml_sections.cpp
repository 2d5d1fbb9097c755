#include "formats/yaml_sections.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <libfyaml.h>

#include "base/text.h"

namespace quilvane::yaml {
namespace {

// ---------------------------------------------------------------------------------------------------------
// Reading

struct DiagDeleter {
  void operator()(fy_diag* diag) const { fy_diag_unref(diag); }
};
struct DocumentDeleter {
  void operator()(fy_document* document) const { fy_document_destroy(document); }
};

bool all_of(std::string_view text, bool (*accept)(char)) {
  if (text.empty()) return false;
  for (char c : text)
    if (!accept(c)) return false;
  return true;
}

bool is_digit(char c) { return is_ascii_digit(c); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The core schema's reading of a plain scalar.
std::optional<Json> typed_plain_scalar(std::string_view text) {
  if (is_one_of(text, {"", "~", "null", "Null", "NULL"})) return Json(nullptr);
  if (is_one_of(text, {"true", "True", "TRUE"})) return Json(true);
  if (is_one_of(text, {"false", "False", "FALSE"})) return Json(false);
  std::string_view body = text;
  const bool negative = body.starts_with('-');
  if (body.starts_with('-') || body.starts_with('+')) body.remove_prefix(1);
  auto integer = [&](std::string_view digits, int base) -> std::optional<Json> {
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!negative && magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Json(static_cast<std::int64_t>(magnitude));
    }
    if (negative && magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return Json(static_cast<std::int64_t>(0 - magnitude));
    }
    return negative ? std::nullopt : std::optional<Json>(Json(magnitude));
  };
  if (text == body || !negative) {
    if (body.starts_with("0o") && all_of(body.substr(2), is_octal) && text == body) {
      return integer(body.substr(2), 8);
    }
    if (body.starts_with("0x") && all_of(body.substr(2), is_hex) && text == body) {
      return integer(body.substr(2), 16);
    }
  }
  if (all_of(body, is_digit)) {
    if (auto value = integer(body, 10)) return value;
  }
  if (is_one_of(body, {".inf", ".Inf", ".INF"})) return Json(negative ? -HUGE_VAL : HUGE_VAL);
  if (text == body && is_one_of(body, {".nan", ".NaN", ".NAN"})) {
    return Json(std::numeric_limits<double>::quiet_NaN());
  }
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && is_ascii_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  const double number = std::strtod(std::string(body).c_str(), nullptr);
  return Json(negative ? -number : number);
}

// How many nodes the aliases of one document may bring in: a few levels of aliases of aliases would otherwise
// grow a short file into more nodes than memory holds.
constexpr std::size_t kAliasNodeBudget = 100'000;

std::size_t node_count(const Json& value) {
  std::size_t count = 1;
  if (const auto* array = value.if_array()) {
    for (const Json& item : *array) count += node_count(item);
  } else if (const auto* object = value.if_object()) {
    for (const auto& member : *object) count += node_count(member.value());
  }
  return count;
}

std::string_view scalar_text(fy_node* node) {
  std::size_t length = 0;
  const char* data = fy_node_get_scalar(node, &length);
  return {data ? data : "", data ? length : 0};
}

// A single-quoted scalar's text as written between its quotes, read as YAML says: `''` is a quote, and a line
// break folds to a space, or to one line break fewer than there are.
std::string single_quoted(std::string_view raw) {
  constexpr std::string_view kWhite = " \t";
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = raw.find('\n', start);
    std::string_view line =
        raw.substr(start, end == std::string_view::npos ? raw.size() - start : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i > 0) line = trim_start(line, kWhite);
    if (i + 1 < lines.size()) line = trim_end(line, kWhite);
    if (i > 0) {
      if (line.empty() && i + 1 < lines.size()) {
        ++breaks;
        continue;
      }
      out += breaks > 0 ? std::string(breaks, '\n') : std::string(" ");
      breaks = 0;
    }
    for (std::size_t at = 0; at < line.size(); ++at) {
      out += line[at];
      if (line[at] == '\'' && at + 1 < line.size() && line[at + 1] == '\'') ++at;
    }
  }
  return out;
}

// A document read into a value in one walk, in file order: an alias copies the value its anchor last named
// before it, and each copy is counted against the budget.
class Reader {
 public:
  // `source` is the text the document was read from: the library's own reading of a single-quoted scalar
  // with quotes in it is not to be trusted (it gives other bytes than the file holds).
  Reader(fy_document* document, std::string_view source) : source_(source) {
    void* iterator = nullptr;
    while (fy_anchor* anchor = fy_document_anchor_iterate(document, &iterator)) {
      std::size_t length = 0;
      const char* text = fy_anchor_get_text(anchor, &length);
      if (fy_node* node = fy_anchor_node(anchor); node && text)
        anchored_.emplace(node, std::string(text, length));
    }
  }

  Result<Json, std::string> read(fy_node* node, int depth) {
    Json value = TRY(convert(node, depth));
    if (const auto anchor = anchored_.find(node); anchor != anchored_.end()) values_[anchor->second] = value;
    return value;
  }

 private:
  std::string_view source_;
  std::unordered_map<fy_node*, std::string> anchored_;
  std::unordered_map<std::string, Json> values_;
  std::size_t aliased_ = 0;

  std::string text_of(fy_node* node) const {
    if (fy_node_get_style(node) == FYNS_SINGLE_QUOTED) {
      if (fy_token* token = fy_node_get_scalar_token(node)) {
        const fy_mark* start = fy_token_start_mark(token);
        const fy_mark* end = fy_token_end_mark(token);
        // The token's marks hold what stands between the quotes.
        if (start && end && start->input_pos >= 1 && start->input_pos <= end->input_pos &&
            end->input_pos < source_.size() && source_[start->input_pos - 1] == '\'' &&
            source_[end->input_pos] == '\'')
          return single_quoted(source_.substr(start->input_pos, end->input_pos - start->input_pos));
      }
    }
    return std::string(scalar_text(node));
  }

  Result<Json, std::string> alias(fy_node* node) {
    const std::string_view name = scalar_text(node);
    const auto found = values_.find(std::string(name));
    if (found == values_.end()) return fail(fmt::format("the alias *{} names no anchor before it", name));
    aliased_ += node_count(found->second);
    if (aliased_ > kAliasNodeBudget) return fail(std::string("its aliases expand to too many nodes"));
    return found->second;
  }

  Result<Json, std::string> convert(fy_node* node, int depth) {
    if (depth > 256) return fail(std::string("nested too deep"));
    if (!node) return Json(nullptr);
    if (fy_node_is_alias(node)) return alias(node);
    switch (fy_node_get_type(node)) {
      case FYNT_SCALAR: {
        const std::string text = text_of(node);
        std::size_t tag_length = 0;
        const char* tag = fy_node_get_tag(node, &tag_length);
        const std::string_view tag_text(tag ? tag : "", tag ? tag_length : 0);
        if (tag_text == "tag:yaml.org,2002:str" || tag_text == "!!str") return Json(text);
        if (fy_node_get_style(node) != FYNS_PLAIN) return Json(text);
        return typed_plain_scalar(text).value_or(Json(text));
      }
      case FYNT_SEQUENCE: {
        JsonArray array;
        void* iterator = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(node, &iterator))
          array.push_back(TRY(read(item, depth + 1)));
        return array;
      }
      case FYNT_MAPPING: return mapping(node, depth);
    }
    return Json(nullptr);
  }

  // A merge key (`<<: *base`, `<<: [*a, *b]`) brings in the members its mappings have and this one does not,
  // the earlier mapping first; a member written here wins wherever it stands.
  Result<Json, std::string> mapping(fy_node* node, int depth) {
    JsonObject object;
    std::unordered_set<std::string> written;
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
      fy_node* key = fy_node_pair_key(pair);
      const bool merge = key && !fy_node_is_alias(key) && fy_node_get_type(key) == FYNT_SCALAR &&
                         fy_node_get_style(key) == FYNS_PLAIN && scalar_text(key) == "<<";
      if (merge) {
        const Json merged = TRY(read(fy_node_pair_value(pair), depth + 1));
        JsonArray sources;
        if (merged.is_object()) {
          sources.push_back(merged);
        } else if (merged.is_array()) {
          sources = merged.get_array();
        }
        if (sources.empty() || !std::ranges::all_of(sources, [](const Json& s) { return s.is_object(); }))
          return fail(std::string("a merge key takes a mapping or a list of mappings"));
        for (const Json& source : sources) {
          for (const auto& member : source.get_object()) {
            if (!object.contains(member.key())) object[member.key()] = member.value();
          }
        }
        continue;
      }
      std::string name;
      if (key && !fy_node_is_alias(key) && fy_node_get_type(key) == FYNT_SCALAR) {
        name = text_of(key);
        if (const auto anchor = anchored_.find(key); anchor != anchored_.end())
          values_[anchor->second] = Json(name);
      } else if (key) {
        const Json value = TRY(read(key, depth + 1));
        name = value.is_string() ? std::string(value.get_string()) : write_json(value);
      } else {
        name = "null";
      }
      if (!written.insert(name).second) return fail(fmt::format("the key '{}' is given twice", name));
      object[name] = TRY(read(fy_node_pair_value(pair), depth + 1));
    }
    return object;
  }
};

// YAML allows no control character but tab and the line ends (nor DEL and the C1 controls but NEL), as
// Hermes's own reader says too; the library lets some through and reads them back other than they are.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f && next != 0x85) return true;
    }
  }
  return false;
}

// A run of blanks on one line costs the library its length squared: past YAML's own bound on a key's length,
// such a run is refused before it is read.
constexpr std::size_t kBlankRunLimit = 1024;

bool has_long_blank_run(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = c == ' ' || c == '\t' ? run + 1 : 0;
    if (run > kBlankRunLimit) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------
// Writing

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

Result<Json, std::string> parse(std::string_view text) {
  if (is_blank(text)) return Json(JsonObject());
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  const std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return fail(std::string("the YAML reader could not start"));
  fy_diag_set_collect_errors(diag.get(), true);
  // YAML is Unicode; the library loops for good on some bytes that are not (a directive's "%\xC0").
  if (!is_valid_utf8(text)) return fail(std::string("the text is not valid UTF-8"));
  if (has_control_character(text)) return fail(std::string("the text holds a control character"));
  if (has_long_blank_run(text))
    return fail(fmt::format("a line holds more than {} blanks in a row", kBlankRunLimit));
  // The library's own resolving of aliases and its check of repeated keys both cost the square of what they
  // cover: the walk below does both.
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_ALLOW_DUPLICATE_KEYS);
  cfg.diag = diag.get();
  const std::unique_ptr<fy_document, DocumentDeleter> document(
      fy_document_build_from_string(&cfg, text.data(), text.size()));
  if (!document) {
    void* iterator = nullptr;
    std::string message;
    while (fy_diag_error* error = fy_diag_errors_iterate(diag.get(), &iterator)) {
      if (message.empty())
        message = fmt::format("{} at line {}, column {}", error->msg, error->line, error->column);
    }
    return fail(message.empty() ? std::string("invalid YAML") : message);
  }
  fy_node* root = fy_document_root(document.get());
  if (!root) return Json(JsonObject());
  return Reader(document.get(), text).read(root, 0);
}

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

std::optional<std::string> top_level_key(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || std::string_view(" \t#-").find(line.front()) != std::string_view::npos)
    return std::nullopt;
  auto colon_ends_key = [&](std::size_t colon) {
    return colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t';
  };
  if (line.front() == '"' || line.front() == '\'') {
    // A quoted key, its quotes and escapes undone, may stand before the colon with blanks between.
    const char quote = line.front();
    std::string key;
    std::size_t i = 1;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quote == '"' && c == '\\' && i + 1 < line.size()) {
        key += line[++i];
        continue;
      }
      if (c == quote) {
        if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
          key += '\'';
          ++i;
          continue;
        }
        break;
      }
      key += c;
    }
    if (i >= line.size()) return std::nullopt;
    std::size_t colon = i + 1;
    while (colon < line.size() && (line[colon] == ' ' || line[colon] == '\t')) ++colon;
    if (colon >= line.size() || line[colon] != ':' || !colon_ends_key(colon)) return std::nullopt;
    return key;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !colon_ends_key(colon)) return std::nullopt;
  // `model :` names the key `model`.
  const std::string_view key = trim_end(line.substr(0, colon), " \t");
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::vector<Section> sections(std::string_view text) {
  std::vector<Section> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    if (auto key = top_level_key(text.substr(start, end - start))) {
      if (!out.empty()) out.back().end = start;
      out.push_back(Section{std::move(*key), start, text.size()});
    }
    start = end;
  }
  return out;
}

std::optional<Section> find_section(std::string_view text, std::string_view key) {
  for (Section& section : sections(text)) {
    if (section.key == key) return std::move(section);
  }
  return std::nullopt;
}

Deduplicated keep_last_sections(std::string_view text) {
  const std::vector<Section> all = sections(text);
  Deduplicated out;
  out.text = std::string(text.substr(0, all.empty() ? text.size() : all.front().begin));
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < all.size(); ++i) last[all[i].key] = i;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (last.at(all[i].key) != i) {
      out.dropped.push_back(all[i].key);
      continue;
    }
    out.text += text.substr(all[i].begin, all[i].end - all[i].begin);
  }
  return out;
}

std::string render_section(std::string_view key, const Json& value) {
  JsonObject mapping;
  mapping[key] = value;
  return write(mapping);
}

namespace {

/// Where the section's own lines end: the blank lines and the comments at the margin after its last line
/// are the user's words before what follows (a comment above the next key), not the section's.
std::size_t own_end(std::string_view text, const Section& section) {
  std::size_t end = section.end;
  while (end > section.begin) {
    const std::size_t line_end = text[end - 1] == '\n' ? end - 1 : end;
    const std::size_t found = text.rfind('\n', line_end == 0 ? 0 : line_end - 1);
    const std::size_t line_begin = found == std::string_view::npos || line_end == 0 ? 0 : found + 1;
    if (line_begin <= section.begin) break;
    const std::string_view line = text.substr(line_begin, line_end - line_begin);
    const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
    if (!blank && !line.starts_with('#')) break;
    end = line_begin;
  }
  return end;
}

}  // namespace

Result<std::string, std::string> replace_section(std::string_view text, std::string_view key,
                                                 const Json& value) {
  const std::string rendered = render_section(key, value);
  std::string result;
  if (const auto first = find_section(text, key)) {
    result = std::string(text.substr(0, first->begin));
    result += rendered;
    // Later copies of the key go, each but for the comments after it.
    const std::size_t first_end = own_end(text, *first);
    const std::string_view after = text.substr(first_end);
    std::string rest;
    std::size_t kept = 0;
    for (const Section& again : sections(after)) {
      if (again.key != key) continue;
      rest += after.substr(kept, again.begin - kept);
      kept = own_end(after, again);
    }
    rest += after.substr(kept);
    if (!rendered.ends_with('\n') && !rest.empty() && !rest.starts_with('\n')) result += '\n';
    result += rest;
  } else {
    result = std::string(text);
    if (!result.empty() && !result.ends_with('\n')) result += '\n';
    result += rendered;
    if (result.empty() || !result.ends_with('\n')) result += '\n';
  }
  if (parse(text)) {
    if (auto reread = parse(result); !reread) {
      return fail(fmt::format("the new text would not read as YAML: {}", reread.error()));
    }
  }
  return result;
}

namespace {

/// The lines of `text` with their offsets, each without its line feed.
struct Line {
  std::size_t begin;
  std::string_view text;
};
std::vector<Line> lines_of(std::string_view text, std::size_t offset) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    lines.push_back({offset + at, text.substr(at, stop - at)});
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  return lines;
}

bool blank_or_comment(std::string_view line) {
  const std::string_view rest = trim(line);
  return rest.empty() || rest.starts_with('#');
}

/// The entry line of `key` edited in place, or a new one; none where the section is not plain enough.
std::optional<std::string> edit_entry_lines(std::string_view text, const Section& found, std::string_view key,
                                            const Json& value) {
  const std::vector<Line> lines = lines_of(text.substr(found.begin, found.end - found.begin), found.begin);
  if (lines.empty()) return std::nullopt;
  // The key line holds nothing after its colon but a comment: a block mapping follows.
  const std::string_view head = lines.front().text;
  const std::size_t colon = head.find(':');
  if (colon == std::string_view::npos || !blank_or_comment(head.substr(colon + 1))) return std::nullopt;
  std::string indentation;
  std::optional<std::size_t> last_entry;
  std::optional<std::size_t> entry;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i].text;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (blank_or_comment(line)) continue;
    const std::size_t depth = line.find_first_not_of(' ');
    if (depth == 0 || depth == std::string_view::npos) return std::nullopt;
    if (indentation.empty()) indentation = std::string(line.substr(0, depth));
    last_entry = i;
    if (depth < indentation.size()) return std::nullopt;
    if (depth > indentation.size()) continue;
    const auto own = top_level_key(line.substr(depth));
    if (!own) return std::nullopt;
    if (*own == key) {
      if (entry) return std::nullopt;  // given twice
      entry = i;
    }
  }
  if (indentation.empty()) return std::nullopt;
  std::string rendered = render_section(key, value);
  if (rendered.ends_with('\n')) rendered.pop_back();
  if (rendered.find('\n') != std::string::npos) return std::nullopt;
  const std::string_view line_break = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string result(text);
  if (entry) {
    const Line& line = lines[*entry];
    std::string_view own = line.text;
    const bool cr = own.ends_with('\r');
    if (cr) own.remove_suffix(1);
    // A comment after the value stays; the value is a scalar of one word when one is edited here.
    std::size_t value_end = own.size();
    if (const std::size_t hash = own.find(" #"); hash != std::string_view::npos) value_end = hash;
    const std::size_t value_begin = own.find(':') + 1;
    const std::string_view old_value = trim(own.substr(value_begin, value_end - value_begin));
    if (old_value.empty() || old_value.find_first_of("\"'{[&*|>") != std::string_view::npos)
      return std::nullopt;
    const std::string new_value(trim(std::string_view(rendered).substr(rendered.find(':') + 1)));
    const std::size_t at = line.begin + own.find(old_value, value_begin);
    result.replace(at, old_value.size(), new_value);
    return result;
  }
  const Line& after = lines[*last_entry];
  const std::size_t insert_at = after.begin + after.text.size();
  std::string added = std::string(line_break) + indentation + rendered;
  if (insert_at >= result.size()) {
    result += added;
  } else {
    // The line feed that ended the last entry now ends the new one.
    if (line_break == "\r\n" && !after.text.ends_with('\r')) added = "\n" + indentation + rendered;
    result.insert(after.text.ends_with('\r') ? insert_at - 1 : insert_at, added);
  }
  return result;
}

}  // namespace

Result<std::string, std::string> set_section_entry(std::string_view text, std::string_view section,
                                                   const JsonObject& mapping, std::string_view key,
                                                   const Json& value) {
  JsonObject updated = mapping;
  updated[key] = value;
  const auto whole = [&] { return replace_section(text, section, Json(updated)); };
  const std::vector<Section> all = sections(text);
  if (std::ranges::count_if(all, [&](const Section& s) { return s.key == section; }) != 1) return whole();
  const auto found = find_section(text, section);
  const auto before = parse(text);
  if (!found || !before || !before->is_object()) return whole();
  const auto edited = edit_entry_lines(text, *found, key, value);
  if (!edited) return whole();
  // The edit stands only where it reads back as that one change.
  Json expected = *before;
  expected.as_object()[section] = Json(updated);
  const auto reread = parse(*edited);
  if (!reread || *reread != expected) return whole();
  return *edited;
}

}  // namespace quilvane::yaml
