/*
 * Marks which bytes of a Markdown text are code and which belong to links, in passes that build on
 * one another. Lines are cut first, block code is marked next, and code spans are then sought
 * among the bytes still unmarked. Definitions, brackets and reference links are read against that
 * finished code mask, and the link mask is drawn last from their results. Both masks hold one
 * entry per byte of the text, and the recorded positions are offsets into that same text.
 */
#include "convert/markdown_links.h"

#include <algorithm>

#include "base/text.h"
#include "convert/anthropic_to_responses_request.h"
#include "convert/citations.h"

namespace quilvane::markdown {

bool is_blank_byte(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Counts the backslashes directly before the byte: an odd number escapes it, an even number is
// only escaped backslashes. With two before "[" the bracket is live, with three it is escaped.
bool is_escaped_at(std::string_view text, std::size_t at) {
  std::size_t slashes = 0;
  while (at > slashes && text[at - slashes - 1] == '\\') ++slashes;
  return slashes % 2 == 1;
}

namespace {

// Offsets are relative to the line, not the text. "after" is the first byte past the run, where an
// info string or the blanks of a closing fence begin.
struct FenceRun {
  std::size_t length;
  char marker;
  std::size_t after;
};

// Reads a run of at least three backticks or tildes at "offset", behind at most three spaces. For
// two spaces, three backticks and "cpp" from offset 0 it gives length 3 and after 5.
std::optional<FenceRun> detect_code_fence(std::string_view line, std::size_t offset) {
  std::size_t at = offset;
  while (at < line.size() && line[at] == ' ') ++at;
  if (at - offset > 3 || at >= line.size() || (line[at] != '`' && line[at] != '~')) return std::nullopt;
  const char marker = line[at];
  std::size_t end = at;
  while (end < line.size() && line[end] == marker) ++end;
  if (end - at < 3) return std::nullopt;
  return FenceRun{end - at, marker, end};
}

// Columns of leading spaces and tabs from `at`, tabs to the next multiple of four.
std::size_t skip_columns(std::string_view line, std::size_t at, std::size_t wanted, std::size_t& columns) {
  columns = 0;
  while (at < line.size() && columns < wanted && (line[at] == ' ' || line[at] == '\t')) {
    // A tab goes to the next stop, so from column 2 it gives (2 / 4 + 1) * 4 = 4. The result can
    // therefore exceed "wanted", and callers compare with less-than or at-least, not equality.
    columns = line[at] == '\t' ? (columns / 4 + 1) * 4 : columns + 1;
    ++at;
  }
  return at;
}

// Steps over the prefixes that a line needs to stay inside the open containers, outermost first,
// and gives the offset of what is left. With a quote and a list item of width 2, ">   x" passes
// the quote at 2 and the item at 4. A line that lacks one of the prefixes gives none.
std::optional<std::size_t> match_containers(std::string_view line, const std::vector<Container>& containers) {
  std::size_t at = 0;
  for (const Container& container : containers) {
    if (container.quote) {
      // Counting goes up to four so that a fourth space is seen and refuses the line; three are
      // still allowed before ">".
      std::size_t spaces = 0;
      while (at < line.size() && line[at] == ' ' && spaces < 4) ++at, ++spaces;
      if (spaces > 3 || at >= line.size() || line[at] != '>') return std::nullopt;
      ++at;
      if (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    } else {
      std::size_t columns = 0;
      at = skip_columns(line, at, container.width, columns);
      if (columns < container.width) return std::nullopt;
    }
  }
  return at;
}

// Reads the quote and list markers that open a line and leaves "at" on the content behind the last
// accepted one. "> - x" gives a quote, then a list item of width 2, with "at" at 4. A marker that
// turns out not to be one leaves "at" where it was.
std::vector<Container> read_containers(std::string_view line, std::size_t& at) {
  std::vector<Container> containers;
  while (true) {
    const std::size_t begin = at;
    std::size_t cursor = at;
    while (cursor < line.size() && line[cursor] == ' ') ++cursor;
    if (cursor - begin > 3 || cursor >= line.size()) return containers;
    const char c = line[cursor];
    std::size_t marker_end = 0;
    if (c == '*' || c == '+' || c == '-') {
      marker_end = cursor + 1;
    } else if (is_ascii_digit(c)) {
      std::size_t digits = cursor;
      while (digits < line.size() && is_ascii_digit(line[digits]) && digits - cursor < 10) ++digits;
      // The scan stops at ten digits, which is enough to refuse a number longer than the nine that
      // a list marker may have.
      if (digits - cursor > 9 || digits >= line.size() || (line[digits] != '.' && line[digits] != ')'))
        return containers;
      marker_end = digits + 1;
    } else if (c == '>') {
      at = cursor + 1;
      if (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      containers.push_back({true, 0});
      continue;
    } else {
      return containers;
    }
    if (marker_end >= line.size()) return containers;
    std::size_t content = 0;
    if (line[marker_end] == '\t') {
      content = marker_end + 1;
    } else if (line[marker_end] == ' ') {
      std::size_t spaces = marker_end;
      while (spaces < line.size() && line[spaces] == ' ') ++spaces;
      // Up to four spaces after the marker belong to it. From five on only one does, and the rest
      // is left as the indentation of code inside the item.
      content = spaces - marker_end >= 5 ? marker_end + 1 : spaces;
    } else {
      return containers;
    }
    // The width counts from before the marker's own indentation, because later lines must be
    // indented that far to stay in the item.
    containers.push_back({false, content - begin});
    at = content;
  }
}

struct Lines {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // start, end including the line feed
};

// The ranges are never empty and follow each other without gaps; "a\nb" gives (0, 2) and (2, 3).
// An empty text has no lines.
Lines split_into_lines(std::string_view text) {
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.ranges.emplace_back(start, end);
    start = end;
  }
  return lines;
}

// Marks the half-open range and drops what lies past the end of the mask, so the mask must have
// its full size beforehand.
void mark(std::vector<bool>& mask, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < mask.size(); ++i) mask[i] = true;
}

// Block pass: fenced and indented code. Gives the fence left open at the end, if it has no containers.
std::optional<Fence> mark_code_blocks(std::string_view text, const Lines& lines, std::vector<bool>& code) {
  std::optional<Fence> open;
  // The start of the text counts as following a blank line, so an indented first line is code.
  bool previous_blank = true, indented_run = false;
  for (const auto& [start, end] : lines.ranges) {
    const std::string_view line = text.substr(start, end - start);
    const bool blank = std::ranges::all_of(line, is_blank_byte);
    std::size_t columns = 0;
    skip_columns(line, 0, 4, columns);
    const bool indented = columns >= 4;
    bool handled = false;
    if (open) {
      // Inside a fence only the container prefixes are checked; the rest of the line is code
      // whatever it says.
      if (const auto at = match_containers(line, open->containers)) {
        mark(code, start, end);
        // A closing fence has the same marker, is at least as long as the opening one and has only
        // blanks after it. Four backticks are closed by five but not by three.
        if (const auto run = detect_code_fence(line, *at);
            run && run->marker == open->marker && run->length >= open->length &&
            std::ranges::all_of(line.substr(run->after), is_blank_byte)) {
          open.reset();
        }
        handled = true;
      } else {
        // The line has left the quote or list item that held the fence, which ends the fence. It
        // is then read below as an ordinary line and may open a new one.
        open.reset();
      }
    }
    if (!handled) {
      // Blank lines do not end a run of indented code, so they are marked along with it.
      if ((blank || indented) && indented_run) {
        mark(code, start, end);
      } else if (indented && previous_blank) {
        mark(code, start, end);
        indented_run = true;
      } else {
        indented_run = false;
        std::size_t at = 0;
        std::vector<Container> containers = read_containers(line, at);
        if (const auto run = detect_code_fence(line, at)) {
          // A backtick fence may not have another backtick after its run; otherwise a code span
          // written with three backticks on one line would open a block and swallow the text
          // below.
          const bool opens =
              run->marker == '~' || line.substr(run->after).find('`') == std::string_view::npos;
          if (opens) {
            // The containers are kept with the fence, since the following lines are matched
            // against them.
            open = Fence{std::move(containers), run->marker, run->length};
            mark(code, start, end);
          }
        }
      }
    }
    previous_blank = blank;
  }
  if (open && open->containers.empty()) return open;
  return std::nullopt;
}

// Pairs a run of backticks with the next run of exactly the same length and marks both runs and
// what lies between. In "``a`b``" the single backtick at 3 is passed over and the run at 5 closes,
// so bytes 0 to 6 are marked. Block code must be marked before this runs.
void mark_code_spans(std::string_view text, std::vector<bool>& code) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '`' || code[at] || is_escaped_at(text, at)) {
      ++at;
      continue;
    }
    std::size_t run_end = at;
    while (run_end < text.size() && text[run_end] == '`') ++run_end;
    const std::size_t length = run_end - at;
    std::size_t search = run_end;
    std::optional<std::size_t> close;
    while (search < text.size()) {
      // Escapes are not looked at here, unlike for the opening run, because a backslash is plain
      // text inside a code span.
      if (code[search] || text[search] != '`') {
        ++search;
        continue;
      }
      std::size_t other = search;
      while (other < text.size() && text[other] == '`' && !code[other]) ++other;
      if (other - search == length) {
        close = other;
        break;
      }
      search = other;
    }
    if (close) {
      mark(code, at, *close);
      at = *close;
    } else {
      // Without a partner the whole run is plain text. Going on inside it would try its tail as a
      // shorter opening run.
      at = run_end;
    }
  }
}

