#include "convert/citations.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "convert/anthropic_to_responses_request.h"
#include "convert/markdown_links.h"

namespace quilvane {
namespace {

struct Citation {
  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
  std::string url;  // trimmed
  std::string link;
  std::string title;
};

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool plain_url_form(std::string_view url) {
  int depth = 0;
  for (const char c : url) {
    if (markdown::is_blank_byte(c) || static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' ||
        c == '\\')
      return false;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
  }
  return depth == 0;
}

// Which citation URLs the text already links to, outside code.
void collect_linked_citation_urls(const std::vector<Citation>& citations, std::string_view text,
                                  const markdown::Links& map, std::set<std::string, std::less<>>& linked) {
  using markdown::is_escaped_at;
  const std::vector<bool>& code = map.code;
  for (const Citation& citation : citations) {
    std::vector<std::string> forms{citation.link};
    if (plain_url_form(citation.url) && citation.url != citation.link) forms.push_back(citation.url);
    bool found = false;
    for (std::size_t at = text.find("]("); at != std::string_view::npos && !found;
         at = text.find("](", at + 1)) {
      const auto open = map.brackets.open_of.find(at);
      if (code[at] || open == map.brackets.open_of.end() || open->second.second) continue;
      const std::string_view rest = text.substr(at + 2);
      for (const std::string& form : forms) {
        for (const std::string& written : {form, "<" + form + ">"}) {
          if (rest.starts_with(written) && link_destination_tail(rest.substr(written.size())).first)
            found = true;
        }
      }
    }
    for (const markdown::ReferenceLink& reference : map.references) {
      if (reference.image || found) continue;
      for (const markdown::Definition& definition : map.definitions) {
        if (definition.label != reference.label) continue;
        if (definition.destination == citation.url || definition.destination == citation.link ||
            sanitize_citation_url(definition.destination) == citation.link) {
          found = true;
        }
      }
    }
    for (const std::string& form : {citation.url, citation.link}) {
      if (found || !is_autolink_target(form)) continue;
      const std::string written = "<" + form + ">";
      for (std::size_t at = text.find(written); at != std::string_view::npos;
           at = text.find(written, at + 1)) {
        if (!code[at] && !is_escaped_at(text, at)) {
          found = true;
          break;
        }
      }
    }
    if (found) linked.insert(citation.link);
  }
}

std::vector<Citation> read_citations(const JsonArray& annotations) {
  std::vector<Citation> citations;
  for (const Json& item : annotations) {
    const JsonView annotation(item);
    if (!(annotation["type"] == "url_citation") || !annotation["url"].is_string()) continue;
    auto link = sanitize_citation_url(annotation["url"].text());
    if (!link) continue;
    const JsonView title = annotation["title"];
    citations.push_back(
        {annotation["start_index"].u64(), annotation["end_index"].u64(),
         std::string(trim(annotation["url"].text())), std::move(*link),
         std::string(title.is_string() && !is_blank(title.text()) ? title.text()
                                                                  : annotation["url"].text())});
  }
  return citations;
}

bool span_fits(std::string_view span) {
  if (is_blank(span)) return false;
  while (!span.empty()) {
    const Utf8Char next = decode_utf8(span);
    if (next.code_point != ' ' && is_white_space(next.code_point)) return false;
    span.remove_prefix(next.size);
  }
  return true;
}

}  // namespace

std::optional<std::string> sanitize_citation_url(std::string_view url) {
  const std::string_view trimmed = trim(url);
  if (!is_http_url(trimmed)) return std::nullopt;
  for (std::string_view rest = trimmed; !rest.empty();) {
    const Utf8Char next = decode_utf8(rest);
    if (is_control(next.code_point)) return std::nullopt;
    rest.remove_prefix(next.size);
  }
  std::string text(trimmed);
  for (const auto& [from, to] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"\\", "%5C"}, {" ", "%20"}, {"(", "%28"}, {")", "%29"}, {"<", "%3C"}, {">", "%3E"}}) {
    text = replace_all(text, from, to);
  }
  return text;
}

