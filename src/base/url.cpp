/*
 * Takes a URL's text apart into the fields of `Url`, writes it back, and answers questions about
 * hosts. `Url::parse` settles the scheme first, because `default_port` of it decides how the host
 * and path are read, then cuts off fragment and query before passing the authority down through
 * `read_authority`, `read_host` and `read_ipv4`. Errors travel back up as texts through `TRY`.
 * `parse_for_request` refuses on the raw text several forms that `parse` would accept or tidy
 * away, and then calls it.
 */
#include "base/url.h"

#include <cctype>

#include <boost/url/ipv6_address.hpp>

#include "base/encoding.h"
#include "base/text.h"

namespace quilvane {
namespace {

using UrlResult = Result<void, std::string>;

// Also serves as the test for the web's own schemes: one without a port here is parsed by the
// looser generic rules. Expects lower case.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_scheme(std::string_view text) {
  return !text.empty() && is_ascii_alpha(text[0]) && std::ranges::all_of(text, [](char c) {
    return is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.';
  });
}

/// Cuts `text` at the first `mark` and gives what followed it.
std::optional<std::string> cut_tail(std::string_view& text, std::string_view mark) {
  const auto halves = split_once(text, mark);
  // `text` is left whole when the mark is missing. A mark with nothing after it gives an empty
  // value instead of none, so "a?" keeps its question mark when written back.
  if (!halves) return std::nullopt;
  text = halves->first;
  return percent_encode(halves->second, "!#$%&'()*+,/:;=?@[\\]^`{|}");
}

// Needs a path that starts with a slash. "/a/b/../c" becomes "/a/c", and "/a/b/.." becomes "/a/".
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool ends_in_folder = false;
  for (const std::string_view segment : split(path.substr(1), "/")) {
    // Decoded only for the comparison, so "%2e%2e" counts as ".." while other segments keep their
    // escapes.
    const std::string plain = percent_decode(segment);
    ends_in_folder = plain == "." || plain == "..";
    // A ".." at the root has nothing to remove and simply disappears.
    if (plain == ".." && !kept.empty()) kept.pop_back();
    if (!ends_in_folder) kept.push_back(segment);
  }
  // The empty last piece makes `join` end the path with a slash.
  if (ends_in_folder) kept.emplace_back();
  return '/' + join(kept, "/");
}

/// One part of an IPv4 address as the web writes it: decimal, octal after a leading 0, or hexadecimal after
/// "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    base = 8;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = is_ascii_digit(c)      ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 99;
    // The 99 given to other characters fails in every base; so does an 8 after a leading 0.
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    // Checked at each digit, so `value` stays within 32 bits and the next multiplication cannot
    // overflow 64.
    if (value > 0xFFFFFFFF) return std::nullopt;
  }
  return value;
}

/// A host whose last label is a number is an IPv4 address, in any of the forms a browser (and the transfer
/// library) reads: "2130706433", "0177.0.0.1", "0x7f.1", "127.0.0.1.". It is held as four decimal parts, so
/// that a check sees the address the connection goes to.
UrlResult read_ipv4(std::string& host) {
  std::vector<std::string_view> parts = split(host, ".");
  // One trailing dot is allowed. A second one leaves an empty last label, which is not a number,
  // so the host is then kept as a name.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                   std::ranges::all_of(last.substr(2), [](char c) { return std::isxdigit(c) != 0; });
  // Not a number, so the host is a name and stays as it is. Past this line it has to be a valid
  // address: "a.1" is refused.
  if (!hex && (last.empty() || !std::ranges::all_of(last, is_ascii_digit))) return {};
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto value = ipv4_number(parts[i]);
    const bool is_last = i + 1 == parts.size();
    if (!value || (!is_last && *value > 255) || (is_last && *value >> (8 * (5 - parts.size())) != 0))
      return fail("invalid IPv4 address");
    address = is_last ? (address << (8 * (5 - parts.size()))) | *value : (address << 8) | *value;
  }
  host = fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
  return {};
}

// `url.scheme` must already be set, as it decides whether an empty host is allowed and whether
// numbers are read as IPv4.
UrlResult read_host(std::string_view text, Url& url) {
  if (text.starts_with('[')) {
    // For a lone "[" the length wraps round to a huge number, which `substr` cuts to the empty
    // rest, and the address fails to parse.
    const auto address = boost::urls::parse_ipv6_address(text.substr(1, text.size() - 2));
    if (!text.ends_with(']') || !address) return fail("invalid IPv6 address");
    url.host = fmt::format("[{}]", address->to_string());
    return {};
  }
  // Decoded before the check, so an escaped "%2F" is refused like a plain slash.
  url.host = to_lower(percent_decode(text));
  const bool forbidden = std::ranges::any_of(url.host, [](unsigned char c) {
    return c <= ' ' || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").contains(c);
  });
  if (forbidden) return fail("invalid domain character");
  if (url.host.empty() && default_port(url.scheme)) return fail("empty host");
  if (!url.host.empty() && default_port(url.scheme)) return read_ipv4(url.host);
  return {};
}

UrlResult read_authority(std::string_view text, Url& url) {
  // The last "@" ends the credentials: in "a@b@c" the host is "c".
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = text.substr(0, at);
    const auto [user, password] =
        split_once(credentials, ":").value_or(std::pair(credentials, std::string_view()));
    url.user = percent_encode(user, "!$%&'()*+,");
    url.password = percent_encode(password, "!$%&'()*+,");
    text.remove_prefix(at + 1);
  }
  // Starts behind the "]" so that the colons of an IPv6 address are not taken for the port's.
  // Without a "]" no colon is found, and `read_host` refuses the whole text.
  const std::size_t colon = text.find(':', text.starts_with('[') ? text.find(']') : 0);
  TRY(read_host(text.substr(0, colon), url));
  if (colon == std::string_view::npos || colon + 1 == text.size()) return {};

  if (url.host.empty()) return fail("empty host");
  url.port = parse_number<std::uint16_t>(text.substr(colon + 1));
  // `parse_number` takes a leading plus, so the first character is checked separately; numbers
  // above 65535 fail in the 16-bit type.
  if (!url.port || !is_ascii_digit(text[colon + 1])) return fail("invalid port number");
  if (url.port == default_port(url.scheme)) url.port.reset();
  return {};
}

}  // namespace

