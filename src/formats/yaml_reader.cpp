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
#include "formats/yaml_value.h"

namespace quilvane::yaml {
namespace {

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

}  // namespace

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

namespace {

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

/// How the plain scalars read: by the core schema or by YAML 1.1's.
using PlainScalars = std::optional<Json> (*)(std::string_view);

// A document read into a value in one walk, in file order: an alias copies the value its anchor last named
// before it, and each copy is counted against the budget.
class Reader {
 public:
  // `source` is the text the document was read from: the library's own reading of a single-quoted scalar
  // with quotes in it is not to be trusted (it gives other bytes than the file holds).
  Reader(fy_document* document, std::string_view source, PlainScalars plain)
      : source_(source), plain_(plain) {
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
  PlainScalars plain_;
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
        return plain_(text).value_or(Json(text));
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

}  // namespace

namespace {

Result<Json, std::string> read_document(std::string_view text, PlainScalars plain,
                                        fy_parse_cfg_flags version) {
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
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_ALLOW_DUPLICATE_KEYS | version);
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
  return Reader(document.get(), text, plain).read(root, 0);
}

}  // namespace

Result<Json, std::string> parse(std::string_view text) {
  return read_document(text, &typed_plain_scalar, FYPCF_DEFAULT_VERSION_AUTO);
}

Result<Json, std::string> parse_yaml11(std::string_view text) {
  for (const auto& [end, name] :
       {std::pair{"\u0085", "U+0085"}, {"\u2028", "U+2028"}, {"\u2029", "U+2029"}}) {
    if (text.contains(end))
      return fail(fmt::format("a YAML 1.1 reader breaks the line at the {} it holds", name));
  }
  return read_document(text, &yaml11_plain_scalar, FYPCF_DEFAULT_VERSION_1_1);
}

}  // namespace quilvane::yaml
