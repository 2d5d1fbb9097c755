// A TOML document's values, its queries, and the readings the steps of a job share.
#include "formats/toml_document.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "formats/toml_tree.h"

namespace quilvane::toml {

// ---------------------------------------------------------------------------------------------------------
// Values

namespace {

// Answers questions about a TOML document as JSON, and turns JSON back into TOML values. Queries
// find their node through a resolver built over the document's blocks, which is kept with the
// data, and `node_json` converts what was found. In the other direction `make_value` writes TOML
// text and reads it back. Copies of a document share one block of data, and `owned` separates
// them, so code that edits must go through it. While a `SharedReadings` lives, the thread also
// remembers its latest parses, and equal texts share one reading.
void append_value_text(std::string& out, const Json& value);

// TOML spells these in lower case; a sign on a NaN is dropped.
std::string format_float(double number) {
  if (std::isnan(number)) return "nan";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  return format_double(number);
}

// Writes everything on one line, tables in their inline form: {"a": [1, 2]} becomes `{ a = [1, 2]
// }`.
void append_value_text(std::string& out, const Json& value) {
  switch (value.kind()) {
    case boost::json::kind::string: out += quote_basic_string(value.get_string()); return;
    case boost::json::kind::int64: out += std::to_string(value.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(value.get_uint64()); return;
    case boost::json::kind::double_: out += format_float(value.get_double()); return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        append_value_text(out, element);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      // Apart, because the spaced form below would leave two blanks between the braces.
      if (value.get_object().empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ", ";
        first = false;
        out += format_key(member.key());
        out += " = ";
        append_value_text(out, member.value());
      }
      out += " }";
      return;
    }
    // Writes nothing, so callers must rule out nulls beforehand, as `make_value` does.
    case boost::json::kind::null: return;
  }
}

// Looks at every depth; an empty array or object holds none.
bool contains_null(const Json& value) {
  if (value.is_null()) return true;
  if (const auto* array = value.if_array()) return std::ranges::any_of(*array, contains_null);
  if (const auto* object = value.if_object()) {
    return std::ranges::any_of(*object, [](const auto& member) { return contains_null(member.value()); });
  }
  return false;
}

}  // namespace

Json value_json(const Value& value, bool tagged, const boost::json::storage_ptr& storage) {
  // Untagged, a date or time is a plain string with the characters of the document; tagged, it
  // takes the form held in `scalar`.
  if (value.kind == ItemKind::Datetime && !tagged) return Json(value.raw, storage);
  // An array is read from its text, which was checked when the document was read; its dates and times are
  // canonical where tagged and as written otherwise.
  if (value.kind == ItemKind::Array) return read_array(value.raw, tagged, storage).value_or(Json(storage));
  return Json(value.scalar, storage);
}

// Walks the tree with the same `storage` at each level, so that finished parts can be moved into
// their parent instead of copied.
Json node_json(const Node* node, bool tagged, const boost::json::storage_ptr& storage) {
  if (node->kind == ItemKind::ArrayOfTables) {
    JsonArray array(storage);
    for (const Node* element : node->elements) array.push_back(node_json(element, tagged, storage));
    return array;
  }
  if (node->kind == ItemKind::Table) {
    JsonObject object(storage);
    for (const Node* child : node->children) object[child->key] = node_json(child, tagged, storage);
    return object;
  }
  // A node that is neither a table nor an array of tables must carry a value, as the pointer is
  // followed unchecked.
  return value_json(*node->value, tagged, storage);
}

Result<std::unique_ptr<Value>, std::string> make_value(const Json& value) {
  // Has to come before writing: [1, null] would be written as `[1, ]`, which TOML reads as an
  // array of one, and the null would vanish silently.
  if (contains_null(value)) return fail(std::string("TOML has no null"));
  std::string text;
  append_value_text(text, value);
  return read_value(text);
}

// Each segment holds the written form and the plain name, with one dot fewer than segments. No
// names give a key without either.
Key make_key(const KeyPath& names) {
  Key key;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) key.dots.emplace_back(".");
    key.segments.push_back(Segment{format_key(names[i]), names[i]});
  }
  return key;
}

// A resolver over a document that was valid when read; edits keep it so, or are refused before they land.
Resolver resolve(DocumentData& data) {
  auto resolver = Resolver::run(data);
  // Every edit checks its result, so this cannot fail; an empty tree is still safe to query.
  if (!resolver) {
    DocumentData empty;
    empty.blocks.emplace_back().root = true;
    return std::move(*Resolver::run(empty));
  }
  return std::move(*resolver);
}

// The resolver the queries share, made when the first one asks.
const Resolver& resolved(DocumentData& data) {
  // Kept in the data itself, so even a query on a const document may write here the first time.
  // The reference returned holds only while that resolver stays in place.
  if (!data.resolved) data.resolved = std::make_shared<const Resolver>(resolve(data));
  return *data.resolved;
}

