// JSON5 read two ways: into a plain value, and into a tree that keeps every comment, blank, quote style and
// number notation so that an unchanged document prints back byte for byte and an edit touches only its span.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quilvane::json5 {

/// Reads a JSON5 text into a plain value. A key given twice keeps its first place and its last value.
/// Infinity and NaN become doubles. The error is the reader's message with line and column.
Result<Json, std::string> parse(std::string_view text);

struct Node;

/// The texts around an object member or array element. "Text" is white space and comments.
struct Member {
  std::string key_text;  ///< as written: an identifier, or a quoted string with its quotes and escapes
  std::string key;       ///< decoded
  std::string before_colon;
  std::string after_colon;
  std::unique_ptr<Node> value;
  std::string after_value;  ///< up to the comma, or to the closing brace
  bool comma = false;
  std::string after_comma;  ///< from the comma to the next key or the closing brace

  /// The identifier, or the characters between the quotes as written (escapes not decoded).
  std::string_view written_key() const;
};

struct Element {
  std::unique_ptr<Node> value;
  std::string after_value;
  bool comma = false;
  std::string after_comma;
};

struct Node {
  enum class Kind { Object, Array, Scalar };
  Kind kind = Kind::Scalar;
  std::string scalar;             ///< a scalar as written
  Json scalar_value;              ///< what the scalar means
  std::string leading;            ///< containers: from the opening bracket to the first member or element
  std::vector<Member> members;    ///< objects
  std::vector<Element> elements;  ///< arrays

  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  void print(std::string& out) const;
};

struct Document {
  std::string before;
  std::unique_ptr<Node> root;
  std::string after;

  /// Reads a whole text; accepts what `json5::parse` accepts.
  static Result<Document, std::string> parse(std::string_view text);
  std::string print() const;
  /// `print`, after reading the text again: an edit that broke the document fails here, not in a file.
  Result<std::string, std::string> print_checked() const;
};

/// The text after the last line feed; empty when there is none or the text ends with one.
std::string_view text_after_last_newline(std::string_view text);
/// The indentation a text leaves: the blanks right after its last line feed, never what follows them (the
/// tail of a comment is not indentation). Empty when there is no line feed.
std::string_view indentation_after_last_newline(std::string_view text);
/// "\r\n" when the text holds one anywhere, else "\n".
std::string_view detect_line_break(std::string_view text);

struct Layout {
  bool multi_line = false;
  std::string indentation;
};
/// How a container lays out its members: on lines of their own, and at which indentation. When nothing
/// says, one step (two blanks) deeper than the parent.
Layout detect_layout(const Node& container, std::string_view parent_indentation);

/// The value as pretty JSON (two blanks a level; Infinity and NaN as JSON5 writes them), every line after
/// the first put behind `line_break` and `indentation`, read back as a node.
Result<std::unique_ptr<Node>, std::string> generate_value(const Json& value, std::string_view indentation,
                                                          std::string_view line_break);

enum class KeyQuoting { AlwaysDouble, IdentifierWhenPossible };

/// Appends a member so the container's line breaks and indentation carry on; what stood before the
/// closing brace still stands there.
Result<void, std::string> append_member(Node& object, std::string_view key, const Json& value,
                                        std::string_view parent_indentation, std::string_view line_break,
                                        KeyQuoting quoting = KeyQuoting::AlwaysDouble);
Result<void, std::string> append_element(Node& array, const Json& value, std::string_view parent_indentation,
                                         std::string_view line_break);
/// Removes a member (an element), handing its comments to its neighbours.
void remove_member(Node& object, std::size_t index);
void remove_element(Node& array, std::size_t index);

/// Changes `node`, which denotes `old_value`, to denote `new_value` by the smallest edit: equal parts keep
/// their text, objects and arrays are merged member by member. True when anything changed. On an error the
/// node may be partly changed; discard it.
Result<bool, std::string> merge_value(Node& node, const Json& old_value, const Json& new_value,
                                      std::string_view parent_indentation, std::string_view line_break);
/// Deep equality as the merge uses it: 1 and 1.0 differ, NaN equals nothing, member order does not count.
bool same_value(const Json& a, const Json& b);

/// Replaces the value of the root object's member `name` (the last one, when the key is given twice, which
/// is the one readers take), or appends the member after the last one. The new value is laid out at the
/// root's member indentation. Fails when the root is not an object.
Result<void, std::string> set_root_member(Document& document, std::string_view name, const Json& value,
                                          std::string_view line_break = "\n");

}  // namespace quilvane::json5
