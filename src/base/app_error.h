// The program-wide error type. The front end is shown its display text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/path.h"

namespace quilvane {

/// What the window is told a failure is (base/told_kinds.h).
enum class Told : std::uint8_t;

class AppError {
 public:
  enum class Kind {
    Config,
    InvalidInput,
    Conflict,
    Io,
    IoContext,
    Json,
    JsonSerialize,
    Toml,
    Lock,
    McpValidation,
    Message,
    HttpStatus,
    Localized,
    Database,
    OmoConfigNotFound,
    AllProvidersCircuitOpen,
    NoProvidersConfigured,
  };

  static AppError config(std::string_view message);
  static AppError invalid_input(std::string_view message);
  static AppError conflict(std::string_view message);
  static AppError io(const Path& path, std::error_code source);
  static AppError io_context(std::string_view context, std::error_code source);
  static AppError json(const Path& path, std::string_view source);
  static AppError json_serialize(std::string_view source);
  static AppError toml(const Path& path, std::string_view source);
  static AppError lock(std::string_view message);
  static AppError mcp_validation(std::string_view message);
  static AppError message(std::string_view message);
  static AppError http_status(unsigned status, std::string_view body);
  /// `key` must be a literal.
  static AppError localized(std::string_view key, std::string_view zh, std::string_view en);
  static AppError database(std::string_view message);
  static AppError omo_config_not_found();
  static AppError all_providers_circuit_open();
  static AppError no_providers_configured();

  Kind kind() const { return kind_; }
  /// The display text.
  const std::string& text() const { return text_; }
  /// The display text without what the kind adds: the bare message, the cause's own text, or the Chinese
  /// text.
  const std::string& detail() const { return detail_; }
  /// The stable key of a `Localized` error, else empty.
  std::string_view key() const { return key_; }
  /// The operating system's error behind `Io` and `IoContext`.
  std::error_code os_error() const { return os_error_; }
  /// The text of the error that caused this one: for `Io`, `IoContext`, `Json`, `JsonSerialize` and `Toml`.
  std::optional<std::string_view> cause() const;
  /// For logs: the kind's name and its fields by name, as in `Io { path: "/a", source: "..." }`.
  std::string debug_text() const;
  /// The field of that name (`path`, `status`, `zh`, ...), or nothing.
  std::optional<std::string_view> field(std::string_view name) const;

  /// Tells the window this failure as `kind`, with `values` as its parameters, where the kind of the error
  /// alone would say less (a folder that is gone, a build without an update channel).
  AppError told_as(Told kind, std::initializer_list<std::string_view> values = {}) &&;
  AppError told_as(Told kind, std::vector<std::string> values) &&;
  /// Tells the window this failure as `other` is told, where `other` was given a kind by `told_as`.
  AppError told_like(const AppError& other) &&;
  /// The kind set by `told_as`, and its parameters.
  std::optional<Told> told() const { return told_; }
  const std::vector<std::string>& told_values() const { return told_values_; }

 private:
  AppError(Kind kind, std::string_view prefix, std::string_view detail);

  Kind kind_;
  std::string text_;
  std::string detail_;
  std::string_view key_;
  std::error_code os_error_;
  /// The named fields that `debug_text` shows; empty for a kind whose only field is its message.
  std::vector<std::pair<std::string_view, std::string>> fields_;
  std::optional<Told> told_;
  std::vector<std::string> told_values_;
};

/// A machine-readable error as JSON text, for carrying inside a message.
std::string format_coded_error(std::string_view code,
                               const std::vector<std::pair<std::string, std::string>>& context,
                               std::optional<std::string_view> suggestion);

}  // namespace quilvane

template <>
struct fmt::formatter<quilvane::AppError> : formatter<string_view> {
  format_context::iterator format(const quilvane::AppError& error, format_context& context) const;
};
