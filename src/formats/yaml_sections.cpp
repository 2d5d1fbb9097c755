/*
 * Edits YAML text by cutting it into byte ranges at the key lines that stand at the margin, then
 * joining new text with the untouched pieces. Finding, deduplicating and replacing sections all
 * rest on the line scan in `top_level_key`, which knows nothing of nesting, so the two writing
 * functions have the parser judge what they made. A new value must first read back under YAML 1.1,
 * and the finished text is then parsed again. `set_section_entry` tries a one-line edit and falls
 * back to `replace_section` whenever that edit is doubtful. Offsets hold only for the exact text
 * they were taken from.
 */
#include "formats/yaml_sections.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"

namespace quilvane::yaml {

std::optional<std::string> top_level_key(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The test for an empty line must come before `front()`. Refusing `-` keeps out sequence items
  // and the `---` marker alike.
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
      // The escaped character is taken here so that `\"` does not end the key.
      if (quote == '"' && c == '\\' && i + 1 < line.size()) {
        key += line[++i];
        continue;
      }
      if (c == quote) {
        // A doubled quote stands for one: `'it''s':` gives `it's`. The extra step passes the
        // second quote, which would otherwise end the key.
        if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
          key += '\'';
          ++i;
          continue;
        }
        break;
      }
      key += c;
    }
    // Reaching the end means no closing quote on this line; otherwise `i` stands on that quote.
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
    // The line feed belongs to its line, so neighbouring sections touch without a gap and `start`
    // moves on at each pass.
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    if (auto key = top_level_key(text.substr(start, end - start))) {
      if (!out.empty()) out.back().end = start;
      // The end of the text is a provisional end, corrected when the next key line turns up: `a:
      // 1\nb: 2\n` gives `a` the range 0 to 5 and `b` 5 to 10.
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
  // A kept section stays where its last copy stood: sections a, b, a come out as b, a, with one
  // `a` in `dropped`.
  const std::vector<Section> all = sections(text);
  Deduplicated out;
  out.text = std::string(text.substr(0, all.empty() ? text.size() : all.front().begin));
  // The map's views point into the key strings of `all`, which must stay unchanged while the map
  // is in use. Later indexes overwrite earlier ones, which leaves the last copy of each key.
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
  // Steps back one line at a time from the section's end. For `a: 1\n# b\n` the end goes from 9 to
  // 5, leaving the comment outside.
  std::size_t end = section.end;
  while (end > section.begin) {
    const std::size_t line_end = text[end - 1] == '\n' ? end - 1 : end;
    // The search starts before the line's own line feed, so it finds the one that ended the
    // previous line.
    const std::size_t found = text.rfind('\n', line_end == 0 ? 0 : line_end - 1);
    const std::size_t line_begin = found == std::string_view::npos || line_end == 0 ? 0 : found + 1;
    // The key line is never given up, so the result stays past `section.begin`.
    if (line_begin <= section.begin) break;
    const std::string_view line = text.substr(line_begin, line_end - line_begin);
    const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
    // An indented comment stops the walk and stays with the section.
    if (!blank && !line.starts_with('#')) break;
    end = line_begin;
  }
  return end;
}

}  // namespace

namespace {

/// The section as written, judged by a YAML 1.1 reading (Hermes reads its file with one): each text, switch
/// and null where it was meant, and a number where one was.
Result<void, std::string> reads_as_written(std::string_view key, const Json& value,
                                           std::string_view rendered) {
  // Reads the rendered section alone, before it is spliced in. YAML 1.1 takes a plain `yes` for a
  // boolean, for instance, so a text written that way would come back as another type. A missing
  // key fails just as a differing value does.
  const auto read = parse_yaml11(rendered);
  if (!read) return fail(fmt::format("a YAML 1.1 reader would not read the section: {}", read.error()));
  const Json* section = read->is_object() ? read->as_object().if_contains(key) : nullptr;
  if (!section || !reads_as(value, *section))
    return fail(std::string("a YAML 1.1 reader would read the section otherwise than it is written"));
  return {};
}

}  // namespace

