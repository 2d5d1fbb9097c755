// The failure of a format conversion: a request or reply that cannot be carried into the other format.
// The proxy answers it as its own conversion error (status 422).
#pragma once

#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/result.h"

namespace quilvane {

struct TransformError {
  /// The cause, shown after "格式转换错误: ".
  std::string message;

  /// The display text.
  std::string text() const { return "格式转换错误: " + message; }
  /// The text the client is told.
  std::string client_message() const { return "请求/响应转换错误: " + message; }
};

template <class T = void>
using ConvertResult = Result<T, TransformError>;

template <class... Args>
[[nodiscard]] std::unexpected<TransformError> fail_transform(fmt::format_string<Args...> format,
                                                             Args&&... args) {
  return std::unexpected(TransformError{fmt::format(format, std::forward<Args>(args)...)});
}

}  // namespace quilvane

template <>
struct fmt::formatter<quilvane::TransformError> : formatter<string_view> {
  auto format(const quilvane::TransformError& error, format_context& context) const {
    return formatter<string_view>::format(error.text(), context);
  }
};
