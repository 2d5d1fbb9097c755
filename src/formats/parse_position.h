// Where a parser stopped, told as people count in a text: the line and the column, both from 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quilvane::formats {

/// `what` followed by the line and column of byte `pos` of `text` (a position past the end counts as the
/// end).
inline std::string at_line_and_column(std::string_view what, std::string_view text, std::size_t pos) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {}, column {}", what, line, column);
}

}  // namespace quilvane::formats
