#include "base/charset.h"

#include <cerrno>

#include <iconv.h>

#include "base/text.h"

namespace quilvane {
namespace {

/// The `charset` parameter of a Content-Type, unquoted and in lower case; empty when there is none.
std::string charset_of(std::string_view content_type) {
  for (std::string_view rest = content_type; !rest.empty();) {
    const std::size_t semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
    const std::string_view parameter = trim(rest.substr(0, rest.find(';')));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || !equals_ignore_case(trim(parameter.substr(0, equals)), "charset"))
      continue;
    std::string_view value = trim(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return ascii_lower(trim(value));
  }
  return {};
}

}  // namespace

std::string decode_by_content_type(std::string_view bytes, std::string_view content_type) {
  std::string label = charset_of(content_type);
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8")
    return to_valid_utf8(bytes);
  static constexpr std::pair<std::string_view, std::string_view> kWebNames[] = {
      {"latin1", "WINDOWS-1252"},    {"iso-8859-1", "WINDOWS-1252"},
      {"iso8859-1", "WINDOWS-1252"}, {"us-ascii", "WINDOWS-1252"},
      {"ascii", "WINDOWS-1252"},     {"l1", "WINDOWS-1252"},
      {"gb2312", "GB18030"},         {"gbk", "GB18030"},
      {"x-gbk", "GB18030"},          {"cp936", "GB18030"},
      {"chinese", "GB18030"}};
  for (const auto& [web, name] : kWebNames) {
    if (label == web) label = name;
  }
  iconv_t converter = iconv_open("UTF-8", label.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return to_valid_utf8(bytes);
  std::string text;
  std::string chunk(4096, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  const auto step = [&](char** from, std::size_t* from_left) {
    char* out = chunk.data();
    std::size_t out_left = chunk.size();
    const std::size_t done = iconv(converter, from, from_left, &out, &out_left);
    const int error = errno;
    text.append(chunk.data(), chunk.size() - out_left);
    return done != static_cast<std::size_t>(-1) || error == E2BIG;
  };
  while (in_left > 0) {
    if (step(&in, &in_left)) continue;
    // A sequence the set cannot read, or one cut off at the end: one byte of it is passed over.
    text += "\xEF\xBF\xBD";
    ++in;
    --in_left;
  }
  (void)step(nullptr, nullptr);
  iconv_close(converter);
  return text;
}

}  // namespace quilvane