// Reads one line as a definition, "[label]: destination", behind at most three spaces. The scan
// uses offsets within the line, while the result keeps the line's range in the text, line feed
// included.
std::optional<Definition> read_definition(std::string_view text, std::size_t start, std::size_t end) {
  const std::string_view line = text.substr(start, end - start);
  std::size_t at = 0;
  while (at < line.size() && line[at] == ' ' && at < 4) ++at;
  if (at > 3 || at >= line.size() || line[at] != '[') return std::nullopt;
  const std::size_t open = at;
  int depth = 0;
  std::optional<std::size_t> close;
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    // Skips the byte after a backslash, so an escaped bracket neither nests nor closes the label.
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '[') {
      ++depth;
    } else if (line[i] == ']') {
      if (depth == 0) {
        close = i;
        break;
      }
      --depth;
    }
  }
  if (!close || *close + 1 >= line.size() || line[*close + 1] != ':') return std::nullopt;
  std::string label = normalize_reference_label(line.substr(open + 1, *close - open - 1));
  if (label.empty()) return std::nullopt;
  std::string_view rest = trim_start(line.substr(*close + 2));
  std::string destination;
  // In angle brackets the destination may hold blanks and may be empty; it ends at the first
  // unescaped ">".
  if (rest.starts_with('<')) {
    std::size_t i = 1;
    while (i < rest.size() && !(rest[i] == '>' && !is_escaped_at(rest, i))) ++i;
    if (i >= rest.size()) return std::nullopt;
    destination = rest.substr(1, i - 1);
  } else {
    int parens = 0;
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
      if (rest[i] == '\\') {
        ++i;
        continue;
      }
      // A bare destination ends at the first blank outside parentheses, and its parentheses must
      // balance.
      if (is_blank_byte(rest[i]) && parens == 0) break;
      if (rest[i] == '(') ++parens;
      if (rest[i] == ')' && --parens < 0) return std::nullopt;
    }
    if (parens != 0) return std::nullopt;
    // A backslash as the last byte moves the index one past the end, hence the minimum.
    destination = rest.substr(0, std::min(i, rest.size()));
    if (destination.empty()) return std::nullopt;
  }
  return Definition{std::move(label), std::move(destination), start, end};
}