// ---------------------------------------------------------------------------------------------------------
// Document

std::string quote_basic_string(std::string_view text) { return toml_basic_string(text); }

std::string format_key(std::string_view key) {
  // The empty key needs its own test: `all_of` is true for no characters, and TOML has no empty
  // bare key.
  if (!key.empty() && std::ranges::all_of(key, is_bare_key_char)) return std::string(key);
  return quote_basic_string(key);
}

namespace {

/// Shared data is only read: its reading of the keys is made before a second document holds it, so that no
/// query of either makes one.
std::shared_ptr<DocumentData> shared_data(const std::shared_ptr<DocumentData>& data) {
  // The data is null when the source document was moved from; the copy is then just as empty.
  if (data) resolved(*data);
  return data;
}

/// The thread's readings while a `SharedReadings` lives: the last texts read and what they read as, the
/// latest first.
struct KeptReadings {
  // How many `SharedReadings` live on this thread; at zero nothing is looked up or kept.
  int depth = 0;
  // Failed readings are kept too, so asking again for a bad text returns the same error without
  // reading it.
  std::deque<std::pair<std::string, Result<Document, std::string>>> texts;
  std::deque<std::pair<std::string, Document>> values;  // see `keep_text_value`
};
// One per thread, so no lock is needed and one thread does not see another's readings.
thread_local KeptReadings kept_readings;
/// A few: a step reads a tool's file, the snippet, and what it makes of them.
constexpr std::size_t kKeptReadings = 4;

}  // namespace

// Even an empty document has its root block; `header_tables` counts on it being the first.
Document::Document() : data_(std::make_shared<DocumentData>()) { data_->blocks.emplace_back().root = true; }
// A moved-from document has no data, and the queries do not test for that: assign to it or let it
// go.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::Document(const Document& other) : data_(shared_data(other.data_)) {}
Document& Document::operator=(const Document& other) {
  if (this != &other) data_ = shared_data(other.data_);
  return *this;
}
Document::~Document() = default;

DocumentData& Document::owned() {
  // Copy on write in two steps: first the blocks, when another document holds them, then each
  // value that is still shared. The second step runs even if the first did not, as a value can
  // have other holders of its own. Pointers taken before the call may belong to the data left to
  // the others.
  if (data_.use_count() > 1) data_ = std::make_shared<DocumentData>(data_->share());
  for (Block& block : data_->blocks) {
    for (Entry& entry : block.entries) {
      if (entry.value.use_count() > 1) entry.value = entry.value->clone();
    }
  }
  return *data_;
}

// When the resolver refuses, the new blocks are already in place, so the document must be
// discarded on an error. Resolving at once means a bad text fails here and the first query finds
// its resolver ready.
Result<void, std::string> Document::parse_into(std::string_view text) {
  DocumentData& data = owned();
  data = TRY(read_document(text));
  data.resolved = std::make_shared<const Resolver>(TRY(Resolver::run(data)));
  return {};
}

Result<Document, std::string> Document::parse(std::string_view text) {
  // Hides the namespace's `read_document` inside this function; `parse_into` still calls that one.
  const auto read_document = [](std::string_view text) -> Result<Document, std::string> {
    Document document;
    TRY(document.parse_into(text));
    return document;
  };
  if (kept_readings.depth == 0) return read_document(text);
  auto& texts = kept_readings.texts;
  const auto kept =
      std::ranges::find(texts, text, [](const auto& reading) { return std::string_view(reading.first); });
  if (kept != texts.end()) {
    // Taken out before the erase and put back in front, so the list stays ordered by last use.
    // After A, B, C and D, reading A again and then E drops B, not A.
    auto reading = std::move(*kept);
    texts.erase(kept);
    texts.push_front(std::move(reading));
    // The caller gets a copy, which shares its data with the kept one until it is edited.
    return texts.front().second;
  }
  texts.emplace_front(std::string(text), read_document(text));
  if (texts.size() > kKeptReadings) texts.pop_back();
  return texts.front().second;
}

// The value before the increment tells whether this is the outermost on the thread; only that one
// clears the lists.
SharedReadings::SharedReadings() : outermost_(kept_readings.depth++ == 0) {}

// Must run on the thread that made the object, because the count it lowers belongs to that thread.
SharedReadings::~SharedReadings() {
  --kept_readings.depth;
  if (!outermost_) return;
  kept_readings.texts.clear();
  kept_readings.values.clear();
}

// Nothing comes back outside a `SharedReadings` or when the text is not kept. Unlike `parse`, a
// hit does not move to the front, so the oldest entry goes first.
std::optional<Document> kept_text_reading(std::string_view text) {
  if (kept_readings.depth == 0) return std::nullopt;
  const auto& values = kept_readings.values;
  const auto kept =
      std::ranges::find(values, text, [](const auto& value) { return std::string_view(value.first); });
  if (kept == values.end()) return std::nullopt;
  return kept->second;
}

