// A TOML document that keeps every byte its owner wrote: printing an unchanged document gives back the input,
// and an edit rewrites only the text of the items it names.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quilvane::toml {

/// Keys from the root down, decoded: `{"model_providers", "openai"}`. Below an array of tables a path
/// reaches into its last element.
using KeyPath = std::vector<std::string>;

/// How a table is written.
enum class TableStyle {
  Root,
  Standard,      ///< `[a.b]` with a header line of its own
  Implicit,      ///< no header: it exists because a sub-table below it has one
  Dotted,        ///< made by dotted keys such as `a.b = 1`
  Inline,        ///< `a = { b = 1 }`
  ArrayElement,  ///< one `[[a]]`
};

enum class ItemKind { None, String, Integer, Float, Boolean, Datetime, Array, Table, ArrayOfTables };

/// A stretch of a document's text, from `begin` up to `end`.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct DocumentData;

/// The queries share one reading of the keys, made by the first of them after a read or an edit: a document
/// is queried from one thread at a time. A copy shares what it was copied from until either is edited.
class Document {
 public:
  /// Reads a whole file. The error is the reader's message with line and column.
  static Result<Document, std::string> parse(std::string_view text);

  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document& other);
  Document& operator=(const Document& other);
  ~Document();

  /// The text, byte for byte as read, with the edits spliced in.
  std::string print() const;
  /// `print`, and where the values lie whose line breaks and blanks are their own: strings of many lines,
  /// and arrays holding one. In file order.
  std::string print(std::vector<TextSpan>& spanning) const;
  /// `print`, after reading the text again with this reader and with toml++; an edit that broke the document
  /// fails here instead of reaching a file.
  Result<std::string, std::string> print_checked() const;

  ItemKind kind(const KeyPath& path) const;
  /// The style of the table at `path`; none when there is no table there.
  std::optional<TableStyle> table_style(const KeyPath& path) const;
  /// Standard, implicit, dotted and inline tables (and the root) alike.
  bool is_table_like(const KeyPath& path) const { return table_style(path).has_value(); }
  /// The item as a value: tables are objects, arrays of tables arrays, dates and times their text (tagged
  /// as in `to_json`).
  std::optional<Json> get(const KeyPath& path, bool tagged_datetimes = false) const;
  /// The text of the value at `path` as it stands in the document: none for a table, an array of tables or
  /// a path that holds nothing. Two values written alike read alike.
  std::optional<std::string_view> value_text(const KeyPath& path) const;
  std::optional<std::string> get_string(const KeyPath& path) const;
  std::optional<bool> get_bool(const KeyPath& path) const;
  /// The keys of the table at `path` in the order they appear; none when it is not a table.
  std::vector<std::string> keys(const KeyPath& path) const;
  /// Every table and array-of-tables element with a header line, in file order.
  std::vector<KeyPath> header_tables() const;
  /// A comment line of the document, without its line break or the blanks that end it, and the table it
  /// stands in (a comment right above a header is that header's table's).
  struct Comment {
    KeyPath table;
    std::string text;
  };
  /// The comments around the keys and headers, in file order; not those inside an array's brackets.
  std::vector<Comment> comments() const;

  /// Sets a value. An existing key keeps its place and its comments; a new key is appended to its table
  /// (a header line is added for an implicit table). Strings are written as escaped basic strings, objects
  /// as inline tables. Fails when a key on the way is a value, or the value is null.
  Result<void, std::string> set(const KeyPath& path, const Json& value);
  Result<void, std::string> set_string(const KeyPath& path, std::string_view text) {
    return set(path, Json(text));
  }
  /// Removes the item and every table below it; its neighbours and their comments stay. False when absent.
  bool remove(const KeyPath& path);
  /// Removes every item of the list as `remove` does, in one pass over the document; gives how many were
  /// there.
  std::size_t remove_all(const std::vector<KeyPath>& paths);
  /// Makes an empty table unless one is there. A standard table is appended after its parent's tables;
  /// an implicit one has no text until something is put below it. Tables on the way are made implicit.
  Result<void, std::string> create_table(const KeyPath& path, TableStyle style);
  /// Gives a table another key under the same parent, keeping its place, content and formatting.
  Result<void, std::string> rename_table(const KeyPath& path, std::string_view new_key);
  /// Moves a table elsewhere. Header tables keep their text; others are rewritten from their value.
  Result<void, std::string> move_table(const KeyPath& from, const KeyPath& to);
  /// Copies an item of another document here (replacing what is at `to`), keeping its formatting where it
  /// has text of its own: a header table with its sub-tables and comments, or a value's text.
  Result<void, std::string> copy_item(const Document& source, const KeyPath& from, const KeyPath& to);

  /// The whole document as a value. With `tagged_datetimes`, dates and times become canonical texts
  /// ("date:..", "time:..", "offset:..") so that two readers can be compared.
  Json to_json(bool tagged_datetimes = false) const;
  /// `to_json()` made in `storage`, for a reader that keeps it to itself.
  Json to_json(boost::json::storage_ptr storage) const;

 private:
  /// The document's own data, copied first where another document shares it.
  DocumentData& owned();
  Result<void, std::string> parse_into(std::string_view text);

  std::shared_ptr<DocumentData> data_;
};

/// While it lives, `Document::parse` of a text its thread read before, within the scope, hands back that
/// reading, so that the readers of one step that each parse the same file read it once. The last few texts
/// are kept. Scopes of one thread nest: the outermost holds the readings.
class [[nodiscard]] SharedReadings {
 public:
  SharedReadings();
  ~SharedReadings();
  SharedReadings(const SharedReadings&) = delete;
  SharedReadings& operator=(const SharedReadings&) = delete;

 private:
  bool outermost_;
};

/// Within a `SharedReadings`, a reading of the values a text reads as, where the step that made the text from
/// a reading kept it (`keep_text_value`): a reader that needs only the values has them without reading the
/// text. Its lines need not be laid out as the text's: it is for looking at, not for printing. None outside a
/// scope or where it was not kept.
std::optional<Document> kept_text_reading(std::string_view text);
/// Keeps for the scope's readers that `text` reads as the values of `reading`; its maker knows it does.
/// Nothing is kept outside a scope.
void keep_text_value(std::string_view text, const Document& reading);

/// A TOML basic string with every character that needs it escaped, quotes included.
std::string quote_basic_string(std::string_view text);
/// A key as written in a file: bare when it can be, else a basic string.
std::string format_key(std::string_view key);

/// Whether toml++ reads the text; the error is its message.
Result<void, std::string> check_with_toml_plus_plus(std::string_view text);
/// toml++'s reading of the text as a value, dates and times tagged as in `Document::to_json(true)`.
Result<Json, std::string> read_with_toml_plus_plus(std::string_view text);

}  // namespace quilvane::toml
