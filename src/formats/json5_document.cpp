/*
 * Edits JSON5 text so that comments and spacing around a change survive. A document is a tree
 * whose nodes hold scalars, keys and the gaps between them as text, and printing strings those
 * texts together again. Edits therefore work by handing gap texts from one neighbour to another,
 * with the closing gap passing to whichever item becomes the last. New values go through text as
 * well: they are printed in the layout found in the container, then parsed into nodes. A caller
 * parses a document, changes it with merge_value, set_root_member or the append and remove
 * functions, and prints it, with print_checked reading the result once more.
 */
#include "formats/json5_document.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "formats/json5_parser.h"

namespace quilvane::json5 {
namespace {

// Keeps the values and drops the layout. A key given twice ends up with its last value, because
// the later assignment overwrites the earlier: `{a: 1, a: 2}` gives a = 2. merge_value has to
// allow for this where a key is repeated.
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

// Indents by two blanks a level. The opening bracket goes wherever `out` already ends, since the
// caller has written the key or indentation before it, so `level` matters only for the lines that
// follow. Empty containers stay on one line.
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
        // The counter is raised before it is compared: of two members the first gives 1 < 2 and
        // gets a comma, the second gives 2 < 2 and gets only the line break.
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
      // JSON5 has literals for NaN and the infinities where JSON has none, and generate_value
      // reads this text back as JSON5.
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

// A key that is no identifier, such as `my-key`, is quoted under either setting, as the bare form
// would not read back.
std::string quoted_key(std::string_view key, KeyQuoting quoting) {
  if (quoting == KeyQuoting::IdentifierWhenPossible && is_ascii_identifier(key)) return std::string(key);
  std::string out;
  append_json_string(out, key);
  return out;
}

// One indentation step off the end of a text: a tab, two blanks or one.
std::string one_step_less(std::string_view text) {
  // Two blanks are tried before one, so four blanks become two and three become one. A text that
  // ends in anything else comes back unchanged.
  if (text.ends_with('\t'))
    text.remove_suffix(1);
  else if (text.ends_with("  "))
    text.remove_suffix(2);
  else if (text.ends_with(' '))
    text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Only the outer quotes are cut off; escapes inside stay as they stand in the text. The size check
// keeps a lone quote character from being taken as both the opening and the closing one.
std::string_view Member::written_key() const {
  std::string_view text = key_text;
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\''))
    return text.substr(1, text.size() - 2);
  return text;
}

// The order of the pieces here defines where each gap text belongs, and the link and unlink
// functions depend on it.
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
        // Text in after_comma is printed only when the comma is there, so an edit that clears
        // `comma` has to move that text elsewhere or lose it.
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

Result<Document, std::string> Document::parse(std::string_view text) { return read_document(text); }

std::string Document::print() const {
  std::string out = before;
  if (root) root->print(out);
  out += after;
  return out;
}

// Guards against edits that leave text which no longer parses: the printed text is read again, and
// a failure there is returned instead of the text.
Result<std::string, std::string> Document::print_checked() const {
  std::string text = print();
  TRY(read_document(text));
  return text;
}

Result<Json, std::string> parse(std::string_view text) {
  const Document document = TRY(Document::parse(text));
  return to_json(*document.root);
}

// A text without a line break gives an empty result, not the whole text: such a gap says nothing
// about indentation.
std::string_view text_after_last_newline(std::string_view text) {
  const std::size_t newline = text.rfind('\n');
  if (newline == std::string_view::npos) return {};
  return text.substr(newline + 1);
}

// Stops at the first character that is neither blank nor tab, so a last line of two blanks and a
// comment gives the two blanks. When the line is all white space, the search finds nothing and the
// whole line is taken.
std::string_view indentation_after_last_newline(std::string_view text) {
  const std::string_view tail = text_after_last_newline(text);
  return tail.substr(0, tail.find_first_not_of(" \t"));
}

// A single CRLF anywhere decides for CRLF, even in a text of mixed line breaks.
std::string_view detect_line_break(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// Looks only at the container's own gaps, not inside nested values: `{a: {` with a break further
// in still counts as one line if its own gaps have none. Must run before a new item is linked in,
// because linking moves these gaps.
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
    // Reached for `{ a: 1,` with b on the next line: the leading text has no break, so the gap
    // after the first comma tells the indentation.
    if (!source && has_newline(member.after_comma)) source = member.after_comma;
  }
  for (const Element& element : container.elements) {
    if (!source && has_newline(element.after_comma)) source = element.after_comma;
  }
  if (source) layout.indentation = std::string(indentation_after_last_newline(*source));
  // Covers containers written on one line and those whose first break is followed by no
  // indentation, such as an empty object with its closing brace at the line's start.
  if (layout.indentation.empty()) layout.indentation = std::string(parent_indentation) + "  ";
  return layout;
}