// Pairs brackets innermost first by a stack, leaving out those in code or escaped. "![a](b)" gives
// close_of[1] = 3 and open_of[3] = {1, true}. A bracket without a partner gets no entry, so
// lookups must allow for a miss.
Brackets match_brackets(std::string_view text, const std::vector<bool>& code) {
  Brackets brackets;
  std::vector<std::size_t> stack;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (code[at] || is_escaped_at(text, at)) continue;
    if (text[at] == '[') {
      stack.push_back(at);
    } else if (text[at] == ']' && !stack.empty()) {
      const std::size_t open = stack.back();
      stack.pop_back();
      const bool image = open > 0 && text[open - 1] == '!' && !is_escaped_at(text, open - 1);
      brackets.close_of[open] = at;
      brackets.open_of[at] = {open, image};
    }
  }
  return brackets;
}

// Keeps the label of a definition from being read as a reference to itself.
bool in_definition(std::size_t at, const std::vector<Definition>& definitions) {
  return std::ranges::any_of(definitions, [&](const Definition& d) { return at >= d.start && at < d.end; });
}

// Finds "[text][label]", "[label][]" and "[label]" and keeps those whose label is defined. Labels
// are compared in normalized form on both sides.
std::vector<ReferenceLink> find_reference_links(std::string_view text, const std::vector<bool>& code,
                                                const Brackets& brackets,
                                                const std::vector<Definition>& definitions) {
  std::vector<ReferenceLink> links;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto close = brackets.close_of.find(at);
    if (text[at] != '[' || code[at] || in_definition(at, definitions) || close == brackets.close_of.end()) {
      ++at;
      continue;
    }
    const std::size_t i = close->second;
    std::string label;
    std::size_t end = i + 1;
    if (i + 1 < text.size() && text[i + 1] == '(') {
      // An inline link is left to link_mask. Only one byte is skipped, so a reference inside its
      // text is still found, as the image in "[![a][b]](c)".
      ++at;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      const auto second = brackets.close_of.find(i + 1);
      if (second == brackets.close_of.end()) {
        ++at;
        continue;
      }
      label = normalize_reference_label(text.substr(i + 2, second->second - i - 2));
      // Empty second brackets mean that the text itself is the label.
      if (label.empty()) label = normalize_reference_label(text.substr(at + 1, i - at - 1));
      end = second->second + 1;
    } else {
      label = normalize_reference_label(text.substr(at + 1, i - at - 1));
    }
    const bool defined =
        std::ranges::any_of(definitions, [&](const Definition& d) { return d.label == label; });
    if (defined) {
      const bool image = brackets.open_of.at(i).second;
      // An image starts at its "!", one byte before the bracket.
      links.push_back({label, image ? at - 1 : at, end, image});
    }
    // Goes past the whole link, so that its second brackets are not read again as a link of their
    // own.
    at = std::max(end, at + 1);
  }
  return links;
}