Result<std::string, std::string> replace_section(std::string_view text, std::string_view key,
                                                 const Json& value) {
  const std::string rendered = render_section(key, value);
  TRY(reads_as_written(key, value, rendered));
  std::string result;
  if (const auto first = find_section(text, key)) {
    result = std::string(text.substr(0, first->begin));
    result += rendered;
    // Later copies of the key go, each but for the comments after it.
    const std::size_t first_end = own_end(text, *first);
    // From here on offsets count from `after`, not from `text`; mixing the two would cut at the
    // wrong bytes.
    const std::string_view after = text.substr(first_end);
    std::string rest;
    std::size_t kept = 0;
    for (const Section& again : sections(after)) {
      if (again.key != key) continue;
      // Copies what lies between the last cut and this copy, then skips the copy itself. With
      // `after` as `b: 2\na: 3\n# c\n` and key `a`, the first five bytes are copied and `kept`
      // becomes 10, so `# c` survives.
      rest += after.substr(kept, again.begin - kept);
      kept = own_end(after, again);
    }
    rest += after.substr(kept);
    if (!rendered.ends_with('\n') && !rest.empty() && !rest.starts_with('\n')) result += '\n';
    result += rest;
  } else {
    result = std::string(text);
    // Without this break the new key line would run on from an unfinished last line.
    if (!result.empty() && !result.ends_with('\n')) result += '\n';
    result += rendered;
    if (result.empty() || !result.ends_with('\n')) result += '\n';
  }
  // The reread is asked only of a text that parsed before, so one already unreadable, say with a
  // key given twice, can still be edited.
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
  // Counted from the start of the whole text, so an edit can use it directly.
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
  // An empty result is no error: it tells the caller to write the whole section anew. The checks
  // here go by the look of the lines, and the caller confirms the outcome by parsing.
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
    // A line at the margin or one led by a tab is no entry of a space-indented mapping.
    if (depth == 0 || depth == std::string_view::npos) return std::nullopt;
    if (indentation.empty()) indentation = std::string(line.substr(0, depth));
    // Set before the depth tests so that nested lines count: after `  a:` and `    x: 1`, a new
    // entry goes below `x`, not between the two.
    last_entry = i;
    if (depth < indentation.size()) return std::nullopt;
    // Deeper lines belong to the entry above, so a nested key of the same name is not mistaken for
    // the entry.
    if (depth > indentation.size()) continue;
    const auto own = top_level_key(line.substr(depth));
    if (!own) return std::nullopt;
    if (*own == key) {
      if (entry) return std::nullopt;  // given twice
      entry = i;
    }
  }
  // With no entry to copy the indentation from, there is nothing to line a new one up with.
  if (indentation.empty()) return std::nullopt;
  std::string rendered = render_section(key, value);
  if (rendered.ends_with('\n')) rendered.pop_back();
  // Only a value that fits on the key's line can be set here.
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
    // The blank before `#` matters, as `a#b` is plain text. In `  port: 80 # x` the value ends at
    // 10, the search for it starts at 7, and `80` is replaced at 8.
    if (const std::size_t hash = own.find(" #"); hash != std::string_view::npos) value_end = hash;
    const std::size_t value_begin = own.find(':') + 1;
    const std::string_view old_value = trim(own.substr(value_begin, value_end - value_begin));
    // An empty value may have its content on the lines below; the listed characters mark quoted,
    // flow, anchored, aliased or block values, which a swap of one word could break.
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
    // With a carriage return the new text goes in before it, so the old `\r\n` ends the new entry:
    // `  a: 1\r\n` becomes `  a: 1\r\n  b: 2\r\n`.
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
  // The whole updated mapping is checked, even when a single line will change.
  TRY(reads_as_written(section, Json(updated), render_section(section, Json(updated))));
  const auto whole = [&] { return replace_section(text, section, Json(updated)); };
  const std::vector<Section> all = sections(text);
  // With no copy there is nothing to edit in place, and with several `replace_section` also cuts
  // the later ones.
  if (std::ranges::count_if(all, [&](const Section& s) { return s.key == section; }) != 1) return whole();
  const auto found = find_section(text, section);
  const auto before = parse(text);
  if (!found || !before || !before->is_object()) return whole();
  const auto edited = edit_entry_lines(text, *found, key, value);
  if (!edited) return whole();
  // The edit stands only where it reads back as that one change.
  Json expected = *before;
  // `mapping` must match what the section holds now, or the comparison fails and the section is
  // rewritten from `mapping`.
  expected.as_object()[section] = Json(updated);
  const auto reread = parse(*edited);
  // Catches what the line scan cannot see: setting `a` to 3 where its plain value runs on to a
  // second line, `two`, would read as `3 two`.
  if (!reread || *reread != expected) return whole();
  return *edited;
}

}  // namespace quilvane::yaml
