// Absolute URLs, read the way browsers read them.
//
// A numeric IPv4 host ("2130706433", "0x7f.1") is held in its dotted form. `HttpClient` hands curl the
// address as it was read (`to_string()`), never the caller's text, so that a check of the host made on the
// same reading (the usage script's same-origin rule, the updater's https rule, the sync remotes) holds for
// the connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quilvane {

/// The parts are held percent-encoded, as they are written.
struct Url {
  std::string scheme;  ///< In lower case.
  std::string user;
  std::string password;
  std::string host;  ///< In lower case; an IPv6 address keeps its brackets. Empty for "mailto:".
  std::optional<std::uint16_t> port;  ///< Empty when it is the scheme's default.
  std::string path;                   ///< Without "." and ".." segments; at least "/" for http and https.
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  /// Surrounding blanks are dropped and characters that need it are percent-encoded. The error says what is
  /// wrong.
  static Result<Url, std::string> parse(std::string_view text);

  /// An address a request is sent to: read as `parse` reads it, and refused where another reader of the same
  /// text could find another host in it (a backslash, a blank or "@" before the path, a control character
  /// anywhere, anything but "//" after the scheme). The request then goes to `to_string()`, never to the
  /// text, so that it reaches the host that was checked.
  static Result<Url, std::string> parse_for_request(std::string_view text);

  /// The host without the brackets of an IPv6 address.
  std::string_view bare_host() const;
  std::optional<std::uint16_t> port_or_default() const;
  /// "host" or "host:port".
  std::string authority() const;
  /// The path and the query, as a request line has them.
  std::string target() const;
  std::string to_string() const;
};

/// Whether `host` is `domain` or a host below it ("eu.api.example.com" of "api.example.com"), both in lower
/// case.
bool host_is_or_below(std::string_view host, std::string_view domain);

/// A bare IPv6 address in brackets, for binding and for URLs; any other host as it is.
std::string bracket_ipv6(std::string_view host);
/// The host a client on this machine reaches a listener at: a wildcard address becomes loopback of its
/// family, an IPv6 address gets its brackets. The tools the proxy takes over are pointed at it.
std::string listener_host(std::string_view listen_address);

/// The local path of a "file:" URL; the error says why the URL names none.
Result<std::filesystem::path, std::string> file_url_to_path(std::string_view url);

}  // namespace quilvane