// The end of an inline link destination that starts at `at`, or none.
std::optional<std::size_t> inline_link_end(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '<') {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '>' && !is_escaped_at(text, i)) {
        // The tail is read from a substring, so the count it gives is added back to the offset at
        // which that substring starts.
        const auto [ends, used] = link_destination_tail(text.substr(i + 1));
        return ends ? std::optional<std::size_t>(i + 1 + used) : std::nullopt;
      }
    }
    return std::nullopt;
  }
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if ((c == '<' || c == '>') && depth == 0) return std::nullopt;
    if (c == '(') ++depth;
    if (c == ')') {
      // Nested parentheses belong to the destination. In "[x](a(b))" the one at 7 closes the inner
      // pair and the one at 8 ends the link, giving 9.
      if (depth == 0) return i + 1;
      --depth;
    }
    if (is_blank_byte(c) && depth == 0) {
      const auto [ends, used] = link_destination_tail(text.substr(i));
      return ends ? std::optional<std::size_t>(i + used) : std::nullopt;
    }
  }
  return std::nullopt;
}

// Marks the inline links, then the references and definitions already found, then autolinks.
// Ranges may overlap, since marking a byte twice changes nothing.
std::vector<bool> link_mask(std::string_view text, const std::vector<bool>& code, const Brackets& brackets,
                            const std::vector<Definition>& definitions,
                            const std::vector<ReferenceLink>& references) {
  std::vector<bool> links(text.size(), false);
  for (std::size_t at = text.find("]("); at != std::string_view::npos; at = text.find("](", at + 1)) {
    const auto open = brackets.open_of.find(at);
    if (code[at] || open == brackets.open_of.end()) continue;
    // The destination begins two bytes on, behind "](".
    if (const auto end = inline_link_end(text, at + 2)) {
      const std::size_t from = open->second.second ? open->second.first - 1 : open->second.first;
      mark(links, from, *end);
    }
  }
  for (const ReferenceLink& reference : references) mark(links, reference.start, reference.end);
  for (const Definition& definition : definitions) mark(links, definition.start, definition.end);
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    if (code[at] || is_escaped_at(text, at)) continue;
    const std::size_t close = text.find('>', at + 1);
    // With no ">" after this point, no later "<" can be closed either.
    if (close == std::string_view::npos) break;
    const std::string_view inside = text.substr(at + 1, close - at - 1);
    if (is_http_url(inside) && is_autolink_target(inside)) mark(links, at, close + 1);
  }
  return links;
}

}  // namespace

// The order of the calls matters: spans need the block code, and brackets need the complete code
// mask.
Links find_links(std::string_view text) {
  Links map;
  const Lines lines = split_into_lines(text);
  map.code.assign(text.size(), false);
  map.open_fence = mark_code_blocks(text, lines, map.code);
  mark_code_spans(text, map.code);
  for (const auto& [start, end] : lines.ranges) {
    // A line that begins in code defines nothing. Reading the mask at "start" is in range because
    // no line is empty.
    if (map.code[start]) continue;
    if (auto definition = read_definition(text, start, end))
      map.definitions.push_back(std::move(*definition));
  }
  map.brackets = match_brackets(text, map.code);
  map.references = find_reference_links(text, map.code, map.brackets, map.definitions);
  map.links = link_mask(text, map.code, map.brackets, map.definitions, map.references);
  return map;
}

}  // namespace quilvane::markdown
