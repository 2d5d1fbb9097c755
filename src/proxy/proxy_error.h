// The local proxy's own failures, each with the text the client and the logs see.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/told.h"
#include "net/http.h"

namespace quilvane::proxy {

/// The language of what the proxy tells the tools: the window's.
enum class MessageLanguage { English, Chinese };

/// The `language` setting when it names Chinese or English (any region), else the system's locale.
MessageLanguage client_message_language();

/// A text of the proxy's own in English: its known Chinese phrases put in English, any other part in Chinese
/// left out, and what came from elsewhere (the network's words, an upstream's) kept as it is.
std::string english_proxy_message(std::string_view message);

/// Whether the text holds a Chinese character (a CJK one or a full-width form).
bool has_chinese(std::string_view text);

/// Whether each Chinese phrase of the proxy's own in `message` has its English, so that none is left out.
bool proxy_message_has_english(std::string_view message);

struct ProxyError {
  enum class Kind {
    UpstreamBodyTooLarge,  ///< `bytes`: the size reached, or the limit.
    AlreadyRunning,
    NotRunning,
    BindFailed,
    StopTimeout,
    StopFailed,
    ForwardFailed,
    NoAvailableProvider,
    AllProvidersCircuitOpen,
    NoProvidersConfigured,
    ProviderUnhealthy,
    UpstreamError,  ///< `status` and `body`.
    MaxRetriesExceeded,
    DatabaseError,
    ConfigError,
    TransformError,
    InvalidRequest,
    Timeout,
    StreamIdleTimeout,  ///< `seconds`.
    AuthError,
    Internal,
  };

  Kind kind = Kind::Internal;
  std::string message;
  unsigned status = 0;
  std::optional<std::string> body;
  std::uint64_t bytes = 0;
  std::uint64_t seconds = 0;
  /// For `UpstreamError`: the upstream's response headers, for the replies that pass some of them on.
  net::HttpHeaders upstream_headers;
  /// For `BindFailed`: another listener holds the address.
  bool port_in_use = false;
  /// What went wrong, for the window to word, where the proxy itself judged it (a limit it waited out, a
  /// connection it could not make); none where the text is all there is.
  std::optional<FailureTold> told;

  static ProxyError make(Kind kind, std::string message = {}) { return {kind, std::move(message)}; }
  static ProxyError upstream(unsigned status, std::optional<std::string> body) {
    ProxyError error{Kind::UpstreamError};
    error.status = status;
    error.body = std::move(body);
    return error;
  }
  static ProxyError too_large(std::uint64_t bytes) {
    ProxyError error{Kind::UpstreamBodyTooLarge};
    error.bytes = bytes;
    return error;
  }
  static ProxyError idle_timeout(std::uint64_t seconds) {
    ProxyError error{Kind::StreamIdleTimeout};
    error.seconds = seconds;
    return error;
  }
  static ProxyError forward_failed(std::string message) {
    return make(Kind::ForwardFailed, std::move(message));
  }
  static ProxyError config(std::string message) { return make(Kind::ConfigError, std::move(message)); }
  static ProxyError transform(std::string message) { return make(Kind::TransformError, std::move(message)); }
  static ProxyError invalid_request(std::string message) {
    return make(Kind::InvalidRequest, std::move(message));
  }
  static ProxyError timeout(std::string message) { return make(Kind::Timeout, std::move(message)); }
  static ProxyError auth(std::string message) { return make(Kind::AuthError, std::move(message)); }
  static ProxyError internal(std::string message) { return make(Kind::Internal, std::move(message)); }
  static ProxyError database(std::string message) { return make(Kind::DatabaseError, std::move(message)); }

  /// The same error, told to the window as `kind` with `values` under its parameters' names.
  ProxyError told_as(Told kind, std::initializer_list<std::string_view> values = {}) && {
    told = failure_told(kind, values);
    return std::move(*this);
  }

  bool is(Kind other) const { return kind == other; }
  /// The display text, such as "上游错误 (状态码 502): bad gateway", for the logs and the request log.
  std::string text() const;
  /// What a tool shows: in `language`, with the original cause in English beside it.
  std::string client_text(MessageLanguage language) const;
};

}  // namespace quilvane::proxy

template <>
struct fmt::formatter<quilvane::proxy::ProxyError> : formatter<string_view> {
  auto format(const quilvane::proxy::ProxyError& error, format_context& context) const {
    return formatter<string_view>::format(error.text(), context);
  }
};