std::pair<bool, std::size_t> link_destination_tail(std::string_view rest) {
  if (rest.empty()) return {false, 0};
  if (rest[0] == ')') return {true, 1};
  if (!is_white_space(decode_utf8(rest).code_point)) return {false, 0};
  const std::size_t start = rest.size() - trim_start(rest).size();
  std::size_t at = start;
  if (at >= rest.size()) return {false, 0};
  if (rest[at] == ')') return {true, at + 1};
  if (rest[at] == '"' || rest[at] == '\'' || rest[at] == '(') {
    const char closing = rest[at] == '(' ? ')' : rest[at];
    for (std::size_t i = at + 1; i < rest.size(); ++i) {
      if (rest[i] == closing && !markdown::is_escaped_at(rest, i)) {
        const std::string_view after = rest.substr(i + 1);
        const std::size_t skipped = after.size() - trim_start(after).size();
        if (i + 1 + skipped < rest.size() && rest[i + 1 + skipped] == ')') return {true, i + 2 + skipped};
        return {false, 0};
      }
    }
  }
  return {false, 0};
}

std::optional<std::size_t> char_index_to_byte_offset(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; seen < count; ++seen) {
    if (at >= text.size()) return std::nullopt;
    at += decode_utf8(text.substr(at)).size;
  }
  return at;
}

std::string normalize_reference_label(std::string_view label) {
  return to_lower(join(split_white_space(label), " "));
}

bool is_autolink_target(std::string_view text) {
  if (text.empty()) return false;
  while (!text.empty()) {
    const Utf8Char next = decode_utf8(text);
    if (is_white_space(next.code_point) || is_control(next.code_point) || next.code_point == '<' ||
        next.code_point == '>' || next.code_point == '\\') {
      return false;
    }
    text.remove_prefix(next.size);
  }
  return true;
}

std::string escape_link_text(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const Utf8Char next = decode_utf8(text);
    const char32_t c = next.code_point;
    if (is_white_space(c)) {
      out.push_back(' ');
    } else if (is_control(c)) {
      out.append(kReplacementCharacter);
    } else if (c == '&') {
      out.append("&amp;");
    } else if (c == '<') {
      out.append("&lt;");
    } else if (c == '>') {
      out.append("&gt;");
    } else if ((c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
               (c >= '{' && c <= '~')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.append(text.substr(0, next.size));
    }
    text.remove_prefix(next.size);
  }
  return out;
}

std::string render_url_citations(std::string_view text, const JsonArray& annotations) {
  const std::vector<Citation> citations = read_citations(annotations);
  if (citations.empty()) return std::string(text);

  const markdown::Links map = markdown::find_links(text);
  const std::vector<bool>& code = map.code;
  const std::vector<bool>& links = map.links;
  std::set<std::string, std::less<>> linked;
  collect_linked_citation_urls(citations, text, map, linked);

  struct Candidate {
    std::size_t start, end, order;
  };
  std::vector<Candidate> candidates;
  std::vector<std::size_t> fallback;
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const Citation& citation = citations[i];
    const auto s = citation.start ? char_index_to_byte_offset(text, *citation.start) : std::nullopt;
    const auto e = citation.end ? char_index_to_byte_offset(text, *citation.end) : std::nullopt;
    bool fits = s && e && *s < *e && span_fits(text.substr(*s, *e - *s));
    if (fits) {
      for (std::size_t at = *s; at < *e && fits; ++at) {
        if (code[at] || (links[at] && !linked.contains(citation.link))) fits = false;
      }
    }
    if (fits) {
      candidates.push_back({*s, *e, i});
    } else {
      fallback.push_back(i);
    }
  }
  std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
    return std::tuple(a.start, a.end, a.order) < std::tuple(b.start, b.end, b.order);
  });

  std::string out;
  std::size_t cursor = 0;
  for (const Candidate& candidate : candidates) {
    if (candidate.start < cursor) {
      fallback.push_back(candidate.order);
      continue;
    }
    out.append(text.substr(cursor, candidate.start - cursor));
    const std::string_view span = text.substr(candidate.start, candidate.end - candidate.start);
    const std::string& link = citations[candidate.order].link;
    if (linked.contains(link)) {
      out.append(span);
    } else {
      out.append("[").append(escape_link_text(span)).append("](").append(link).append(")");
      linked.insert(link);
    }
    cursor = candidate.end;
  }
  out.append(text.substr(cursor));

  std::vector<std::string> entries;
  for (const std::size_t i : fallback) {
    if (!linked.insert(citations[i].link).second) continue;
    entries.push_back(fmt::format("[{}]({})", escape_link_text(citations[i].title), citations[i].link));
  }
  if (entries.empty()) return out;
  if (!out.empty()) {
    if (map.open_fence) {
      if (!out.ends_with('\n')) out.push_back('\n');
      out.append(map.open_fence->length, map.open_fence->marker);
    }
    out.append("\n\n");
  }
  out.append("Sources: ").append(join(entries, ", "));
  return out;
}

}  // namespace quilvane
