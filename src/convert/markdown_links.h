// Where a Markdown text has code and where it has links, as CommonMark reads them: fenced and indented code
// blocks (inside block quotes and list items too), code spans, inline and reference links, link reference
// definitions and autolinks, each as the bytes it covers.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilvane::markdown {

/// A block quote or a list item that holds the lines after it.
struct Container {
  bool quote = false;
  std::size_t width = 0;
};

struct Fence {
  std::vector<Container> containers;
  char marker = '`';
  std::size_t length = 0;
};

/// A link reference definition: its label, where it points and the bytes it covers.
struct Definition {
  std::string label;
  std::string destination;
  std::size_t start, end;
};

struct Brackets {
  std::map<std::size_t, std::size_t> close_of;                  // [ -> ]
  std::map<std::size_t, std::pair<std::size_t, bool>> open_of;  // ] -> [ and image
};

struct ReferenceLink {
  std::string label;
  std::size_t start, end;
  bool image;
};

/// What `find_links` read of a text: for each byte whether it is code and whether it is within a link, the
/// fence left open at the end (when no container holds it), and the links' brackets, definitions and
/// references.
struct Links {
  std::vector<bool> code;
  std::vector<bool> links;
  std::optional<Fence> open_fence;
  Brackets brackets;
  std::vector<Definition> definitions;
  std::vector<ReferenceLink> references;
};
Links find_links(std::string_view text);

bool is_blank_byte(char c);
/// Whether the byte at `at` is escaped by the backslashes before it.
bool is_escaped_at(std::string_view text, std::size_t at);

}  // namespace quilvane::markdown