void keep_text_value(std::string_view text, const Document& reading) {
  if (kept_readings.depth == 0) return;
  auto& values = kept_readings.values;
  // A copy shares the reading's lines and values until either is edited.
  values.emplace_front(std::string(text), reading);
  if (values.size() > kKeptReadings) values.pop_back();
}

std::string Document::print() const {
  std::string out;
  for (const Block& block : data_->blocks) block.print(out);
  return out;
}

// `spanning` is not cleared here; the blocks get it in document order.
std::string Document::print(std::vector<TextSpan>& spanning) const {
  std::string out;
  for (const Block& block : data_->blocks) block.print(out, &spanning);
  return out;
}

// The text is handed out only when both readers accept it. Inside a `SharedReadings`, its reading
// is also kept for a later `parse` of the same text.
Result<std::string, std::string> Document::print_checked() const {
  std::string text = print();
  TRY(Document::parse(text));  // first, as it refuses what nests too deep for the other reader
  TRY(check_with_toml_plus_plus(text));
  return text;
}

ItemKind Document::kind(const KeyPath& path) const {
  const Resolver& resolver = resolved(*data_);
  const Node* node = resolver.find(path);
  return node ? node->kind : ItemKind::None;
}

std::optional<TableStyle> Document::table_style(const KeyPath& path) const {
  const Resolver& resolver = resolved(*data_);
  const Node* node = resolver.find(path);
  if (!node || node->kind != ItemKind::Table) return std::nullopt;
  return node->style;
}

std::optional<Json> Document::get(const KeyPath& path, bool tagged_datetimes) const {
  const Resolver& resolver = resolved(*data_);
  const Node* node = resolver.find(path);
  if (!node) return std::nullopt;
  return node_json(node, tagged_datetimes);
}

// The characters as written, viewed inside the document, so they hold only while that value does.
// Tables are left out even when their node carries a value.
std::optional<std::string_view> Document::value_text(const KeyPath& path) const {
  const Resolver& resolver = resolved(*data_);
  const Node* node = resolver.find(path);
  if (!node || !node->value || node->kind == ItemKind::Table) return std::nullopt;
  return node->value->raw;
}

// Nothing is converted: a number gives no string, and the caller cannot tell it from a missing
// key.
std::optional<std::string> Document::get_string(const KeyPath& path) const {
  const auto value = get(path);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::optional<bool> Document::get_bool(const KeyPath& path) const {
  const auto value = get(path);
  if (!value || !value->is_bool()) return std::nullopt;
  return value->get_bool();
}

// Direct children only. A missing path, a non-table and an empty table all give an empty list.
std::vector<std::string> Document::keys(const KeyPath& path) const {
  const Resolver& resolver = resolved(*data_);
  const Node* node = resolver.find(path);
  std::vector<std::string> out;
  if (!node || node->kind != ItemKind::Table) return out;
  for (const Node* child : node->children) out.push_back(child->key);
  return out;
}

std::vector<KeyPath> Document::header_tables() const {
  std::vector<KeyPath> out;
  // Starts behind the root block, which has no header. Names come in document order and repeat:
  // two `[[a]]` headers give `a` twice.
  for (std::size_t b = 1; b < data_->blocks.size(); ++b) out.push_back(data_->blocks[b].key.names());
  return out;
}

std::vector<Document::Comment> Document::comments() const {
  std::vector<Comment> out;
  for (const Block& block : data_->blocks) {
    // Comments among the root's entries are filed under the empty path.
    const KeyPath table = block.root ? KeyPath() : block.key.names();
    // These texts hold only blanks, line breaks and comments, so every '#' there starts one.
    const auto take = [&](std::string_view text) {
      for (std::size_t at = text.find('#'); at != std::string_view::npos; at = text.find('#', at)) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
          line.remove_suffix(1);
        out.push_back(Comment{table, std::string(line)});
        // Goes on at the line's end, so "# a # b" is one comment. On the last line that is the end
        // of the text, where `find` gives up.
        at = end;
      }
    };
    if (!block.root) {
      take(block.leading);
      take(block.trailer);
    }
    // Follows the order of the text, with `tail` last. The values' own text is not searched, so a
    // comment inside a multi-line array is not listed.
    for (const Entry& entry : block.entries) {
      take(entry.leading);
      take(entry.trailer);
    }
    take(block.tail);
  }
  return out;
}

Json Document::to_json(bool tagged_datetimes) const {
  const Resolver& resolver = resolved(*data_);
  return node_json(resolver.root, tagged_datetimes);
}

// Builds the whole result in the caller's storage, with dates and times as written.
Json Document::to_json(boost::json::storage_ptr storage) const {
  const Resolver& resolver = resolved(*data_);
  return node_json(resolver.root, false, storage);
}

}  // namespace quilvane::toml
