// The failure of a format conversion: a request or reply that cannot be carried into the other format.
// The proxy answers it as its conversion error (status 422), or, for a request whose settings the other
// format cannot express, as an invalid request (status 400).
#pragma once

#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/result.h"

namespace quilvane {

struct TransformError {
  /// The cause.
  std::string message;
  /// The request asks for what the other format cannot express.
  bool invalid_request = false;

  /// The display text.
  std::string text() const { return (invalid_request ? "无效的请求: " : "格式转换错误: ") + message; }
};

template <class T = void>
using ConvertResult = Result<T, TransformError>;

template <class... Args>
[[nodiscard]] std::unexpected<TransformError> fail_transform(fmt::format_string<Args...> format,
                                                             Args&&... args) {
  return std::unexpected(TransformError{fmt::format(format, std::forward<Args>(args)...)});
}

template <class... Args>
[[nodiscard]] std::unexpected<TransformError> fail_invalid_request(fmt::format_string<Args...> format,
                                                                   Args&&... args) {
  return std::unexpected(TransformError{fmt::format(format, std::forward<Args>(args)...), true});
}

}  // namespace quilvane

template <>
struct fmt::formatter<quilvane::TransformError> : formatter<string_view> {
  auto format(const quilvane::TransformError& error, format_context& context) const {
    return formatter<string_view>::format(error.text(), context);
  }
};