Result<Url, std::string> Url::parse(std::string_view text) {
  std::string cleaned(trim_end(trim_start(text, " \t\r\n"), " \t\r\n"));
  // Tabs and line breaks go from the middle of the text too. The views below point into `cleaned`,
  // so it must not change after this.
  std::erase_if(cleaned, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
  const auto halves = split_once(cleaned, ":");
  if (!halves || !is_scheme(halves->first)) return fail("relative URL without a base");

  Url url{.scheme = ascii_lower(halves->first)};
  std::string_view rest = halves->second;
  // The fragment goes first, because a "?" after "#" belongs to it: "a#b?c" has the fragment "b?c"
  // and no query.
  url.fragment = cut_tail(rest, "#");
  url.query = cut_tail(rest, "?");

  // The web's own schemes always have a host, and take any run of slashes or backslashes before it.
  const bool is_web = default_port(url.scheme).has_value();
  if (is_web || rest.starts_with("//")) {
    rest = is_web ? trim_start(rest, "/\\") : rest.substr(2);
    const std::string_view authority = rest.substr(0, rest.find_first_of(is_web ? "/\\" : "/"));
    TRY(read_authority(authority, url));
    rest.remove_prefix(authority.size());
  }
  url.path = percent_encode(rest, "!$%&'()*+,/:;=@[\\]^|");
  // Backslashes turn into slashes before dot segments are removed, so "/a\..\b" ends up as "/b".
  if (is_web) url.path = url.path.empty() ? "/" : replace_all(url.path, "\\", "/");
  if (url.path.starts_with('/')) url.path = remove_dot_segments(url.path);
  return url;
}

Result<Url, std::string> Url::parse_for_request(std::string_view text) {
  const std::string_view trimmed = trim_end(trim_start(text, " \t\r\n"), " \t\r\n");
  // Tested here because `parse` would silently erase tabs and line breaks inside the text.
  if (std::ranges::any_of(trimmed, [](unsigned char c) { return c < ' ' || c == 0x7F; }))
    return fail("control character in the URL");
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos || !is_scheme(trimmed.substr(0, colon)))
    return fail("relative URL without a base");
  const std::string_view rest = trimmed.substr(colon + 1);
  if (!rest.starts_with("//") || rest.substr(2).starts_with('/') || rest.substr(2).starts_with('\\'))
    return fail("the URL needs \"//\" and a host after its scheme");
  // The authority as any reader of the text takes it: up to the first of these, whatever it is made of.
  const std::string_view authority = rest.substr(2, rest.substr(2).find_first_of("/?#"));
  if (authority.contains('\\')) return fail("backslash in the host of the URL");
  if (authority.contains('@')) return fail("user name or password in the URL");
  if (authority.contains(' ')) return fail("space in the host of the URL");
  auto url = parse(trimmed);
  // Reached by schemes outside the web's own, for which `parse` accepts an empty host.
  if (url && url->host.empty()) return fail("empty host");
  return url;
}

// Gives "::1" for "[::1]". The view points into `host`, so it must not outlive the `Url`.
std::string_view Url::bare_host() const { return trim_end(trim_start(host, "["), "]"); }

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::authority() const { return port ? fmt::format("{}:{}", host, *port) : host; }

// Leaves out the fragment, which is not sent in an HTTP request.
std::string Url::target() const { return query ? path + '?' + *query : path; }

std::string Url::to_string() const {
  std::string text = scheme + (host.empty() && scheme != "file" ? ":" : "://");
  if (!user.empty() || !password.empty()) text += user + (password.empty() ? "" : ':' + password) + '@';
  text += authority() + target();
  return fragment ? text + '#' + *fragment : text;
}

// Takes a host without a port: any colon marks it as IPv6, so "h:80" would be bracketed whole.
std::string bracket_ipv6(std::string_view host) {
  const bool bare = host.find(':') != std::string_view::npos && !host.starts_with('[');
  return bare ? "[" + std::string(host) + "]" : std::string(host);
}

std::string listener_host(std::string_view listen_address) {
  // The unspecified addresses mean every interface when listening but are no destination to
  // connect to, so loopback stands in for them.
  if (listen_address == "::") return bracket_ipv6("::1");
  if (listen_address == "0.0.0.0") return "127.0.0.1";
  return bracket_ipv6(listen_address);
}

Result<std::filesystem::path, std::string> file_url_to_path(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return fail(std::move(url).error());
  if (url->scheme != "file") return fail(fmt::format("{} is not a file URL", url->scheme));
  if (!url->host.empty() && url->host != "localhost")
    return fail(fmt::format("the file lies on another host: {}", url->host));
  const std::string path = percent_decode(url->path);
  // Checked after decoding, since "%00" only then becomes a null character, which would cut the
  // path short in system calls.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return fail(std::string("the URL holds no absolute path"));
  return std::filesystem::path(path);
}

bool host_is_or_below(std::string_view host, std::string_view domain) {
  // An empty domain would otherwise match any host that ends in a dot.
  if (domain.empty()) return false;
  // The dot before the suffix keeps "badexample.com" from counting as below "example.com". Bytes
  // are compared as they are, so both sides need the same letter case.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace quilvane