// `indentation` is that of the line on which the value will start. It is put before every line but
// the first, which follows a key or a separator already in place. With two blanks given, a member
// inside a new object stands at four and its closing brace at two.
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
  // Parsing the printed text fills in the gap texts, so that later edits can treat the new nodes
  // like those read from a file. A failure to read it goes back to the caller.
  Document document = TRY(Document::parse(printed));
  return std::move(document.root);
}

namespace {

// The texts of the new last member or element, per the rules both share.
template <class Item>
void link_after_last(std::vector<Item>& items, std::string& leading, Item& added,
                     const std::string& separator) {
  // Must be called before `added` is pushed, as items.back() still has to be the old last item. In
  // an empty container the leading text was the gap before the closing bracket, so it moves behind
  // the new item and the separator takes its place.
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
    // For `a: 1, // note` the comment stays on its line and the new item starts on the next.
    // Without a separator this split is not made, since the new item would then land behind `//`
    // and become part of the comment.
    if (newline != std::string::npos && !separator.empty() &&
        trim(std::string_view(last.after_comma).substr(0, line_end)).starts_with("//")) {
      added.after_value = last.after_comma.substr(line_end);
      last.after_comma = last.after_comma.substr(0, line_end) + separator;
      return;
    }
    // The old last item had a trailing comma, which now separates the two; the new item gets none
    // of its own.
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

// `index` must be in range; remove_member and remove_element check it. What becomes of the gaps
// depends on whether an item follows, only precedes, or neither.
template <class Item>
void unlink(std::vector<Item>& items, std::string& leading, std::size_t index) {
  Item removed = std::move(items[index]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  const std::string k2 = removed.after_value;
  const std::string k3 = removed.comma ? removed.after_comma : std::string();
  // After the erase, `index` names the item that followed the removed one, if there was one.
  // Taking 2 out of `[1, 2, 3]` joins two single blanks into one and leaves `[1, 3]`.
  if (index < items.size()) {
    std::string& gap = index > 0 ? items[index - 1].after_comma : leading;
    gap = joined_gap(gap, k3);
    return;
  }
  if (index > 0) {
    Item& previous = items[index - 1];
    const std::string c = previous.comma ? previous.after_comma : std::string();
    // The new last item takes over the removed one's comma style. Without a trailing comma, the
    // previous item gives up its comma, and the text behind that comma moves into after_value,
    // where it is still printed.
    if (!removed.comma) {
      previous.comma = false;
      previous.after_comma.clear();
      previous.after_value = joined_gap(previous.after_value + c, k2);
    } else {
      previous.after_comma = joined_gap(c, k3);
    }
    return;
  }
  // The only item is gone, so all that remains between the brackets is the leading text.
  leading = joined_gap(leading, k2 + k3);
}

}  // namespace

// Does not look for an existing member of that key; a caller that wants keys to stay unique checks
// first, as merge_value does with `met`.
Result<void, std::string> append_member(Node& object, std::string_view key, const Json& value,
                                        std::string_view parent_indentation, std::string_view line_break,
                                        KeyQuoting quoting) {
  const Layout layout = detect_layout(object, parent_indentation);
  const std::string separator = layout.multi_line ? std::string(line_break) + layout.indentation : "";
  Member member;
  member.key_text = quoted_key(key, quoting);
  member.key = std::string(key);
  member.after_colon = " ";
  // Generated before any gap is touched, so a failure leaves the object as it was.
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

// An index past the end is ignored.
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
        // With equal sizes and unique keys, finding each member of `x` in `y` is enough; no check
        // the other way is needed.
        const Json* other = y.if_contains(member.key());
        if (!other || !same_value(member.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// Applies the difference between old_value and new_value to the node and returns whether it
// changed anything. The node is expected to hold old_value: where the two values agree it is left
// untouched without being looked at. A failure part way leaves the edits already made in the node,
// so the caller should not go on to print it.
Result<bool, std::string> merge_value(Node& node, const Json& old_value, const Json& new_value,
                                      std::string_view parent_indentation, std::string_view line_break) {
  if (same_value(old_value, new_value)) return false;
  if (node.is_array() && old_value.is_array() && new_value.is_array()) {
    const JsonArray& old_array = old_value.get_array();
    const JsonArray& new_array = new_value.get_array();
    const std::string indentation = detect_layout(node, parent_indentation).indentation;
    bool changed = false;
    // Elements are matched by position, not by content. From `[1, 2, 3]` to `[1, 3]`, the second
    // element is rewritten from 2 to 3 and the third removed, so a comment stays with its
    // position.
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
      // The node's current size is the index of the next missing element. The parent's indentation
      // is passed here, unlike in the merge above, because append_element works out the array's
      // own.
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
      // The first member of a key is kept and later ones are removed. `i` does not advance after a
      // removal, as the next member has moved into its place.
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
      // In `{a: 1, a: 2}` the old value is 2. With 2 as the new value as well, comparing against
      // it would leave the first member at 1 while the second is removed; comparing with its own 1
      // rewrites it to 2.
      const Json own = repeated ? to_json(*node.members[i].value) : Json();
      changed |= TRY(merge_value(*node.members[i].value,
                                 repeated     ? own
                                 : old_member ? *old_member
                                              : Json(),
                                 new_object.at(key), indentation, line_break));
      ++i;
    }
    // Keys the node did not have go to the end, in the order new_value gives them.
    for (const auto& member : new_object) {
      if (std::ranges::find(met, member.key()) != met.end()) continue;
      TRY(append_member(node, member.key(), member.value(), parent_indentation, line_break));
      changed = true;
    }
    return changed;
  }
  // A scalar or a change of kind replaces the whole node, including comments inside it. The gaps
  // around it belong to the member or element that owns it, and stay.
  node = std::move(*TRY(generate_value(new_value, parent_indentation, line_break)));
  return true;
}

Result<void, std::string> set_root_member(Document& document, std::string_view name, const Json& value,
                                          std::string_view line_break) {
  if (!document.root || !document.root->is_object()) return fail(std::string("the root is not an object"));
  Node& root = *document.root;
  // Gives `{}` a line of its own for the member: the leading text becomes a break and two blanks,
  // and the member is later followed by a break and no indentation, which puts the closing brace
  // at the line's start.
  if (root.members.empty() && root.leading.empty()) root.leading = std::string(line_break) + "  ";
  const bool leading_has_newline = root.leading.find('\n') != std::string::npos;
  const std::string indentation(indentation_after_last_newline(root.leading));
  const std::string separator = leading_has_newline ? std::string(line_break) + indentation : "";
  auto section = TRY(generate_value(value, indentation, line_break));

  // The last member of that name is the one a reader takes.
  for (std::size_t i = root.members.size(); i-- > 0;) {
    if (root.members[i].written_key() == name) {
      // Only the value is exchanged; the key as written, its quotes and the gaps around it stay.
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
