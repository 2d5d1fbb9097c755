#include "net/raw_head.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>

#include "base/text.h"

namespace quilvane::net {
namespace {

/// The bytes a header name may hold: visible ASCII but the separators.
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> allowed{};
  for (int c = '!'; c < 0x7F; ++c)
    allowed[c] = !std::string_view("\"(),/:;<=>?@[\\]{}").contains(static_cast<char>(c));
  return allowed;
}();

bool is_valid_case_entry(const HeaderCase& entry) {
  return !entry.lower.empty() &&
         std::ranges::all_of(entry.lower, [](unsigned char c) { return kNameBytes[c]; });
}

void append_content_length(std::string& out, std::size_t body_size) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), body_size).ptr;
  out.append("Content-Length: ").append(digits.data(), end).append("\r\n");
}

char lower_letter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

/// Whether `name` in lower case is `lower`.
bool lowers_to(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() &&
         std::ranges::equal(name, lower, [](char a, char b) { return lower_letter(a) == b; });
}

bool same_lowered(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lower_letter(x) == lower_letter(y); });
}

void append_header_lowered(std::string& out, const HttpHeader& header) {
  const std::size_t at = out.size();
  out.append(header.name);
  for (std::size_t i = at; i < out.size(); ++i) out[i] = lower_letter(out[i]);
  out.append(": ").append(header.value).append("\r\n");
}

/// The same lines as below for the few headers of a usual request, found in place rather than by an index.
void append_few_headers(std::string& out, const HttpHeaders& headers, const OriginalHeaderCases& cases) {
  std::array<bool, 32> written{};
  for (const HeaderCase& entry : cases) {
    if (!is_valid_case_entry(entry)) continue;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (written[i] || !lowers_to(headers[i].name, entry.lower)) continue;
      written[i] = true;
      out.append(entry.received).append(": ").append(headers[i].value).append("\r\n");
      break;
    }
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (written[i]) continue;
    append_header_lowered(out, headers[i]);
    for (std::size_t j = i + 1; j < headers.size(); ++j) {
      if (written[j] || !same_lowered(headers[j].name, headers[i].name)) continue;
      written[j] = true;
      append_header_lowered(out, headers[j]);
    }
  }
}

}  // namespace

std::string write_raw_head(std::string_view method, std::string_view target, const HttpHeaders& headers,
                           const OriginalHeaderCases& cases, std::size_t body_size) {
  std::string out;
  out.reserve(1024);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (headers.size() <= 32) {
    append_few_headers(out, headers, cases);
    if (!find_header(headers, "content-length")) append_content_length(out, body_size);
    out.append("\r\n");
    return out;
  }

  // Each name's values in order, gathered in one pass, so that many headers cost no more than their bytes.
  struct Values {
    std::vector<std::string_view> values;
    std::size_t written = 0;
  };
  std::unordered_map<std::string, Values> by_name;
  std::vector<const std::string*> order;
  by_name.reserve(headers.size());
  for (const HttpHeader& header : headers) {
    auto [found, fresh] = by_name.try_emplace(ascii_lower(header.name));
    if (fresh) order.push_back(&found->first);
    found->second.values.push_back(header.value);
  }
  for (const HeaderCase& entry : cases) {
    if (!is_valid_case_entry(entry)) continue;
    const auto found = by_name.find(entry.lower);
    if (found == by_name.end() || found->second.values.size() <= found->second.written) continue;
    out.append(entry.received)
        .append(": ")
        .append(found->second.values[found->second.written++])
        .append("\r\n");
  }
  for (const std::string* name : order) {
    const Values& entry = by_name.at(*name);
    for (std::size_t i = entry.written; i < entry.values.size(); ++i)
      out.append(*name).append(": ").append(entry.values[i]).append("\r\n");
  }
  if (!find_header(headers, "content-length")) append_content_length(out, body_size);
  out.append("\r\n");
  return out;
}

std::string write_raw_request(std::string_view method, std::string_view target, const HttpHeaders& headers,
                              const OriginalHeaderCases& cases, std::string_view body,
                              std::optional<std::size_t> length) {
  return write_raw_head(method, target, headers, cases, length.value_or(body.size())).append(body);
}

}  // namespace quilvane::net
