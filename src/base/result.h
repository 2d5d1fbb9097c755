// Failures as values: `Result<T>` and the `TRY` macro that passes one up.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "base/app_error.h"

namespace quilvane {

template <class T = void, class Error = AppError>
using Result = std::expected<T, Error>;

/// `return fail(AppError::config("..."));`
template <class Error>
[[nodiscard]] std::unexpected<std::decay_t<Error>> fail(Error&& error) {
  return std::unexpected<std::decay_t<Error>>(std::forward<Error>(error));
}

/// Fails with a plain text, shown as it stands.
template <class... Args>
[[nodiscard]] std::unexpected<AppError> fail_message(fmt::format_string<Args...> format, Args&&... args) {
  return fail(AppError::message(fmt::format(format, std::forward<Args>(args)...)));
}

/// Fails as `kind` with `values` as its parameters, in their order: the window words it, and the text, kept
/// for the details, says the same in the core's words.
template <class... Args>
[[nodiscard]] std::unexpected<AppError> fail_told(Told kind, std::initializer_list<std::string_view> values,
                                                  fmt::format_string<Args...> format, Args&&... args) {
  return fail(AppError::message(fmt::format(format, std::forward<Args>(args)...)).told_as(kind, values));
}

/// Replaces the error of a result by what `convert` makes of it.
template <class T, class Error, class Convert>
[[nodiscard]] auto map_error(Result<T, Error> result, Convert convert)
    -> Result<T, std::invoke_result_t<Convert, Error>> {
  if (!result) return fail(convert(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

/// Turns any error into the plain text "<context>: <error>".
template <class T, class Error>
[[nodiscard]] Result<T> with_context(Result<T, Error> result, std::string_view context) {
  return map_error(std::move(result), [context](const Error& error) {
    return AppError::message(fmt::format("{}: {}", context, error));
  });
}

}  // namespace quilvane

#define QUILVANE_TRY(leave, ...)                                  \
  __extension__({                                                 \
    auto tried_result = (__VA_ARGS__);                            \
    if (!tried_result) [[unlikely]] {                             \
      leave ::std::unexpected(::std::move(tried_result).error()); \
    }                                                             \
    ::std::move(tried_result).value();                            \
  })

/// Gives the value of a `Result`, or returns its error from the enclosing function.
#define TRY(...) QUILVANE_TRY(return, __VA_ARGS__)

/// `TRY` for a coroutine. Keep it a statement or an initialiser of its own, not part of a larger expression.
#define CO_TRY(...) QUILVANE_TRY(co_return, __VA_ARGS__)
